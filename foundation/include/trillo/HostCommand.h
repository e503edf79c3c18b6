// A device's host command and its faces: the commands, settings and information of one device.
//
// IHostCommand is the face a device answers (IDevice::getHostCommand). Its accessor object
// (IHostCommand::getInterfaces) hands out the other faces of the same device; the same faces may
// also be reached by a type-testing cast (dynamic_cast) of the host command, which is how the
// desktop program and the firmware-update handlers find them. ISDRSettings and IDSPTuningCommand
// have no accessor slot: they are found by the cast only.
//
// Integer answers: 0 done, 3 invalid argument, 5 not supported, 6 the value was requested from
// the device and is not there yet (ask again); anything else is a failure. Out values are written
// only on 0.
//
// Operations named here that declare a body answer kTrilloNotSupported (false, or null, for the
// few that answer something else): a device offers them by overriding them. Bool getters of the
// settings faces take `bool*`; numeric values of the settings faces are the enumeration values
// the COM automation interface passes through (ring tone 1 and 2, volume level 1 and 2, ...).
#pragma once

#include <cstddef>
#include <cstdint>

#include "trillo/Interface.h"
#include "trillo/Records.h"

class IHostCommandExt;
class IDeviceSettings;
class IDeviceSettingsExt;
class IAdvanceSettingsExt;
class IATDCommand;
class IDeviceExtendedInfo;
class IMOCCommand;
class ILyncRunningState;

// ---- records of the settings faces ----

// The acoustic limiter's reporting threshold (IDeviceSettingsExt slots 2 and 3), 4 bytes.
struct AALReportingThreshold {
  std::int16_t gain;   // dB, 0 to 12
  std::uint16_t time;  // ms, 0 to 1000
};

// How the device reports signal strength for one connection (IDeviceSettingsExt slots 23 and
// 28), 12 bytes.
struct SignalStrengthConfig {
  std::uint8_t connectionId;        // 0
  std::uint8_t enable;              // 1 bool
  std::uint8_t donOnly;             // 2 bool
  std::uint8_t trend;               // 3 bool
  std::uint8_t reportRssiAudio;     // 4 bool
  std::uint8_t reportNearFarAudio;  // 5 bool
  std::uint8_t reportNearFarBase;   // 6 bool
  std::uint8_t sensitivity;         // 7
  std::uint8_t nearThreshold;       // 8
  std::uint8_t reserved;            // 9
  std::uint16_t maxTimeout;         // 10
};

static_assert(sizeof(AALReportingThreshold) == 4, "AALReportingThreshold layout");
static_assert(offsetof(AALReportingThreshold, time) == 2, "AALReportingThreshold layout");
static_assert(sizeof(SignalStrengthConfig) == 12, "SignalStrengthConfig layout");
static_assert(offsetof(SignalStrengthConfig, reportNearFarBase) == 6, "SignalStrengthConfig layout");
static_assert(offsetof(SignalStrengthConfig, sensitivity) == 7, "SignalStrengthConfig layout");
static_assert(offsetof(SignalStrengthConfig, nearThreshold) == 8, "SignalStrengthConfig layout");
static_assert(offsetof(SignalStrengthConfig, maxTimeout) == 10, "SignalStrengthConfig layout");

// Custom data kinds of IDeviceSettings::setData.
enum CustomDataKind : std::int32_t {
  CustomData_Password = 1,
  CustomData_FeatureLock = 2,
  CustomData_RawDataIn = 3,
  CustomData_RawDataOut = 4,
  CustomData_CommunicationTest = 5,
  CustomData_HeadsetSerialNumber = 6,
  CustomData_BaseSerialNumber = 7,
  CustomData_RawHidPipeData = 8,
  CustomData_Last = 9,
};

// Capabilities of IHostCommand::hasCapability.
enum HostCapability : std::int32_t {
  HostCapability_LineHoldState = 13,  // the device reports a line's hold state
  HostCapability_OwnMute = 17,        // the device keeps its own mute
  HostCapability_Display = 18,        // the device has a display
  HostCapability_MocKeyAck = 19,      // the device acknowledges MOC keys
};

// ---- the accessor ----

