// The control face of the simulated world (trillo_sim/Control.h).
#include <algorithm>

#include "rest/RestApi.h"
#include "Runtime.h"
#include "Simulation.h"
#include "devices/HidDevices.h"
#include "firmware/FirmwareManager.h"
#include "foundation/DeviceSettings.h"
#include "platform/Text.h"
#include "trillo_sim/Control.h"
#include "trillo_sim/Hid.h"

namespace TrilloSim {

namespace {

// Counted in UTF-16 units, not characters: a character outside the basic plane takes two, so 64
// such characters make 128 units and are refused. Several setters below rely on this bound before
// they copy text into records or hand it to listeners.
constexpr std::size_t kMaxTextUnits = 127;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Empty text passes, so a caller that needs some text must test `empty()` itself. Tab, line feed
// and the other units below 0x20 are refused, as is 0x7F; units from 0x80 up pass.
bool IsPlainText(const std::u16string& text, std::size_t maxUnits) {
  return text.size() <= maxUnits &&
         std::none_of(text.begin(), text.end(), [](char16_t unit) { return unit < 0x20 || unit == 0x7F; });
}

// Joins two conventions: the simulation's functions return an error text that is empty on success,
// the control interface returns a ControlResult. This is why the actions below end with `return
// std::string()` to report success.
ControlResult From(const std::string& error) {
  return error.empty() ? ControlResult::Ok() : ControlResult::Fail(error);
}

// The device of a `device` argument (ModelMutex held).
DevicePtr Resolve(const std::string& device, ControlResult& result) {
  // An empty argument stands for the active device. `result` is written only when nothing is
  // found, so callers must test the returned pointer, not `result`, to learn whether the lookup
  // worked.
  World& world = TheWorld();
  DevicePtr found = device.empty() ? world.Active() : world.Find(U16(device));
  if (found == nullptr) {
    result = ControlResult::Fail(device.empty() ? "no device is active"
                                                : "no device with the path " + Quoted(device) + " is attached");
  }
  return found;
}

// The name must match exactly, including case. Sessions that are not registered are skipped even
// when their name fits, and the first match wins. The runtime's lists are shared, so the caller
// must hold ModelMutex.
SessionPtr FindSession(SimRuntime& runtime, const std::string& name) {
  const std::u16string wanted = U16(name);
  for (const auto& session : runtime.sessions) {
    if (session->registered && session->name == wanted) return session;
  }
  return nullptr;
}

const char* PhaseName(CallPhase phase) {
  switch (phase) {
    case CallPhase::Ringing: return "ringing";
    case CallPhase::Dialing: return "dialing";
    case CallPhase::Active: return "active";
    case CallPhase::Held: return "held";
  }
  // Reached only for a value outside the cases above. The switch has no default, so a compiler can
  // warn when CallPhase gains a value that has no name here.
  return "?";
}

// Checks a value against the device setting catalogue; `normalized` is what the device keeps.
std::string CheckSetting(int setting, const std::string& value, std::string* normalized) {
  // Returns the error text, or empty text when the value is accepted. `*normalized` is written
  // only on acceptance, so the caller must look at the error before using it.
  const auto& catalog = Velmora::DeviceSettingCatalog();
  const auto it = catalog.find(setting);
  if (it == catalog.end()) return "there is no device setting " + std::to_string(setting);
  const auto& info = it->second;
  switch (info.kind) {
    case Velmora::kSettingSwitch:
      // Three spellings collapse into one stored form: "on" and "1" are both kept as "true". The
      // comparison is case-sensitive, so "True" is refused.
      if (value == "true" || value == "on" || value == "1") {
        *normalized = "true";
      } else if (value == "false" || value == "off" || value == "0") {
        *normalized = "false";
      } else {
        return "the setting " + info.name + " is on or off, not " + Quoted(value);
      }
      return {};
    case Velmora::kSettingChoice:
      // The value must equal a catalogue entry exactly; it is then kept unchanged.
      if (std::find(info.values.begin(), info.values.end(), value) == info.values.end()) {
        std::string choices;
        // The separator is left out only while the list is still empty, so the values a, b and c
        // read "a, b, c" in the message.
        for (const auto& choice : info.values) choices += (choices.empty() ? "" : ", ") + choice;
        return "the setting " + info.name + " takes one of " + choices + ", not " + Quoted(value);
      }
      *normalized = value;
      return {};
    default: {
      // At most 10 characters, a leading minus included. For "-5" the scan starts after the sign
      // and sees only "5". For "-" it would scan an empty range, which `all_of` accepts, hence the
      // separate test at the end. The text is kept as given: "007" is not shortened.
      const bool number = !value.empty() && value.size() <= 10 &&
                          std::all_of(value.begin() + (value[0] == '-' ? 1 : 0), value.end(),
                                      [](char c) { return c >= '0' && c <= '9'; }) &&
                          value != "-";
      if (!number) return "the setting " + info.name + " takes a whole number, not " + Quoted(value);
      *normalized = value;
      return {};
    }
  }
}

// Holds no data of its own: state lives in the world, the running runtime and the store. Most
// setters check their arguments first, without the lock, and then use WithDevice, WithRuntime or
// WithSession, which take ModelMutex, find the target and run the action under that lock. A failed
// check therefore leaves the world untouched.
class SimControl final : public Control {
 public:
  HidControl* Hid() override { return TrilloSimHid(); }

