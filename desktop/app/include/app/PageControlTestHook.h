// Test hook (only with VLM_TEST_PAGE_CONTROL=1, see DeskConsoleSettings.h): an end-to-end test
// runs scripts in the main browser's page, as the page's own code, and reads their results. It
// never exists in a normal run: it lets whoever can write the pipe run any script in the page.
//
// The pipe is the FIFO "<run folder>/page-control-<process id>" (mode 0600, in the user's own run
// folder). Each line is "<id> <script>": the script (one line) is the body of an async function
// run in the main frame. Each answer is one line appended to "<pipe>.out" (mode 0600):
// "<id> ok <result as JSON>" or "<id> error <message>". The id is a word of the test's choosing.
#pragma once

#include <memory>
#include <string>

#include "platform/browser/FileDialogs.h"
#include "platform/browser/TaskRunner.h"

class ControlPipe;

namespace Velmora::Platform {
class MessageQueue;
}

class PageControlTestHook {
 public:
  PageControlTestHook();
  ~PageControlTestHook();
  PageControlTestHook(const PageControlTestHook&) = delete;
  PageControlTestHook& operator=(const PageControlTestHook&) = delete;

  // Creates the FIFO and reads it on the queue's thread. False when it cannot be made.
  bool Listen(Velmora::Platform::MessageQueue& queue);

  static std::string PipePath(long processId);

  // File dialogs that a test answers: while "<pipe>.dialog" exists, the next dialog is not shown
  // and answers with the file's first line (empty: cancelled) on `uiThread`, as a shown dialog
  // would; the file is removed. Without it, `shown` shows the dialog.
  static std::shared_ptr<Velmora::Platform::FileDialogs> PresetFileDialogs(
      std::shared_ptr<Velmora::Platform::FileDialogs> shown, std::shared_ptr<Velmora::Platform::TaskRunner> uiThread);

 private:
  struct Answers;
  void OnLine(const std::string& line);

  std::unique_ptr<ControlPipe> pipe_;
  // Shared with the scripts still running, which may answer after the hook has gone.
  std::shared_ptr<Answers> answers_;
};
