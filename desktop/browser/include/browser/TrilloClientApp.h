// The application object DeskConsole hands to the browser runtime: it fixes the page scale,
// registers the schemes the pages leave the user interface by, and reports the pages' uncaught
// script exceptions to the runtime's log.
#pragma once

#include <memory>
#include <string>

#include "platform/browser/Browser.h"

class TrilloClientApp : public Velmora::Platform::BrowserApp, public Velmora::Platform::RenderProcessHandler {
 public:
  void OnBeforeCommandLineProcessing(const std::string& processType,
                                     Velmora::Platform::CommandLine& commandLine) override;
  void OnRegisterCustomSchemes(Velmora::Platform::SchemeRegistrar& registrar) override;
  Velmora::Platform::RenderProcessHandler* GetRenderProcessHandler() override { return this; }
  // Reported on the UI thread (moved there when raised elsewhere).
  void OnUncaughtException(std::shared_ptr<Velmora::Platform::Browser> browser,
                           std::shared_ptr<Velmora::Platform::Frame> frame,
                           const Velmora::Platform::ScriptException& exception,
                           const Velmora::Platform::ScriptStackTrace& stackTrace) override;

  // The report's text: the exception line, " JS STACK TRACE " and one line per valid frame.
  static std::string FormatUncaughtException(const Velmora::Platform::ScriptException& exception,
                                             const Velmora::Platform::ScriptStackTrace& stackTrace);
};
