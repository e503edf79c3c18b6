// The desktop's file dialogs and clipboard on GTK, in place of GetOpenFileNameW, GetSaveFileNameW
// and the Windows clipboard calls. Both may be used from any thread: the work is done on the UI
// thread (the thread running GTK's main context), which `uiThread` posts to.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/browser/Clipboard.h"
#include "platform/browser/FileDialogs.h"
#include "platform/browser/TaskRunner.h"

typedef struct _GtkWindow GtkWindow;

namespace Velmora::Platform {

// Modal GTK file choosers in front of the owner window. Open accepts existing files only; Save
// accepts new names and asks before an existing file is replaced.
class DesktopFileDialogs : public FileDialogs {
 public:
  // `owner` names the window the dialogs belong to (null: none); asked on the UI thread.
  DesktopFileDialogs(std::shared_ptr<TaskRunner> uiThread, std::function<GtkWindow*()> owner);
  // `done` runs on the UI thread; with "" when the dialog could not be shown.
  void Show(const FileDialogOptions& options, Done done) override;

 private:
  std::shared_ptr<TaskRunner> uiThread_;
  std::function<GtkWindow*()> owner_;
};

// The desktop's clipboard (the CLIPBOARD selection). The text is placed on the UI thread after
// SetText has returned; false when the UI thread no longer takes work.
class DesktopClipboard : public Clipboard {
 public:
  explicit DesktopClipboard(std::shared_ptr<TaskRunner> uiThread) : uiThread_(std::move(uiThread)) {}
  bool SetText(const std::string& text) override;

 private:
  std::shared_ptr<TaskRunner> uiThread_;
};

}  // namespace Velmora::Platform