  // ---- devices ----

  ControlResult AttachDevice(const DeviceSpec& spec, std::string* path) override {
    ModelLock lock(ModelMutex());
    std::u16string attached;
    // The qualifier is needed: inside this class the plain name would find the member function,
    // not the simulation's function. The same holds for the other qualified calls below. `*path`
    // is written only after a successful attach, and the caller may pass null.
    const std::string error = TrilloSim::AttachDevice(spec, &attached);
    if (error.empty() && path != nullptr) *path = U8(attached);
    return From(error);
  }

  ControlResult DetachDevice(const std::string& device) override {
    return WithDevice(device, [](const DevicePtr& found) { return TrilloSim::DetachDevice(found); });
  }

  ControlResult SetActiveDevice(const std::string& device) override {
    return WithDevice(device, [](const DevicePtr& found) {
      // Choosing the device that is already active succeeds without calling MakeActive, so a
      // repeated request does not activate it a second time.
      if (TheWorld().activePath != found->path) MakeActive(found);
      return std::string();
    });
  }

  ControlResult SetDeviceName(const std::string& device, const std::string& productName) override {
    const std::u16string name = U16(productName);
    if (name.empty() || !IsPlainText(name, kMaxTextUnits)) {
      return ControlResult::Fail("a product name must have 1 to 127 characters and no control characters");
    }
    // Capturing the local text by reference is sound because WithDevice runs the action before it
    // returns. The name is stored before the change is announced, and both happen under
    // ModelMutex.
    return WithDevice(device, [&name](const DevicePtr& found) {
      found->productName = name;
      NoteRestChange(RestChange::kHeadsetStateChanged);
      PostHeadsetState(found, HeadsetState_ProductName);
      return std::string();
    });
  }

  ControlResult SetSerialNumber(const std::string& device, const std::string& serialNumber) override {
    const std::u16string serial = U16(serialNumber);
    // Unlike a new product name, a new serial number is stored without any announcement here, so
    // whoever has read the old one is not told.
    if (serial.empty() || !IsPlainText(serial, 63)) {
      return ControlResult::Fail("a serial number must have 1 to 63 characters and no control characters");
    }
    return WithDevice(device, [&serial](const DevicePtr& found) {
      found->serialNumber = serial;
      return std::string();
    });
  }

  ControlResult SetFirmwareVersion(const std::string& device, int kind, const std::string& version) override {
    // Must come before the action: `kind` later selects the entry of `found->firmware` that is
    // overwritten.
    if (kind < FirmwareVersion_Usb || kind > FirmwareVersion_Tuning) {
      return ControlResult::Fail("a firmware kind must be 1 (USB) to 5 (tuning)");
    }
    const std::u16string text = U16(version);
    // The callers read versions into 25 units.
    if (text.empty() || !IsPlainText(text, 24)) {
      return ControlResult::Fail("a firmware version must have 1 to 24 characters and no control characters");
    }
    return WithDevice(device, [kind, &text](const DevicePtr& found) {
      found->firmware[kind] = text;
      NoteRestChange(RestChange::kFirmwareVersionChanged);
      return std::string();
    });
  }

  ControlResult SetSetting(const std::string& device, int setting, const std::string& value) override {
    std::string normalized;
    // The check runs before the device is looked up, so a bad value is reported even when the
    // device does not exist either. What is stored is the normalized form: "on" arrives in the
    // device's settings as "true".
    const std::string error = CheckSetting(setting, value, &normalized);
    if (!error.empty()) return ControlResult::Fail(error);
    return WithDevice(device, [setting, &normalized](const DevicePtr& found) {
      found->settings[setting] = normalized;
      // Called after each accepted value, even one equal to the value already stored.
      ReportSettingsChanged(found);
      return std::string();
    });
  }

  ControlResult PressButton(const std::string& device, Button button) override {
    return WithDevice(device, [button](const DevicePtr& found) {
      ApplyButton(found, button);
      return std::string();
    });
  }

  ControlResult Don(const std::string& device) override { return Wear(device, true); }
  ControlResult Doff(const std::string& device) override { return Wear(device, false); }

  ControlResult SetBaseState(const std::string& device, int state) override {
    // No range is checked here; the text returned by ApplyBaseState decides between success and
    // failure.
    return WithDevice(device, [state](const DevicePtr& found) { return ApplyBaseState(found, state); });
  }

