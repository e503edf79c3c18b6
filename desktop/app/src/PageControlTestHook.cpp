/*
 * Runs scripts that arrive on a control pipe in the main page and appends their results to a file
 * beside the pipe. A request is one line of an id, a blank and the script; the answer repeats the
 * id, since evaluation ends later, in a callback. Apart from this, PresetFileDialogs wraps the
 * file dialogs so that a prepared file can answer one in place of the user.
 */
#include "app/PageControlTestHook.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "ControlPipe.h"
#include "app/DesktopUi.h"
#include "browser/ClientHandler.h"
#include "foundation/Log.h"
#include "platform/Folders.h"

namespace {

constexpr std::size_t kLongestLine = 65536;

}  // namespace

// Owns the descriptor of the answer file. Pending script callbacks share this object, so the file
// stays open until the last of them is gone, even when the hook has ended before.
struct PageControlTestHook::Answers {
  explicit Answers(int fd) : fd(fd) {}
  ~Answers() { close(fd); }
  void Write(const std::string& id, bool ok, const std::string& text) const {
    std::string line = id + (ok ? " ok " : " error ") + text;
    // Keeps an answer on one line: a result of "a", newline, "b" for id 7 becomes "7 ok a b".
    std::replace(line.begin(), line.end(), '\n', ' ');
    line += "\n";
    // A partial write counts as a failure and is logged; the rest is not sent again.
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      Velmora::LogError("Cannot write the page control answer", VLM_FUNC, Velmora::kLogExtra);
    }
  }
  int fd;
};

PageControlTestHook::PageControlTestHook() : pipe_(std::make_unique<ControlPipe>()) {}

PageControlTestHook::~PageControlTestHook() = default;

std::string PageControlTestHook::PipePath(long processId) {
  const std::string runFolder = Velmora::Platform::RunFolder();
  if (runFolder.empty()) return {};
  return runFolder + "/page-control-" + std::to_string(processId);
}

namespace {

class PresetAnswers : public Velmora::Platform::FileDialogs {
 public:
  PresetAnswers(std::shared_ptr<Velmora::Platform::FileDialogs> shown,
                std::shared_ptr<Velmora::Platform::TaskRunner> uiThread)
      : shown_(std::move(shown)), uiThread_(std::move(uiThread)) {}
  void Show(const Velmora::Platform::FileDialogOptions& options, Done done) override {
    const std::string preset = PageControlTestHook::PipePath(getpid()) + ".dialog";
    std::ifstream in(preset);
    if (!in) {
      // No preset file: the wrapped dialogs take over, or without them the caller gets an empty
      // path.
      if (shown_) shown_->Show(options, std::move(done));
      else done(std::string());
      return;
    }
    std::string path;
    std::getline(in, path);
    in.close();
    // A preset serves one dialog only; the next one is shown again unless a new file has been
    // written.
    std::remove(preset.c_str());
    Velmora::LogWarning("File dialog answered by the page control test hook", VLM_FUNC, Velmora::kLogExtra);
    // Later, on the dialogs' own thread: the caller does not expect the answer inside Show.
    if (!uiThread_ || !uiThread_->Post([done, path] { done(path); })) done(std::string());
  }

 private:
  std::shared_ptr<Velmora::Platform::FileDialogs> shown_;
  std::shared_ptr<Velmora::Platform::TaskRunner> uiThread_;
};

}  // namespace

std::shared_ptr<Velmora::Platform::FileDialogs> PageControlTestHook::PresetFileDialogs(
    std::shared_ptr<Velmora::Platform::FileDialogs> shown, std::shared_ptr<Velmora::Platform::TaskRunner> uiThread) {
  return std::make_shared<PresetAnswers>(std::move(shown), std::move(uiThread));
}

bool PageControlTestHook::Listen(Velmora::Platform::MessageQueue& queue) {
  if (pipe_->IsOpen()) return true;
  const std::string path = PipePath(getpid());
  if (path.empty()) return false;
  const std::string answers = path + ".out";
  // Truncation drops answers left by an earlier process with the same id, and a symbolic link at
  // this path makes the open fail.
  const int fd = open(answers.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // Must be set before the pipe opens, because OnLine writes through it without a null check.
  answers_ = std::make_shared<Answers>(fd);
  Velmora::LogWarning("Scripts from the page control pipe run in the page (test hook)", VLM_FUNC, Velmora::kLogExtra);
  return pipe_->Open(path, queue, kLongestLine, [this](const std::string& line) { OnLine(line); });
}

void PageControlTestHook::OnLine(const std::string& line) {
  const std::size_t blank = line.find(' ');
  // "7 document.title" gives id 7 and the script after the blank; "7" alone gives an empty script.
  // A line that starts with a blank has no id and gets no answer.
  const std::string id = line.substr(0, blank);
  if (id.empty()) return;
  const std::string script = blank == std::string::npos ? std::string() : line.substr(blank + 1);
  const auto host = GetDesktopBrowserHost();
  const auto browser = GetMainBrowser();
  if (!host || host->Backend() == nullptr || !browser) {
    answers_->Write(id, false, "no page");
    return;
  }
  const auto answers = answers_;
  host->Backend()->EvaluateScript(browser->GetIdentifier(), script, [answers, id](bool ok, const std::string& result) {
    answers->Write(id, ok, result);
  });
}
