/*
 * Plays the headset's end of the exchange with a communicator plug-in. A request is journalled
 * first, then refused when the device is detached, and otherwise kept in the device's MocState,
 * which the getters read back. Traffic the other way goes through RaiseMocEvent, which updates the
 * same state before it posts to the registered sinks. The two directions meet in forceHook, where
 * a request can set off events. The functions that take a SimDevice lock nothing themselves, so
 * their caller must hold ModelMutex().
 */
#include "devices/MocFaces.h"

#include "devices/Devices.h"
#include "Simulation.h"

namespace TrilloSim {

namespace {

std::string OnOff(bool on) { return on ? "on" : "off"; }

// Takes the two exact words only: "True" or "1" gives false and leaves *on as it was, so the
// result must be tested before *on is used.
bool SwitchWord(const std::string& value, bool* on) {
  if (value != "true" && value != "false") return false;
  *on = value == "true";
  return true;
}

}  // namespace

int MocFaces::Command(const std::string& operation, bool* state, bool on) {
  ModelLock lock(ModelMutex());
  // Written before the attached check, so a request to a detached device still shows in the
  // journal although its state stays untouched.
  JournalAdd("moc-command " + U8(m_device.path) + " " + operation + " " + OnOff(on));
  if (!m_device.attached) return kTrilloNotAvailable;
  if (state != nullptr) *state = on;
  return kTrilloOk;
}

int MocFaces::Command(const std::string& operation) {
  ModelLock lock(ModelMutex());
  JournalAdd("moc-command " + U8(m_device.path) + " " + operation);
  return m_device.attached ? kTrilloOk : kTrilloNotAvailable;
}

int MocFaces::setHook(bool on) { return Command("setHook", &m_device.moc.hook, on); }
int MocFaces::flash() { return Command("flash"); }
int MocFaces::setHold(bool on) { return Command("setHold", &m_device.moc.hold, on); }
int MocFaces::setRing(bool on) { return Command("setRing", &m_device.moc.ring, on); }
int MocFaces::setSpeaker(bool on) { return Command("setSpeaker", &m_device.moc.speaker, on); }
int MocFaces::setFlag16(bool on) { return Command("setFlag16", &m_device.moc.flag16, on); }
int MocFaces::forceHook(bool on) {
  bool follows = false;
  bool ringing = false;
  {
    // Both values are read before Command, which overwrites hook: afterwards hook would equal `on`
    // and `follows` could not become true. With softphone set, hook false and ring true,
    // forceHook(true) raises the hook event and then ring off; a second forceHook(true) finds the
    // hook already on and raises neither.
    ModelLock lock(ModelMutex());
    follows = m_device.moc.softphone && m_device.moc.hook != on;
    ringing = m_device.moc.ring;
  }
  const int result = Command("forceHook", &m_device.moc.hook, on);
  if (result != kTrilloOk || !follows) return result;
  // The softphone takes the hook the headset was forced to, as its own: it reports the hook and,
  // answering a ringing call, stops ringing.
  ModelLock lock(ModelMutex());
  const std::shared_ptr<SimDevice> device = m_device.shared_from_this();
  RaiseMocEvent(device, MOCEvent_Hook, on);
  if (on && ringing) RaiseMocEvent(device, MOCEvent_Ring, false);
  return result;
}
int MocFaces::reject() { return Command("reject"); }
int MocFaces::ButtonAction() { return Command("ButtonAction"); }

int MocFaces::setMute(bool on) {
  // The mute is stored whether the answer is then 0 or 1; a refusal is passed on before that
  // choice is made.
  const int result = Command("setMute", &m_device.moc.mute, on);
  if (result != kTrilloOk) return result;
  // A device that keeps no mute of its own wants the caller to set the headset's mute as well.
  ModelLock lock(ModelMutex());
  return m_device.moc.ownMute ? 0 : 1;
}

int MocFaces::sendKey(int key) { return Command("sendKey " + std::to_string(key)); }

bool MocFaces::getHook() {
  ModelLock lock(ModelMutex());
  return m_device.moc.hook;
}
bool MocFaces::getMute() {
  ModelLock lock(ModelMutex());
  return m_device.moc.mute;
}
bool MocFaces::getRing() {
  ModelLock lock(ModelMutex());
  return m_device.moc.ring;
}
bool MocFaces::getSpeaker() {
  ModelLock lock(ModelMutex());
  return m_device.moc.speaker;
}
bool MocFaces::getFlag16() {
  ModelLock lock(ModelMutex());
  return m_device.moc.flag16;
}

bool MocFaces::isLyncRunning() {
  ModelLock lock(ModelMutex());
  return m_device.moc.lyncRunning == 1;
}

int MocFaces::registerCallback(IMOCEventsCallback* sink) { return RegisterSink(m_device.moc.sinks, sink); }
int MocFaces::unregisterCallback(IMOCEventsCallback* sink) { return UnregisterSink(m_device.moc.sinks, sink); }
int MocFaces::registerCallback(IMOCEventsExtCallback* sink) { return RegisterSink(m_device.moc.displaySinks, sink); }
int MocFaces::unregisterCallback(IMOCEventsExtCallback* sink) { return UnregisterSink(m_device.moc.displaySinks, sink); }

int MocFaces::setSoftphonePresence(int clientKind, int code) {
  ModelLock lock(ModelMutex());
  JournalAdd("softphone-presence " + U8(m_device.path) + " " + std::to_string(clientKind) + " " + std::to_string(code));
  return m_device.attached ? kTrilloOk : kTrilloNotAvailable;
}

bool ApplyMocProperty(SimDevice& device, const std::string& key, const std::string& value, std::string& error) {
  error.clear();
  MocState& moc = device.moc;
  if (key == "lyncrunning") {
    if (value == "true" || value == "false" || value == "none") {
      moc.lyncRunning = value == "none" ? -1 : value == "true" ? 1 : 0;
    } else {
      error = "the property lyncrunning is true, false or none, not \"" + value + "\"";
    }
    return true;
  }
  // A pointer to member lets the eight flags share one parse and one assignment. A key that is
  // none of them returns false with an empty error, while "ready" with the value "maybe" returns
  // true with an error and keeps the old flag.
  bool MocState::*flag = nullptr;
  if (key == "moc") flag = &MocState::feature;
  if (key == "ready") flag = &MocState::ready;
  if (key == "display") flag = &MocState::display;
  if (key == "keyack") flag = &MocState::keyAck;
  if (key == "ownmute") flag = &MocState::ownMute;
  if (key == "holdstate") flag = &MocState::lineHold;
  if (key == "lineheld") flag = &MocState::lineHeld;
  if (key == "softphone") flag = &MocState::softphone;
  if (flag == nullptr) return false;
  bool on = false;
  if (!SwitchWord(value, &on)) {
    error = "the property " + key + " is true or false, not \"" + value + "\"";
  } else {
    moc.*flag = on;
  }
  return true;
}

std::string RaiseMocEvent(const std::shared_ptr<SimDevice>& device, int event, bool value) {
  // The state is set before the post, so a sink that asks a getter sees the new value. An event
  // without a case below changes no state but is still posted.
  MocState& moc = device->moc;
  switch (event) {
    case MOCEvent_Hook: moc.hook = value; break;
    case MOCEvent_Mute: moc.mute = value; break;
    case MOCEvent_Ring: moc.ring = value; break;
    case MOCEvent_Speaker: moc.speaker = value; break;
    case MOCEvent_Hold: moc.hold = value; break;
    case MOCEvent_Flag16: moc.flag16 = value; break;
    default: break;
  }
  MOCEventArgs args{};
  args.value = value ? 1 : 0;
  args.event = event;
  // Key acknowledgements come through the third operation, state changes through the first.
  if (event == MOCEvent_KeyAck) {
    PostToSinks(device, moc.sinks, [args](IMOCEventsCallback* sink) { sink->onMOCKeyEvent(args); });
  } else {
    PostToSinks(device, moc.sinks, [args](IMOCEventsCallback* sink) { sink->onMOCEvent(args); });
  }
  return {};
}

std::string RaiseMocDisplay(const std::shared_ptr<SimDevice>& device, const MOCDisplayData& data) {
  if (!device->moc.display) return "the device has no display (property display)";
  // The posted calls share this copy and keep it alive, so the caller's data need not outlive the
  // function.
  auto copy = std::make_shared<MOCDisplayData>(data);
  PostToSinks(device, device->moc.displaySinks, [copy](IMOCEventsExtCallback* sink) { sink->onMOCDisplayData(*copy); });
  return {};
}

}  // namespace TrilloSim