  ControlResult SetHeadsetState(const std::string& device, int state) override {
    if (state < ListenerHeadsetState_Unknown || state > ListenerHeadsetState_Last) {
      return ControlResult::Fail("a headset state must be 0 to 32");
    }
    // Only an event is built and posted; this method stores nothing in the device itself, so the
    // state sent here need not agree with what the device holds.
    return WithDevice(device, [state](const DevicePtr& found) {
      DeviceListenerEventArgs args = MakeListenerArgs(*found, 1);
      args.headsetState = state;
      PostListener(found, args);
      return std::string();
    });
  }

  ControlResult SetBattery(const std::string& device, const BatterySpec& battery) override {
    return WithDevice(device, [&battery](const DevicePtr& found) { return ApplyBattery(found, battery); });
  }

  ControlResult SetMute(const std::string& device, bool muted) override {
    return WithDevice(device, [muted](const DevicePtr& found) {
      ApplyMute(found, muted, nullptr);
      return std::string();
    });
  }

  ControlResult SetProximity(const std::string& device, bool near) override {
    return WithDevice(device, [near](const DevicePtr& found) {
      // The value is stored even while proximity reporting is off; only the report depends on
      // `proximityEnabled`. Code that looks at `near` later thus finds the latest position.
      found->near = near;
      if (found->proximityEnabled) ReportProximity(found);
      return std::string();
    });
  }

  ControlResult DetectVoice(const std::string& device) override {
    return WithDevice(device, [](const DevicePtr& found) {
      PostHeadsetState(found, HeadsetState_VoiceDetected);
      return std::string();
    });
  }

  ControlResult ConnectHeadset(const std::string& device, int productId, const std::string& name) override {
    return WithDevice(device, [productId, &name](const DevicePtr& found) {
      return TrilloSim::ConnectHeadset(found, productId, U16(name));
    });
  }

  ControlResult DisconnectHeadset(const std::string& device) override {
    return WithDevice(device, [](const DevicePtr& found) { return TrilloSim::DisconnectHeadset(found); });
  }

  ControlResult RaiseMocEvent(const std::string& device, int event, bool value) override {
    return WithDevice(device, [&](const DevicePtr& found) { return TrilloSim::RaiseMocEvent(found, event, value); });
  }

  ControlResult RaiseMocDisplay(const std::string& device, int kind, const std::vector<MocCallSpec>& calls) override {
    if (kind < MOCDisplay_CallStates || kind > MOCDisplay_FriendlyNames) {
      return ControlResult::Fail("the display data kind must be between 1 and 3");
    }
    // This check protects the loop below, which uses the position in `calls` as the index into the
    // fixed array `data.calls`.
    if (calls.size() > static_cast<std::size_t>(kMaxMOCDisplayCalls)) {
      return ControlResult::Fail("display data holds at most 4 calls");
    }
    // The braces zero the whole structure. Unused records stay zero, and so does the rest of each
    // text field, which matters because `copy` below adds no terminating zero.
    MOCDisplayData data{};
    data.kind = kind;
    data.count = static_cast<std::int32_t>(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const std::u16string caller = U16(calls[i].callerId);
      const std::u16string friendly = U16(calls[i].friendlyName);
      // A bad text in any call rejects the whole request. Nothing has been sent at that point,
      // since `data` is a local that goes out only after the loop has finished. Empty texts are
      // accepted.
      if (!IsPlainText(caller, kMaxTextUnits) || !IsPlainText(friendly, kMaxTextUnits)) {
        return ControlResult::Fail("a caller id or friendly name must have at most 127 characters and no control characters");
      }
      MOCCallRecord& record = data.calls[i];
      record.callId = calls[i].callId;
      record.state = calls[i].state;
      // `copy` has no bound other than the length given, so the length check above must stay in
      // front of it.
      caller.copy(record.callerId, caller.size());
      friendly.copy(record.friendlyName, friendly.size());
    }
    return WithDevice(device, [&data](const DevicePtr& found) { return TrilloSim::RaiseMocDisplay(found, data); });
  }

  ControlResult SetCallerId(const std::string& device, const std::string& callerId) override {
    const std::u16string text = U16(callerId);
    // Empty text is allowed here, unlike for a product name or serial number.
    if (!IsPlainText(text, kMaxTextUnits)) {
      return ControlResult::Fail("a caller id must have at most 127 characters and no control characters");
    }
    return WithDevice(device, [&text](const DevicePtr& found) {
      // `callerId` holds just the latest text, while `callerIds` also keeps the earlier ones:
      // after "A" and then "B" the current id is "B", and both are in the collection.
      found->callerId = text;
      found->callerIds.insert(text);
      return std::string();
    });
  }

