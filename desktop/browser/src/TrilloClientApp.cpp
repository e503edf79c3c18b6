/*
 * Sets up browser start-up and reports uncaught script exceptions to the runtime's log. The
 * start-up hooks add a scale switch and register the external schemes. OnUncaughtException formats
 * the exception with its stack and has RuntimeLogError send it from the UI thread.
 */
#include "browser/TrilloClientApp.h"

#include <sstream>

#include "browser/RestHandler.h"
#include "foundation/WebConstants.h"
#include "platform/CommandLine.h"
#include "platform/Text.h"
#include "platform/browser/BrowserRuntime.h"

using namespace Velmora::Platform;

// This Chromium switch fixes the scale at one device pixel per page pixel, whatever scale the
// display asks for.
void TrilloClientApp::OnBeforeCommandLineProcessing(const std::string&, CommandLine& commandLine) {
  commandLine.AppendSwitchWithValue(u"force-device-scale-factor", u"1");
}

void TrilloClientApp::OnRegisterCustomSchemes(SchemeRegistrar& registrar) {
  for (const auto& [scheme, kind] : Velmora::ExternalSchemeKinds()) {
    registrar.AddCustomScheme(scheme, true, false, false);
  }
}

// The stack heading is written even when the trace is invalid, and invalid frames are skipped.
std::string TrilloClientApp::FormatUncaughtException(const ScriptException& exception,
                                                     const ScriptStackTrace& stackTrace) {
  std::ostringstream text;
  text << " JS EXCEPTION: " << ToUtf8(exception.message) << " at " << ToUtf8(exception.scriptResourceName)
       << " line " << exception.lineNumber << " pos " << exception.startColumn << "\n";
  text << " JS STACK TRACE \n";
  if (stackTrace.valid) {
    for (const auto& frame : stackTrace.frames) {
      if (!frame.valid) continue;
      text << " SCRIPT: " << ToUtf8(frame.scriptName) << " FN: " << ToUtf8(frame.functionName)
           << " LINE: " << frame.lineNumber << " COLUMN: " << frame.column << "\n";
    }
  }
  return text.str();
}

void TrilloClientApp::OnUncaughtException(std::shared_ptr<Browser>, std::shared_ptr<Frame>,
                                          const ScriptException& exception, const ScriptStackTrace& stackTrace) {
  std::string report = FormatUncaughtException(exception, stackTrace);
  if (CurrentlyOn(BrowserThreadId::UI)) {
    RuntimeLogError(report, "<>", "<>");
    return;
  }
  // The task holds its own copy of the report, since this method may have returned before it runs.
  auto task = [report] { RuntimeLogError(report, "<>", "<>"); };
  // Without a runtime to move it to, the report is written here rather than lost.
  if (!PostTask(BrowserThreadId::UI, task)) task();
}
