/*
 * Tests a text control channel from its grammar up to its socket: lines are split into words, a
 * command line becomes one Control call and a one-line OK or ERROR reply, and a Unix socket
 * carries such lines for several clients at once. RecordingControl takes the place of the real
 * control API and turns calls into text, so the table tests can compare a command, the call it
 * caused and its reply. The socket tests share a fixture that redirects the run folder before it
 * asks for the socket path. The clock, the added commands, the logger and the descriptor limit
 * belong to the whole process, so a test that changes one of them puts it back before it ends.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <filesystem>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <json/json.h>

#include "ConfigStore.h"
#include "control/ControlCommands.h"
#include "control/ControlProtocol.h"
#include "control/ControlServer.h"
#include "foundation/Log.h"
#include "ScratchFolders.h"
#include "trillo_sim/HostCommands.h"

namespace TrilloSim {
namespace {

namespace fs = std::filesystem;

// Records every call as text; answers with `failWith` when it is set.
class RecordingControl : public Control {
 public:
  // One entry per recorded call, in call order. An empty list is how the tests show that a refused
  // command went no further than the parser.
  std::vector<std::string> calls;
  // An error text for the calls that return a ControlResult. The bool waits, ClearJournal and the
  // read-back queries do not look at it.
  std::string failWith;

  // The call is stored before the outcome is chosen, so a call answered with a failure still shows
  // up in the list.
  ControlResult Record(const std::string& call) {
    calls.push_back(call);
    return failWith.empty() ? ControlResult::Ok() : ControlResult::Fail(failWith);
  }
  // Spells flags out, so that a bool in the recorded text cannot be mistaken for a number:
  // "SetMute(/d,true)" rather than "SetMute(/d,1)".
  static std::string B(bool value) { return value ? "true" : "false"; }

  // The default path holds a space on purpose: the reply must then quote it, OK "/sim/dev 1",
  // while a given path such as /sim/b comes back without quotes.
  ControlResult AttachDevice(const DeviceSpec& s, std::string* path) override {
    if (path) *path = s.path.empty() ? "/sim/dev 1" : s.path;
    // Enums are recorded as their numbers and unset fields as nothing or 0. "attach usb" therefore
    // gives "AttachDevice(0,,0,,,0,)", with usb as 0, base as 1 and bt as 2.
    return Record("AttachDevice(" + std::to_string(static_cast<int>(s.kind)) + "," + s.path + "," +
                  std::to_string(s.productId) + "," + s.productName + "," + s.serialNumber + "," +
                  std::to_string(s.headsetProductId) + "," + s.headsetName + ")");
  }
  ControlResult DetachDevice(const std::string& d) override { return Record("DetachDevice(" + d + ")"); }
  ControlResult SetActiveDevice(const std::string& d) override { return Record("SetActiveDevice(" + d + ")"); }
  ControlResult SetDeviceName(const std::string& d, const std::string& n) override {
    return Record("SetDeviceName(" + d + "," + n + ")");
  }
  ControlResult SetSerialNumber(const std::string& d, const std::string& s) override {
    return Record("SetSerialNumber(" + d + "," + s + ")");
  }
  ControlResult SetFirmwareVersion(const std::string& d, int k, const std::string& v) override {
    return Record("SetFirmwareVersion(" + d + "," + std::to_string(k) + "," + v + ")");
  }
  ControlResult SetSetting(const std::string& d, int s, const std::string& v) override {
    return Record("SetSetting(" + d + "," + std::to_string(s) + "," + v + ")");
  }
  ControlResult PressButton(const std::string& d, Button b) override {
    return Record("PressButton(" + d + "," + std::to_string(static_cast<int>(b)) + ")");
  }
  ControlResult Don(const std::string& d) override { return Record("Don(" + d + ")"); }
  ControlResult Doff(const std::string& d) override { return Record("Doff(" + d + ")"); }
  ControlResult SetBaseState(const std::string& d, int s) override {
    return Record("SetBaseState(" + d + "," + std::to_string(s) + ")");
  }
  ControlResult SetHeadsetState(const std::string& d, int s) override {
    return Record("SetHeadsetState(" + d + "," + std::to_string(s) + ")");
  }
  // Built with a stream because the values are doubles: 80.5 prints as "80.5" and 60 as "60",
  // where std::to_string would add six decimals. An empty text still leaves its comma, hence
  // "0,3,,8,3" for base event 3 with the values 8 and 3.
  ControlResult RaiseDeviceEvent(const std::string& d, const DeviceEventSpec& e) override {
    std::ostringstream text;
    text << "RaiseDeviceEvent(" << d << "," << static_cast<int>(e.kind) << "," << e.number << "," << e.text;
    for (double value : e.values) text << "," << value;
    return Record(text.str() + ")");
  }
  // The parameter hides the member of the same name. The fixed answer goes to the caller's vector,
  // while Record still appends to the recorder's own list.
  ControlResult HostCalls(const std::string& d, bool clear, std::vector<std::string>* calls) override {
    *calls = {"setRing true", "getMute"};
    return Record("HostCalls(" + d + "," + B(clear) + ")");
  }
  // Each out value brings its own leading comma, so an answer without any adds nothing. The
  // hasText flag and the text are joined without a separator: text="5550 1" is recorded as
  // "true5550 1". The last number is -1 for times=always and 1 when the command gives no times.
  ControlResult ScriptHostAnswer(const std::string& d, const std::string& operation, const HostAnswer& a) override {
    std::string outs;
    for (long long out : a.outs) outs += "," + std::to_string(out);
    return Record("ScriptHostAnswer(" + d + "," + operation + "," + std::to_string(a.result) + outs + "," + B(a.hasText) + a.text + "," +
                  std::to_string(a.times) + ")");
  }
  ControlResult ClearHostAnswers(const std::string& d) override { return Record("ClearHostAnswers(" + d + ")"); }
  // hasTalkTime is recorded beside the minutes because 0 minutes alone would not tell "not given"
  // from "given as zero".
  ControlResult SetBattery(const std::string& d, const BatterySpec& b) override {
    std::ostringstream text;
    text << "SetBattery(" << d << "," << b.level << "," << b.chargeState << "," << b.talkTimeMinutes << ","
         << B(b.hasTalkTime) << "," << b.levelIndex << "," << b.step << "," << b.stepCount << "," << b.percent << ")";
    return Record(text.str());
  }
  ControlResult SetMute(const std::string& d, bool m) override { return Record("SetMute(" + d + "," + B(m) + ")"); }
  ControlResult SetProximity(const std::string& d, bool n) override {
    return Record("SetProximity(" + d + "," + B(n) + ")");
  }
  ControlResult DetectVoice(const std::string& d) override { return Record("DetectVoice(" + d + ")"); }
  ControlResult ConnectHeadset(const std::string& d, int p, const std::string& n) override {
    return Record("ConnectHeadset(" + d + "," + std::to_string(p) + "," + n + ")");
  }
  ControlResult DisconnectHeadset(const std::string& d) override { return Record("DisconnectHeadset(" + d + ")"); }
  ControlResult SetCallerId(const std::string& d, const std::string& c) override {
    return Record("SetCallerId(" + d + "," + c + ")");
  }
  ControlResult SetAtdState(const std::string& d, int s) override {
    return Record("SetAtdState(" + d + "," + std::to_string(s) + ")");
  }
  ControlResult RaiseMocEvent(const std::string& d, int e, bool v) override {
    return Record("RaiseMocEvent(" + d + "," + std::to_string(e) + "," + B(v) + ")");
  }
  // The four fields of a call are joined with slashes and empty ones keep their place, so the
  // command word 7|4 is recorded as "7/4//".
  ControlResult RaiseMocDisplay(const std::string& d, int kind, const std::vector<MocCallSpec>& calls) override {
    std::string text = "RaiseMocDisplay(" + d + "," + std::to_string(kind);
    for (const MocCallSpec& call : calls) {
      text += "," + std::to_string(call.callId) + "/" + std::to_string(call.state) + "/" + call.callerId + "/" + call.friendlyName;
    }
    return Record(text + ")");
  }
  ControlResult SuspendSystem() override { return Record("SuspendSystem()"); }
  ControlResult ResumeSystem() override { return Record("ResumeSystem()"); }
  ControlResult Ring(const std::string& s, int id, const std::string& n, const std::string& num) override {
    return Record("Ring(" + s + "," + std::to_string(id) + "," + n + "," + num + ")");
  }
  ControlResult EndCall(int id) override { return Record("EndCall(" + std::to_string(id) + ")"); }
  ControlResult RequestCall(const std::string& s, const std::string& num, const std::string& n) override {
    return Record("RequestCall(" + s + "," + num + "," + n + ")");
  }
  ControlResult InjectFailure(const std::string& call, int result, int times) override {
    return Record("InjectFailure(" + call + "," + std::to_string(result) + "," + std::to_string(times) + ")");
  }
  // The details are added only when at least one is set, which keeps the plain form short:
  // "RaiseCallState(,8,5)".
  ControlResult RaiseCallState(const std::string& s, int st, int id, const CallStateDetails& d) override {
    std::string extra;
    // Source and path have flags of their own because an empty text is a valid value. "-" records
    // one that was not given: path= alone gives an empty last field, while path=/dev/x without a
    // source gives ",0,,-,/dev/x".
    if (d.deviceEvent != 0 || !d.dtmf.empty() || d.hasSource || d.hasDevicePath) {
      extra = "," + std::to_string(d.deviceEvent) + "," + d.dtmf + "," + (d.hasSource ? d.source : "-") + "," +
              (d.hasDevicePath ? d.devicePath : "-");
    }
    return Record("RaiseCallState(" + s + "," + std::to_string(st) + "," + std::to_string(id) + extra + ")");
  }
  // A fixed id, so that the expected reply "OK 4101" can be written into the table.
  ControlResult StartProcess(const std::string& n, int* processId) override {
    if (processId != nullptr) *processId = 4101;
    return Record("StartProcess(" + n + ")");
  }
  ControlResult StopProcessById(int processId) override { return Record("StopProcessById(" + std::to_string(processId) + ")"); }
  ControlResult StopProcess(const std::string& n) override { return Record("StopProcess(" + n + ")"); }
  ControlResult SetRunMode(int m) override { return Record("SetRunMode(" + std::to_string(m) + ")"); }
  ControlResult SetUserPreference(const std::string& k, const std::string& v) override {
    return Record("SetUserPreference(" + k + "," + v + ")");
  }
  ControlResult MarkUpdateRunning(bool r) override { return Record("MarkUpdateRunning(" + B(r) + ")"); }
  ControlResult SetShutdownBlocked(bool b) override { return Record("SetShutdownBlocked(" + B(b) + ")"); }
  ControlResult NotifyUpdate(const std::string& t) override { return Record("NotifyUpdate(" + t + ")"); }
  ControlResult FirmwareUpdateStarting() override { return Record("FirmwareUpdateStarting()"); }
  ControlResult FirmwareUpdateEnded() override { return Record("FirmwareUpdateEnded()"); }
  ControlResult SetSilentUpdateResult(int r) override {
    return Record("SetSilentUpdateResult(" + std::to_string(r) + ")");
  }
  ControlResult RequestSoundscapePlayback(bool p) override {
    return Record("RequestSoundscapePlayback(" + B(p) + ")");
  }
  ControlResult SoundscapeThemeDownload(int s) override {
    return Record("SoundscapeThemeDownload(" + std::to_string(s) + ")");
  }
  ControlResult SetConfiguration(const std::string& k, const std::string& v) override {
    return Record("SetConfiguration(" + k + "," + v + ")");
  }
  ControlResult SetDeviceProperty(const std::string& d, const std::string& k, const std::string& v) override {
    return Record("SetDeviceProperty(" + d + "," + k + "," + v + ")");
  }
  ControlResult SetSettingState(const std::string& d, const std::string& s, const std::string& f, bool on) override {
    return Record("SetSettingState(" + d + "," + s + "," + f + "," + B(on) + ")");
  }
  // The package is added only when there is one, so the expected texts of offers without a package
  // end at the notes path.
  ControlResult OfferUpdate(const UpdateOffer& o, std::string* id) override {
    if (id) *id = "FW-1";
    return Record("OfferUpdate(" + o.type + "," + o.device + "," + std::to_string(o.productId) + "," + o.version + "," +
                  o.mode + "," + std::to_string(o.notificationInterval) + "," + std::to_string(o.maxDuration) + "," +
                  o.notesPath + (o.package.empty() ? "" : "," + o.package) + ")");
  }
  ControlResult WithdrawUpdate(const std::string& id) override { return Record("WithdrawUpdate(" + id + ")"); }
  ControlResult FailUpdate(const std::string& r, int t, int c) override {
    return Record("FailUpdate(" + r + "," + std::to_string(t) + "," + std::to_string(c) + ")");
  }
  ControlResult SetProgressPace(int ms) override { return Record("SetProgressPace(" + std::to_string(ms) + ")"); }
  ControlResult AdvanceProgress(int n) override { return Record("AdvanceProgress(" + std::to_string(n) + ")"); }
  ControlResult RaiseChange(const std::string& n) override { return Record("RaiseChange(" + n + ")"); }
  ControlResult RunFirmwareUpdate(const FirmwareRunSpec& spec, std::string* id) override {
    if (id) *id = "DFU-1";
    return Record("RunFirmwareUpdate(" + spec.device + "," + spec.package + "," + std::to_string(spec.timeLimitMs) + ")");
  }
  // Returns two records whatever `from` is and moves `next` past them: from 3 gives next 5, and
  // the reply numbers the records 3 and 4. The step record has percentage 0, which the expected
  // JSON leaves out, while the progress record's 40 is shown.
  ControlResult FollowFirmwareUpdate(const std::string& id, std::size_t from, int timeoutMs, FirmwareRunInfo* info) override {
    if (info) {
      info->id = id;
      info->state = "running";
      info->percentage = 40;
      info->records = {{"progress", "Writing", 40}, {"step", "Start", 0}};
      info->next = from + info->records.size();
    }
    return Record("FollowFirmwareUpdate(" + id + "," + std::to_string(from) + "," + std::to_string(timeoutMs) + ")");
  }
  // The queries from here to Journal() answer with fixed data and are not recorded, so an empty
  // `calls` says nothing about them.
  bool IsRunning() override { return true; }
  // The quotes in the product name are there to test the escaping in the JSON reply.
  std::vector<DeviceInfo> Devices() override {
    DeviceInfo device;
    device.path = "/sim/a";
    device.productId = 0xAC01;
    device.productName = "Tarnok \"X\"";
    device.worn = true;
    return {device};
  }
  std::vector<SessionInfo> Sessions() override { return {{"Swyx", "s-1", 2900}}; }
  std::vector<CallInfo> Calls() override { return {}; }
  std::vector<PluginInfo> Plugins() override { return {}; }
  std::vector<std::string> Journal() override { return {"plugin-status 2900 1"}; }
  // Recorded by hand, since this method has no result through which a failure could be returned.
  void ClearJournal() override { calls.push_back("ClearJournal()"); }
  // Returns at once: the text "present" counts as found and other texts as timed out. Tests can
  // thus reach both outcomes without waiting.
  bool WaitForJournal(const std::string& text, int timeoutMs) override {
    calls.push_back("WaitForJournal(" + text + "," + std::to_string(timeoutMs) + ")");
    return text == "present";
  }
  // Reports success at once, so "wait" with its default of 5000 ms costs the test no time.
  bool WaitForEvents(int timeoutMs) override {
    calls.push_back("WaitForEvents(" + std::to_string(timeoutMs) + ")");
    return true;
  }
};

// Joining must quote and escape whatever splitting treats specially. The cases hold an empty word,
// spaces, quotes, a backslash, a tab, non-ASCII text and a list without words.
TEST(ControlProtocol, WordsSurviveJoiningAndSplitting) {
  const std::vector<std::vector<std::string>> cases{
      {"press", "/dev/sim-1", "talk"},
      {"name", "", "Tarnok 60 \"Office\""},
      {"x", "back\\slash", "tab\there", "ünïcode"},
      {},
  };
  for (const auto& words : cases) {
    const std::string line = JoinControlLine(words);
    std::vector<std::string> back;
    std::string error;
    // Splitting must succeed before the words are compared. The line is printed on failure because
    // the quoting made by JoinControlLine is what needs to be seen.
    ASSERT_TRUE(SplitControlLine(line, &back, &error)) << line << ": " << error;
    EXPECT_EQ(back, words) << line;
  }
}

// Quotes switch quoting on and off within a word and do not end it; only unquoted white space
// separates words.
TEST(ControlProtocol, QuotedAndPlainPiecesFormOneWord) {
  std::vector<std::string> words;
  std::string error;
  // a""b becomes "ab" because the empty quoted piece adds nothing, whereas "" standing alone is
  // kept as an empty word. That is how a command can pass an empty argument.
  ASSERT_TRUE(SplitControlLine("attach base name=\"Stavo Desk 40\" a\"\"b \"\" x\"y\"z", &words, &error)) << error;
  EXPECT_EQ(words, (std::vector<std::string>{"attach", "base", "name=Stavo Desk 40", "ab", "", "xyz"}));
}

// Refused are a quote that is never closed, also one opened in mid-word, a backslash before a
// letter such as n, and a line that ends right after a backslash.
TEST(ControlProtocol, MalformedQuotingIsRefused) {
  for (const std::string line : {"name \"open", "name a\"b", "name \"bad \\n escape\"", "x \"\\"}) {
    std::vector<std::string> words;
    std::string error;
    EXPECT_FALSE(SplitControlLine(line, &words, &error)) << line;
    // A refusal must bring a message, because the command layer hands it on to the client.
    EXPECT_FALSE(error.empty()) << line;
  }
}

// Holds each command to three things: the exact reply, exactly one control call, and the exact
// arguments of that call after names, numbers and defaults have been resolved.
TEST(ControlCommands, GoodCommandsCallTheControlApi) {
  struct Case {
    std::string line;
    std::string call;   // what reached the control API
    std::string reply;  // the whole reply
  };
  // "-" and "" both stand for no device and arrive as an empty path. Numbers may be decimal or
  // hexadecimal: pid=0xAC27 arrives as 44071 and headset=0x4321 as 17185. Some words stand for
  // numbers, such as tuning for 5, disconnected for 19 and hook for 2. Left-out arguments take
  // defaults: "wait" uses 5000 ms, "advance" one step, and an offer uses mode advertise with
  // interval 1440. The call texts must match the format of RecordingControl character for
  // character.
  const std::vector<Case> cases{
      {"attach usb", "AttachDevice(0,,0,,,0,)", "OK \"/sim/dev 1\""},
      {"attach base path=/sim/b pid=0xAC27 name=\"Stavo Desk 40\" serial=S1", "AttachDevice(1,/sim/b,44071,Stavo Desk 40,S1,0,)",
       "OK /sim/b"},
      {"attach bt pid=123 headset=0x4321 headsetname=Tarnok", "AttachDevice(2,,123,,,17185,Tarnok)",
       "OK \"/sim/dev 1\""},
      {"detach /sim/b", "DetachDevice(/sim/b)", "OK"},
      {"activate -", "SetActiveDevice()", "OK"},
      {"name \"\" \"New name\"", "SetDeviceName(,New name)", "OK"},
      {"serial /d ABC", "SetSerialNumber(/d,ABC)", "OK"},
      {"firmware /d tuning 1.2.3", "SetFirmwareVersion(/d,5,1.2.3)", "OK"},
      {"firmware /d 2 0140", "SetFirmwareVersion(/d,2,0140)", "OK"},
      {"setting /d 7 true", "SetSetting(/d,7,true)", "OK"},
      {"press /d talk", "PressButton(/d,0)", "OK"},
      {"press - smart", "PressButton(,8)", "OK"},
      {"press /d action", "PressButton(/d,9)", "OK"},
      {"don /d", "Don(/d)", "OK"},
      {"doff /d", "Doff(/d)", "OK"},
      {"base /d disconnected", "SetBaseState(/d,19)", "OK"},
      {"base /d 18", "SetBaseState(/d,18)", "OK"},
      {"headsetstate /d 0", "SetHeadsetState(/d,0)", "OK"},
      {"battery /d 3", "SetBattery(/d,3,0,0,false,0,0,0,0)", "OK"},
      {"battery /d 2 charge=4 talktime=90 index=2 step=1 steps=3 percent=55", "SetBattery(/d,2,4,90,true,2,1,3,55)",
       "OK"},
      {"mute /d on", "SetMute(/d,true)", "OK"},
      {"deviceevent /d base 3 8,3", "RaiseDeviceEvent(/d,0,3,,8,3)", "OK"},
      {"deviceevent - presence 1 5550123", "RaiseDeviceEvent(,1,1,5550123)", "OK"},
      {"deviceevent /d twa 60,3600,85,80.5,79", "RaiseDeviceEvent(/d,3,0,,60,3600,85,80.5,79)", "OK"},
      {"hostcalls /d clear", "HostCalls(/d,true)", "OK [\"setRing true\",\"getMute\"]"},
      {"hostanswer /d getMute 0 outs=1,-2 times=always", "ScriptHostAnswer(/d,getMute,0,1,-2,false,-1)", "OK"},
      {"hostanswer - getCallerId 0 text=\"5550 1\"", "ScriptHostAnswer(,getCallerId,0,true5550 1,1)", "OK"},
      {"hostanswer /d off", "ClearHostAnswers(/d)", "OK"},
      {"mute /d off", "SetMute(/d,false)", "OK"},
      {"proximity /d far", "SetProximity(/d,false)", "OK"},
      {"voice /d", "DetectVoice(/d)", "OK"},
      {"connect /d 0x10 \"BT one\"", "ConnectHeadset(/d,16,BT one)", "OK"},
      {"disconnect /d", "DisconnectHeadset(/d)", "OK"},
      {"callerid /d +4912345", "SetCallerId(/d,+4912345)", "OK"},
      {"atd /d -1", "SetAtdState(/d,-1)", "OK"},
      {"moc /d hook on", "RaiseMocEvent(/d,2,true)", "OK"},
      {"moc - flag128 off", "RaiseMocEvent(,128,false)", "OK"},
      {"moc /d keyack", "RaiseMocEvent(/d,4096,true)", "OK"},
      {"mocdisplay - 1", "RaiseMocDisplay(,1)", "OK"},
      {"mocdisplay /d 3 7|4 -2|1|sip:a@b \"9|5|x|Ada L\" 1|2||", "RaiseMocDisplay(/d,3,7/4//,-2/1/sip:a@b/,9/5/x/Ada L,1/2//)",
       "OK"},
      {"suspend", "SuspendSystem()", "OK"},
      {"resume", "ResumeSystem()", "OK"},
      {"ring Swyx 5 \"Ada L\" 123", "Ring(Swyx,5,Ada L,123)", "OK"},
      {"ring Swyx 6", "Ring(Swyx,6,,)", "OK"},
      {"endcall 5", "EndCall(5)", "OK"},
      {"dial Swyx 555", "RequestCall(Swyx,555,)", "OK"},
      {"callstate - 8 5", "RaiseCallState(,8,5)", "OK"},
      {"callstate NEC 22 5 event=1 dtmf=7 source=\"NEC SP350\" path=", "RaiseCallState(NEC,22,5,1,7,NEC SP350,)", "OK"},
      {"callstate Lync 32 0 path=/dev/x", "RaiseCallState(Lync,32,0,0,,-,/dev/x)", "OK"},
      {"inject registersession 7", "InjectFailure(registerSession,7,-1)", "OK"},
      {"inject getcallcommand 5 times=2", "InjectFailure(getCallCommand,5,2)", "OK"},
      {"inject getcallcommand off", "InjectFailure(getCallCommand,0,-1)", "OK"},
      {"process start SwyxIt!", "StartProcess(SwyxIt!)", "OK 4101"},
      {"process stop SwyxIt!", "StopProcess(SwyxIt!)", "OK"},
      {"process stop pid=4101", "StopProcessById(4101)", "OK"},
      {"runmode 2", "SetRunMode(2)", "OK"},
      {"pref logLevel high", "SetUserPreference(logLevel,high)", "OK"},
      {"update running", "MarkUpdateRunning(true)", "OK"},
      {"update idle", "MarkUpdateRunning(false)", "OK"},
      {"shutdownblock on", "SetShutdownBlocked(true)", "OK"},
      {"notify multiple", "NotifyUpdate(multiple)", "OK"},
      {"firmwareupdate ended", "FirmwareUpdateEnded()", "OK"},
      {"silentupdate -3", "SetSilentUpdateResult(-3)", "OK"},
      {"soundscape pause", "RequestSoundscapePlayback(false)", "OK"},
      {"themedownload failed", "SoundscapeThemeDownload(2)", "OK"},
      {"clearjournal", "ClearJournal()", "OK"},
      {"wait", "WaitForEvents(5000)", "OK"},
      {"waitjournal present 100", "WaitForJournal(present,100)", "OK"},
      {"config clientMode pro", "SetConfiguration(clientMode,pro)", "OK"},
      {"property - damaged true", "SetDeviceProperty(,damaged,true)", "OK"},
      {"settingstate /d twa locked on", "SetSettingState(/d,twa,locked,true)", "OK"},
      {"offer firmware", "OfferUpdate(firmware,,0,,advertise,1440,0,)", "OK FW-1"},
      {"offer firmware device=/d pid=0xA101 version=2.0 mode=forced interval=0 duration=40 notes=https://x",
       "OfferUpdate(firmware,/d,41217,2.0,forced,0,40,https://x)", "OK FW-1"},
      {"withdraw FW-1", "WithdrawUpdate(FW-1)", "OK"},
      {"updatefail retry 0 2", "FailUpdate(retry,0,2)", "OK"},
      {"pace 0", "SetProgressPace(0)", "OK"},
      {"advance", "AdvanceProgress(1)", "OK"},
      {"advance 12", "AdvanceProgress(12)", "OK"},
      {"change deviceReconnectRequired", "RaiseChange(deviceReconnectRequired)", "OK"},
      {"offer firmware package=/p", "OfferUpdate(firmware,,0,,advertise,1440,0,,/p)", "OK FW-1"},
      {"dfu run - /pkg.zip", "RunFirmwareUpdate(,/pkg.zip,0)", "OK DFU-1"},
      {"dfu run /d /pkg timelimit=250", "RunFirmwareUpdate(/d,/pkg,250)", "OK DFU-1"},
      {"dfu follow DFU-1 3 100", "FollowFirmwareUpdate(DFU-1,3,100)",
       R"(OK {"device":"","id":"DFU-1","next":5,"package":"","percentage":40,"records":[{"kind":"progress","n":3,)"
       R"("percentage":40,"text":"Writing"},{"kind":"step","n":4,"text":"Start"}],"result":"","state":"running"})"},
      {"dfu follow DFU-2", "FollowFirmwareUpdate(DFU-2,0,5000)",
       R"(OK {"device":"","id":"DFU-2","next":2,"package":"","percentage":40,"records":[{"kind":"progress","n":0,)"
       R"("percentage":40,"text":"Writing"},{"kind":"step","n":1,"text":"Start"}],"result":"","state":"running"})"},
      {"  press\t/d   flash  ", "PressButton(/d,4)", "OK"},
  };
  for (const auto& c : cases) {
    // A fresh recorder per line, so that the count below covers this command alone.
    RecordingControl control;
    EXPECT_EQ(ExecuteControlCommand(control, c.line), c.reply) << c.line;
    // Fatal rather than an EXPECT, because the next line reads calls[0] and would run past the end
    // of an empty list.
    ASSERT_EQ(control.calls.size(), 1u) << c.line;
    EXPECT_EQ(control.calls[0], c.call) << c.line;
  }
}

// A command is checked completely before it acts: a mistake in the last option must prevent the
// call just as one in the first word does.
TEST(ControlCommands, BadCommandsAreRefusedBeforeAnythingIsCalled) {
  struct Case {
    std::string line;
    // A fragment of the message, not the whole reply, so that wording around it may change without
    // breaking the case.
    std::string inError;
  };
  // Many cases sit just outside a limit: 0x10000 is 65536, one above the largest product id, and
  // 60001 is one above the longest timeout. Numbers must fill the whole word, so "5x", "+5" and an
  // empty value are refused, and so is a row of digits too long for an integer. Command names are
  // case-sensitive. An option that is unknown, given twice or not meant for this form is refused
  // rather than ignored.
  const std::vector<Case> cases{
      {"", "empty command"},
      {"   ", "empty command"},
      {"fly /d", "unknown command \"fly\""},
      {"PRESS /d talk", "unknown command \"PRESS\""},
      {"press /d", "usage: press <device>"},
      {"press /d talk now", "usage: press <device>"},
      {"press /d elbow", "unknown button \"elbow\""},
      {"inject exit 5", "registersession or getcallcommand"},
      {"callstate - 8 5 dtmf=", "the DTMF text must be 1 to 63 bytes"},
      {"callstate - 8 5 event=x", "the device event must be a number"},
      {"callstate - 8 5 line=3", "unknown option \"line\""},
      {"inject registersession 0", "the result must be between 1 and 99"},
      {"inject registersession 100", "the result must be between 1 and 99"},
      {"inject registersession 5 times=0", "times must be between 1"},
      {"inject registersession off times=2", "off takes no times="},
      {"inject registersession 5 count=2", "unknown option \"count\""},
      {"don", "usage: don <device>"},
      {"deviceevent /d storm 1", "must be base, presence, incident, twa or dynamics"},
      {"deviceevent /d base 32", "the base event type must be between 0 and 31"},
      {"deviceevent /d base 3 1,x", "values are numbers separated by commas"},
      {"deviceevent /d base 3 -1", "feature-lock values are whole numbers"},
      {"deviceevent /d twa 1,,2", "values are numbers separated by commas"},
      {"deviceevent /d presence 5", "the mobile call state must be between 0 and 4"},
      {"hostcalls /d all", "the second word must be clear"},
      {"hostanswer /d getMute", "an answer needs its result"},
      {"hostanswer /d getMute 0 outs=1,,2", "an out value must be a number"},
      {"hostanswer /d getMute 0 times=0", "times must be between 1"},
      {"hostanswer /d off now", "off takes nothing more"},
      {"attach", "usage: attach"},
      {"attach floppy", "usb, base or bt"},
      {"attach usb pid=abc", "the product id must be a number"},
      {"attach usb pid=0x10000", "between 1 and 65535"},
      {"attach usb colour=red", "unknown option \"colour\""},
      {"attach usb name=a name=b", "given twice"},
      {"attach usb headset=5", "bt adapter only"},
      {"attach usb path", "expected key=value"},
      {"base /d 99", "between 1 and 32"},
      {"base /d docked", "the base state must be a number"},
      {"battery /d 6", "between 0 and 5"},
      {"battery /d 3 percent=101", "between 0 and 100"},
      {"battery /d three", "must be a number"},
      {"battery /d 3 talktime=", "must be a number"},
      {"mute /d yes", "\"on\" or \"off\""},
      {"moc /d", "usage: moc"},
      {"moc /d beep on", "unknown MOC event \"beep\""},
      {"moc /d hook", "needs on or off"},
      {"moc /d hook up", "\"on\" or \"off\""},
      {"moc /d keyack on", "keyack takes no state"},
      {"mocdisplay /d", "usage: mocdisplay"},
      {"mocdisplay /d 4", "between 1 and 3"},
      {"mocdisplay /d 1 7", "a call is <call id>|<state>"},
      {"mocdisplay /d 1 7|6", "between 1 and 5"},
      {"mocdisplay /d 1 x|4", "the call id must be a number"},
      {"mocdisplay /d 1 7|4|a|b|c", "a call is <call id>|<state>"},
      {"mocdisplay /d 1 1|1 2|1 3|1 4|1 5|1", "usage: mocdisplay"},
      {"ring Swyx", "usage: ring"},
      {"ring Swyx 5x", "the call id must be a number"},
      {"ring Swyx -1", "between 0 and"},
      {"ring Swyx 99999999999999999999", "must be a number"},
      {"endcall +5", "must be a number"},
      {"firmware /d 6 1.0", "between 1 and 5"},
      {"process launch SwyxIt!", "\"start\" or \"stop\""},
      {"process start \"\"", "must not be empty"},
      {"process stop pid=0", "the process id"},
      {"runmode 100", "between 0 and 99"},
      {"update maybe", "\"running\" or \"idle\""},
      {"themedownload 1", "started, completed or failed"},
      {"wait soon", "the timeout must be a number"},
      {"waitjournal text 60001", "between 0 and 60000"},
      {"name /d \"unclosed", "not closed"},
      {"help nothing", "unknown command \"nothing\""},
      {"settingstate /d twa frozen on", "locked, hidden or constant"},
      {"offer firmware colour=red", "unknown option \"colour\""},
      {"offer firmware interval=-1", "between 0 and 10080"},
      {"updatefail broken 0 1", "failed or retry"},
      {"updatefail failed 4 1", "between 0 and 3"},
      {"pace -1", "between 0 and 60000"},
      {"advance 0", "between 1 and 10000"},
      {"dfu", "usage: dfu run"},
      {"dfu run /d", "needs a device and a package"},
      {"dfu launch /d /p", "run or follow"},
      {"dfu run /d /p timelimit=0", "between 1 and"},
      {"dfu run /d /p colour=red", "unknown option \"colour\""},
      {"dfu follow DFU-1 -1", "between 0 and"},
      {"dfu follow DFU-1 0 60001", "between 0 and 60000"},
  };
  for (const auto& c : cases) {
    RecordingControl control;
    const std::string reply = ExecuteControlCommand(control, c.line);
    // rfind with start position 0 can match only at the beginning, which makes this a test for the
    // prefix.
    EXPECT_EQ(reply.rfind("ERROR ", 0), 0u) << c.line << " -> " << reply;
    EXPECT_NE(reply.find(c.inError), std::string::npos) << c.line << " -> " << reply;
    // The message after << is evaluated only when the check fails, and then the list has an entry,
    // so calls[0] exists whenever it is read.
    EXPECT_TRUE(control.calls.empty()) << c.line << " reached " << control.calls[0];
  }
}

// Well-formed commands can still fail later. The text of a failed ControlResult goes into the
// reply unchanged after "ERROR ".
TEST(ControlCommands, ARefusalOfTheRuntimeBecomesAnError) {
  RecordingControl control;
  control.failWith = "no device with the path /nope";
  EXPECT_EQ(ExecuteControlCommand(control, "don /nope"), "ERROR no device with the path /nope");
  // The wait returns only false, without a text, so the command layer builds the message itself
  // from its own arguments, the text searched for and the 5 ms.
  EXPECT_EQ(ExecuteControlCommand(control, "waitjournal absent 5"),
            "ERROR no journal line with \"absent\" within 5 ms");
}

// These commands return data instead of a bare OK. The expected JSON has its keys in alphabetical
// order, whatever the order of the fields in the structs.
TEST(ControlCommands, ReadBackCommandsAnswerWithJsonOnOneLine) {
  RecordingControl control;
  EXPECT_EQ(ExecuteControlCommand(control, "running"), "OK true");
  EXPECT_EQ(ExecuteControlCommand(control, "sessions"), R"(OK [{"id":"s-1","name":"Swyx","pluginId":2900}])");
  EXPECT_EQ(ExecuteControlCommand(control, "journal"), R"(OK ["plugin-status 2900 1"])");
  const std::string devices = ExecuteControlCommand(control, "devices");
  // A line break inside the JSON would end the reply early, since clients on the socket take one
  // line as one reply.
  EXPECT_EQ(devices.find('\n'), std::string::npos);
  EXPECT_NE(devices.find(R"("productName":"Tarnok \"X\"")"), std::string::npos) << devices;
  EXPECT_NE(devices.find(R"("worn":true)"), std::string::npos) << devices;
  const std::string help = ExecuteControlCommand(control, "help");
  // Ties the help text to the command table: a command added to the table but not to the help
  // fails here. "help" itself is left out, as the help need not list it.
  for (const auto& name : ControlCommandNames()) {
    if (name != "help") {
      EXPECT_NE(help.find(name), std::string::npos) << name;
    }
  }
  EXPECT_EQ(ExecuteControlCommand(control, "help don"), "OK don <device>");
}

// The clock commands act on this process's clock: held, moved and let go again.
TEST(ControlCommands, ClockCommandsHoldMoveAndRunTheProcessClock) {
  // Only there to satisfy the call and to show at the end that no clock command reaches the
  // control API.
  RecordingControl control;
  // Runs a clock command that must succeed and returns the JSON object of its reply. The lambda
  // returns a value, so it can use EXPECT but not ASSERT, which needs a void function.
  const auto state = [&](const std::string& line) {
    const std::string reply = ExecuteControlCommand(control, line);
    EXPECT_EQ(reply.rfind("OK {", 0), 0u) << line << ": " << reply;
    Json::Value value;
    // substr(3) drops "OK ", leaving the text from the opening brace on.
    std::istringstream(reply.substr(3)) >> value;
    return value;
  };
  // The clock is held first because the exact sums below hold only while time stands still; on a
  // running clock nowMs would move between two commands.
  const Json::Value held = state("clock hold");
  EXPECT_EQ(held["mode"].asString(), "held");
  EXPECT_EQ(state("clock advance 60000")["nowMs"].asInt64(), held["nowMs"].asInt64() + 60000);
  // Unknown modes, factors that are zero, negative, signed with a plus, too large or not finite,
  // and advances that are negative, missing or in exponent form. Surplus words are refused too.
  for (const char* bad : {"clock fast", "clock run 0", "clock run -1", "clock run abc", "clock run +2",
                          "clock run 2000000", "clock run nan", "clock advance -5", "clock advance", "clock advance 1e3",
                          "clock hold now", "clock advance 1 2"}) {
    EXPECT_EQ(ExecuteControlCommand(control, bad).rfind("ERROR ", 0), 0u) << bad;
  }
  // "clock" alone reads the state. It must still show the held time plus the one accepted advance
  // of 60000 ms, which proves that the refused lines moved nothing.
  const Json::Value unchanged = state("clock");
  EXPECT_EQ(unchanged["mode"].asString(), "held");
  EXPECT_EQ(unchanged["nowMs"].asInt64(), held["nowMs"].asInt64() + 60000);
  const Json::Value faster = state("clock run 2.5");
  EXPECT_EQ(faster["mode"].asString(), "running");
  // 2.5 has an exact binary form, so comparing the doubles for equality is fine here.
  EXPECT_EQ(faster["factor"].asDouble(), 2.5);
  // Without a factor the clock goes back to real time. As the clock is shared by the whole
  // process, later tests would otherwise run on one at 2.5 times the speed.
  EXPECT_EQ(state("clock run")["mode"].asString(), "real");
  EXPECT_TRUE(control.calls.empty());
}

// Commands of doubles: checked names, no taking of a runtime's or another double's command, one
// reply line whatever the double writes, gone once removed.
TEST(ControlCommands, DoublesAddAndRemoveCommandsOfTheirOwn) {
  RecordingControl control;
  // Has no captures, so that it converts to the plain function pointer the C interface takes; its
  // state comes in through `context`. words[0] is the command's own name, so the arguments start
  // at index 1.
  const TrilloSimCommandHandler echo = [](void* context, int count, const char* const* words, char* reply,
                                          int capacity) -> int {
    ++*static_cast<int*>(context);
    std::string text;
    // Joins the arguments with line breaks on purpose. The reply must still be one line, so "one"
    // and "two words" are expected back as "OK one two words".
    for (int i = 1; i < count; ++i) text += std::string(i > 1 ? "\n" : "") + words[i];
    // snprintf cuts a long text at `capacity` and still terminates it.
    std::snprintf(reply, static_cast<std::size_t>(capacity), "%s", text.c_str());
    // A result other than 0 turns the handler's text into an ERROR reply; here the first argument
    // "fail" asks for that.
    return count > 1 && std::string(words[1]) == "fail" ? 1 : 0;
  };
  // The handler writes to this local through the registered pointer, so the command has to be
  // removed before the test returns.
  int runs = 0;
  char reasons[1024];
  // The list of refusals belongs to the process; it has to be empty here for the counts below to
  // be right.
  EXPECT_EQ(TrilloSimTakeCommandRefusals(reasons, sizeof reasons), 0);
  // One name per rule: empty, with a capital, starting with a digit, with a character that is not
  // allowed, and longer than 32 characters.
  for (const char* bad : {"", "Echo", "9lives", "echo!", "a-very-long-command-name-of-33-chars"}) {
    EXPECT_EQ(TrilloSimAddCommand(bad, "x", echo, &runs), 1) << bad;
    // Taking the refusals also empties the list, so each round must find exactly one. Fatal,
    // because the text in `reasons` means nothing otherwise.
    ASSERT_EQ(TrilloSimTakeCommandRefusals(reasons, sizeof reasons), 1) << bad;
    EXPECT_EQ(reasons, "the command \"" + std::string(bad) +
                           "\" was refused: a name is 1 to 32 lower-case letters, digits and '-', starting with a letter");
  }
  // Each refusal is kept with its reason, for the host that loads the double.
  const std::string longest(TrilloSim::kMaxUsageLength, 'u');
  // Result 1 means that the request itself is not valid, 2 that the name is already taken. The
  // usage text of 401 characters is one over the limit.
  for (const auto& [name, usage, handler, result, reason] :
       std::vector<std::tuple<const char*, std::string, TrilloSimCommandHandler, int, std::string>>{
           {"echo", "", echo, 1, "its usage text is empty"},
           {"echo", "echo\n<words>", echo, 1, "its usage text has a line break"},
           {"echo", "echo\r", echo, 1, "its usage text has a line break"},
           {"echo", longest + "s", echo, 1, "its usage text has 401 characters, more than 400"},
           {"echo", "echo <words>", nullptr, 1, "it has no handler"},
           {"attach", "attach", echo, 2, "the runtime has a command of that name"},
           {"help", "help", echo, 2, "the runtime has a command of that name"}}) {
    EXPECT_EQ(TrilloSimAddCommand(name, usage.c_str(), handler, &runs), result) << reason;
    ASSERT_EQ(TrilloSimTakeCommandRefusals(reasons, sizeof reasons), 1) << reason;
    EXPECT_EQ(reasons, "the command \"" + std::string(name) + "\" was refused: " + reason);
  }
  // A usage text of exactly the maximum length is accepted. The command is then removed again to
  // free the name for the registration used below.
  ASSERT_EQ(TrilloSimAddCommand("echo", longest.c_str(), echo, &runs), 0);
  EXPECT_EQ(TrilloSimRemoveCommand("echo"), 0);
  ASSERT_EQ(TrilloSimAddCommand("echo", "echo <words>", echo, &runs), 0);
  // The second registration must not replace the first: "help echo" further down still answers
  // with the first usage text.
  EXPECT_EQ(TrilloSimAddCommand("echo", "echo again", echo, &runs), 2);
  // A null name cannot be quoted in a message, so it has a wording of its own.
  EXPECT_EQ(TrilloSimAddCommand(nullptr, "x", echo, &runs), 1);
  // The two refusals above pile up until they are taken; they come back in order, joined by "; ".
  EXPECT_EQ(TrilloSimTakeCommandRefusals(reasons, sizeof reasons), 2);
  EXPECT_STREQ(reasons,
               "the command \"echo\" was refused: another double has a command of that name; "
               "a command without a name was refused");
  // With nothing to report the buffer is still written, as an empty string, so the earlier text
  // does not linger in it.
  EXPECT_EQ(TrilloSimTakeCommandRefusals(reasons, sizeof reasons), 0);
  EXPECT_STREQ(reasons, "");

  EXPECT_EQ(ExecuteControlCommand(control, "echo one \"two words\""), "OK one two words");
  EXPECT_EQ(ExecuteControlCommand(control, "echo fail now"), "ERROR fail now");
  EXPECT_EQ(ExecuteControlCommand(control, "help echo"), "OK echo <words>");
  // Two echo commands ran the handler twice; "help echo" reads only the stored usage text. The
  // count stays 2 to the end of the test.
  EXPECT_EQ(runs, 2);
  // Commands of doubles go straight to their handler and never pass through the control API.
  EXPECT_TRUE(control.calls.empty());
  // The commands that may wait long, which the socket runs beside the others: a double's too.
  for (const auto& [line, waits] : std::vector<std::pair<std::string, bool>>{
           {"wait", true}, {"waitjournal x 100", true}, {"dfu follow DFU-1", true}, {"echo one", true},
           {"dfu run - /p", false}, {"attach usb", false}, {"help echo", false}, {"fly", false}, {"\"open", false}}) {
    // Decided from the line alone, without running it. Among the dfu commands follow may wait but
    // run may not. Any command of a double counts as one that may wait, and a line that is unknown
    // or cannot be split does not.
    EXPECT_EQ(ControlCommandMayWait(line), waits) << line;
  }

  EXPECT_EQ(TrilloSimRemoveCommand("echo"), 0);
  // There is nothing left to remove the second time, which is reported as 1.
  EXPECT_EQ(TrilloSimRemoveCommand("echo"), 1);
  EXPECT_EQ(ExecuteControlCommand(control, "echo one"), R"(ERROR unknown command "echo"; "help" lists the commands)");
  // Once removed, the name is unknown again, so the answer changes back as well.
  EXPECT_FALSE(ControlCommandMayWait("echo one"));
  EXPECT_EQ(runs, 2);
}

TEST(ControlCommands, PrefsReadsThePreferencesWithoutChangingAnything) {
  // Must come before the store: it sets the environment variables for the data folders, so the
  // default paths lead into the scratch folder and not to the user's own files. Being declared
  // first, it is also destroyed last, after the store.
  Testing::ScratchFolders scratch;
  ConfigStore store(ConfigStore::DefaultPaths());
  store.Load();
  // A value set through the store, so that the reply below proves the command reads this store and
  // not built-in defaults.
  ASSERT_TRUE(store.SetPreference("logLevel", "high").ok);
  RecordingControl control;
  EXPECT_EQ(ExecuteControlCommand(control, "prefs logLevel", &store),
            R"(OK {"isConstant":false,"locked":false,"value":"high","wireless":false})");
  // Without a key the reply holds all preferences, each with the same four fields.
  const std::string all = ExecuteControlCommand(control, "prefs", &store);
  EXPECT_NE(all.find(R"("doffGuard":{"isConstant":false,"locked":false,"value":"false","wireless":true})"),
            std::string::npos)
      << all;
  EXPECT_EQ(ExecuteControlCommand(control, "prefs nothing", &store), "ERROR unknown preference \"nothing\"");
  EXPECT_EQ(ExecuteControlCommand(control, "prefs a b", &store), "ERROR usage: prefs [<key>]");
  // The store is an optional argument. Without one the command answers with an error that says so,
  // instead of an empty list.
  EXPECT_EQ(ExecuteControlCommand(control, "prefs"), "ERROR the user preferences are not available here");
  EXPECT_TRUE(control.calls.empty());
}

TEST(ControlPeer, OnlyTheSameUserOrRootMayControl) {
  EXPECT_TRUE(IsAllowedControlPeer(::geteuid()));
  EXPECT_TRUE(IsAllowedControlPeer(0));
  // An id that is neither the caller's nor 0, also when the tests run as root: 0 + 1000 is then a
  // different user.
  EXPECT_FALSE(IsAllowedControlPeer(::geteuid() + 1000));
}

// ---- the socket ----

class ControlServerTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so the scratch folder has already set VLM_RUN_DIR when the
  // socket path is worked out.
  void SetUp() override { m_path = ControlSocketPath(); }

  // Returns a connected descriptor that the caller must close, or -1 when nothing accepts
  // connections at the path.
  int Connect() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The struct starts out zeroed and the copy leaves out its last byte, so the path stays
    // terminated. A path longer than sun_path would be cut, which is one reason to keep the
    // scratch folder's path short.
    std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    // After ten seconds without data recv gives up, so a reply that never comes fails the test
    // instead of hanging it.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
  }

  // Sends the data and reads until `replies` line ends have arrived. With empty data it only
  // reads, which collects answers to lines sent earlier. What comes back is shorter when the
  // server closes or the timeout runs out, and the caller's comparison then shows what did arrive.
  static std::string Exchange(int fd, const std::string& data, int replies) {
    // MSG_NOSIGNAL turns writing to a closed connection into an error result; the signal sent
    // otherwise would end the whole test program.
    EXPECT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
    std::string received;
    char buffer[8192];
    // A stream keeps no message borders: one recv may bring half a reply or several. So the line
    // ends are counted over everything received so far.
    while (std::count(received.begin(), received.end(), '\n') < replies) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // 0 means that the server closed the connection, a negative value an error or the timeout.
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
  }

  // Must stay the first member: members are built in the order of declaration, and m_root copies
  // the folder made here.
  Testing::ScratchFolders m_scratch;
  const std::string m_root = m_scratch.root;
  std::string m_path;
};

TEST_F(ControlServerTest, ServesOneReplyLinePerCommandLine) {
  // The expected path shows that VLM_RUN_DIR decides where the socket lies.
  ASSERT_EQ(m_path, m_root + "/run/trillo-control");
  ControlServer server(m_path, [](const std::string& line) { return "OK got " + line; });
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  struct stat info {};
  ASSERT_EQ(::stat(m_path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // Only the owner may read and write the socket file, so the file permissions already keep other
  // users out.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const int fd = Connect();
  ASSERT_GE(fd, 0);
  // Two commands in one packet, one split over two, a CR LF line ending.
  EXPECT_EQ(Exchange(fd, "a\nb\r\nc", 2), "OK got a\nOK got b\n");
  // The "c" without a line end was held back for this connection and is now completed by "d".
  EXPECT_EQ(Exchange(fd, "d\n", 1), "OK got cd\n");
  // A line longer than the limit is answered once and skipped; the connection goes on.
  EXPECT_EQ(Exchange(fd, std::string(kMaxControlLine + 10, 'x') + "\nafter\n", 2),
            "ERROR the command is longer than 4096 bytes\nOK got after\n");
  // 12288 bytes without a line end: the error is sent as soon as the limit is passed, not when the
  // line is over.
  EXPECT_EQ(Exchange(fd, std::string(3 * kMaxControlLine, 'y'), 1), "ERROR the command is longer than 4096 bytes\n");
  // These bytes still belong to the line refused above, so they get no second error. Skipping ends
  // at the first line break, and "next" is the first line served again.
  EXPECT_EQ(Exchange(fd, std::string(3 * kMaxControlLine, 'y') + "\nnext\n", 1), "OK got next\n");

  // A second client is served while the first stays open.
  const int other = Connect();
  ASSERT_GE(other, 0);
  EXPECT_EQ(Exchange(other, "second\n", 1), "OK got second\n");
  ::close(other);
  ::close(fd);

  server.Stop();
  EXPECT_FALSE(fs::exists(m_path));
  // After Stop the path is gone and a connection attempt fails.
  EXPECT_LT(Connect(), 0);
}

// A command that may wait long runs on a thread of its own: other clients are answered meanwhile,
// and its own client's next lines wait for its answer, in order.
TEST_F(ControlServerTest, ALongWaitHoldsOnlyItsOwnClient) {
  // This and the next three locals are shared with the handler, which runs on the server's
  // threads; `lock` guards the counter and the flag. They are declared before the server so that
  // it is destroyed before them, also when an ASSERT leaves the test early.
  std::mutex lock;
  std::condition_variable changed;
  int waiting = 0;
  bool released = false;
  // The second function tells the server which lines may block, here "block" alone; such lines get
  // a thread of their own.
  ControlServer server(
      m_path,
      [&](const std::string& line) {
        if (line != "block") return "OK got " + line;
        std::unique_lock<std::mutex> guard(lock);
        ++waiting;
        // Reports to the test that this handler is now inside its wait, so the test needs no
        // sleeps to get the timing right.
        changed.notify_all();
        // Gives up the lock while waiting, which lets a second "block" in. The limit of 20 seconds
        // means that a failed test ends with an ERROR reply instead of leaving the handler stuck.
        changed.wait_for(guard, std::chrono::seconds(20), [&] { return released; });
        return std::string(released ? "OK released" : "ERROR never released");
      },
      [](const std::string& line) { return line == "block"; });
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  const int first = Connect();
  const int second = Connect();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  // Both lines go out together, so "after" has reached the server's side while "block" is still
  // unanswered.
  const std::string sent = "block\nafter\n";
  // A bare send, as Exchange would wait for a reply that cannot come before the release.
  ASSERT_EQ(::send(first, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return waiting == 1; }));
  }
  // Two waits at once, and short commands between them.
  EXPECT_EQ(Exchange(second, "ping\n", 1), "OK got ping\n");
  ASSERT_EQ(::send(second, "block\n", 6, MSG_NOSIGNAL), 6);
  {
    std::unique_lock<std::mutex> guard(lock);
    // A count of 2 proves that both waits are held at the same time, not one after the other.
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return waiting == 2; }));
  }
  const int third = Connect();
  ASSERT_GE(third, 0);
  EXPECT_EQ(Exchange(third, "pong\n", 1), "OK got pong\n");
  {
    std::lock_guard<std::mutex> guard(lock);
    // Set under the lock: otherwise a handler could test the flag, miss the change and the
    // notification, and then sleep until its timeout.
    released = true;
  }
  changed.notify_all();
  // No new data is sent; these are the replies to the two early lines. "after" must come second,
  // although it could have been answered at once.
  EXPECT_EQ(Exchange(first, "", 2), "OK released\nOK got after\n");
  EXPECT_EQ(Exchange(second, "", 1), "OK released\n");
  ::close(first);
  ::close(second);
  ::close(third);
  server.Stop();
}

// Connections that send nothing cannot hold the socket: beyond the cap the one idle longest is
// closed to make room, while connections in use stay.
TEST_F(ControlServerTest, IdleConnectionsMakeRoomOldestFirst) {
  ControlServer server(m_path, [](const std::string& line) { return "OK got " + line; });
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  std::vector<int> idle;
  // Sixteen connections fill the cap. The exchange waits for an answer, so each one has surely
  // been accepted and used before the next is opened.
  for (int i = 0; i < 16; ++i) {
    idle.push_back(Connect());
    ASSERT_GE(idle.back(), 0);
    // Each one taken before the next, so that their ages differ.
    EXPECT_EQ(Exchange(idle.back(), "hello " + std::to_string(i) + "\n", 1), "OK got hello " + std::to_string(i) + "\n");
  }
  // The oldest is used again: the second-oldest is now idle longest.
  EXPECT_EQ(Exchange(idle[0], "again\n", 1), "OK got again\n");
  // Each newcomer pushes out one connection. After the renewed use of number 0 the order of
  // idleness starts with 1 and then 2.
  for (int i = 0; i < 2; ++i) {
    const int newcomer = Connect();
    ASSERT_GE(newcomer, 0);
    EXPECT_EQ(Exchange(newcomer, "new\n", 1), "OK got new\n") << i;
    idle.push_back(newcomer);
  }
  char byte = 0;
  // recv returns 0 once the other side has closed. Had the connection stayed open, it would return
  // -1 after the timeout, so the two cases can be told apart.
  EXPECT_EQ(::recv(idle[1], &byte, 1, 0), 0) << "the connection idle longest is closed";
  EXPECT_EQ(::recv(idle[2], &byte, 1, 0), 0) << "then the next";
  // Number 0 was saved by its renewed use, and number 3 was simply not the oldest yet.
  EXPECT_EQ(Exchange(idle[0], "still\n", 1), "OK got still\n");
  EXPECT_EQ(Exchange(idle[3], "still\n", 1), "OK got still\n");
  for (const int fd : idle) ::close(fd);
  server.Stop();
}

TEST_F(ControlServerTest, AHandlerExceptionBecomesAnErrorReply) {
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void.
  ControlServer server(m_path, [](const std::string&) -> std::string { throw std::runtime_error("broken"); });
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  const int fd = Connect();
  ASSERT_GE(fd, 0);
  // The text of the exception reaches the client, and the server goes on to send a normal one-line
  // reply instead of ending the process.
  EXPECT_EQ(Exchange(fd, "x\n", 1), "ERROR internal error: broken\n");
  ::close(fd);
}

TEST_F(ControlServerTest, AStaleSocketIsReplacedAndALiveOneIsNot) {
  {
    ControlServer first(m_path, [](const std::string&) { return std::string("OK first"); });
    std::string error;
    ASSERT_TRUE(first.Start(&error)) << error;

    ControlServer second(m_path, [](const std::string&) { return std::string("OK second"); });
    // A server that answers at the path keeps it: the second start fails and says why.
    EXPECT_FALSE(second.Start(&error));
    EXPECT_NE(error.find("another runtime"), std::string::npos) << error;
    // Stopping a server whose start failed must leave the path alone, since the socket there
    // belongs to the first one.
    second.Stop();
    EXPECT_TRUE(fs::exists(m_path)) << "a refused server must not remove the live socket";
  }
  // A socket file nobody listens on, as a crashed runtime leaves it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
  // bind creates the socket file, and closing the descriptor does not delete it. bind would also
  // fail if the path still existed, so it shows as well that the first server removed its own
  // file.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(m_path));

  ControlServer third(m_path, [](const std::string&) { return std::string("OK third"); });
  std::string error;
  // The file is there but nobody listens on it, so the start may clear it away and take the path
  // over.
  ASSERT_TRUE(third.Start(&error)) << error;
  const int client = Connect();
  ASSERT_GE(client, 0);
  EXPECT_EQ(Exchange(client, "x\n", 1), "OK third\n");
  ::close(client);
}

TEST_F(ControlServerTest, TheRuntimeSocketRunsTheCommandLanguage) {
  RecordingControl control;
  ASSERT_TRUE(StartRuntimeControl(control));
  // The second start reports success without opening anything new, so callers need not know
  // whether the socket is already running.
  EXPECT_TRUE(StartRuntimeControl(control)) << "a second start keeps the running socket";
  const int fd = Connect();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Exchange(fd, "don /d\nfly\n", 2), "OK\nERROR unknown command \"fly\"; \"help\" lists the commands\n");
  ::close(fd);
  StopRuntimeControl();
  // Stopping twice is allowed; the second call finds nothing to do.
  StopRuntimeControl();
  // The recorder has no lock of its own, so its list is read after the socket has stopped. "fly"
  // left no entry because it was refused before any call.
  EXPECT_EQ(control.calls, std::vector<std::string>{"Don(/d)"});
  EXPECT_FALSE(fs::exists(m_path));

  // A new start of the runtime in the same process opens the socket again.
  ASSERT_TRUE(StartRuntimeControl(control));
  const int again = Connect();
  ASSERT_GE(again, 0);
  EXPECT_EQ(Exchange(again, "doff /d\n", 1), "OK\n");
  ::close(again);
  StopRuntimeControl();
  // The same recorder serves the second run, so its list now holds both calls and the newest one
  // is last.
  EXPECT_EQ(control.calls.back(), "Doff(/d)");
}

// Lines of the module's log, for the tests that read what the server logged.
struct CapturedLog {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> lines;
};
// The log callback is a plain function without a context pointer, so its store has to be reachable
// from everywhere. It is created on first use and its lines are kept until the process ends.
CapturedLog& Captured() {
  static CapturedLog log;
  return log;
}
// May be called from the server's threads, hence the lock. The waiter is notified after the lock
// is released, so it does not wake only to block again.
int CaptureLog(int, const char* text, const char*, const char*) {
  CapturedLog& log = Captured();
  {
    std::lock_guard<std::mutex> guard(log.lock);
    // A null text is stored as an empty line, because building a std::string from null is
    // undefined.
    log.lines.emplace_back(text != nullptr ? text : "");
  }
  log.changed.notify_all();
  return 0;
}
// The first captured line holding `text`, waiting for it; "" when none came in time.
std::string WaitForLogLine(const std::string& text) {
  CapturedLog& log = Captured();
  std::unique_lock<std::mutex> guard(log.lock);
  std::string found;
  // The condition is tested before the first wait, so a line logged before this call is found at
  // once.
  log.changed.wait_for(guard, std::chrono::seconds(10), [&] {
    for (const auto& line : log.lines) {
      // The scan goes on after a match and a later one overwrites it, so when several lines hold
      // the text the newest of them is returned.
      if (line.find(text) != std::string::npos) found = line;
    }
    return !found.empty();
  });
  return found;
}

TEST_F(ControlServerTest, WithoutDescriptorsAcceptingPausesInsteadOfSpinning) {
  // The logger is shared by the process, so the one in place is kept and set again at the end.
  const LogCallback before = Velmora::GetLogger();
  Velmora::SetLogger(&CaptureLog);
  ControlServer server(m_path, [](const std::string& line) { return "OK got " + line; });
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  // Made before the limit is lowered, because no descriptor will be left for it afterwards.
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);

  // Every descriptor the process may have is taken: the server's accept finds none free.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup hands out the lowest free number, so this shows where the free descriptors begin. After
  // the close that number is free again.
  const int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit lowered = saved;
  // Descriptors must stay below the limit. If the probe was 9, the limit becomes 10 and 9 is the
  // last one to be had. Only the soft limit is lowered, so it can be raised again without special
  // rights.
  lowered.rlim_cur = static_cast<rlim_t>(probe) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  // Takes what is left, until dup fails because the limit is reached.
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  const auto start = std::chrono::steady_clock::now();
  // Needs no new descriptor here and succeeds once the connection is queued at the listening
  // socket, so the client counts as connected although the server cannot accept it yet.
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // The log line proves that the server has met the failure before the descriptors are given back.
  // Without a connection it would never come, so the wait is skipped.
  const std::string failed = connected ? WaitForLogLine("Accepting a control connection failed, retrying with pauses") : "";
  // The fillers are closed and the limit is restored before anything is asserted, so a failure
  // does not leave later tests without descriptors.
  for (const int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(connected);
  EXPECT_NE(failed.find("Too many open files"), std::string::npos) << failed;

  // Descriptors are free again: the client is taken after the pause and served.
  timeval timeout{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  EXPECT_EQ(Exchange(client, "ping\n", 1), "OK got ping\n");
  const std::string again = WaitForLogLine("Accepting control connections again after ");
  // Counts from before the connection attempt, so it covers the whole time in which the server may
  // have retried.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Fatal, because on an empty line the find below would return npos and substr would throw.
  ASSERT_FALSE(again.empty());
  // Pauses from 10 ms doubling to 1 s: a handful of attempts, where a spinning loop makes thousands.
  const long attempts = std::atol(again.substr(again.find("after ") + 6).c_str());
  EXPECT_GE(attempts, 1);
  // The pauses of 10, 20, 40, 80, 160, 320 and 640 ms add up to 1.27 s; from then on there is
  // about one attempt per second. Eight plus the elapsed seconds therefore leaves room on a slow
  // machine, yet catches a loop without pauses.
  EXPECT_LE(attempts, 8 + static_cast<long>(seconds)) << again << " in " << seconds << " s";
  ::close(client);
  server.Stop();
  // Set back after the server has stopped, so that its last log lines still go to the capture.
  Velmora::SetLogger(before);
}

}  // namespace
}  // namespace TrilloSim
