/*
 * Installs a firmware file on a CSR USB device by driving DFUEngine through its phases. Start
 * waits for the device and LaunchInstall begins the reconfigure phase; from then on the engine's
 * Complete callbacks carry the work forward, starting the download, then the manifest, then the
 * wait for the HID device and the restoring of the saved keys. The callbacks leave their outcome
 * in `interrupted` and `chainCompleted`, which LaunchInstall reads once StartReconfigure has
 * returned, so only what they have set by then counts. SwitchToHidMode shares the same engine but
 * runs outside that chain.
 */
#include "BfuProcessController.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <vector>

#include "foundation/Log.h"
#include "platform/Clock.h"
#include "platform/Text.h"

namespace Velmora::Bluetooth {

namespace {

using Velmora::Platform::Clock;

constexpr auto kOneSecond = std::chrono::milliseconds(1000);
// Limits the search loop as a whole, pauses included, and not a single attempt.
constexpr auto kFindWait = std::chrono::seconds(120);
// These must agree with the engine's state numbers and with the order of the names in StatusText,
// where 0 is "inactive".
constexpr int kStateIdle = 1;
constexpr int kStateReconfigure = 2;
constexpr int kStateUpload = 3;
constexpr int kStateDownload = 4;
constexpr int kStateManifest = 5;

// The position is the operation number (9 gives "download_progress"), so entries can't be
// reordered or dropped without mislabelling the log.
const char* const kOperations[] = {"ready", "reconfigure_connect", "reconfigure_start_runtime", "reconfigure_start_dfu",
                                   "reconfigure_checking", "upload_prepare", "upload_progress", "upload_verify",
                                   "download_prepare", "download_progress", "download_verify",
                                   "manifest_start_runtime", "manifest_retry_runtime", "manifest_fail",
                                   "recover_clean_up", "recover_fail"};
// Indexed by number in the same way: 8 gives "transport_established".
const char* const kSubOperations[] = {"no_sub_operation", "transport_bcsp_passive_le", "transport_bcsp_active_le",
                                      "transport_bcsp_no_le", "transport_h4", "transport_usb_wait",
                                      "transport_usb_open", "transport_usb_check", "transport_established",
                                      "download_processing"};

// N comes from the array itself, so a table can grow without a bound to update here. A number
// outside the table is printed as digits: with 16 operations, 16 gives "16". The sign is tested
// before the cast, which would turn a negative number into a huge index.
template <std::size_t N>
std::string NameOf(const char* const (&names)[N], int number) {
  return number >= 0 && static_cast<std::size_t>(number) < N ? names[number] : std::to_string(number);
}

// Folds A to Z only and leaves other characters as they are, so the result doesn't depend on the
// locale.
std::u16string Lower(std::u16string text) {
  for (char16_t& c : text) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return text;
}

// The name of the list that alone matches; "" when none or several do.
std::u16string Unique(const std::vector<std::u16string>& names, const std::vector<std::u16string>& lowered,
                      const std::function<bool(const std::u16string&)>& matches) {
  // `names` and `lowered` run in parallel: the test sees the lower-case form, but the original
  // spelling is returned, since that is what the engine is later given to open. Two equal names
  // count as two matches and so give "".
  std::u16string found;
  int count = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (matches(lowered[i])) {
      found = names[i];
      ++count;
    }
  }
  return count == 1 ? found : std::u16string();
}

// Characters outside ASCII are dropped, not replaced, so the text may come out shorter than the
// original.
std::string Ascii(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    if (c < 128) out += static_cast<char>(c);
  }
  return out;
}

std::string ResultCode(const DFUEngine::Result& result) {
  if (result.GetCode() == 0) return "success";
  return "**NON-SUCCESS**: " + std::to_string(result.GetCode());
}

}  // namespace

// `modeSwitch` is not deleted here and may be null, but an install then can't succeed, because the
// final step needs it; the same holds for an empty `restorePsKeys`. `sleep` is called without a
// check and must be callable.
BfuProcessController::BfuProcessController(ProgressFunction progress, void* context, ModeSwitchUtils* modeSwitch,
                                           Sleep sleep, std::function<int()> restorePsKeys)
    : progressFunction(progress),
      progressContext(context),
      modeSwitch(modeSwitch),
      sleep(std::move(sleep)),
      restorePsKeys(std::move(restorePsKeys)) {}

BfuProcessController::~BfuProcessController() {
  VLM_TRACE_SCOPE();
  if (engine == nullptr) return;
  const char* function = "BfuProcessController::~BfuProcessController";
  LogInfo("Clearing DFUEngine pointer.", function, kLogExtra);
  DFUEngine::Status status;
  engine->GetStatus(status);
  if (status.state != kStateIdle) LogError("DFU Engine is cleared, but it is not in idle state.", function, kLogExtra);
  // The engine is held through a shared pointer, so another holder could keep it alive past the
  // reset. Detaching the callback first keeps it from calling into a destroyed controller.
  engine->SetCallback(nullptr);
  engine.reset();
}