  ControlResult SetAtdState(const std::string& device, int state) override {
    return WithDevice(device, [state](const DevicePtr& found) { return ApplyAtdState(found, state); });
  }

  ControlResult RaiseDeviceEvent(const std::string& device, const DeviceEventSpec& event) override {
    return WithDevice(device, [&event](const DevicePtr& found) { return TrilloSim::RaiseDeviceEvent(found, event); });
  }

  ControlResult HostCalls(const std::string& device, bool clear, std::vector<std::string>* calls) override {
    // `calls` must not be null: it is written without a test, unlike the optional outputs of
    // AttachDevice and StartProcess. When no device is found it is left as it was.
    return WithDevice(device, [&](const DevicePtr& found) {
      *calls = found->hostCalls.Calls(clear);
      return std::string();
    });
  }

  ControlResult ScriptHostAnswer(const std::string& device, const std::string& operation, const HostAnswer& answer) override {
    // Of the counts, -1, 1 and above pass, while 0 and -2 fail. The test needs no device, so it
    // runs before the lock is taken.
    if (operation.empty() || answer.times == 0 || answer.times < -1) return ControlResult::Fail("an answer needs an operation and times -1 or 1 and more");
    return WithDevice(device, [&](const DevicePtr& found) {
      found->hostCalls.Script(operation, answer);
      return std::string();
    });
  }

  ControlResult ClearHostAnswers(const std::string& device) override {
    return WithDevice(device, [](const DevicePtr& found) {
      found->hostCalls.ClearScripts();
      return std::string();
    });
  }

  ControlResult SuspendSystem() override { return Suspend(true); }
  ControlResult ResumeSystem() override { return Suspend(false); }

  // ---- calls ----

  ControlResult Ring(const std::string& session, int callId, const std::string& callerName,
                     const std::string& callerNumber) override {
    const std::u16string name = U16(callerName);
    const std::u16string number = U16(callerNumber);
    if (!IsPlainText(name, kMaxTextUnits) || !IsPlainText(number, 63)) {
      return ControlResult::Fail("a caller's name (127) or number (63) is too long or has control characters");
    }
    // Both caller texts may be empty. The action runs only for a registered session of a running
    // runtime, and the text BeginCall returns becomes the result of the whole request.
    return WithSession(session, [&](SimRuntime& runtime, const SessionPtr& found) {
      return BeginCall(runtime, found, callId, CallPhase::Ringing, name, number, 0);
    });
  }

  ControlResult EndCall(int callId) override {
    ModelLock lock(ModelMutex());
    SimRuntime* runtime = RunningRuntime();
    if (runtime == nullptr) return ControlResult::Fail("the runtime is not running");
    // The raw pointer is good only while ModelMutex is held. Finding the call and ending it under
    // one lock keeps another thread from removing it in between.
    SimCall* call = FindCall(*runtime, nullptr, callId);
    if (call == nullptr) return ControlResult::Fail("there is no call with the id " + std::to_string(callId));
    TrilloSim::EndCall(*runtime, call);
    return ControlResult::Ok();
  }

  ControlResult RequestCall(const std::string& session, const std::string& number, const std::string& name) override {
    const std::u16string phone = U16(number);
    const std::u16string person = U16(name);
    if (phone.empty() || !IsPlainText(phone, 63) || !IsPlainText(person, kMaxTextUnits)) {
      return ControlResult::Fail("a dial request needs a number of 1 to 63 characters and a name of at most 127");
    }
    // The name may be empty, the number may not. One name fills both `name` and `friendlyName`, so
    // a listener cannot tell the two apart for a simulated request.
    return WithSession(session, [&](SimRuntime&, const SessionPtr& found) {
      CallRequestEventArgs args{};
      SetField(args.name, person);
      SetField(args.friendlyName, person);
      SetField(args.phone, phone);
      PostSessionCallRequest(found, args);
      return std::string();
    });
  }

