/*
 * Records host command calls on a simulated device and lets scripted answers stand in for the
 * device's own. An override turns its arguments into a line of text; the line is recorded first,
 * then Take looks for an answer queued under the operation's name. Without one the Face base class
 * handles the call; with one the base class is skipped, and the out values and result come from
 * the answer. Calls, answers and kept strings share one lock, which is released before the
 * device's own code runs. An answer has to be queued with Script before the call it is meant for.
 */
#include "devices/HostCallLog.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <type_traits>

#include "devices/Devices.h"
#include "Model.h"

namespace TrilloSim {

namespace {

// Record makes room before it appends, so the list holds at most this many lines: call 4097 pushes
// out call 1.
constexpr std::size_t kMostCalls = 4096;  // older lines are dropped beyond this

}  // namespace

// The line is taken by value and moved in, so callers can hand over a temporary. Once the list is
// full, each further call shifts the whole vector by one, a cost bounded by kMostCalls.
void HostCallLog::Record(std::string line) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_calls.size() >= kMostCalls) m_calls.erase(m_calls.begin());
  m_calls.push_back(std::move(line));
}

// Answers for one operation are used in the order they were queued. On false, *answer is left
// untouched and the caller falls back to the device's own behaviour.
bool HostCallLog::Take(const std::string& operation, HostAnswer* answer) {
  std::lock_guard<std::mutex> guard(m_lock);
  // A queue that has run out stays in the map as an empty entry, so finding the key is not enough
  // and the emptiness has to be tested too.
  const auto it = m_answers.find(operation);
  if (it == m_answers.end() || it->second.empty()) return false;
  HostAnswer& front = it->second.front();
  *answer = front;
  // A positive count is used up: with times = 2 the first call leaves 1, the second reaches 0 and
  // removes the answer. Zero or a negative count never decrements, so that answer stays at the
  // front and hides later ones until ClearScripts. The copy above must come first, since the pop
  // destroys what `front` refers to.
  if (front.times > 0 && --front.times == 0) it->second.pop_front();
  return true;
}

// Copying and clearing happen under one lock, so a call recorded by another thread lands either in
// this result or in the next one and is not lost between the two.
std::vector<std::string> HostCallLog::Calls(bool clear) {
  std::lock_guard<std::mutex> guard(m_lock);
  std::vector<std::string> calls = m_calls;
  if (clear) m_calls.clear();
  return calls;
}

// Adds to the end of the operation's queue instead of replacing what is there. The key must match
// the name the override passes to Run, which for a few methods differs from the method's name.
void HostCallLog::Script(const std::string& operation, HostAnswer answer) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_answers[operation].push_back(std::move(answer));
}

// Drops the queued answers of all operations, including those without a use limit. Recorded calls
// and kept texts are not touched.
void HostCallLog::ClearScripts() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_answers.clear();
}

// Gives a string a lifetime beyond the call that produced it, for operations that return a bare
// pointer. Equal texts share one stored entry, so asking again with the same text yields the same
// pointer and adds nothing.
const char16_t* HostCallLog::Keep(const std::u16string& text) {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_texts.insert(text).first->c_str();
}