class TRILLO_INTERFACE IHostCommandInterfaces {
 public:
  virtual bool reserved0() { return false; }                               // 0
  virtual bool getMOCCommand(IMOCCommand** out) { return NoFace(out); }    // 1
  virtual bool getLyncRunningState(ILyncRunningState** out) { return NoFace(out); }  // 2
  virtual bool getDeviceExtendedInfo(IDeviceExtendedInfo** out) { return NoFace(out); }  // 3
  virtual bool getDeviceSettingsExt(IDeviceSettingsExt** out) = 0;         // 4
  virtual bool reserved5() { return false; }                               // 5
  virtual bool reserved6() { return false; }                               // 6
  virtual bool getATDCommand(IATDCommand** out) = 0;                       // 7
  virtual bool reserved8() { return false; }                               // 8
  virtual bool reserved9() { return false; }                               // 9
  virtual bool reserved10() { return false; }                              // 10
  virtual bool getAdvanceSettingsExt(IAdvanceSettingsExt** out) = 0;       // 11
  virtual bool getDeviceSettings(IDeviceSettings** out) = 0;               // 12
  virtual bool getHostCommandExt(IHostCommandExt** out) = 0;               // 13

 protected:
  ~IHostCommandInterfaces() = default;

 private:
  template <typename T>
  static bool NoFace(T** out) {
    if (out) *out = nullptr;
    return false;
  }
};

// ---- the host command ----

// The device's command face. The same object may also be an IHostCommandExt, IDeviceSettings,
// IDeviceSettingsExt, IAdvanceSettingsExt, IATDCommand, IDeviceExtendedInfo, ISDRSettings or
// IDSPTuningCommand (found by dynamic_cast), depending on what the device offers.
class TRILLO_INTERFACE IHostCommand {
 public:
  virtual IHostCommandInterfaces* getInterfaces() = 0;                          // 0
  virtual int setRing(bool ring) = 0;                                           // 1
  virtual int getAudioState(int* state) = 0;                                    // 2
  virtual int setAudioState(int state) = 0;                                     // 3
  virtual int getMute(bool* muted) = 0;                                         // 4
  virtual int RegisterCommand(int code) = 0;  // HostRegisterCommand           // 5
  // FirmwareVersionKind; 0 and the text, 5 when the device has no such component.
  virtual int getFirmwareVersion(int kind, char16_t* buffer, int length) = 0;   // 6
  // HostCapability.
  virtual bool hasCapability(int capability) { return false; }                  // 7

 protected:
  ~IHostCommand() = default;
};

// Lines of IHostCommandExt and IDeviceListener: 0 PSTN, 1 VoIP, 2 mobile, 3 unknown.
class TRILLO_INTERFACE IHostCommandExt {
 public:
  virtual int getBatteryLevel(int* level) = 0;                                  // 0
  virtual int getHeadsetsInConference(int* count) = 0;                          // 1
  // Mutes or unmutes the headset; the device reports the change as a mute event.
  virtual int setMuteHeadset(bool mute) = 0;                                    // 2
  // 6 while the base has not yet learned the docked headset's type.
  virtual int getHeadsetType(int* type) = 0;                                    // 3
  virtual int requestHeadsetType() = 0;                                         // 4
  virtual int setActiveLink(int line, bool active) { return kTrilloNotSupported; }     // 5
  virtual int isLineActive(int line, bool* active) { return kTrilloNotSupported; }     // 6
  virtual int reserved7() { return kTrilloNotSupported; }                       // 7
  virtual int setLinkHoldState(int line, bool hold) { return kTrilloNotSupported; }    // 8
  virtual int getLinkHoldState(int line, bool* held) { return kTrilloNotSupported; }   // 9
  // 1 to 5.
  virtual int getAudioLinkState(int* state) { return kTrilloNotSupported; }            // 10
  virtual int getHeadsetDocked(bool* docked) { return kTrilloNotSupported; }           // 11
  virtual int getHeadsetProductName(char16_t* buffer, int length) = 0;          // 12
  // 1 handset, anything else headset.
  virtual int getAudioLocation(int* location) { return kTrilloNotSupported; }          // 13
  virtual int reserved14() { return kTrilloNotSupported; }                      // 14
  virtual int reserved15() { return kTrilloNotSupported; }                      // 15
  virtual int getBatteryInfo(int* status, int* life, int* charge) = 0;          // 16
  // Asks the device for a serial number (kind 1 the device, 2 the headset); until it arrives
  // getSerialNumber answers 6.
  virtual int requestSerialNumber(int kind) = 0;                                // 17
  // Up to `length` bytes of the serial number (16 at most).
  virtual int getSerialNumber(int kind, std::uint8_t* buffer, int length) = 0;  // 18
  virtual int reserved19() { return kTrilloNotSupported; }                      // 19
  // Reports the present proximity (near or far) as a listener headset state.
  virtual int requestProximity() = 0;                                           // 20
  virtual int enableProximity(bool enable) = 0;                                 // 21
  // DeviceHeadsetState.
  virtual int getHeadsetState(int* state) { return kTrilloNotSupported; }              // 22