  ControlResult RaiseCallState(const std::string& session, int state, int callId,
                               const CallStateDetails& details) override {
    if (state < CallState_Unknown || state > CallState_MakeCall)
      return ControlResult::Fail("a call state must be 0 to 34");
    // Measured in bytes, since this text is put into its field as a plain `std::string`; the
    // source and the device path are converted first and measured in UTF-16 units.
    if (details.dtmf.size() > 63) return ControlResult::Fail("the DTMF text must be at most 63 bytes");
    const std::u16string source = Velmora::Platform::ToUtf16(details.source);
    const std::u16string devicePath = Velmora::Platform::ToUtf16(details.devicePath);
    if (source.size() > 127) return ControlResult::Fail("the call source must be at most 127 characters");
    if (devicePath.size() > 127) return ControlResult::Fail("the device path must be at most 127 characters");
    ModelLock lock(ModelMutex());
    SimRuntime* runtime = RunningRuntime();
    if (runtime == nullptr) return ControlResult::Fail("the runtime is not running");
    const DevicePtr active = TheWorld().Active();
    // Three cases in order: a path given explicitly wins, even an empty one, because
    // `hasDevicePath` decides and not the text; otherwise the active device's path is used; with
    // no active device the path is empty.
    const std::u16string path =
        details.hasDevicePath ? devicePath : active != nullptr ? active->path : std::u16string();
    // `owner` is only the fallback for the source. For a session named "Desk" the source is "Desk"
    // unless `hasSource` is set, and then the given source is used even when it is empty.
    const auto build = [&](const std::u16string& owner) {
      CallStateEventArgs args = MakeCallState(state, callId, details.hasSource ? source : owner, path);
      args.deviceEvent = details.deviceEvent;
      // The key text travels in the first property slot under the name "DTMFKey". Without a text
      // this method leaves the slot as MakeCallState made it.
      if (!details.dtmf.empty()) {
        SetField(args.properties[0].name, std::string("DTMFKey"));
        SetField(args.properties[0].value, details.dtmf);
      }
      return args;
    };
    // An empty session name sends the event through the session manager instead of one session,
    // with an empty source unless one was given. The runtime must be running in this case too.
    if (session.empty()) {
      PostSessionManagerCallState(build(u""));
      return ControlResult::Ok();
    }
    const SessionPtr found = FindSession(*runtime, session);
    if (found == nullptr) return ControlResult::Fail("no session is registered under the name " + Quoted(session));
    PostSessionCallState(found, build(found->name));
    return ControlResult::Ok();
  }

  ControlResult InjectFailure(const std::string& call, int result, int times) override {
    if (result < 0 || result > 99) return ControlResult::Fail("the result must be 0 to 99");
    if (times == 0 || times < -1) return ControlResult::Fail("the number of calls must be -1 (every call) or at least 1");
    ModelLock lock(ModelMutex());
    // Picks the slot in the world that the chosen call's failure is kept in, or null for an
    // unsupported name. The assignment below replaces an earlier injection. A result of 0 is
    // stored with a count of 0 whatever `times` was: (0, 5) becomes {0, 0}. Even then `times` must
    // have passed the check above.
    InjectedFailure* failure = call == "registerSession"  ? &TheWorld().registerSessionFailure
                               : call == "getCallCommand" ? &TheWorld().callCommandFailure
                                                          : nullptr;
    if (failure == nullptr) return ControlResult::Fail("failures can be injected into registerSession and getCallCommand, not " + Quoted(call));
    *failure = InjectedFailure{result, result == 0 ? 0 : times};
    return ControlResult::Ok();
  }

  // ---- processes ----

  ControlResult StartProcess(const std::string& name, int* processId) override {
    const std::u16string key = ProcessKey(name);
    if (key.empty()) return BadProcessName();
    ModelLock lock(ModelMutex());
    World& world = TheWorld();
    // Each start takes a fresh id, so the same name can run several times at once. The name is
    // kept in lower case, which makes the later search by name independent of ASCII case.
    const int id = world.nextProcessId++;
    world.processes[id] = key;
    if (processId != nullptr) *processId = id;
    // The process is part of the world whether or not a runtime runs; without one, the start is
    // recorded but no event is posted.
    if (SimRuntime* runtime = RunningRuntime()) PostProcessEvent(*runtime, key, ProcessWatcher_Started, id, nullptr);
    return ControlResult::Ok();
  }
  ControlResult StopProcess(const std::string& name) override {
    const std::u16string key = ProcessKey(name);
    if (key.empty()) return BadProcessName();
    ModelLock lock(ModelMutex());
    const auto& processes = TheWorld().processes;
    // The map is ordered by id and ids grow, so the backward search finds the most recently
    // started process of that name. With 1 "a", 2 "b" and 3 "a", stopping "a" ends 3 and leaves 1
    // running.
    const auto last = std::find_if(processes.rbegin(), processes.rend(),
                                   [&](const auto& process) { return process.second == key; });
    if (last == processes.rend()) return ControlResult::Fail("no process named " + Quoted(name) + " runs");
    return EndProcess(last->first);
  }
  ControlResult StopProcessById(int processId) override {
    ModelLock lock(ModelMutex());
    // This check is a precondition of EndProcess, whose `at` throws for an unknown id.
    if (TheWorld().processes.count(processId) == 0) {
      return ControlResult::Fail("no process with the id " + std::to_string(processId) + " runs");
    }
    return EndProcess(processId);
  }

  // ---- configuration, updates, soundscape ----

  ControlResult SetRunMode(int runMode) override {
    if (runMode < 0 || runMode > 99) return ControlResult::Fail("a run mode must be 0 to 99");
    // The run mode is kept in the store as decimal text, not in the world, and ModelMutex is not
    // taken here.
    const auto result = Store().SetConfiguration("runMode", std::to_string(runMode));
    return result.ok ? ControlResult::Ok() : ControlResult::Fail(result.error);
  }

