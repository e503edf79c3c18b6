// libNecSp350.so: the SP350 softphone's automation object as an in-process COM server, loaded into
// a host beside the plug-ins (`trillohost --load`). It serves the softphone's class through
// DllGetClassObject once `nec install` has registered it, records every call the plug-in makes,
// answers Initialize with the scripted initialisation event, and keeps the softphone's lines: a
// call rung in or dialled is answered, held, retrieved and dropped by the plug-in's commands, each
// confirmed by the softphone's own events (the line's new state, then the command's answer), or
// refused when a refusal is scripted. It fires its events in the apartment that created the object
// and is driven through the control command `nec` (README.md).
#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "inproc_double/DoubleSupport.h"
#include "nec_sp350_double/Sp30Interface.h"
#include "platform/Text.h"
#include "platform/com/Runtime.h"
#include "trillo_sim/HostCommands.h"

extern "C" Velmora::Com::HRESULT DllCanUnloadNow();

namespace NecSp350::Softphone {
namespace {

using namespace Velmora::Com;

class SoftphoneObject;

// A line of the softphone with a call on it.
struct Line {
  int state = kIdle;
  std::string number;  // the caller's or the dialled number
};

// What the softphone does with the next requests of a kind ("answer", "hold", "retrieve", "drop",
// "dial"): refuses them this many times (-1: every time).
using Refusals = std::map<std::string, int>;

struct World {
  std::mutex lock;
  std::string initAnswer = "ok";  // ok, fail or never
  InprocDouble::RequestLog requests;
  InprocDouble::LiveObjects<SoftphoneObject> objects;
  std::map<int, Line> lines;  // the calls the softphone has, by line number
  int selected = 0;           // the line whose key was pressed last
  Refusals refusals;