bool BfuProcessController::Start(const std::u16string& file) {
  if (!FindCsrDevice()) {
    LogError("Failed to find CSR device", "BfuProcessController::Start", kLogExtra);
    return false;
  }
  interrupted = false;
  chainCompleted = false;
  LogDebug(("top of BfuProcessController::Start " + Velmora::Platform::ToUtf8(file)).c_str(),
           "BfuProcessController::Start", kLogExtra);
  // Must be set before the launch: the reconfigure step takes the path from here, and
  // CompleteSuccess reads it again for the download.
  firmwarePath = file;
  return LaunchInstall();
}

// Looks for the device until the deadline, with pauses of 1, 2, 3, 4 and then 5 seconds between
// tries, which makes about 26 tries in 120 seconds. A `sleep` that returns false ends the search
// at once as a failure.
bool BfuProcessController::FindCsrDevice() {
  const char* function = "BfuProcessController::FindCsrDevice";
  if (!sleep(kOneSecond)) return false;
  const auto deadline = Clock::Deadline(kFindWait);
  for (int attempt = 1; Clock::now() < deadline; ++attempt) {
    LogDebug("BfuProcessController::FindCsrDevice() - iterative attempt to find CSR USB device", function, kLogExtra);
    CStringListX names;
    const int count = DFUEngine::GetUSBDeviceNames(names);
    if (count > 0 && !findUniqueDeviceName(names, u"CSR").empty()) {
      LogDebug("BfuProcessController::FindCsrDevice() - SUCCESS: found CSR USB device", function, kLogExtra);
      return true;
    }
    if (!sleep(std::chrono::seconds(std::min(attempt, 5)))) return false;
    // With two or more devices listed and no single CSR match, the search gives up after this
    // pause instead of using the rest of its time.
    if (count >= 2) break;
  }
  LogError("BfuProcessController::FindCsrDevice() - FAIL: not found CSR USB device", function, kLogExtra);
  return false;
}

// Returns the one listed name that fits the pattern, ignoring ASCII case, or "" when the choice is
// ambiguous. For "CSR", a list of "CSR A" and "My CSR" gives "CSR A", since only that one starts
// with it; "CSR 1" and "CSR 2" tie in every pass and give "".
std::u16string BfuProcessController::findUniqueDeviceName(const CStringListX& list, const std::u16string& pattern) {
  if (pattern.empty()) return {};
  std::vector<std::u16string> names, lowered;
  for (auto at = list.GetHeadPosition(); !list.AtEnd(at);) {
    names.push_back(list.GetNext(at));
    lowered.push_back(Lower(names.back()));
  }
  const std::u16string wanted = Lower(pattern);
  // Strictest test first: equal, then prefix, then anywhere in the name. A tie in one pass is not
  // final, it just moves on to the next.
  for (const auto& matches : std::vector<std::function<bool(const std::u16string&)>>{
           [&](const std::u16string& name) { return name == wanted; },
           [&](const std::u16string& name) { return name.compare(0, wanted.size(), wanted) == 0; },
           [&](const std::u16string& name) { return name.find(wanted) != std::u16string::npos; }}) {
    const std::u16string found = Unique(names, lowered, matches);
    if (!found.empty()) return found;
  }
  // Last resort: the pattern is cut at slashes, brackets and spaces, and its pieces are looked up
  // one by one.
  std::u16string answer;
  std::u16string piece;
  // A piece that matches no name or several says nothing and is skipped. Pieces that each single
  // out a name must agree on it; a contradiction returns false, and the whole search then yields
  // "".
  const auto lookUp = [&]() -> bool {
    if (piece.empty()) return true;
    const std::u16string found =
        Unique(names, lowered, [&](const std::u16string& name) { return name.find(piece) != std::u16string::npos; });
    piece.clear();
    if (found.empty()) return true;
    if (answer.empty()) {
      answer = found;
    } else if (found != answer) {
      answer.clear();
      return false;
    }
    return true;
  };
  for (char16_t c : wanted) {
    if (c == u'\\' || c == u'/' || c == u'(' || c == u')' || c == u' ') {
      if (!lookUp()) return {};
    } else {
      piece += c;
    }
  }
  // The last piece has no separator after it, so it is looked up here.
  if (!lookUp()) return {};
  return answer;
}