  ControlResult SetUserPreference(const std::string& key, const std::string& value) override {
    const auto result = Store().SetPreference(key, value);
    return result.ok ? ControlResult::Ok() : ControlResult::Fail(result.error);
  }

  ControlResult MarkUpdateRunning(bool running) override {
    ModelLock lock(ModelMutex());
    // Sets the flag silently. FirmwareUpdate below sets the same flag but also posts an event.
    TheWorld().updateRunning = running;
    return ControlResult::Ok();
  }

  ControlResult SetShutdownBlocked(bool blocked) override {
    ModelLock lock(ModelMutex());
    TheWorld().shutdownBlocked = blocked;
    return ControlResult::Ok();
  }

  ControlResult NotifyUpdate(const std::string& text) override {
    const std::u16string notice = U16(text);
    if (notice.empty() || !IsPlainText(notice, kMaxTextUnits)) {
      return ControlResult::Fail("an update notice must have 1 to 127 characters and no control characters");
    }
    return WithRuntime([&notice](SimRuntime& runtime) {
      // The inner callback captures the notice by copy, so the text lives as long as the callback
      // does, even if that runs after this method has returned. The outer action runs at once and
      // can use a reference.
      PostToSinks(nullptr, runtime.updateSinks, [notice](IUpdateNotifierListener* sink) {
        const char16_t* text = notice.c_str();
        // The sink receives the address of a local pointer into the callback's copy. Both hold
        // only during this call, so a sink that needs the text later must copy it.
        sink->ReceiveNotification(&text);
      });
      return std::string();
    });
  }

  ControlResult FirmwareUpdateStarting() override { return FirmwareUpdate(true); }
  ControlResult FirmwareUpdateEnded() override { return FirmwareUpdate(false); }

  ControlResult SetSilentUpdateResult(int result) override {
    ModelLock lock(ModelMutex());
    TheWorld().silentUpdateResult = result;
    return ControlResult::Ok();
  }

  ControlResult RequestSoundscapePlayback(bool play) override {
    return WithRuntime([play](SimRuntime& runtime) {
      // The number runs opposite to the flag: `play` true is sent as 0, false as 1.
      const SoundscapeStateEventArgs args{play ? 0 : 1};
      PostToSinks(nullptr, runtime.soundscapeSinks,
                  [args](ISessionManagerIntSoundscapeEvents* sink) { sink->onSoundscapeChangePlayingState(args); });
      return std::string();
    });
  }

  ControlResult SoundscapeThemeDownload(int state) override {
    if (state < 0 || state > 2) return ControlResult::Fail("a theme download state must be 0 (started) to 2 (failed)");
    return WithRuntime([state](SimRuntime& runtime) {
      // The sinks hear of all three states, but a REST change is noted only for the two outcomes,
      // 1 and 2; a started download (0) notes none. With no runtime running, neither happens.
      if (state == 1) NoteRestChange(RestChange::kThemeDownloadDone);
      if (state == 2) NoteRestChange(RestChange::kThemeDownloadFailed);
      const SoundscapeStateEventArgs args{state};
      PostToSinks(nullptr, runtime.soundscapeSinks,
                  [args](ISessionManagerIntSoundscapeEvents* sink) { sink->onSoundscapeThemeDownloadState(args); });
      return std::string();
    });
  }

  ControlResult SetConfiguration(const std::string& key, const std::string& value) override {
    const auto result = Store().SetConfiguration(key, value);
    return result.ok ? ControlResult::Ok() : ControlResult::Fail(result.error);
  }

  // ---- the user interface's requests ----

  ControlResult SetDeviceProperty(const std::string& device, const std::string& key,
                                  const std::string& value) override {
    return WithDevice(device, [&](const DevicePtr& found) { return ApplyDeviceProperty(*found, key, value); });
  }

  ControlResult SetSettingState(const std::string& device, const std::string& setting, const std::string& flag,
                                bool on) override {
    return WithDevice(device, [&](const DevicePtr& found) { return ApplySettingState(*found, setting, flag, on); });
  }

  // This request and the ones down to RaiseChange go straight to the REST side. No ModelMutex is
  // taken here and no running runtime is required here; the returned error text alone decides the
  // result.
  ControlResult OfferUpdate(const UpdateOffer& offer, std::string* id) override { return From(RestOfferUpdate(offer, id)); }
  ControlResult WithdrawUpdate(const std::string& id) override { return From(RestWithdrawUpdate(id)); }
  ControlResult FailUpdate(const std::string& reason, int errorType, int errorCode) override {
    return From(RestFailUpdate(reason, errorType, errorCode));
  }
  ControlResult SetProgressPace(int stepMs) override { return From(RestSetProgressPace(stepMs)); }
  ControlResult AdvanceProgress(int steps) override { return From(RestAdvanceProgress(steps)); }
  ControlResult RaiseChange(const std::string& name) override { return From(RestRaiseChange(name)); }