namespace {

// ---- the words of a line ----

void Word(std::ostringstream& line, bool value) { line << ' ' << (value ? "true" : "false"); }
// The overload is picked by the argument's exact type. Without the bool one a flag would print as
// 1 or 0, and without the std::uint32_t one such a call would be ambiguous and not compile.
void Word(std::ostringstream& line, int value) { line << ' ' << value; }
void Word(std::ostringstream& line, std::uint16_t value) { line << ' ' << value; }
void Word(std::ostringstream& line, std::uint32_t value) { line << ' ' << value; }
// Gain comes first, then time, the same order in which getAALReportingThreshold takes its scripted
// out values.
void Word(std::ostringstream& line, const AALReportingThreshold& value) { line << ' ' << value.gain << ' ' << value.time; }
// The int() casts make the fields print as numbers even where a field is a byte, which a stream
// would write as a character. The field order matches the scripted out values of
// getSignalStrengthConfiguration; keep the two in step.
void Word(std::ostringstream& line, const SignalStrengthConfig& value) {
  line << ' ' << int(value.connectionId) << ' ' << int(value.enable) << ' ' << int(value.donOnly) << ' ' << int(value.trend) << ' '
       << int(value.reportRssiAudio) << ' ' << int(value.reportNearFarAudio) << ' ' << int(value.reportNearFarBase) << ' '
       << int(value.sensitivity) << ' ' << int(value.nearThreshold) << ' ' << value.maxTimeout;
}

// Two lower-case digits per byte without separators: {0x0a, 0xff} gives "0aff". The "-" for null
// or no bytes keeps the word present, so the words after it stay in their places.
std::string Hex(const std::uint8_t* bytes, int length) {
  if (bytes == nullptr || length <= 0) return "-";
  std::string text;
  // Two digits and the terminator that snprintf writes.
  char pair[3];
  for (int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

// Reads exactly `length` units and does not stop at a terminator, so the text need not have one; a
// negative length counts as 0. Null gives the bare word null, which the quotes keep apart from a
// text that reads "null".
std::string Text(const char16_t* text, int length) {
  if (text == nullptr) return "null";
  return "\"" + U8(std::u16string(text, static_cast<std::size_t>(std::max(length, 0)))) + "\"";
}

// Joins the operation and its arguments with single spaces, left to right: ("setActiveLink", 2,
// true) gives "setActiveLink 2 true", and no arguments give just the name. A string pointer must
// not be passed here: it would convert to bool and print as true, which is why such lines are
// built with Text or Hex.
template <class... A>
std::string Line(const char* operation, const A&... args) {
  std::ostringstream line;
  line << operation;
  (Word(line, args), ...);
  return line.str();
}

// ---- scripted out values ----

template <class T>
void Put(T* out, const HostAnswer& answer, std::size_t& next) {
  // A script may give fewer values than the operation has out parameters; the remaining ones keep
  // what the caller had in them.
  if (next >= answer.outs.size()) return;
  // The position moves on before the null test, so a null out pointer still uses up its value and
  // the later parameters get the ones meant for them.
  const long long value = answer.outs[next++];
  if (out == nullptr) return;
  // For bool, any value but 0 is true. Other types are cast, so a value too large for the type is
  // cut down: 65537 becomes 1 in a std::uint16_t.
  if constexpr (std::is_same_v<T, bool>) {
    *out = value != 0;
  } else {
    *out = static_cast<T>(value);
  }
}

// Hands out the values by position, with one index shared by all the Put calls; the comma fold
// fixes the order left to right. With outs {1, 80} and three pointers, the first gets 1, the
// second 80 and the third is not written. An empty list of pointers is allowed and does nothing.
template <class... T>
void PutAll(const HostAnswer& answer, T*... outs) {
  [[maybe_unused]] std::size_t next = 0;
  (Put(outs, answer, next), ...);
}

// The reported length (the answer's out value `index`, else 0) and a buffer of `capacity` items
// filled with 1, 2, 3, ... as far as both reach.
template <class T>
long long Fill(const HostAnswer& answer, std::size_t index, T* buffer, long long capacity) {
  // The result is not limited to the capacity, so a test can report more than fits: reported 5
  // with capacity 3 writes 1, 2, 3 and returns 5. A negative value writes nothing and is returned
  // as it is. In a byte buffer the pattern wraps, the 256th item being 0.
  const long long reported = index < answer.outs.size() ? answer.outs[index] : 0;
  if (buffer != nullptr) {
    for (long long i = 0; i < std::min(reported, capacity); ++i) buffer[i] = static_cast<T>(i + 1);
  }
  return reported;
}

// `length` counts the terminator, so at most length - 1 units of text are copied: "Headset" into 5
// units becomes "Head" and the zero. A length of 1 leaves an empty string.
void PutText(const HostAnswer& answer, char16_t* buffer, int length) {
  if (buffer == nullptr || length <= 0) return;
  const std::u16string text = U16(answer.text).substr(0, static_cast<std::size_t>(length - 1));
  text.copy(buffer, text.size());
  // basic_string::copy writes no terminator, so it is added here; the cut above guarantees the
  // room for it.
  buffer[text.size()] = u'\0';
}

}  // namespace

// Every operation: written down, then answered by the script or by the device's own face.
template <class Face>
class RecordedHostCommand : public Face {
 public:
  explicit RecordedHostCommand(SimDevice& device) : Face(device) {}

 protected:
  // The log belongs to the device, not to this object, so it is reached through m_device. The
  // this-> is required because m_device comes from a base class that depends on the template
  // parameter.
  HostCallLog& Log() { return this->m_device.hostCalls; }
  // Runs `own` unless a scripted answer is queued, which `script` applies instead.
  template <class Own, class Script>
  int Run(const char* operation, std::string line, Own own, Script script) {
    // Recorded before anything is answered, so the call is in the log by the time the device's own
    // code runs and whatever the result turns out to be.
    Log().Record(std::move(line));
    HostAnswer answer;
    // Take has released the log's lock when own() runs, so the device's code may use the log
    // itself without deadlock.
    if (!Log().Take(operation, &answer)) return own();
    // The out values are applied whatever answer.result says, so a script can combine a failing
    // result with written values.
    script(answer);
    return answer.result;
  }
  // For operations whose out parameters are single values. `outs` matters just for a scripted
  // answer; `own` already carries the same pointers and writes them itself. Their order here is
  // the order of the values in HostAnswer::outs.
  template <class Own, class... Outs>
  int Plain(const char* operation, std::string line, Own own, Outs*... outs) {
    return Run(operation, std::move(line), own, [&](const HostAnswer& answer) { PutAll(answer, outs...); });
  }

 public:
// #op makes the method's name both the recorded word and the script key. The qualified Face::op
// call bypasses virtual dispatch; a plain op() would come back to this override and recurse
// without end.
#define VLM_REC0(op) \
  int op() override { return Plain(#op, Line(#op), [&] { return Face::op(); }); }
// The argument goes into the line through the Word overload for T, so a new T needs a fitting
// overload.
#define VLM_REC_IN(op, T) \
  int op(T value) override { return Plain(#op, Line(#op, value), [&] { return Face::op(value); }); }
// The pointer is not part of the line, since it carries nothing in; it is passed on as the one out
// value, taken from outs[0].
#define VLM_REC_OUT(op, T) \
  int op(T* value) override { return Plain(#op, Line(#op), [&] { return Face::op(value); }, value); }

  // IHostCommand
  VLM_REC_IN(setRing, bool)
  VLM_REC_OUT(getAudioState, int)
  VLM_REC_IN(setAudioState, int)
  VLM_REC_OUT(getMute, bool)
  VLM_REC_IN(RegisterCommand, int)
  int getFirmwareVersion(int kind, char16_t* buffer, int length) override {
    // Text answers go through Run directly because they come from answer.text, not from
    // answer.outs. The buffer's length is recorded as the caller gave it.
    return Run("getFirmwareVersion", Line("getFirmwareVersion", kind, length), [&] { return Face::getFirmwareVersion(kind, buffer, length); },
               [&](const HostAnswer& answer) { PutText(answer, buffer, length); });
  }

  // IHostCommandExt
  VLM_REC_OUT(getBatteryLevel, int)
  VLM_REC_OUT(getHeadsetsInConference, int)
  VLM_REC_IN(setMuteHeadset, bool)
  VLM_REC_OUT(getHeadsetType, int)
  VLM_REC0(requestHeadsetType)
  int setActiveLink(int line, bool active) override {
    return Plain("setActiveLink", Line("setActiveLink", line, active), [&] { return Face::setActiveLink(line, active); });
  }
  int isLineActive(int line, bool* active) override {
    return Plain("isLineActive", Line("isLineActive", line), [&] { return Face::isLineActive(line, active); }, active);
  }
  int setLinkHoldState(int line, bool hold) override {
    return Plain("setLinkHoldState", Line("setLinkHoldState", line, hold), [&] { return Face::setLinkHoldState(line, hold); });
  }
  int getLinkHoldState(int line, bool* held) override {
    return Plain("getLinkHoldState", Line("getLinkHoldState", line), [&] { return Face::getLinkHoldState(line, held); }, held);
  }
  VLM_REC_OUT(getAudioLinkState, int)
  VLM_REC_OUT(getHeadsetDocked, bool)
  int getHeadsetProductName(char16_t* buffer, int length) override {
    return Run("getHeadsetProductName", Line("getHeadsetProductName", length), [&] { return Face::getHeadsetProductName(buffer, length); },
               [&](const HostAnswer& answer) { PutText(answer, buffer, length); });
  }
  VLM_REC_OUT(getAudioLocation, int)
  int getBatteryInfo(int* status, int* life, int* charge) override {
    // Scripted values are taken in the order status, life, charge.
    return Plain("getBatteryInfo", Line("getBatteryInfo"), [&] { return Face::getBatteryInfo(status, life, charge); }, status, life, charge);
  }
  VLM_REC_IN(requestSerialNumber, int)
  int getSerialNumber(int kind, std::uint8_t* buffer, int length) override {
    return Run("getSerialNumber", Line("getSerialNumber", kind, length), [&] { return Face::getSerialNumber(kind, buffer, length); },
               [&](const HostAnswer& answer) {
                 // A scripted answer supplies just the result here: its out values and text are
                 // ignored, and the whole buffer is filled with 1, 2, 3, and so on.
                 if (buffer == nullptr) return;
                 for (int i = 0; i < length; ++i) buffer[i] = static_cast<std::uint8_t>(i + 1);
                 (void)answer;
               });
  }
  VLM_REC0(requestProximity)
  VLM_REC_IN(enableProximity, bool)
  VLM_REC_OUT(getHeadsetState, int)

  // IDeviceSettings
  VLM_REC_OUT(getVOIPRing, int)
  VLM_REC_IN(setVOIPRing, int)
  VLM_REC_OUT(getVOIPBandwidth, int)
  VLM_REC_IN(setVOIPBandwidth, int)
  VLM_REC_OUT(getVOIPRingVolume, int)
  VLM_REC_IN(setVOIPRingVolume, int)
  VLM_REC_OUT(getVOIPToneLevel, int)
  VLM_REC_IN(setVOIPToneLevel, int)
  VLM_REC_OUT(getPSTNRing, int)
  VLM_REC_IN(setPSTNRing, int)
  VLM_REC_OUT(getPSTNBandwidth, int)
  VLM_REC_IN(setPSTNBandwidth, int)
  VLM_REC_OUT(getPSTNRingVolume, int)
  VLM_REC_IN(setPSTNRingVolume, int)
  VLM_REC_OUT(getPSTNToneLevel, int)
  VLM_REC_IN(setPSTNToneLevel, int)
  VLM_REC_OUT(getMobileRing, int)
  VLM_REC_IN(setMobileRing, int)
  VLM_REC_OUT(getMobileBandwidth, int)
  VLM_REC_IN(setMobileBandwidth, int)
  VLM_REC_OUT(getMobileRingVolume, int)
  VLM_REC_IN(setMobileRingVolume, int)
  VLM_REC_OUT(getMuteTone, int)
  VLM_REC_IN(setMuteTone, int)
  VLM_REC_OUT(getToneVolume, int)
  VLM_REC_IN(setToneVolume, int)
  VLM_REC_OUT(getMuteToneVolume, int)
  VLM_REC_IN(setMuteToneVolume, int)
  VLM_REC_OUT(getActiveCallRing, int)
  VLM_REC_IN(setActiveCallRing, int)
  VLM_REC_OUT(getAntiStartleEnabled, bool)
  VLM_REC_IN(setAntiStartleEnabled, bool)
  VLM_REC_OUT(getAudioLimit, int)
  VLM_REC_IN(setAudioLimit, int)
  VLM_REC_OUT(getG616Enabled, bool)
  VLM_REC_IN(setG616Enabled, bool)
  VLM_REC_OUT(getOTAEnabled, bool)
  VLM_REC_IN(setOTAEnabled, bool)
  VLM_REC_OUT(getCradixEnabled, bool)
  VLM_REC_IN(setCradixEnabled, bool)
  VLM_REC_OUT(getPowerMode, int)
  VLM_REC_IN(setPowerMode, int)
  int setData(int kind, const std::uint8_t* data, int length) override {
    // The bytes themselves are not kept: a password may be among them. Their count is.
    return Plain("setData", Line("setData", kind, length), [&] { return Face::setData(kind, data, length); });
  }
  VLM_REC_OUT(getPasswordProtected, bool)
  VLM_REC_OUT(getDECTMode, bool)
  VLM_REC_OUT(getTWAPeriod, int)
  VLM_REC_IN(setTWAPeriod, int)
  VLM_REC_OUT(getPhoneLine, int)
  VLM_REC_IN(setPhoneLine, int)
  VLM_REC_OUT(getBTInterfaceEnabled, bool)
  VLM_REC_IN(setBTInterfaceEnabled, bool)
  VLM_REC_OUT(getBTAutoConnectEnabled, bool)
  VLM_REC_IN(setBTAutoConnectEnabled, bool)
  VLM_REC0(restoreDefaultSettings)
  VLM_REC_OUT(getACLPollingEnabled, bool)
  VLM_REC_IN(setACLPollingEnabled, bool)
  VLM_REC_OUT(getBTVoiceCommandEnabled, bool)
  VLM_REC_IN(setBTVoiceCommandEnabled, bool)

  // IDeviceSettingsExt
  int getAcousticsReporting(int kind, bool* on) override {
    return Plain("getAcousticsReporting", Line("getAcousticsReporting", kind), [&] { return Face::getAcousticsReporting(kind, on); }, on);
  }
  int setAcousticsReporting(int kind, bool enable) override {
    return Plain("setAcousticsReporting", Line("setAcousticsReporting", kind, enable), [&] { return Face::setAcousticsReporting(kind, enable); });
  }
  int getAALReportingThreshold(AALReportingThreshold* threshold) override {
    return Run("getAALReportingThreshold", Line("getAALReportingThreshold"), [&] { return Face::getAALReportingThreshold(threshold); },
               [&](const HostAnswer& answer) {
                 // The member addresses may be formed only for a non-null struct, so the test
                 // comes before PutAll, whose own null tests would be too late.
                 if (threshold != nullptr) PutAll(answer, &threshold->gain, &threshold->time);
               });
  }
  VLM_REC_IN(setAALReportingThreshold, AALReportingThreshold)
  VLM_REC_OUT(getTWAReportingPeriod, std::uint32_t)
  VLM_REC_IN(setTWAReportingPeriod, std::uint32_t)
  VLM_REC_OUT(getConversationDynamicsPeriod, std::uint16_t)
  VLM_REC_IN(setConversationDynamicsPeriod, std::uint16_t)
  int getPartitionInfo(std::uint16_t* partition, std::uint16_t* position, std::uint16_t* version, std::uint16_t* number) override {
    return Plain("getPartitionInfo", Line("getPartitionInfo"), [&] { return Face::getPartitionInfo(partition, position, version, number); },
                 partition, position, version, number);
  }
  int removePartition(const std::uint16_t* partition) override {
    // The argument is a pointer that is read for the log, so null gets its own line instead of
    // being dereferenced; the call still goes on to the script or the device.
    const std::string line = partition == nullptr ? std::string("removePartition null") : Line("removePartition", *partition);
    return Plain("removePartition", line, [&] { return Face::removePartition(partition); });
  }
  VLM_REC_IN(setLanguage, std::uint16_t)
  VLM_REC_OUT(getLanguage, std::uint16_t)
  VLM_REC_OUT(getAnswerIgnoreVoiceCommand, bool)
  VLM_REC_IN(setAnswerIgnoreVoiceCommand, bool)
  VLM_REC_OUT(getCallerNameAnnouncement, bool)
  VLM_REC_IN(setCallerNameAnnouncement, bool)
  VLM_REC_OUT(getMuteOffVoicePrompt, bool)
  VLM_REC_IN(setMuteOffVoicePrompt, bool)
  VLM_REC_OUT(getMutePromptInterval, std::uint16_t)
  VLM_REC_IN(setMutePromptInterval, std::uint16_t)
  VLM_REC_OUT(getCallButtonLock, bool)
  VLM_REC_IN(setCallButtonLock, bool)
  int getSupportedLanguages(std::uint16_t* buffer, int* count) override {
    // *count is the capacity on entry and the reported number on return, so it has to be read
    // before either path overwrites it. A null count means capacity 0, and a scripted answer then
    // writes no items.
    const int capacity = count == nullptr ? 0 : *count;
    return Run("getSupportedLanguages", Line("getSupportedLanguages", capacity), [&] { return Face::getSupportedLanguages(buffer, count); },
               [&](const HostAnswer& answer) {
                 const long long reported = Fill(answer, 0, buffer, capacity);
                 // Gets the full reported number even when fewer items fitted: capacity 2 and outs
                 // {3} write 1, 2 and set the count to 3.
                 if (count != nullptr) *count = static_cast<int>(reported);
               });
  }
  VLM_REC_IN(setSignalStrengthEvents, SignalStrengthConfig)
  int getCurrentSignalStrengthEvents(int id, std::uint8_t* connection, std::uint8_t* strength, int* type) override {
    return Plain("getCurrentSignalStrengthEvents", Line("getCurrentSignalStrengthEvents", id),
                 [&] { return Face::getCurrentSignalStrengthEvents(id, connection, strength, type); }, connection, strength, type);
  }
  VLM_REC_IN(setPairingMode, bool)
  VLM_REC_OUT(getPairingMode, bool)
  int getConnectionStatus(std::uint8_t* down, int* downLength, std::uint8_t* connected, int* connectedLength, std::uint8_t* original) override {
    // Both lengths are in-out like the count of getSupportedLanguages and are saved first for the
    // same reason.
    const int downCapacity = downLength == nullptr ? 0 : *downLength;
    const int connectedCapacity = connectedLength == nullptr ? 0 : *connectedLength;
    return Run("getConnectionStatus", Line("getConnectionStatus", downCapacity, connectedCapacity),
               [&] { return Face::getConnectionStatus(down, downLength, connected, connectedLength, original); },
               [&](const HostAnswer& answer) {
                 // With outs {2, 1, 7} and enough room, `down` gets 1, 2, `connected` gets 1, and
                 // `original` becomes 7.
                 const long long downReported = Fill(answer, 0, down, downCapacity);
                 const long long connectedReported = Fill(answer, 1, connected, connectedCapacity);
                 if (downLength != nullptr) *downLength = static_cast<int>(downReported);
                 if (connectedLength != nullptr) *connectedLength = static_cast<int>(connectedReported);
                 // Fill treats a missing value as 0, but this one is left alone when the script
                 // gives fewer than three.
                 if (original != nullptr && answer.outs.size() > 2) *original = static_cast<std::uint8_t>(answer.outs[2]);
               });
  }
  int getSignalStrengthConfiguration(int connectionId, SignalStrengthConfig* config) override {
    return Run("getSignalStrengthConfiguration", Line("getSignalStrengthConfiguration", connectionId),
               [&] { return Face::getSignalStrengthConfiguration(connectionId, config); },
               [&](const HostAnswer& answer) {
                 if (config == nullptr) return;
                 // The ten values follow the order in which the Word overload prints the struct.
                 // connectionId too comes from the script, not from the argument of this call.
                 PutAll(answer, &config->connectionId, &config->enable, &config->donOnly, &config->trend, &config->reportRssiAudio,
                        &config->reportNearFarAudio, &config->reportNearFarBase, &config->sensitivity, &config->nearThreshold,
                        &config->maxTimeout);
               });
  }
  int getAudioStatus(std::uint8_t* codec, std::uint8_t* port, std::uint8_t* speakerGain, std::uint8_t* micGain) override {
    return Plain("getAudioStatus", Line("getAudioStatus"), [&] { return Face::getAudioStatus(codec, port, speakerGain, micGain); }, codec, port,
                 speakerGain, micGain);
  }
  VLM_REC_OUT(getSCOTone, bool)
  VLM_REC_IN(setSCOTone, bool)
  VLM_REC_IN(setFindHeadsetLEDAlert, bool)
  VLM_REC_OUT(getFindHeadsetLEDAlert, bool)
  VLM_REC_IN(setAudioTransmitGain, std::uint16_t)
  int setSpeakerVolume(bool action, std::uint16_t value) override {
    return Plain("setSpeakerVolume", Line("setSpeakerVolume", action, value), [&] { return Face::setSpeakerVolume(action, value); });
  }
  VLM_REC_OUT(getWearingSensorEnabled, bool)
  VLM_REC_IN(setWearingSensorEnabled, bool)
  VLM_REC_IN(setVRCallRejectAnswer, bool)
  VLM_REC_OUT(getVRCallRejectAnswer, bool)
  VLM_REC_OUT(getHeadsetConnectedState, bool)
  VLM_REC_OUT(getHTopSelector, int)
  VLM_REC_IN(setHTopSelector, int)
  VLM_REC_IN(setAutoMuteCall, bool)
  VLM_REC_OUT(getAutoMuteCall, bool)
  VLM_REC_IN(setMuteAlert, int)
  int SettingsMuteAlert(int* value) override {
    // Recorded and scripted as getMuteAlert, not under the method's name, which is why the macro
    // is not used; an answer queued under SettingsMuteAlert would not be found.
    return Plain("getMuteAlert", Line("getMuteAlert"), [&] { return Face::SettingsMuteAlert(value); }, value);
  }
  VLM_REC_OUT(getVoiceSilenceDetectionMode, int)
  VLM_REC_IN(setOLIFeature, bool)
  VLM_REC_OUT(getOLIFeature, bool)

  // IATDCommand
  VLM_REC0(answerMobileCall)
  VLM_REC0(endMobileCall)
  VLM_REC0(redial)
  int makeMobileCall(const char16_t* number, int length) override {
    // The number is quoted and followed by the length as given, so 123 with length 3 reads:
    // makeMobileCall "123" 3.
    return Plain("makeMobileCall", "makeMobileCall " + Text(number, length) + " " + std::to_string(length),
                 [&] { return Face::makeMobileCall(number, length); });
  }
  VLM_REC0(requestMobileCallStatus)
  const char16_t* getCallerId() override {
    // Repeats the steps of Run by hand because this operation returns a pointer, not an int; a
    // scripted answer's result is therefore not used.
    Log().Record("getCallerId");
    HostAnswer answer;
    if (!Log().Take("getCallerId", &answer)) return Face::getCallerId();
    // `answer` ends with this call, so the text is stored in the log and the pointer leads there.
    // hasText tells an empty caller id, which gives a valid pointer, from none, which gives null.
    return answer.hasText ? Log().Keep(U16(answer.text)) : nullptr;
  }
  VLM_REC_IN(muteMobileCall, bool)

  // IDeviceExtendedInfo
  int getTattooSerialNumber(int store, std::uint8_t* buffer, int* length) override {
    return GetBytes("getTattooSerialNumber", store, buffer, length, [&] { return Face::getTattooSerialNumber(store, buffer, length); });
  }
  int getTattooBuildCode(int store, std::uint8_t* buffer, int* length) override {
    return GetBytes("getTattooBuildCode", store, buffer, length, [&] { return Face::getTattooBuildCode(store, buffer, length); });
  }
  int setTattooSerialNumber(int store, const std::uint8_t* bytes, int length) override {
    // Store, bytes and length: store 1 with {0x0a, 0xff} gives "setTattooSerialNumber 1 0aff 2".
    return Plain("setTattooSerialNumber", "setTattooSerialNumber " + std::to_string(store) + " " + Hex(bytes, length) + " " + std::to_string(length),
                 [&] { return Face::setTattooSerialNumber(store, bytes, length); });
  }
  int setTattooBuildCode(int store, const std::uint8_t* bytes, int length) override {
    return Plain("setTattooBuildCode", "setTattooBuildCode " + std::to_string(store) + " " + Hex(bytes, length) + " " + std::to_string(length),
                 [&] { return Face::setTattooBuildCode(store, bytes, length); });
  }
  int getModelID(int store, std::uint16_t* id) override {
    return Plain("getModelID", Line("getModelID", store), [&] { return Face::getModelID(store, id); }, id);
  }

#undef VLM_REC0
#undef VLM_REC_IN
#undef VLM_REC_OUT

 private:
  // Shared by the two tattoo getters, whose *length is the capacity on entry and the reported
  // length on return. The capacity is read before `own` or the script can change it, and is
  // recorded after the store.
  template <class Own>
  int GetBytes(const char* operation, int store, std::uint8_t* buffer, int* length, Own own) {
    const int capacity = length == nullptr ? 0 : *length;
    return Run(operation, Line(operation, store, capacity), own,
               [&](const HostAnswer& answer) {
                 const long long reported = Fill(answer, 0, buffer, capacity);
                 if (length != nullptr) *length = static_cast<int>(reported);
               });
  }
};

// The agent devices' and bases' host command: the advanced settings written down too.
class RecordedAdvancedHostCommand final : public RecordedHostCommand<AdvancedHostCommandFace> {
 public:
  using RecordedHostCommand::RecordedHostCommand;
  using Face = AdvancedHostCommandFace;

// Defined again because the first set was undefined after its class. Here Face is the alias above,
// since the base template's parameter name is not visible in a derived class.
#define VLM_REC_IN(op, T) \
  int op(T value) override { return Plain(#op, Line(#op, value), [&] { return Face::op(value); }); }
#define VLM_REC_OUT(op, T) \
  int op(T* value) override { return Plain(#op, Line(#op), [&] { return Face::op(value); }, value); }
  VLM_REC_OUT(getDialTone, bool)
  VLM_REC_IN(setDialTone, bool)
  VLM_REC_OUT(getAudioSensing, bool)
  VLM_REC_IN(setAudioSensing, bool)
  VLM_REC_OUT(getDialToneActive, bool)
  VLM_REC_OUT(getAnswerOnDon, bool)
  VLM_REC_IN(setAnswerOnDon, bool)
  VLM_REC_OUT(getAutoTransfer, int)
  VLM_REC_IN(setAutoTransfer, int)
  VLM_REC_OUT(getAutoDisconnect, int)
  VLM_REC_IN(setAutoDisconnect, int)
  VLM_REC_OUT(getAutoReject, int)
  VLM_REC_IN(setAutoReject, int)
  VLM_REC_OUT(getLockHookSwitch, int)
  VLM_REC_IN(setLockHookSwitch, int)
  VLM_REC_OUT(getAutoPause, int)
  VLM_REC_IN(setAutoPause, int)
  VLM_REC_OUT(getVoicePrompt, int)
  VLM_REC_IN(setVoicePrompt, int)
  int AdvanceMuteAlert(int* value) override {
    // Has its own name, getAdvanceMuteAlert, so its answers are queued apart from those of
    // SettingsMuteAlert, which uses getMuteAlert.
    return Plain("getAdvanceMuteAlert", Line("getAdvanceMuteAlert"), [&] { return Face::AdvanceMuteAlert(value); }, value);
  }
#undef VLM_REC_IN
#undef VLM_REC_OUT
};

// Both kinds record the common operations alike. The advanced settings exist just on the object
// made with `advanced` set, so the choice here decides whether a caller can reach them.
std::unique_ptr<HostCommandFace> MakeRecordedHostCommand(SimDevice& device, bool advanced) {
  if (advanced) return std::make_unique<RecordedAdvancedHostCommand>(device);
  return std::make_unique<RecordedHostCommand<HostCommandFace>>(device);
}

}  // namespace TrilloSim