// Can be called repeatedly: the engine is created once, with its callback attached before any
// operation starts, and an interface that is already open is reused. After a failure the engine
// stays, so the next call only has to find and open the device.
bool BfuProcessController::InitDfuEngine() {
  const char* function = "BfuProcessController::InitDfuEngine";
  if (engine == nullptr) {
    engine = std::make_shared<DFUEngine>();
    engine->SetCallback(this);
  }
  if (engine->GetInterface() != nullptr) return true;
  CStringListX names;
  if (DFUEngine::GetUSBDeviceNames(names) == 0) {
    LogError("InitDfuEngine failed: USB device name count = 0.", function, kLogExtra);
    return false;
  }
  const std::u16string name = findUniqueDeviceName(names, u"CSR");
  if (name.empty()) {
    LogError("InitDfuEngine failed: unique CSR USB device not found.", function, kLogExtra);
    return false;
  }
  return engine->CreateUSB(name.c_str());
}

bool BfuProcessController::LaunchInstall() {
  const char* function = "BfuProcessController::LaunchInstall";
  if ((engine == nullptr || engine->GetInterface() == nullptr) && !InitDfuEngine()) return false;
  LogDebug("\tcalling DFUEngine StartReconfigure()", function, kLogExtra);
  if (!engine->StartReconfigure(false, true, firmwarePath.c_str())) {
    LogError("\tStartReconfigure() failed", function, kLogExtra);
    return false;
  }
  // Set by CompleteFail for failures worth another try. The caller gets false here as for other
  // failures; no retry is made in this method.
  if (interrupted) {
    LogWarning("\tCSR Bluetooth DFU interrupted..need to attempt retry", function, kLogExtra);
    return false;
  }
  // Only a chain that ran to its end is a success.
  if (!chainCompleted) LogError("\tThe DFU engine's steps did not all complete", function, kLogExtra);
  return chainCompleted;
}

void BfuProcessController::Started(int value, const DFUEngine::Status& status) {
  LogStatus("\n\"callback\" to Started():\nstatus:\n", status);
  Progress(value, status);
}

// Passes on the byte counts of the current activity, not the overall percentage, which the
// receiver can take from the status.
void BfuProcessController::Progress(int, const DFUEngine::Status& status) {
  if (progressFunction != nullptr) {
    progressFunction(progressContext, status.activity.GetBytesDone(), status.activity.GetBytesTotal(), status);
  }
}

void BfuProcessController::Complete(int value, const DFUEngine::Status& status) {
  LogStatus("\n\"callback\" to Complete():\nstatus:\n", status);
  LogDebug("In Complete()", "BfuProcessController::Complete", kLogExtra);
  // Reported before the next phase is started below, so that the receiver sees this phase's end
  // ahead of the next one's progress.
  Progress(value, status);
  if (status.result) {
    CompleteSuccess(status);
  } else {
    CompleteFail(status);
  }
}

// `status.state` names the phase that has just ended, and the branch starts its successor: 2
// (reconfigure) leads to the download, 4 (download) to the manifest, and 5 (manifest) to the
// closing steps.
void BfuProcessController::CompleteSuccess(const DFUEngine::Status& status) {
  const char* function = "BfuProcessController::CompleteSuccess";
  LogDebug("In CompleteSuccess()", function, kLogExtra);
  if (status.state == kStateReconfigure) {
    LogDebug("PageProgress::CompleteSuccess() calling dfu->StartDownload()", function, kLogExtra);
    engine->StartDownload(firmwarePath.c_str());
  } else if (status.state == kStateDownload) {
    LogDebug("PageProgress::CompleteSuccess() calling dfu->StartManifest()", function, kLogExtra);
    // The device may come back in HID mode before the manifest's end is reported.
    if (modeSwitch != nullptr) modeSwitch->ArmHidWait();
    // Must come after the wait is armed, or an early return of the device could be missed.
    engine->StartManifest();
  } else if (status.state <= kStateManifest) {
    // Reconfigure and download are handled above, so besides manifest this also takes states 0, 1
    // and 3. A state above 5 starts nothing, and the chain stays incomplete.
    LogDebug("PageProgress::CompleteSuccess() calling CompleteSuccessLast()", function, kLogExtra);
    CompleteSuccessLast();
  }
}

// The only step that can mark the chain complete. Each early return leaves `chainCompleted` false,
// which LaunchInstall reports as a failed install.
void BfuProcessController::CompleteSuccessLast() {
  const char* function = "BfuProcessController::CompleteSuccessLast";
  if (modeSwitch == nullptr || !modeSwitch->WaitForHidDeviceAttached()) {
    LogError("BfuProcessController::CompleteSuccessLast() failed to find any VLM HID devices after DFU update",
             function, kLogExtra);
    return;
  }
  LogDebug("BfuProcessController::CompleteSuccessLast() returning from FW writing process", function, kLogExtra);
  if (!sleep(kOneSecond)) return;
  // The install counts as done only when the settings are back too: a nonzero result here makes
  // Start return false although the firmware phases succeeded.
  chainCompleted = restorePsKeys != nullptr && restorePsKeys() == 0;
}

