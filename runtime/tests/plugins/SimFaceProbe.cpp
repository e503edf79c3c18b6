// A library the tests load with dlopen, as the runtime loads a plug-in or a firmware-update
// handler: it finds the faces of a host command made in another module by type-testing casts.
#include "trillo/Trillo.h"

extern "C" {

// One bit per face, in the order of the test's table: 0 IHostCommandExt, 1 IDeviceSettings,
// 2 IDeviceSettingsExt, 3 IAdvanceSettingsExt, 4 IATDCommand, 5 IDeviceExtendedInfo,
// 6 ISDRSettings, 7 IDSPTuningCommand, 8 IHostCommandInterfaces, 9 IMOCCommand,
// 10 ILyncRunningState.
TRILLO_EXPORT unsigned ProbeHostCommandFaces(IHostCommand* hostCommand) {
  unsigned faces = 0;
  const auto mark = [&faces](int bit, const void* face) {
    if (face != nullptr) faces |= 1u << bit;
  };
  mark(0, dynamic_cast<IHostCommandExt*>(hostCommand));
  mark(1, dynamic_cast<IDeviceSettings*>(hostCommand));
  mark(2, dynamic_cast<IDeviceSettingsExt*>(hostCommand));
  mark(3, dynamic_cast<IAdvanceSettingsExt*>(hostCommand));
  mark(4, dynamic_cast<IATDCommand*>(hostCommand));
  mark(5, dynamic_cast<IDeviceExtendedInfo*>(hostCommand));
  mark(6, dynamic_cast<ISDRSettings*>(hostCommand));
  mark(7, dynamic_cast<IDSPTuningCommand*>(hostCommand));
  mark(8, dynamic_cast<IHostCommandInterfaces*>(hostCommand));
  mark(9, dynamic_cast<IMOCCommand*>(hostCommand));
  mark(10, dynamic_cast<ILyncRunningState*>(hostCommand));
  return faces;
}

// Calls one operation through each face the cast found, so that a face found by the cast is also
// one whose operations land in the right slots: answers the sum of the answers.
TRILLO_EXPORT int CallThroughFaces(IHostCommand* hostCommand) {
  int sum = 0;
  if (auto* face = dynamic_cast<IAdvanceSettingsExt*>(hostCommand)) {
    bool on = false;
    sum += face->getDialTone(&on);
    int value = 0;
    sum += face->getMuteAlert(&value);
  }
  if (auto* face = dynamic_cast<IDeviceSettingsExt*>(hostCommand)) {
    int value = 0;
    sum += face->getMuteAlert(&value);
  }
  if (auto* face = dynamic_cast<ISDRSettings*>(hostCommand)) sum += face->setSdrMode(1);
  if (auto* face = dynamic_cast<IDSPTuningCommand*>(hostCommand)) sum += face->setTuningActive(1);
  return sum;
}

}  // extern "C"