  ControlResult RunFirmwareUpdate(const FirmwareRunSpec& spec, std::string* runId) override {
    FirmwareRunRequest request;
    {
      // The lock covers just this block. StartFirmwareRun is called after it is released, and the
      // device is passed on as a path rather than as a pointer taken under the lock.
      ModelLock lock(ModelMutex());
      ControlResult result;
      // Besides the runtime's devices, a chip in its programming mode (a bare device interface)
      // is updated too.
      DevicePtr device = spec.device.empty() ? nullptr : FindAnyDevice(U16(spec.device));
      // Serves two cases: an empty argument, which Resolve turns into the active device, and a
      // path that FindAnyDevice did not know, for which Resolve supplies the error message
      // returned on the next line.
      if (device == nullptr) device = Resolve(spec.device, result);
      if (device == nullptr) return result;
      request.device = U8(device->path);
    }
    request.package = spec.package;
    request.timeLimitMs = spec.timeLimitMs;
    return From(StartFirmwareRun(request, runId));
  }

  ControlResult FollowFirmwareUpdate(const std::string& runId, std::size_t from, int timeoutMs,
                                     FirmwareRunInfo* info) override {
    FirmwareRunInfo read;
    // This may wait up to the time limit, so ModelMutex is not held here. The answer is read into
    // a local first, which leaves `*info` untouched for an unknown run and lets the caller pass
    // null.
    if (!FollowFirmwareRun(runId, from, timeoutMs, read)) return ControlResult::Fail("there is no firmware update " + Quoted(runId));
    if (info != nullptr) *info = std::move(read);
    return ControlResult::Ok();
  }

  // ---- reading back ----

  bool IsRunning() override {
    ModelLock lock(ModelMutex());
    return RunningRuntime() != nullptr;
  }

  std::vector<DeviceInfo> Devices() override {
    ModelLock lock(ModelMutex());
    std::vector<DeviceInfo> devices;
    for (const auto& device : TheWorld().devices) {
      devices.push_back(device->Describe());
      // The active mark is set here by comparing paths, because the world, not the device, records
      // which device is active.
      devices.back().active = device->path == TheWorld().activePath;
    }
    return devices;
  }

  std::vector<SessionInfo> Sessions() override {
    ModelLock lock(ModelMutex());
    std::vector<SessionInfo> sessions;
    if (SimRuntime* runtime = RunningRuntime()) {
      // Lists the runtime's sessions without looking at `registered`, so a name seen here may
      // still be refused by FindSession. With no running runtime the list is empty, which is not
      // reported as an error.
      for (const auto& session : runtime->sessions)
        sessions.push_back({U8(session->name), session->id, session->pluginId});
    }
    return sessions;
  }

  std::vector<CallInfo> Calls() override {
    ModelLock lock(ModelMutex());
    std::vector<CallInfo> calls;
    if (SimRuntime* runtime = RunningRuntime()) {
      for (const auto& call : runtime->calls) {
        // The values are matched to CallInfo's fields by position, so a change in the order of
        // those fields must be repeated here. The session is dereferenced without a test: every
        // call in the list must have one.
        calls.push_back({call.id, U8(call.session->name), PhaseName(call.phase), U8(call.contactName),
                         U8(call.contactNumber), call.route});
      }
    }
    return calls;
  }

  std::vector<PluginInfo> Plugins() override {
    ModelLock lock(ModelMutex());
    SimRuntime* runtime = RunningRuntime();
    std::vector<PluginInfo> plugins;
    if (runtime == nullptr) return plugins;
    for (const auto& loaded : runtime->plugins) {
      PluginInfo info;
      info.pluginId = loaded.properties.pluginId;
      info.displayName = U8(std::u16string(loaded.properties.displayName));
      info.library = loaded.library;
      // Uses `find` so that reading adds no entry to the status map. A plugin without a recorded
      // status is reported with 0.
      const auto status = runtime->pluginStatus.find(info.pluginId);
      info.status = status != runtime->pluginStatus.end() ? status->second : 0;
      plugins.push_back(info);
    }
    return plugins;
  }

  std::vector<std::string> Journal() override { return JournalLines(); }
  void ClearJournal() override { JournalClear(); }
  bool WaitForJournal(const std::string& text, int timeoutMs) override { return JournalWait(text, timeoutMs); }

