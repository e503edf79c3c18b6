// The settings faces of a simulated device's host command, answered from the device's settings
// (the setting catalogue of foundation/DeviceSettings.h, by setting number).
//
// A switch setting reads and writes as a bool; a choice setting as its position in the setting's
// list of values; a value setting as its number. A write changes the device's setting as a write
// through the user interface does: the pages and the runtime's configuration listeners hear of it.
// Operations without a setting of the catalogue behind them answer 5 (not supported).
#pragma once

#include <cstdint>
#include <string>

#include "trillo/HostCommand.h"

namespace TrilloSim {

class SimDevice;

// The voice-prompt languages: a language tag of the pages ("en-US") and its Windows language id
// (0x0409). 0 or "" when there is none.
std::uint16_t VoicePromptLanguageId(const std::string& tag);
std::string VoicePromptLanguageTag(std::uint16_t id);

// Keeps IDeviceSettingsExt::getMuteAlert apart from IAdvanceSettingsExt::getMuteAlert, which
// counts the same setting differently, in a host command that has both faces.
class SettingsExtFace : public IDeviceSettingsExt {
 public:
  int getMuteAlert(int* value) override { return SettingsMuteAlert(value); }
  virtual int SettingsMuteAlert(int* value) = 0;

 protected:
  ~SettingsExtFace() = default;
};

class AdvanceSettingsFace : public IAdvanceSettingsExt {
 public:
  int getMuteAlert(int* value) override { return AdvanceMuteAlert(value); }
  virtual int AdvanceMuteAlert(int* value) = 0;

 protected:
  ~AdvanceSettingsFace() = default;
};

// IDeviceSettings, IDeviceSettingsExt and IDeviceExtendedInfo of every simulated device.
class SettingsFaces : public IDeviceSettings, public SettingsExtFace, public IDeviceExtendedInfo {
 public:
  explicit SettingsFaces(SimDevice& device) : m_owner(device) {}

  // IDeviceSettings
  int getVOIPRing(int* tone) override;
  int setVOIPRing(int tone) override;
  int getVOIPBandwidth(int* bandwidth) override;
  int setVOIPBandwidth(int bandwidth) override;
  int getVOIPRingVolume(int* level) override;
  int setVOIPRingVolume(int level) override;
  int getVOIPToneLevel(int* level) override;
  int setVOIPToneLevel(int level) override;
  int getPSTNRing(int* tone) override;
  int setPSTNRing(int tone) override;
  int getPSTNBandwidth(int* bandwidth) override;
  int setPSTNBandwidth(int bandwidth) override;
  int getPSTNRingVolume(int* level) override;
  int setPSTNRingVolume(int level) override;
  int getPSTNToneLevel(int* level) override;
  int setPSTNToneLevel(int level) override;
  int getMobileRing(int* tone) override;
  int setMobileRing(int tone) override;
  int getMobileBandwidth(int* bandwidth) override;
  int setMobileBandwidth(int bandwidth) override;
  int getMobileRingVolume(int* level) override;
  int setMobileRingVolume(int level) override;
  int getMuteTone(int* tone) override;
  int setMuteTone(int tone) override;
  int getToneVolume(int* level) override;
  int setToneVolume(int level) override;
  int getMuteToneVolume(int* level) override;
  int setMuteToneVolume(int level) override;
  int getActiveCallRing(int* ring) override;
  int setActiveCallRing(int ring) override;
  int getAntiStartleEnabled(bool* on) override;
  int setAntiStartleEnabled(bool on) override;
  int getAudioLimit(int* limit) override;
  int setAudioLimit(int limit) override;
  int getG616Enabled(bool* on) override;
  int setG616Enabled(bool on) override;
  int getOTAEnabled(bool* on) override;
  int setOTAEnabled(bool on) override;
  int getCradixEnabled(bool* on) override;
  int setCradixEnabled(bool on) override;
  int getPowerMode(int* level) override;
  int setPowerMode(int level) override;
  int setData(int kind, const std::uint8_t* data, int length) override;
  int getTWAPeriod(int* period) override;
  int setTWAPeriod(int period) override;
  int getPhoneLine(int* line) override;
  int setPhoneLine(int line) override;
  int getBTInterfaceEnabled(bool* on) override;
  int setBTInterfaceEnabled(bool on) override;
  int getBTAutoConnectEnabled(bool* on) override;
  int setBTAutoConnectEnabled(bool on) override;
  int restoreDefaultSettings() override;
  int getBTVoiceCommandEnabled(bool* on) override;
  int setBTVoiceCommandEnabled(bool on) override;