 protected:
  ~IHostCommandExt() = default;
};

// The device's basic settings: ring tones, bandwidths, volumes and tone levels of the VoIP, PSTN
// and mobile lines, tones, protections, radio and Bluetooth switches.
class TRILLO_INTERFACE IDeviceSettings {
 public:
  virtual int getVOIPRing(int* tone) { return kTrilloNotSupported; }                  // 0
  virtual int setVOIPRing(int tone) { return kTrilloNotSupported; }                   // 1
  virtual int getVOIPBandwidth(int* bandwidth) { return kTrilloNotSupported; }        // 2
  virtual int setVOIPBandwidth(int bandwidth) { return kTrilloNotSupported; }         // 3
  virtual int getVOIPRingVolume(int* level) { return kTrilloNotSupported; }           // 4
  virtual int setVOIPRingVolume(int level) { return kTrilloNotSupported; }            // 5
  virtual int getVOIPToneLevel(int* level) { return kTrilloNotSupported; }            // 6
  virtual int setVOIPToneLevel(int level) { return kTrilloNotSupported; }             // 7
  virtual int getPSTNRing(int* tone) { return kTrilloNotSupported; }                  // 8
  virtual int setPSTNRing(int tone) { return kTrilloNotSupported; }                   // 9
  virtual int getPSTNBandwidth(int* bandwidth) { return kTrilloNotSupported; }        // 10
  virtual int setPSTNBandwidth(int bandwidth) { return kTrilloNotSupported; }         // 11
  virtual int getPSTNRingVolume(int* level) { return kTrilloNotSupported; }           // 12
  virtual int setPSTNRingVolume(int level) { return kTrilloNotSupported; }            // 13
  virtual int getPSTNToneLevel(int* level) { return kTrilloNotSupported; }            // 14
  virtual int setPSTNToneLevel(int level) { return kTrilloNotSupported; }             // 15
  virtual int getMobileRing(int* tone) { return kTrilloNotSupported; }                // 16
  virtual int setMobileRing(int tone) { return kTrilloNotSupported; }                 // 17
  virtual int getMobileBandwidth(int* bandwidth) { return kTrilloNotSupported; }      // 18
  virtual int setMobileBandwidth(int bandwidth) { return kTrilloNotSupported; }       // 19
  virtual int getMobileRingVolume(int* level) { return kTrilloNotSupported; }         // 20
  virtual int setMobileRingVolume(int level) { return kTrilloNotSupported; }          // 21
  virtual int getMuteTone(int* tone) { return kTrilloNotSupported; }                  // 22
  virtual int setMuteTone(int tone) { return kTrilloNotSupported; }                   // 23
  virtual int getToneVolume(int* level) { return kTrilloNotSupported; }               // 24
  virtual int setToneVolume(int level) { return kTrilloNotSupported; }                // 25
  virtual int getMuteToneVolume(int* level) { return kTrilloNotSupported; }           // 26
  virtual int setMuteToneVolume(int level) { return kTrilloNotSupported; }            // 27
  virtual int getActiveCallRing(int* ring) { return kTrilloNotSupported; }            // 28
  virtual int setActiveCallRing(int ring) { return kTrilloNotSupported; }             // 29
  virtual int getAntiStartleEnabled(bool* on) { return kTrilloNotSupported; }         // 30
  virtual int setAntiStartleEnabled(bool on) { return kTrilloNotSupported; }          // 31
  virtual int getAudioLimit(int* limit) { return kTrilloNotSupported; }               // 32
  virtual int setAudioLimit(int limit) { return kTrilloNotSupported; }                // 33
  virtual int getG616Enabled(bool* on) { return kTrilloNotSupported; }                // 34
  virtual int setG616Enabled(bool on) { return kTrilloNotSupported; }                 // 35
  virtual int getOTAEnabled(bool* on) { return kTrilloNotSupported; }                 // 36
  virtual int setOTAEnabled(bool on) { return kTrilloNotSupported; }                  // 37
  virtual int getCradixEnabled(bool* on) { return kTrilloNotSupported; }              // 38
  virtual int setCradixEnabled(bool on) { return kTrilloNotSupported; }               // 39
  virtual int getPowerMode(int* level) { return kTrilloNotSupported; }                // 40
  virtual int setPowerMode(int level) { return kTrilloNotSupported; }                 // 41
  virtual int reserved42() { return kTrilloNotSupported; }                            // 42
  // CustomDataKind and the bytes, unchanged.
  virtual int setData(int kind, const std::uint8_t* data, int length) { return kTrilloNotSupported; }  // 43
  virtual int getPasswordProtected(bool* on) { return kTrilloNotSupported; }          // 44
  virtual int getDECTMode(bool* on) { return kTrilloNotSupported; }                   // 45
  virtual int getTWAPeriod(int* period) { return kTrilloNotSupported; }               // 46
  virtual int setTWAPeriod(int period) { return kTrilloNotSupported; }                // 47
  virtual int getPhoneLine(int* line) { return kTrilloNotSupported; }                 // 48
  virtual int setPhoneLine(int line) { return kTrilloNotSupported; }                  // 49
  virtual int getBTInterfaceEnabled(bool* on) { return kTrilloNotSupported; }         // 50
  virtual int setBTInterfaceEnabled(bool on) { return kTrilloNotSupported; }          // 51
  virtual int getBTAutoConnectEnabled(bool* on) { return kTrilloNotSupported; }       // 52
  virtual int setBTAutoConnectEnabled(bool on) { return kTrilloNotSupported; }        // 53
  virtual int restoreDefaultSettings() { return kTrilloNotSupported; }                // 54
  virtual int getACLPollingEnabled(bool* on) { return kTrilloNotSupported; }          // 55
  virtual int setACLPollingEnabled(bool on) { return kTrilloNotSupported; }           // 56
  virtual int getBTVoiceCommandEnabled(bool* on) { return kTrilloNotSupported; }      // 57
  virtual int setBTVoiceCommandEnabled(bool on) { return kTrilloNotSupported; }       // 58

