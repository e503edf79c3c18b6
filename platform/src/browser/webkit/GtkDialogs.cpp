/*
 * Shows the desktop's file chooser and fills its clipboard, both as tasks posted to the UI thread.
 * A file dialog does not block its caller: the chosen path comes later through the callback, and
 * an empty path stands for a cancelled or failed choice.
 */
#include "platform/browser/GtkDialogs.h"

#include <gtk/gtk.h>

#include "platform/Text.h"

namespace Velmora::Platform {

DesktopFileDialogs::DesktopFileDialogs(std::shared_ptr<TaskRunner> uiThread, std::function<GtkWindow*()> owner)
    : uiThread_(std::move(uiThread)), owner_(std::move(owner)) {}

void DesktopFileDialogs::Show(const FileDialogOptions& options, Done done) {
  // The task runs after Show has returned, so it holds copies of the options and the callback.
  auto show = [options, done, owner = owner_]() {
    const bool save = options.mode == FileDialogMode::Save;
    GtkWindow* parent = owner ? owner() : nullptr;
    const std::string title = ToUtf8(options.title);
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.empty() ? nullptr : title.c_str(), parent,
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
        save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!options.filterPattern.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, ToUtf8(options.filterDescription).c_str());
      gtk_file_filter_add_pattern(filter, ToUtf8(options.filterPattern).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
    // Lives on the heap as long as the signal connection, whose notifier below deletes it.
    auto* pending = new Done(done);
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
          std::string path;
          if (response == GTK_RESPONSE_ACCEPT) {
            gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self));
            if (name != nullptr) path = name;
            g_free(name);
          }
          // The answer is taken once: a later response (the dialog being destroyed) is none.
          auto* answer = static_cast<Done*>(data);
          if (*answer) {
            // Moved to a local first, because destroying the dialog ends the connection that owns
            // the stored callback.
            Done call = std::move(*answer);
            *answer = nullptr;
            gtk_widget_destroy(GTK_WIDGET(self));
            call(path);
          }
        }),
        pending, [](gpointer data, GClosure*) { delete static_cast<Done*>(data); }, GConnectFlags(0));
    gtk_widget_show(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  };
  // When the task cannot be posted, the caller still gets its answer, at once and on its own
  // thread.
  if (!uiThread_ || !uiThread_->Post(show)) done(std::string());
}

bool DesktopClipboard::SetText(const std::string& text) {
  // True says only that the task was queued, not that the clipboard has the text yet.
  return uiThread_ && uiThread_->Post([text] {
    ::GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // GTK makes its own copy, so the task's text may go when the task ends.
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Kept for the desktop when a clipboard manager runs, so that the text outlives the program.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  });
}

}  // namespace Velmora::Platform