  bool WaitForEvents(int timeoutMs) override {
    // The dispatcher's own thread cannot wait for the dispatcher to become idle: the event it is
    // handling would have to end first. The answer is false at once.
    if (Dispatcher::OnDispatcherThread()) return false;
    std::shared_ptr<Dispatcher> dispatcher;
    {
      ModelLock lock(ModelMutex());
      // The shared pointer is copied under the lock, which keeps the dispatcher alive once the
      // lock is gone. The wait itself happens without ModelMutex, since a callback that needs the
      // mutex could otherwise not finish and the wait would run to its limit.
      if (SimRuntime* runtime = CurrentRuntime()) dispatcher = runtime->dispatcher;
    }
    // With no dispatcher there is nothing to wait for, which counts as idle.
    return dispatcher == nullptr || dispatcher->WaitIdle(timeoutMs);
  }

 private:
  template <class F>
  ControlResult WithDevice(const std::string& device, F action) {
    // The lock is held from the lookup to the end of the action, so the device cannot be detached
    // in between by another thread that respects the mutex. Actions must therefore be short and
    // must not wait for events. They return an error text, empty for success.
    ModelLock lock(ModelMutex());
    ControlResult result;
    const DevicePtr found = Resolve(device, result);
    if (found == nullptr) return result;
    return From(action(found));
  }

  template <class F>
  ControlResult WithRuntime(F action) {
    ModelLock lock(ModelMutex());
    SimRuntime* runtime = RunningRuntime();
    // The action receives a reference and needs no null test of its own. A request made through
    // here fails when no runtime runs, rather than being kept for later.
    if (runtime == nullptr) return ControlResult::Fail("the runtime is not running");
    return From(action(*runtime));
  }

  template <class F>
  ControlResult WithSession(const std::string& session, F action) {
    // Builds on WithRuntime, so the lock and the running check come from there. The lambda's
    // return type is deduced from both returns, so `action` must return a `std::string`, not a
    // literal.
    return WithRuntime([&](SimRuntime& runtime) {
      const SessionPtr found = FindSession(runtime, session);
      if (found == nullptr) return "no session is registered under the name " + Quoted(session);
      return action(runtime, found);
    });
  }

  ControlResult Wear(const std::string& device, bool worn) {
    return WithDevice(device, [worn](const DevicePtr& found) {
      ApplyWear(found, worn);
      return std::string();
    });
  }

  ControlResult Suspend(bool suspend) {
    ModelLock lock(ModelMutex());
    World& world = TheWorld();
    // Repeating the current state is an error, so listeners see suspend and resume strictly in
    // turn, without two of the same kind in a row from here.
    if (world.suspended == suspend) {
      return ControlResult::Fail(suspend ? "the system is already suspended" : "the system is not suspended");
    }
    // The state changes even when no runtime runs; in that case nobody is notified.
    world.suspended = suspend;
    if (SimRuntime* runtime = RunningRuntime()) {
      PostToSinks(nullptr, runtime->deviceManagerSinks, [suspend](IDeviceManagerCallback* sink) {
        if (suspend) {
          sink->onSystemSuspending();
        } else {
          sink->onSystemResuming();
        }
      });
    }
    return ControlResult::Ok();
  }

  // The lower-case name, or the empty text for a name that is not acceptable.
  static std::u16string ProcessKey(const std::string& name) {
    const std::u16string text = U16(name);
    // Empty text doubles as the error sign, which is unambiguous because an empty name is refused
    // anyway. "Player" gives "player"; "bin/player" gives empty text, and the callers then answer
    // with BadProcessName.
    if (text.empty() || !IsPlainText(text, 255) || text.find(u'/') != std::u16string::npos) return {};
    return LowerAscii(text);
  }
  static ControlResult BadProcessName() {
    return ControlResult::Fail("a process name must have 1 to 255 characters, no control characters and no \"/\"");
  }
  // ModelMutex held; the process runs.
  static ControlResult EndProcess(int processId) {
    auto& processes = TheWorld().processes;
    // The name must be copied before the erase, which destroys the map's own string; the event
    // posted afterwards still needs it.
    const std::u16string key = processes.at(processId);
    processes.erase(processId);
    if (SimRuntime* runtime = RunningRuntime()) PostProcessEvent(*runtime, key, ProcessWatcher_Ended, processId, nullptr);
    return ControlResult::Ok();
  }

  ControlResult FirmwareUpdate(bool starting) {
    ModelLock lock(ModelMutex());
    // The flag is set before the event is posted, and both under one lock, so code that takes
    // ModelMutex in response to the event finds the flag already matching it.
    TheWorld().updateRunning = starting;
    PostFirmwareUpdateEvent(starting);
    return ControlResult::Ok();
  }
};

}  // namespace

}  // namespace TrilloSim

extern "C" TrilloSim::Control* TrilloSimControl() {
  // Created on the first call; the language makes this initialization happen once even when
  // several threads call together. The object is deliberately not deleted, so the pointer stays
  // valid until the process ends, including while other static objects are destroyed. Callers must
  // not delete it.
  static TrilloSim::SimControl* control = new TrilloSim::SimControl;
  return control;
}