  // IDeviceSettingsExt
  int getAcousticsReporting(int kind, bool* on) override;
  int setAcousticsReporting(int kind, bool enable) override;
  int getTWAReportingPeriod(std::uint32_t* period) override;
  int setTWAReportingPeriod(std::uint32_t period) override;
  int getConversationDynamicsPeriod(std::uint16_t* period) override;
  int setConversationDynamicsPeriod(std::uint16_t period) override;
  // The partitions of a CSR HID headset (devices/CsrHidDevices.cpp); 5 on other devices.
  int getPartitionInfo(std::uint16_t* partition, std::uint16_t* position, std::uint16_t* version,
                       std::uint16_t* number) override;
  int setLanguage(std::uint16_t language) override;
  int getLanguage(std::uint16_t* language) override;
  int getAnswerIgnoreVoiceCommand(bool* on) override;
  int setAnswerIgnoreVoiceCommand(bool on) override;
  int getCallerNameAnnouncement(bool* on) override;
  int setCallerNameAnnouncement(bool on) override;
  int getMuteOffVoicePrompt(bool* on) override;
  int setMuteOffVoicePrompt(bool on) override;
  int getMutePromptInterval(std::uint16_t* seconds) override;
  int setMutePromptInterval(std::uint16_t seconds) override;
  int getCallButtonLock(bool* on) override;
  int setCallButtonLock(bool on) override;
  int setPairingMode(bool on) override;
  int getPairingMode(bool* on) override;
  int getSCOTone(bool* on) override;
  int setSCOTone(bool on) override;
  int getWearingSensorEnabled(bool* on) override;
  int setWearingSensorEnabled(bool on) override;
  int getHeadsetConnectedState(bool* connected) override;
  int getHTopSelector(int* selector) override;
  int setHTopSelector(int selector) override;
  int setAutoMuteCall(bool on) override;
  int getAutoMuteCall(bool* on) override;
  int setMuteAlert(int value) override;
  int SettingsMuteAlert(int* value) override;
  int setOLIFeature(bool on) override;
  int getOLIFeature(bool* on) override;

  // IDeviceExtendedInfo: the device's serial number and build code as its stored "tattoo", and
  // the versions of its firmware components (a TI-chip device's own, by component kind).
  int getTattooSerialNumber(int store, std::uint8_t* buffer, int* length) override;
  int getTattooBuildCode(int store, std::uint8_t* buffer, int* length) override;
  int getComponentVersion(std::uint8_t* kind, std::uint16_t* version, std::uint32_t* value) override;
  // The SetID of a TI-chip device (devices/TiChipDevices.h); 5 on other devices.
  int setSetID(std::uint32_t part1, std::uint32_t part2, std::uint32_t part3, std::uint32_t part4) override;
  int enableSetIDWrite(int enable) override;

 protected:
  ~SettingsFaces() = default;

 private:
  SimDevice& m_owner;
};

// IAdvanceSettingsExt of the agent devices and wireless bases.
class AdvanceSettings : public AdvanceSettingsFace {
 public:
  explicit AdvanceSettings(SimDevice& device) : m_owner(device) {}

  int getDialTone(bool* on) override;
  int setDialTone(bool on) override;
  int getAudioSensing(bool* on) override;
  int setAudioSensing(bool on) override;
  int getAnswerOnDon(bool* on) override;
  int setAnswerOnDon(bool on) override;
  int getAutoTransfer(int* control) override;
  int setAutoTransfer(int control) override;
  int getAutoPause(int* control) override;
  int setAutoPause(int control) override;
  int AdvanceMuteAlert(int* value) override;
  int setVoiceNotes(bool on) override;
  int setPlayPcAudio(bool on) override;
  int setThirdAudioControl(bool on) override;

 protected:
  ~AdvanceSettings() = default;

 private:
  SimDevice& m_owner;
};

}  // namespace TrilloSim
