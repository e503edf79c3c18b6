// What the two over-the-air handler classes (OTADFU, OrvikDFU) share on top of BaseDFU: the values
// GetDfuHandler gives them, the device-manager callbacks (which only trace, and release a device
// they are handed), the failure report and the waits of their sequences, which a release ends.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "firmware/BaseDFU.h"
#include "ota/OtaOperations.h"

class OtaHandlerBase : public BaseDFU {
 public:
  void onDeviceAdded(IDevice* device, const char16_t* path) override;
  void onDeviceRemoved(const char16_t* path) override;
  void onSystemSuspending() override;
  void onSystemResuming() override;

 protected:
  // `className` names the handler in its trace lines ("<class>::report_error").
  OtaHandlerBase(const char* className, const char16_t* devicePath, const char16_t* updateFile,
                 IDeviceManager* deviceManager, IDfuActivityNotifier* activityNotifier);

  // Raised by a wait that a release ended: the sequence returns without a record.
  struct Stopped {};

  // Logs the text at level 2 and reports the update failed with "Firmware update failed: " + text.
  void report_error(const char16_t* text);
  // Waits on the suite's clock; throws Stopped when a release ends the wait.
  void Sleep(std::chrono::milliseconds length);
  // The operations object, its waits ended by a release of this handler.
  std::unique_ptr<Velmora::Dfu::IOTADFUOperations> StopAware(std::unique_ptr<Velmora::Dfu::IOTADFUOperations> operations);
  // Throws Stopped when a release has asked the sequence to stop (after a wait it ended).
  void ThrowIfStopped() const;
  // "<class>::<operation>", kept for the process's life.
  const char* Traced(const char* operation) const;

  std::u16string devicePath;
  const std::u16string updateFile;
  IDeviceManager* const deviceManager;
  IDfuActivityNotifier* const activityNotifier;  // kept, not used

 private:
  const std::string m_className;
};
