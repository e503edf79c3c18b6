// What the tray needs of the program around it: DeskConsole's own texts, the main window and
// browser, and the program's commands. The program implements it over its window, its browser
// host and its localised strings; tests implement it with texts and page scripts they can read.
#pragma once

#include <string>

class ITrayHost {
 public:
  virtual ~ITrayHost() = default;

  // DeskConsole's own text for a user-interface key; may wait for the pages' first text post.
  virtual std::u16string GetLocalizedString(const std::string& key) = 0;

  // True while the runtime runs a firmware update.
  virtual bool IsAnyDFUongoing() = 0;
  // The Quit entry: ends the program in order (refused while a firmware update runs).
  virtual void OnQuit() = 0;
  // Brings the main window of this instance to the front.
  virtual void ShowMainWindow() = 0;

  // Runs a script in the main browser's main frame (script address "about:blank", line 0);
  // false when there is no main browser.
  virtual bool RunScriptInMainFrame(const std::string& script) = 0;
  // Fires a page command (Velmora::PageCommandScripts) in the main browser; false when the number
  // is unknown or there is no main browser.
  virtual bool FirePageCommand(int number) = 0;
};