  // Whether the next request of `kind` is refused (counting it down).
  bool Refuses(const std::string& kind) {
    auto found = refusals.find(kind);
    if (found == refusals.end() || found->second == 0) return false;
    if (found->second > 0) --found->second;
    return true;
  }
  // The lowest line in `state`, 0 when none.
  int LineIn(int state) const {
    for (const auto& [number, line] : lines) {
      if (line.state == state) return number;
    }
    return 0;
  }
  std::string Describe() const {
    std::string text;
    for (const auto& [number, line] : lines) text += (text.empty() ? "" : " ") + std::to_string(number) + "=" + std::to_string(line.state);
    return text.empty() ? "idle" : text;
  }
};

// An event to fire once the world's lock is let go: its DISPID and arguments after the source.
struct Pending {
  DISPID id;
  std::vector<Variant> args;
};

World& TheWorld() {
  static World* world = new World;  // outlives every object and command
  return *world;
}

std::string Text(BSTR text) { return Velmora::Platform::ToUtf8(BstrView(text)); }

class SoftphoneObject final
    : public ComObject<SoftphoneObject, DispatchImpl<SoftphoneObject, ISp30Interface>, ConnectionPointContainerImpl<SoftphoneObject>> {
 public:
  // Its caller uses the vtable: late-bound calls find no member.
  static const DispInterface& Description() {
    static const DispInterface description{"ISp30Interface", ISp30Interface::kIid, {}, "NecSp350"};
    return description;
  }
  static const DispatchMap<SoftphoneObject>& Handlers() {
    static const DispatchMap<SoftphoneObject> handlers;
    return handlers;
  }

  SoftphoneObject() : m_apartment(InprocDouble::CreatingApartment()), m_events(&AddConnectionPoint(kEventsIid)) {
    TheWorld().objects.Add(this);
  }
  ~SoftphoneObject() override { TheWorld().objects.Remove(this); }

  HRESULT Start(std::int32_t* result) override { return Note("Start", result); }
  HRESULT End(std::int32_t* result) override { return Note("End", result); }
  HRESULT Initialize(std::int32_t* result) override {
    std::string answer;
    {
      std::lock_guard<std::mutex> guard(TheWorld().lock);
      answer = TheWorld().initAnswer;
    }
    // The softphone answers later, with its initialisation event.
    if (answer != "never") Fire(kOnInitResponse, {Variant::Int32(answer == "ok" ? 1 : 0)});
    return Note("Initialize", result);
  }
  HRESULT DialCall(BSTR number, std::int32_t* result) override {
    const HRESULT hr = Note("DialCall " + Text(number), result);
    std::vector<Pending> events;
    {
      World& world = TheWorld();
      std::lock_guard<std::mutex> guard(world.lock);
      if (world.Refuses("dial")) {
        if (result != nullptr) *result = 1;
        return hr;
      }
      // The call goes out on the first free line; the far end answers at once.
      int line = 1;
      while (world.lines.count(line) != 0) ++line;
      world.lines[line] = Line{kConnected, Text(number)};
      events.push_back(LineEvent(kConnected, line));
    }
    FireAll(std::move(events));
    return hr;
  }
  HRESULT DropCall(std::int32_t* result) override {
    return Act("DropCall", result, "drop", {kConnected, kIncoming, kOnHold}, kIdle, kDrop);
  }
  HRESULT HoldCall(std::int32_t* result) override { return Act("HoldCall", result, "hold", {kConnected}, kOnHold, kPendingRequest); }
  HRESULT RetrieveCall(std::int32_t* result) override {
    return Act("RetrieveCall", result, "retrieve", {kOnHold}, kConnected, kRetrieve);
  }
  HRESULT SendDigits(BSTR digits, std::int32_t* result) override { return Note("SendDigits " + Text(digits), result); }
  HRESULT PushVariableFuncBtn(std::int32_t type, BSTR code, std::int32_t* result) override {
    const HRESULT hr = Note("PushVariableFuncBtn " + std::to_string(type) + " " + Text(code), result);
    long long number = 0;
    if (type == kLineKey && InprocDouble::Number(Text(code), 1, INT32_MAX, &number)) {
      std::lock_guard<std::mutex> guard(TheWorld().lock);
      TheWorld().selected = static_cast<int>(number);
    } else if (type == kFunctionKey && Text(code) == kAnswerButton) {
      // The answer button answers the selected line when it rings, and takes it back when held.
      int selected = 0;
      {
        std::lock_guard<std::mutex> guard(TheWorld().lock);
        selected = TheWorld().selected;
      }
      AnswerLine(selected);
    }
    return hr;
  }
  HRESULT GetCallerInfo(std::int32_t line, std::int32_t* result) override {
    const HRESULT hr = Note("GetCallerInfo " + std::to_string(line), result);
    std::vector<Pending> events;
    {
      std::lock_guard<std::mutex> guard(TheWorld().lock);
      const auto found = TheWorld().lines.find(line);
      if (found != TheWorld().lines.end() && !found->second.number.empty()) {
        events.push_back({kOnCidNotify, {Variant::Text(Velmora::Platform::ToUtf16(found->second.number)), Variant::Int32(line)}});
      }
    }
    FireAll(std::move(events));
    return hr;
  }
  HRESULT GetLineStatus(std::int32_t line, std::int32_t* result) override {
    const HRESULT hr = Note("GetLineStatus " + std::to_string(line), result);
    std::vector<Pending> events;
    {
      std::lock_guard<std::mutex> guard(TheWorld().lock);
      const auto found = TheWorld().lines.find(line);
      if (found != TheWorld().lines.end()) events.push_back(LineEvent(found->second.state, line));
    }
    FireAll(std::move(events));
    return hr;
  }
  HRESULT SetSendVolume(BSTR volume, std::int32_t* result) override {
    const HRESULT hr = Note("SetSendVolume " + Text(volume), result);
    // The microphone follows while the softphone has a call; it reports the new volume.
    bool call = false;
    {
      std::lock_guard<std::mutex> guard(TheWorld().lock);
      call = !TheWorld().lines.empty();
    }
    if (call) Fire(kOnCommandResponseString, {Variant::Int32(kSendVolume), Variant::Int32(1), Variant::Text(BstrView(volume))});
    return hr;
  }

  // The methods the double does not serve.
#define VLM_UNSERVED(name) \
  HRESULT name() override { return Unserved(#name); }
  VLM_UNSERVED(AnswerCall) VLM_UNSERVED(TransferCall) VLM_UNSERVED(BlindTransfer) VLM_UNSERVED(ChangeCall)
  VLM_UNSERVED(ConferenceCall) VLM_UNSERVED(ReDialCall) VLM_UNSERVED(PushVariableFunc) VLM_UNSERVED(SendShortMessage)
  VLM_UNSERVED(SetOwnPresenceStatus) VLM_UNSERVED(QueryPresenceStatus) VLM_UNSERVED(get_PresenceStatus)
  VLM_UNSERVED(AddPresenceMember) VLM_UNSERVED(DelPresenceMember) VLM_UNSERVED(MakeShortMessage) VLM_UNSERVED(AcdLogOn)
  VLM_UNSERVED(AcdLogOff) VLM_UNSERVED(AcdStrokeCount) VLM_UNSERVED(AcdDndSet) VLM_UNSERVED(AcdBreakSet)
  VLM_UNSERVED(AcdBreakReset) VLM_UNSERVED(AcdAssist) VLM_UNSERVED(AcdEmergencyRec) VLM_UNSERVED(AcdMonitorSet)
  VLM_UNSERVED(AcdMonitorReset) VLM_UNSERVED(AcdIntMonitorSet) VLM_UNSERVED(AcdIntMonitorReset) VLM_UNSERVED(AcdNightModeSet)
  VLM_UNSERVED(AcdNightModeReset) VLM_UNSERVED(AcdNightTransSet) VLM_UNSERVED(AcdLineStateReport)
  VLM_UNSERVED(AcdAutoAnswerSet) VLM_UNSERVED(AcdGetWaitInfo) VLM_UNSERVED(GetIpAddressReq) VLM_UNSERVED(PlaySoundForWave)
  VLM_UNSERVED(StopSoundForWave) VLM_UNSERVED(SendShortMessageForIp) VLM_UNSERVED(get_PresenceWatchCount)
  VLM_UNSERVED(AutoDialCall) VLM_UNSERVED(GetDispInfo) VLM_UNSERVED(GetLampInfo) VLM_UNSERVED(GetFuncBtnInfo)
  VLM_UNSERVED(SetRecvVolume) VLM_UNSERVED(get_PbxType) VLM_UNSERVED(SetBtnCtrl) VLM_UNSERVED(OtherPartyListInquiry)
  VLM_UNSERVED(OtherPartyInfoInquiry) VLM_UNSERVED(SetUnreadShortMessage) VLM_UNSERVED(StartConnectedNotify)
  VLM_UNSERVED(RawGetLampInfo)
#undef VLM_UNSERVED

  // A call rings in on `line` (with the caller's number, which the softphone also reports).
  static std::vector<Pending> Ring(int line, const std::string& number) {
    std::lock_guard<std::mutex> guard(TheWorld().lock);
    TheWorld().lines[line] = Line{kIncoming, number};
    std::vector<Pending> events{LineEvent(kIncoming, line)};
    if (!number.empty()) events.push_back({kOnCidNotify, {Variant::Text(Velmora::Platform::ToUtf16(number)), Variant::Int32(line)}});
    return events;
  }
  // The far end of `line` hangs up.
  static std::vector<Pending> HangUp(int line) {
    std::lock_guard<std::mutex> guard(TheWorld().lock);
    if (TheWorld().lines.erase(line) == 0) return {};
    return {LineEvent(kIdle, line)};
  }
  void FireAll(std::vector<Pending> events) {
    for (Pending& event : events) Fire(event.id, std::move(event.args));
  }

  // Fires in the object's apartment, the softphone's interface first.
  bool Fire(DISPID id, std::vector<Variant> args) {
    args.insert(args.begin(), Variant::Dispatch(static_cast<IDispatch*>(static_cast<ISp30Interface*>(this))));
    return InprocDouble::FireInApartment(this, m_apartment, m_events, id, std::move(args));
  }
  std::size_t Sinks() const { return m_events->ConnectionCount(); }

 private:
  static constexpr std::int32_t kLineKey = 2;
  static constexpr std::int32_t kFunctionKey = 4;
  static constexpr const char* kAnswerButton = "2";

  static HRESULT Unserved(const char* name) {
    TheWorld().requests.Add(name);
    return E_NOTIMPL;
  }
  static HRESULT Note(const std::string& request, std::int32_t* result) {
    TheWorld().requests.Add(request);
    if (result == nullptr) return E_POINTER;
    *result = 0;
    return S_OK;
  }
  static Pending LineEvent(int state, int line) { return {kOnLineStatusChange, {Variant::Int32(state), Variant::Int32(line)}}; }
  static Pending Answer(int command, bool done, int line) {
    return {kOnCommandResponse, {Variant::Int32(command), Variant::Int32(done ? 1 : 0), Variant::Int32(line)}};
  }

  // A request on the softphone's current call: the lowest line in one of `from` (in that order)
  // goes to `to` (idle: the line is free again), reported as the line's new state and then as the
  // answer `command` with success; a refused request is answered as a failed pending request and
  // changes nothing. A softphone without such a call only records the request.
  HRESULT Act(const std::string& request, std::int32_t* result, const std::string& kind, std::initializer_list<int> from, int to,
              int command) {
    const HRESULT hr = Note(request, result);
    std::vector<Pending> events;
    {
      World& world = TheWorld();
      std::lock_guard<std::mutex> guard(world.lock);
      int line = 0;
      for (int state : from) {
        if (line == 0) line = world.LineIn(state);
      }
      if (line == 0) return hr;
      if (world.Refuses(kind)) {
        events.push_back(Answer(kPendingRequest, false, line));
      } else {
        if (to == kIdle) {
          world.lines.erase(line);
        } else {
          world.lines[line].state = to;
        }
        events.push_back(LineEvent(to, line));
        events.push_back(Answer(command, true, line));
      }
    }
    FireAll(std::move(events));
    return hr;
  }
  // The answer button on `line`: a ringing or held call there is connected.
  void AnswerLine(int line) {
    std::vector<Pending> events;
    {
      World& world = TheWorld();
      std::lock_guard<std::mutex> guard(world.lock);
      const auto found = world.lines.find(line);
      if (found == world.lines.end() || (found->second.state != kIncoming && found->second.state != kOnHold)) return;
      if (world.Refuses("answer")) {
        events.push_back(Answer(kPendingRequest, false, line));
      } else {
        found->second.state = kConnected;
        events.push_back(LineEvent(kConnected, line));
        events.push_back(Answer(kPendingRequest, true, line));
      }
    }
    FireAll(std::move(events));
  }

  std::uint32_t m_apartment;
  ConnectionPoint* m_events;
};

// ---- the control command ----------------------------------------------------------------------

const char kUsage[] =
    "nec install [machine|user] | uninstall | init ok|fail|never | ring <line> [<number>] | hangup <line> | "
    "refuse answer|hold|retrieve|drop|dial [<times>|off] | lines | event line|command|string|cid|init|end|tone <values> | "
    "requests | clearrequests | waitrequest <text> [<ms>] | state";

// The event words, each fired with the arguments its declared shape takes.
const std::pair<const char*, DISPID> kEventWords[] = {
    {"line", kOnLineStatusChange}, {"command", kOnCommandResponse}, {"tone", kOnToneChange}, {"init", kOnInitResponse},
    {"cid", kOnCidNotify},         {"end", kOnEndNotify},           {"string", kOnCommandResponseString},
};

const EventShape* ShapeOf(DISPID id) {
  for (const EventShape& shape : kEvents) {
    if (shape.id == id) return &shape;
  }
  return nullptr;
}

bool FireAtNewest(std::vector<Pending> events, std::string* reply) {
  const ComPtr<SoftphoneObject> target = TheWorld().objects.Newest();
  if (!target) return (*reply = "no softphone object exists", false);
  for (Pending& event : events) {
    if (!target->Fire(event.id, std::move(event.args))) return (*reply = "the softphone object's apartment is gone", false);
  }
  return true;
}

bool FireEvent(const std::vector<std::string>& words, std::string* reply) {
  const EventShape* shape = nullptr;
  for (const auto& [word, id] : kEventWords) {
    if (words[2] == word) shape = ShapeOf(id);
  }
  if (shape == nullptr) return (*reply = "unknown event " + words[2], false);
  const std::size_t count = shape->count - 1;  // after the source
  if (words.size() != 3 + count) return (*reply = "event " + words[2] + " takes " + std::to_string(count) + " values", false);
  std::vector<Variant> args;
  for (std::size_t i = 0; i < count; ++i) {
    long long number = 0;
    if (shape->params[i + 1] == VT_BSTR) {
      args.push_back(Variant::Text(Velmora::Platform::ToUtf16(words[3 + i])));
    } else if (InprocDouble::Number(words[3 + i], INT32_MIN, INT32_MAX, &number)) {
      args.push_back(Variant::Int32(static_cast<std::int32_t>(number)));
    } else {
      return (*reply = "value " + words[3 + i] + " must be a 32-bit number", false);
    }
  }
  // Only the event: the softphone's lines stay as they are.
  return FireAtNewest({Pending{shape->id, std::move(args)}}, reply);
}

bool LineWord(const std::string& word, int* line, std::string* reply) {
  long long number = 0;
  if (!InprocDouble::Number(word, 1, 999, &number)) return (*reply = "a line is 1 to 999", false);
  *line = static_cast<int>(number);
  return true;
}

bool Run(const std::vector<std::string>& words, std::string* reply) {
  World& world = TheWorld();
  const std::string what = words.size() > 1 ? words[1] : "";
  bool ok = false;
  if (InprocDouble::RequestCommand(world.requests, words, reply, &ok) ||
      InprocDouble::InstallCommand(kClsid, reinterpret_cast<const void*>(&DllCanUnloadNow), u"Apartment", words, reply, &ok)) {
    return ok;
  }
  if (what == "init" && words.size() == 3 && (words[2] == "ok" || words[2] == "fail" || words[2] == "never")) {
    std::lock_guard<std::mutex> guard(world.lock);
    world.initAnswer = words[2];
    return true;
  }
  int line = 0;
  if (what == "ring" && (words.size() == 3 || words.size() == 4)) {
    if (!LineWord(words[2], &line, reply)) return false;
    {
      std::lock_guard<std::mutex> guard(world.lock);
      if (world.lines.count(line) != 0) return (*reply = "line " + words[2] + " has a call", false);
    }
    if (!world.objects.Newest()) return (*reply = "no softphone object exists", false);
    return FireAtNewest(SoftphoneObject::Ring(line, words.size() == 4 ? words[3] : ""), reply);
  }
  if (what == "hangup" && words.size() == 3) {
    if (!LineWord(words[2], &line, reply)) return false;
    std::vector<Pending> events = SoftphoneObject::HangUp(line);
    if (events.empty()) return (*reply = "line " + words[2] + " has no call", false);
    return FireAtNewest(std::move(events), reply);
  }
  if (what == "refuse" && (words.size() == 3 || words.size() == 4)) {
    static const char* const kKinds[] = {"answer", "hold", "retrieve", "drop", "dial"};
    if (std::find(std::begin(kKinds), std::end(kKinds), words[2]) == std::end(kKinds)) {
      return (*reply = "refuse answer, hold, retrieve, drop or dial", false);
    }
    long long times = -1;
    if (words.size() == 4 && words[3] == "off") {
      times = 0;
    } else if (words.size() == 4 && !InprocDouble::Number(words[3], 1, 1000000, &times)) {
      return (*reply = "times must be a positive number or off", false);
    }
    std::lock_guard<std::mutex> guard(world.lock);
    world.refusals[words[2]] = static_cast<int>(times);
    return true;
  }
  if (what == "lines" && words.size() == 2) {
    std::lock_guard<std::mutex> guard(world.lock);
    *reply = world.Describe();
    return true;
  }
  if (what == "event" && words.size() >= 3) return FireEvent(words, reply);
  if (what == "state" && words.size() == 2) {
    *reply = world.objects.Describe();
    return true;
  }
  *reply = std::string("usage: ") + kUsage;
  return false;
}

TrilloSim::HostCommand g_command("nec", kUsage, &Run);

}  // namespace
}  // namespace NecSp350::Softphone

extern "C" {

__attribute__((visibility("default"))) Velmora::Com::HRESULT DllGetClassObject(Velmora::Com::REFCLSID clsid,
                                                                              Velmora::Com::REFIID iid, void** out) {
  return InprocDouble::ClassObject<NecSp350::Softphone::SoftphoneObject>(NecSp350::Softphone::kClsid, clsid, iid, out);
}

__attribute__((visibility("default"))) Velmora::Com::HRESULT DllCanUnloadNow() {
  return Velmora::Com::ModuleLockCount() == 0 ? Velmora::Com::S_OK : Velmora::Com::S_FALSE;
}

}  // extern "C"