// Logs the phase and the result, and records whether another try makes sense; it starts nothing
// itself. For example, code 82 during reconfigure sets `interrupted`, while the same code during
// download does not.
void BfuProcessController::CompleteFail(const DFUEngine::Status& status) {
  const char* phase = status.state == kStateReconfigure ? "reconfigure"
                      : status.state == kStateUpload    ? "upload"
                      : status.state == kStateDownload  ? "download"
                      : status.state == kStateManifest  ? "manifest"
                                                        : "unknown";
  char text[1024];
  std::snprintf(text, sizeof text, "BfuProcessController::CompleteFail() during phase: %s; result: ***%s***", phase,
                Ascii(status.result(true)).c_str());
  LogDebug(text, "BfuProcessController::CompleteFail", kLogExtra);
  if ((status.state == kStateReconfigure || status.state == kStateDownload) && isRetryableFailure(status)) {
    interrupted = true;
  }
}

// The codes count per phase: 4 is retryable in both, 96 only in download, 82 and 35 only in
// reconfigure. A failure in any other state is final.
bool BfuProcessController::isRetryableFailure(const DFUEngine::Status& status) {
  const int code = status.result.GetCode();
  if (status.state == kStateDownload) return code == 96 || code == 4;
  if (status.state == kStateReconfigure) return code == 82 || code == 35 || code == 4;
  return false;
}

bool BfuProcessController::SwitchToHidMode(ModeSwitchUtils& modeSwitch) {
  VLM_TRACE_SCOPE();
  // Without an HCI device there is nothing to switch, and that counts as success.
  if (!modeSwitch.HaveCsrHciDevice()) return true;
  if (!InitDfuEngine()) return false;
  LogDebug("Calling CSR DFU Engine ExitHciMode", "BfuProcessController::SwitchToHidMode", kLogExtra);
  // Armed before the exit command, because the device may reattach before that call returns.
  modeSwitch.ArmHidWait();
  const DFUEngine::Result result = engine->ExitHciMode();
  // An error code is logged but doesn't decide the outcome; whether the HID device attaches does.
  if (result.GetCode() != 0) {
    std::ostringstream line;
    line << "Error - DFUEngine::ResultCode: " << result.GetCode();
    LogStreamError(line, "BfuProcessController::SwitchToHidMode", kLogExtra);
  }
  return modeSwitch.WaitForHidDeviceAttached();
}

// Lays the status out as indented lines for the log. The state line is left out for a number
// outside 0 to 5, and the detail lines when there is no detail.
std::string BfuProcessController::StatusText(const DFUEngine::Status& status) {
  static const char* const kStates[] = {"inactive", "idle", "reconfigure", "upload", "download", "manifest"};
  std::string text;
  if (status.state >= 0 && status.state <= 5) text += std::string("  state: ") + kStates[status.state] + "\n";
  text += "  result:\n    code: " + ResultCode(status.result) + "\n";
  if (!status.result.GetDetail().empty()) text += "    detail: " + Ascii(status.result.GetDetail()) + "\n";
  text += "  percent: " + std::to_string(status.percentage) + "\n";
  const DFUEngine::Activity& activity = status.activity;
  // Built without a closing line break, since an optional detail line may follow; the break is
  // added where the text is joined in below.
  std::string activityResult = "    result:\n      code: " + ResultCode(activity.GetResult());
  if (!activity.GetResult().GetDetail().empty()) {
    activityResult += "\n      detail: " + Ascii(activity.GetResult().GetDetail());
  }
  text += "  activity:\n    operation: " + NameOf(kOperations, activity.GetOperation()) + "\n" +
          "    bytesDone: " + std::to_string(activity.GetBytesDone()) + "\n" +
          "    bytesTotal: " + std::to_string(activity.GetBytesTotal()) + "\n" + activityResult + "\n" +
          "    device: " + Ascii(activity.GetDevice()) + "\n" +
          "    subOperation: " + NameOf(kSubOperations, activity.GetSubOperation()) + "\n" +
          "    description: " + Ascii(activity()) + "\n";
  return text;
}

void BfuProcessController::LogStatus(const char* heading, const DFUEngine::Status& status) {
  LogDebug((heading + StatusText(status)).c_str(), "LogStatus", kLogExtra);
}

}  // namespace Velmora::Bluetooth