 protected:
  ~IDeviceSettings() = default;
};

// The device's newer settings: acoustic reporting, partitions, languages, voice prompts, signal
// strength, pairing, audio status, sensors and mute reminders.
class TRILLO_INTERFACE IDeviceSettingsExt {
 public:
  // Kind 1 AAL TWA, 2 AAL incident, 3 conversation dynamics.
  virtual int getAcousticsReporting(int kind, bool* on) { return kTrilloNotSupported; }    // 0
  virtual int setAcousticsReporting(int kind, bool enable) = 0;                            // 1
  virtual int getAALReportingThreshold(AALReportingThreshold* threshold) { return kTrilloNotSupported; }  // 2
  virtual int setAALReportingThreshold(AALReportingThreshold threshold) { return kTrilloNotSupported; }    // 3
  virtual int getTWAReportingPeriod(std::uint32_t* period) { return kTrilloNotSupported; }  // 4
  virtual int setTWAReportingPeriod(std::uint32_t period) { return kTrilloNotSupported; }   // 5
  virtual int getConversationDynamicsPeriod(std::uint16_t* period) { return kTrilloNotSupported; }  // 6
  virtual int setConversationDynamicsPeriod(std::uint16_t period) { return kTrilloNotSupported; }   // 7
  virtual int getPartitionInfo(std::uint16_t* partition, std::uint16_t* position, std::uint16_t* version,
                               std::uint16_t* number) { return kTrilloNotSupported; }     // 8
  virtual int removePartition(const std::uint16_t* partition) { return kTrilloNotSupported; }  // 9
  virtual int setLanguage(std::uint16_t language) { return kTrilloNotSupported; }           // 10
  virtual int getLanguage(std::uint16_t* language) { return kTrilloNotSupported; }          // 11
  virtual int getAnswerIgnoreVoiceCommand(bool* on) { return kTrilloNotSupported; }         // 12
  virtual int setAnswerIgnoreVoiceCommand(bool on) { return kTrilloNotSupported; }          // 13
  virtual int getCallerNameAnnouncement(bool* on) { return kTrilloNotSupported; }           // 14
  virtual int setCallerNameAnnouncement(bool on) { return kTrilloNotSupported; }            // 15
  virtual int getMuteOffVoicePrompt(bool* on) { return kTrilloNotSupported; }               // 16
  virtual int setMuteOffVoicePrompt(bool on) { return kTrilloNotSupported; }                // 17
  virtual int getMutePromptInterval(std::uint16_t* seconds) { return kTrilloNotSupported; }  // 18
  virtual int setMutePromptInterval(std::uint16_t seconds) { return kTrilloNotSupported; }   // 19
  virtual int getCallButtonLock(bool* on) { return kTrilloNotSupported; }                   // 20
  virtual int setCallButtonLock(bool on) { return kTrilloNotSupported; }                    // 21
  // On entry *count is the buffer's capacity in entries; on success the number written.
  virtual int getSupportedLanguages(std::uint16_t* buffer, int* count) { return kTrilloNotSupported; }  // 22
  virtual int setSignalStrengthEvents(SignalStrengthConfig config) { return kTrilloNotSupported; }     // 23
  // Type 0 far, 1 near.
  virtual int getCurrentSignalStrengthEvents(int id, std::uint8_t* connection, std::uint8_t* strength,
                                             int* type) { return kTrilloNotSupported; }   // 24
  virtual int setPairingMode(bool on) { return kTrilloNotSupported; }                       // 25
  virtual int getPairingMode(bool* on) { return kTrilloNotSupported; }                      // 26
  // Each length: the buffer's capacity in bytes on entry, the bytes written on success.
  virtual int getConnectionStatus(std::uint8_t* downPorts, int* downLength, std::uint8_t* connectedPorts,
                                  int* connectedLength, std::uint8_t* originalPort) { return kTrilloNotSupported; }  // 27
  virtual int getSignalStrengthConfiguration(int connectionId, SignalStrengthConfig* config) {
    return kTrilloNotSupported;
  }                                                                                          // 28
  virtual int getAudioStatus(std::uint8_t* codec, std::uint8_t* port, std::uint8_t* speakerGain,
                             std::uint8_t* micGain) { return kTrilloNotSupported; }        // 29
  virtual int getSCOTone(bool* on) { return kTrilloNotSupported; }                          // 30
  virtual int setSCOTone(bool on) { return kTrilloNotSupported; }                           // 31
  virtual int setFindHeadsetLEDAlert(bool on) { return kTrilloNotSupported; }               // 32
  virtual int getFindHeadsetLEDAlert(bool* on) { return kTrilloNotSupported; }              // 33
  virtual int setAudioTransmitGain(std::uint16_t gain) { return kTrilloNotSupported; }      // 34
  virtual int setSpeakerVolume(bool action, std::uint16_t value) { return kTrilloNotSupported; }  // 35
  virtual int getWearingSensorEnabled(bool* on) { return kTrilloNotSupported; }             // 36
  virtual int setWearingSensorEnabled(bool on) { return kTrilloNotSupported; }              // 37
  virtual int setVRCallRejectAnswer(bool on) { return kTrilloNotSupported; }                // 38
  virtual int getVRCallRejectAnswer(bool* on) { return kTrilloNotSupported; }               // 39
  virtual int getHeadsetConnectedState(bool* connected) { return kTrilloNotSupported; }     // 40
  virtual int getHTopSelector(int* selector) { return kTrilloNotSupported; }                // 41
  virtual int setHTopSelector(int selector) { return kTrilloNotSupported; }                 // 42
  virtual int setAutoMuteCall(bool on) { return kTrilloNotSupported; }                      // 43
  virtual int getAutoMuteCall(bool* on) { return kTrilloNotSupported; }                     // 44
  // MuteAlertValue.
  virtual int setMuteAlert(int value) { return kTrilloNotSupported; }                       // 45
  virtual int getMuteAlert(int* value) = 0;                                                 // 46
  // 1 voice detection, 2 silence detection.
  virtual int getVoiceSilenceDetectionMode(int* mode) { return kTrilloNotSupported; }       // 47
  virtual int setOLIFeature(bool on) { return kTrilloNotSupported; }                        // 48
  virtual int getOLIFeature(bool* on) { return kTrilloNotSupported; }                       // 49

