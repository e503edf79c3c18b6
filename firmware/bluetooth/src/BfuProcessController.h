// Drives the chip maker's USB DFU engine for BluetoothDfu: finds the chip's USB DFU device,
// starts the engine's three steps one after the other from its completion callback (reconfigure,
// download, manifest), turns the engine's progress into the handler's, waits for the device to
// come back in HID mode after the manifest, and takes the chip out of HCI mode on request.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ModeSwitchUtils.h"
#include "csrkit/DFUEngine.h"

namespace Velmora::Bluetooth {

class BfuProcessController : public DFUEngine::Callback {
 public:
  // The handler's progress entry: (context, bytes done, bytes total, the engine's status).
  using ProgressFunction = void (*)(void* context, int done, int total, const DFUEngine::Status& status);

  // `restorePsKeys` is the handler's closing step after a good manifest (0 success).
  BfuProcessController(ProgressFunction progress, void* context, ModeSwitchUtils* modeSwitch, Sleep sleep,
                       std::function<int()> restorePsKeys);
  ~BfuProcessController() override;
  BfuProcessController(const BfuProcessController&) = delete;
  BfuProcessController& operator=(const BfuProcessController&) = delete;

  // Runs the whole chain on the firmware file; true only when it ran to its end: the device came
  // back in HID mode and the handler's closing step succeeded.
  bool Start(const std::u16string& file);
  bool SwitchToHidMode(ModeSwitchUtils& modeSwitch);
  // Whether the last Start ended with a failure the engine may get past when the update is run
  // again.
  bool Interrupted() const { return interrupted; }

  // The engine's callbacks.
  void Started(int value, const DFUEngine::Status& status) override;
  void Progress(int value, const DFUEngine::Status& status) override;
  void Complete(int value, const DFUEngine::Status& status) override;

  // The unique name of the list that equals, starts with or contains the pattern (without regard
  // to case), else the one that a piece of the pattern picks out; "" when none is unique.
  static std::u16string findUniqueDeviceName(const CStringListX& names, const std::u16string& pattern);
  static bool isRetryableFailure(const DFUEngine::Status& status);
  // The status as LogStatus writes it.
  static std::string StatusText(const DFUEngine::Status& status);

 private:
  bool FindCsrDevice();
  bool InitDfuEngine();
  bool LaunchInstall();
  void CompleteSuccess(const DFUEngine::Status& status);
  void CompleteSuccessLast();
  void CompleteFail(const DFUEngine::Status& status);
  void LogStatus(const char* heading, const DFUEngine::Status& status);

  std::u16string firmwarePath;
  bool interrupted = false;
  bool chainCompleted = false;
  const ProgressFunction progressFunction;
  void* const progressContext;
  std::shared_ptr<DFUEngine> engine;
  ModeSwitchUtils* const modeSwitch;
  const Sleep sleep;
  const std::function<int()> restorePsKeys;
};

}  // namespace Velmora::Bluetooth
