// The system's file dialogs, in place of GetOpenFileNameW and GetSaveFileNameW.
#pragma once

#include <functional>
#include <string>

namespace Velmora::Platform {

enum class FileDialogMode {
  Open,  // only an existing file can be chosen
  Save,  // a new name can be given; choosing an existing file asks before replacing it
};

struct FileDialogOptions {
  FileDialogMode mode = FileDialogMode::Open;
  std::u16string title;
  // One filter entry, such as "Archive (*.zip)" with "*.zip"; none when the pattern is empty.
  std::u16string filterDescription;
  std::u16string filterPattern;
};

class FileDialogs {
 public:
  // The chosen file as the system names it (a UTF-8 path, nothing escaped), or "" when the user
  // cancelled.
  using Done = std::function<void(const std::string& path)>;
  virtual ~FileDialogs() = default;
  // Shows a dialog in front of the program's main window and returns at once; `done` runs once,
  // on any thread, when the user has decided.
  virtual void Show(const FileDialogOptions& options, Done done) = 0;
};

// Without a screen nobody can choose: every dialog is cancelled.
class HeadlessFileDialogs : public FileDialogs {
 public:
  void Show(const FileDialogOptions& options, Done done) override { done(std::string()); }
};

}  // namespace Velmora::Platform