 protected:
  ~IDeviceSettingsExt() = default;
};

// Sensor controls of IAdvanceSettingsExt: 0 headset not connected, 1 undefined, 2 disabled,
// 3 enabled.
enum DeviceSensorControl : std::int32_t {
  SensorControl_HeadsetNotConnected = 0,
  SensorControl_Undefined = 1,
  SensorControl_Disabled = 2,
  SensorControl_Enabled = 3,
};

// Dial tone, audio sensing, answer on don and the wear sensor's controls; then the agent devices'
// audio switches.
class TRILLO_INTERFACE IAdvanceSettingsExt {
 public:
  virtual int getDialTone(bool* on) { return kTrilloNotSupported; }               // 0
  virtual int setDialTone(bool on) { return kTrilloNotSupported; }                // 1
  virtual int getAudioSensing(bool* on) { return kTrilloNotSupported; }           // 2
  virtual int setAudioSensing(bool on) { return kTrilloNotSupported; }            // 3
  virtual int getDialToneActive(bool* on) { return kTrilloNotSupported; }         // 4
  virtual int getAnswerOnDon(bool* on) { return kTrilloNotSupported; }            // 5
  virtual int setAnswerOnDon(bool on) { return kTrilloNotSupported; }             // 6
  // DeviceSensorControl.
  virtual int getAutoTransfer(int* control) { return kTrilloNotSupported; }       // 7
  virtual int setAutoTransfer(int control) { return kTrilloNotSupported; }        // 8
  virtual int getAutoDisconnect(int* control) { return kTrilloNotSupported; }     // 9
  virtual int setAutoDisconnect(int control) { return kTrilloNotSupported; }      // 10
  virtual int getAutoReject(int* control) { return kTrilloNotSupported; }         // 11
  virtual int setAutoReject(int control) { return kTrilloNotSupported; }          // 12
  virtual int getLockHookSwitch(int* control) { return kTrilloNotSupported; }     // 13
  virtual int setLockHookSwitch(int control) { return kTrilloNotSupported; }      // 14
  virtual int getAutoPause(int* control) { return kTrilloNotSupported; }          // 15
  virtual int setAutoPause(int control) { return kTrilloNotSupported; }           // 16
  virtual int getVoicePrompt(int* control) { return kTrilloNotSupported; }        // 17
  virtual int setVoicePrompt(int control) { return kTrilloNotSupported; }         // 18
  // 1 and 3 mean the visible mute reminder is on.
  virtual int getMuteAlert(int* value) = 0;                                       // 19
  virtual int setVoiceNotes(bool on) = 0;                                         // 20
  virtual int setPlayPcAudio(bool on) = 0;                                        // 21
  virtual int setThirdAudioControl(bool on) = 0;                                  // 22

