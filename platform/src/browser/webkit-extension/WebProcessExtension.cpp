// The module the browser engine loads into each of its web processes (never into the program
// itself). It moves the pages' requests from schemes the engine keeps for itself (http, https) to
// schemes the program answers, so that no request reaches a socket, and it passes the pages'
// console messages to the program.
//
// The program hands over the moves as its initialisation data: an array of (prefix, replacement)
// pairs, such as ("http://", "velmora-http://"). A request whose address starts with a prefix
// (letter case aside) continues with the replacement in its place; any other goes on unchanged.
#include <webkit2/webkit-web-extension.h>

#include <string>
#include <vector>

namespace {

struct Move {
  std::string prefix;
  std::string replacement;
};

std::vector<Move>& Moves() {
  static std::vector<Move> moves;
  return moves;
}

gboolean OnSendRequest(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri == nullptr) return FALSE;
  for (const Move& move : Moves()) {
    if (g_ascii_strncasecmp(uri, move.prefix.c_str(), move.prefix.size()) == 0) {
      const std::string moved = move.replacement + (uri + move.prefix.size());
      webkit_uri_request_set_uri(request, moved.c_str());
      break;
    }
  }
  return FALSE;  // the request goes on
}

void OnConsoleMessage(WebKitWebPage* page, WebKitConsoleMessage* message, gpointer) {
  const char* text = webkit_console_message_get_text(message);
  const char* source = webkit_console_message_get_source_id(message);
  GVariant* parameters = g_variant_new("(ssu)", text != nullptr ? text : "", source != nullptr ? source : "",
                                       webkit_console_message_get_line(message));
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("velmora-console", parameters), nullptr,
                                       nullptr, nullptr);
}

void OnPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(OnSendRequest), nullptr);
  g_signal_connect(page, "console-message-sent", G_CALLBACK(OnConsoleMessage), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               GVariant* userData) {
  if (userData != nullptr && g_variant_is_of_type(userData, G_VARIANT_TYPE("a(ss)"))) {
    GVariantIter iter;
    const char* prefix = nullptr;
    const char* replacement = nullptr;
    g_variant_iter_init(&iter, userData);
    while (g_variant_iter_next(&iter, "(&s&s)", &prefix, &replacement)) {
      if (prefix[0] != '\0') Moves().push_back(Move{prefix, replacement});
    }
  }
  g_signal_connect(extension, "page-created", G_CALLBACK(OnPageCreated), nullptr);
}
