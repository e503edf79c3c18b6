// The runtime's interfaces keep their operations in the runtime's slot order: a caller compiled
// against the catalogue reaches the operation the design names by its slot number. The slot of a
// virtual operation is read from its member pointer (the Itanium C++ ABI stores one plus the byte
// offset into the table of virtual functions).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "trillo/Trillo.h"

namespace {

// Turns a pointer to a virtual member function into the index of its entry in the table of virtual
// functions. No object is needed, since the pointer itself carries the offset. An overloaded name
// cannot be passed, because the template could not deduce which overload is meant.
template <typename Member>
std::ptrdiff_t SlotOf(Member member) {
  // An Itanium member pointer is two words, the function part and an adjustment of the this
  // pointer. A platform with another size stops at compile time instead of yielding meaningless
  // slots.
  static_assert(sizeof(Member) == 2 * sizeof(std::ptrdiff_t), "Itanium member pointer");
  std::ptrdiff_t raw = 0;
  // Copies the first word only, the function part. The language has no cast from a member pointer
  // to an integer, hence memcpy; the this adjustment plays no part in the slot.
  std::memcpy(&raw, &member, sizeof(raw));
  // Table offsets are multiples of the pointer size, so adding one makes the value odd. An even
  // value is a plain function address. The check does not stop the function, so a number is still
  // returned and compared.
  EXPECT_EQ(raw & 1, 1) << "not a virtual operation";
  // With 8-byte pointers, slot 13 lies at offset 104 and is stored as 105, and (105 - 1) / 8 gives
  // 13; slot 0 is stored as 1. The cast keeps the division signed, as sizeof is unsigned.
  return (raw - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

// One row of the table: the name is there only to identify the operation in a failure message.
struct Slot {
  std::string name;
  std::ptrdiff_t actual;
  std::ptrdiff_t expected;
};

// Makes the name from the tokens, such as "IDevice::isReady", and takes the address of the same
// member, so the two cannot drift apart. A member that is renamed or removed fails to compile
// here.
#define VLM_SLOT(Interface, member, expected) \
  Slot { #Interface "::" #member, SlotOf(&Interface::member), expected }

// Slots count from zero, and numbers absent from the table are simply not checked. An operation
// inserted in an interface moves those declared after it: one added just before
// IDevice::getHostCommand would turn 14, 16, 21 and 22 into 15, 17, 22 and 23. Adding at the end
// of an interface leaves its rows intact. A virtual destructor declared first would shift them by
// two, as this ABI gives it two entries.
TEST(CatalogueSlotsTest, TheOperationsTheDesignNumbersSitInTheirSlots) {
  const Slot slots[] = {
      VLM_SLOT(IDevice, getDeviceAttributes, 13),
      VLM_SLOT(ICallManagerStateExt, getCalls, 3),
      VLM_SLOT(ICallManagerStateExt, getCallById, 4),
      VLM_SLOT(ICallInfoExt, isIncomingCall, 2),
      VLM_SLOT(ICallInfoExt, getCallDuration, 3),
      VLM_SLOT(IDevice, getHostCommand, 14),
      VLM_SLOT(IDevice, getDeviceListener, 16),
      VLM_SLOT(IDevice, isReady, 21),
      VLM_SLOT(IDevice, hasFeature, 22),
      VLM_SLOT(IHostCommand, getFirmwareVersion, 6),
      VLM_SLOT(IHostCommand, hasCapability, 7),
      VLM_SLOT(IHostCommandInterfaces, getMOCCommand, 1),
      VLM_SLOT(IHostCommandInterfaces, getLyncRunningState, 2),
      VLM_SLOT(IHostCommandInterfaces, getDeviceExtendedInfo, 3),
      VLM_SLOT(IHostCommandInterfaces, getDeviceSettingsExt, 4),
      VLM_SLOT(IHostCommandInterfaces, getATDCommand, 7),
      VLM_SLOT(IHostCommandInterfaces, getAdvanceSettingsExt, 11),
      VLM_SLOT(IHostCommandInterfaces, getDeviceSettings, 12),
      VLM_SLOT(IHostCommandInterfaces, getHostCommandExt, 13),
      VLM_SLOT(IHostCommandExt, setActiveLink, 5),
      VLM_SLOT(IHostCommandExt, getLinkHoldState, 9),
      VLM_SLOT(IHostCommandExt, getHeadsetProductName, 12),
      VLM_SLOT(IHostCommandExt, getAudioLocation, 13),
      VLM_SLOT(IHostCommandExt, getBatteryInfo, 16),
      VLM_SLOT(IHostCommandExt, getSerialNumber, 18),
      VLM_SLOT(IHostCommandExt, enableProximity, 21),
      VLM_SLOT(IHostCommandExt, getHeadsetState, 22),
      VLM_SLOT(IDeviceSettings, setPowerMode, 41),
      VLM_SLOT(IDeviceSettings, setData, 43),
      VLM_SLOT(IDeviceSettings, getPasswordProtected, 44),
      VLM_SLOT(IDeviceSettings, restoreDefaultSettings, 54),
      VLM_SLOT(IDeviceSettings, setBTVoiceCommandEnabled, 58),
      VLM_SLOT(IDeviceSettingsExt, setAcousticsReporting, 1),
      VLM_SLOT(IDeviceSettingsExt, getPartitionInfo, 8),
      VLM_SLOT(IDeviceSettingsExt, removePartition, 9),
      VLM_SLOT(IDeviceSettingsExt, getLanguage, 11),
      VLM_SLOT(IDeviceSettingsExt, getSupportedLanguages, 22),
      VLM_SLOT(IDeviceSettingsExt, setSignalStrengthEvents, 23),
      VLM_SLOT(IDeviceSettingsExt, getCurrentSignalStrengthEvents, 24),
      VLM_SLOT(IDeviceSettingsExt, getConnectionStatus, 27),
      VLM_SLOT(IDeviceSettingsExt, getAudioStatus, 29),
      VLM_SLOT(IDeviceSettingsExt, setMuteAlert, 45),
      VLM_SLOT(IDeviceSettingsExt, getMuteAlert, 46),
      VLM_SLOT(IDeviceSettingsExt, getOLIFeature, 49),
      VLM_SLOT(IAdvanceSettingsExt, getDialTone, 0),
      VLM_SLOT(IAdvanceSettingsExt, setVoicePrompt, 18),
      VLM_SLOT(IAdvanceSettingsExt, getMuteAlert, 19),
      VLM_SLOT(IAdvanceSettingsExt, setVoiceNotes, 20),
      VLM_SLOT(IAdvanceSettingsExt, setPlayPcAudio, 21),
      VLM_SLOT(IAdvanceSettingsExt, setThirdAudioControl, 22),
      VLM_SLOT(IATDCommand, makeMobileCall, 3),
      VLM_SLOT(IATDCommand, getCallerId, 5),
      VLM_SLOT(IATDCommand, muteMobileCall, 6),
      VLM_SLOT(IDeviceExtendedInfo, getModelID, 4),
      VLM_SLOT(IDeviceExtendedInfo, setSetID, 5),
      VLM_SLOT(IDeviceExtendedInfo, enableSetIDWrite, 7),
      VLM_SLOT(IDeviceExtendedInfo, getComponentVersion, 12),
      VLM_SLOT(ISDRSettings, setSdrMode, 3),
      VLM_SLOT(IDSPTuningCommand, sendCommand, 0),
      VLM_SLOT(IDSPTuningCommand, setTuningActive, 1),
      VLM_SLOT(IMOCCommand, setMute, 5),
      VLM_SLOT(IMOCCommand, ButtonAction, 15),
      VLM_SLOT(ILyncRunningState, isLyncRunning, 0),
      VLM_SLOT(IDeviceEventsInterfaces, getMOCEvents, 0),
      VLM_SLOT(IDeviceEventsInterfaces, getMOCEventsExt, 1),
      VLM_SLOT(IDeviceEventsInterfaces, getAudioIntelligenceEvents, 2),
      VLM_SLOT(IDeviceEventsInterfaces, getMobilePresenceEvents, 10),
      VLM_SLOT(IDeviceEventsInterfaces, getBaseEvents, 12),
      VLM_SLOT(IDeviceEventsInterfaces, getDeviceEventsExt, 13),
      VLM_SLOT(IAudioIntelligenceEventsCallback, onConversationDynamicsReportRecieved, 2),
      VLM_SLOT(IMOCEventsCallback, onMOCKeyEvent, 2),
      VLM_SLOT(IDeviceListenerInterfaces, getDeviceStatus, 0),
      VLM_SLOT(IDeviceListenerInterfaces, getSoftphonePresence, 1),
      VLM_SLOT(IDeviceListener, getMute, 4),
      VLM_SLOT(IDeviceListener, setDefaultLine, 11),
      VLM_SLOT(IDeviceListener, getHoldState, 16),
      VLM_SLOT(IDeviceListener, getAudioLocation, 18),
      VLM_SLOT(IDeviceListener, registerCallback, 19),
      VLM_SLOT(ISession, notifyMediaResume, 7),
      VLM_SLOT(ISession, getActiveDevice, 8),
      VLM_SLOT(ISessionManagerInt, getPluginNameById, 18),
      VLM_SLOT(ISessionManagerInt, setVdiInfo, 19),
      VLM_SLOT(ISessionManagerInt, getLogCallback, 23),
      VLM_SLOT(ISessionManagerInt, addProcessWatcher, 34),
      VLM_SLOT(ISessionManagerInt, removeProcessWatcher, 35),
  };
  // Uses EXPECT so that one run lists each displaced operation; neighbouring rows that are off by
  // the same amount point to a single insertion or removal above them.
  for (const Slot& slot : slots) EXPECT_EQ(slot.actual, slot.expected) << slot.name;
}

}  // namespace
