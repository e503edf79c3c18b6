/*
 * Builds the fixed lookup tables for content types, link schemes and page command scripts. Each
 * table is a function-local static, built on the first call and handed out by const reference, so
 * callers share one copy and initialisation order between source files does not matter.
 */
#include "foundation/WebConstants.h"

namespace Velmora {

const std::vector<std::string>& MimeTypes() {
  static const std::vector<std::string> types{kMimeTypeCss, kMimeTypeHtml, kMimeTypeJavaScript,
                                              kMimeTypeJpeg, kMimeTypePng, kMimeTypeSvg};
  return types;
}

const std::map<std::string, std::int32_t>& ExternalSchemeKinds() {
  static const std::map<std::string, std::int32_t> kinds{
      {"exthttp", kExternalBrowse},
      {"exthttps", kExternalBrowse},
      {"mailto", kExternalMailto},
      {"tel", kExternalMailto},
  };
  return kinds;
}

const std::map<std::int32_t, std::string>& PageCommandScripts() {
  static const std::map<std::int32_t, std::string> scripts{
      {kPageCommandShowUpdatePage, "EngineAPI.fireCommand(\"showUpdatepage\");"},
      {kPageCommandLogMakerStarted, "EngineAPI.fireCommand(\"logMakerStarted\");"},
      {kPageCommandLogMakerEnded, "EngineAPI.fireCommand(\"logMakerEnded\");"},
  };
  return scripts;
}

}  // namespace Velmora