 protected:
  ~IAdvanceSettingsExt() = default;
};

// Calls on the mobile phone paired with the device.
class TRILLO_INTERFACE IATDCommand {
 public:
  virtual int answerMobileCall() { return kTrilloNotSupported; }                            // 0
  virtual int endMobileCall() { return kTrilloNotSupported; }                               // 1
  virtual int redial() { return kTrilloNotSupported; }                                      // 2
  // The number and its length in units (no terminator needed).
  virtual int makeMobileCall(const char16_t* number, int length) { return kTrilloNotSupported; }  // 3
  virtual int requestMobileCallStatus() { return kTrilloNotSupported; }                     // 4
  // The mobile phone's caller id (empty when there is none); valid until the device reports
  // another one.
  virtual const char16_t* getCallerId() = 0;                                                // 5
  virtual int muteMobileCall(bool mute) { return kTrilloNotSupported; }                     // 6

 protected:
  ~IATDCommand() = default;
};

// Component kinds of IDeviceExtendedInfo::getComponentVersion.
enum ComponentKind : std::uint8_t {
  Component_Usb = 1,
  Component_Bootloader = 2,
  Component_Tuning = 3,
  Component_TuningPackage = 5,
  Component_Language = 6,
};

// Information stored in the device: its product serial number and build code ("tattoo"), model
// id, set id and component versions. The first argument of slots 0 to 4 selects the store; 1 is
// the device's own.
class TRILLO_INTERFACE IDeviceExtendedInfo {
 public:
  // On entry *length is the buffer's capacity in bytes; on success the number written.
  virtual int getTattooSerialNumber(int store, std::uint8_t* buffer, int* length) { return kTrilloNotSupported; }  // 0
  virtual int setTattooSerialNumber(int store, const std::uint8_t* bytes, int length) { return kTrilloNotSupported; }  // 1
  virtual int getTattooBuildCode(int store, std::uint8_t* buffer, int* length) { return kTrilloNotSupported; }  // 2
  virtual int setTattooBuildCode(int store, const std::uint8_t* bytes, int length) { return kTrilloNotSupported; }  // 3
  virtual int getModelID(int store, std::uint16_t* id) { return kTrilloNotSupported; }     // 4
  virtual int setSetID(std::uint32_t part1, std::uint32_t part2, std::uint32_t part3,
                       std::uint32_t part4) { return kTrilloNotSupported; }              // 5
  virtual int reserved6() { return kTrilloNotSupported; }                                   // 6
  // 1 allows setSetID, 0 forbids it again.
  virtual int enableSetIDWrite(int enable) { return kTrilloNotSupported; }                  // 7
  virtual int reserved8() { return kTrilloNotSupported; }                                   // 8
  virtual int reserved9() { return kTrilloNotSupported; }                                   // 9
  virtual int reserved10() { return kTrilloNotSupported; }                                  // 10
  virtual int reserved11() { return kTrilloNotSupported; }                                  // 11
  // The version of the component of that kind (ComponentKind); `value` is preset to 0 by the
  // caller.
  virtual int getComponentVersion(std::uint8_t* kind, std::uint16_t* version, std::uint32_t* value) {
    return kTrilloNotSupported;
  }                                                                                          // 12

