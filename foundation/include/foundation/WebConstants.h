// The web-facing names that the desktop program and its pages share.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Velmora {

// The origin the pages are served under: scheme and host, no port, no path, no trailing slash.
// Everything that builds or checks a page address uses this one constant.
inline const std::string UiOrigin = "http://pivra.velmora";

// Content types of the user interface's files.
inline const std::string kMimeTypeCss = "text/css";
inline const std::string kMimeTypeHtml = "text/html";
inline const std::string kMimeTypeJavaScript = "text/javascript";
inline const std::string kMimeTypeJpeg = "image/jpeg";
inline const std::string kMimeTypePng = "image/png";
inline const std::string kMimeTypeSvg = "image/svg+xml";
const std::vector<std::string>& MimeTypes();

// Handler kinds of the schemes the desktop program takes over from the browser.
enum ExternalSchemeKind : std::int32_t {
  kExternalBrowse = 0,  // the address, back as http or https, opens in the user's own browser
  kExternalMailto = 1,  // the address opens in the user's mail or telephony program
};

// Scheme name -> handler kind: "exthttp", "exthttps" browse; "mailto", "tel" mail. No other
// scheme is registered or handled.
const std::map<std::string, std::int32_t>& ExternalSchemeKinds();

// Page commands the desktop program fires inside the page.
enum PageCommand : std::int32_t {
  kPageCommandShowUpdatePage = 2,
  kPageCommandLogMakerStarted = 3,
  kPageCommandLogMakerEnded = 4,
};

// Page-command number -> the script that fires it (no line end). No other number is fired.
const std::map<std::int32_t, std::string>& PageCommandScripts();

}  // namespace Velmora