 protected:
  ~IDeviceExtendedInfo() = default;
};

// The radio's mode switch of CSR HID devices, found by a cast of the host command.
class TRILLO_INTERFACE ISDRSettings {
 public:
  virtual int reserved0() { return kTrilloNotSupported; }                   // 0
  virtual int reserved1() { return kTrilloNotSupported; }                   // 1
  virtual int reserved2() { return kTrilloNotSupported; }                   // 2
  // 0 before the device switches to its update mode, 1 after.
  virtual int setSdrMode(int mode) { return kTrilloNotSupported; }          // 3

 protected:
  ~ISDRSettings() = default;
};

// The device's DSP tuning store, found by a cast of the host command.
class TRILLO_INTERFACE IDSPTuningCommand {
 public:
  // Sends one request and waits up to `timeoutMs` for its response: 0 when it arrived. On entry
  // *responseLength is the buffer's capacity in bytes, on success the bytes received.
  virtual int sendCommand(const std::uint8_t* request, int requestLength, std::uint8_t* response,
                          int* responseLength, int timeoutMs) { return kTrilloNotSupported; }  // 0
  // 1 after attaching to the tuning store, 0 before letting it go.
  virtual int setTuningActive(int active) { return kTrilloNotSupported; }                      // 1

 protected:
  ~IDSPTuningCommand() = default;
};

// ---- the MOC (Office Communicator) faces of devices that follow a communicator softphone ----

// The device's MOC call-control state. Setters answer 0 when done; setMute answers non-zero when
// the device wants the caller to set the headset's own mute as well.
class TRILLO_INTERFACE IMOCCommand {
 public:
  virtual int setHook(bool on) = 0;      // 0
  virtual int flash() = 0;               // 1
  virtual bool getHook() = 0;            // 2
  virtual int setHold(bool on) = 0;      // 3
  virtual bool getMute() = 0;            // 4
  virtual int setMute(bool on) = 0;      // 5
  virtual bool getRing() = 0;            // 6
  virtual int setRing(bool on) = 0;      // 7
  virtual bool getSpeaker() = 0;         // 8
  virtual int setSpeaker(bool on) = 0;   // 9
  virtual bool getFlag16() = 0;          // 10
  virtual int setFlag16(bool on) = 0;    // 11
  virtual int forceHook(bool on) = 0;    // 12
  // One dial key (a character code).
  virtual int sendKey(int key) = 0;      // 13
  virtual int reject() = 0;              // 14
  // The action of the device's button 34.
  virtual int ButtonAction() = 0;        // 15

 protected:
  ~IMOCCommand() = default;
};

class TRILLO_INTERFACE ILyncRunningState {
 public:
  // Whether the communicator softphone runs the device.
  virtual bool isLyncRunning() = 0;  // 0

 protected:
  ~ILyncRunningState() = default;
};

static_assert(sizeof(bool) == 1, "the runtime's bool is one byte");
