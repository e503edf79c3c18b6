// itunes-double: a stand-in for the media player's automation server, for tests. It serves the
// player's application class as a local server on the session bus (the test's own bus) and is
// driven through its standard input, one command a line, each answered by one line on its standard
// output ("OK [<detail>]" or "ERROR <message>"); "ready" is printed once it serves:
//
//   play                 the user plays (PlayerState playing; the play event)
//   pause                the user pauses (stopped with a position; the stop event)
//   stop                 the user stops (stopped at position 0; the stop event)
//   volume               the user changes the volume (the volume event)
//   quitprompt           the player is about to ask the user to quit (its event)
//   state                OK playing|paused|stopped mute=0|1
//   calls                OK <each call of the automation interface so far: Play Pause Stop Mute=0|1>
//   forget               forgets the calls
//   failstate on|off     reading the player state fails (E_FAIL)
//   stall on|off         every call of the automation interface waits until "stall off" (a player
//                        that is busy, as with a dialog open)
//   stalled              OK <number of calls waiting>
//   sinks                OK <number of advised event sinks>
//   quit                 ends the program
//
// Play, Pause and Stop through the interface change the player as the user's would and raise the
// same events, after the call has returned.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "itunes/ITunesApi.h"
#include "local_server_double/LocalServerDouble.h"

namespace ITunes {
namespace {

using LocalServerDouble::Fired;

struct PlayerModel {
  std::mutex lock;
  std::condition_variable unstalled;
  bool stall = false;
  int stalled = 0;
  bool playing = false;
  LONG position = 0;
  bool muted = false;
  bool failState = false;
  std::vector<std::string> calls;
};

PlayerModel& Model() {
  static PlayerModel model;
  return model;
}

// A call of the automation interface waits here while the player is stalled.
void Gate() {
  std::unique_lock<std::mutex> guard(Model().lock);
  ++Model().stalled;
  Model().unstalled.wait(guard, [] { return !Model().stall; });
  --Model().stalled;
}

class CiTunesApp final
    : public ComObject<CiTunesApp, DispatchImpl<CiTunesApp, IiTunes>, ConnectionPointContainerImpl<CiTunesApp>> {
 public:
  CiTunesApp() : m_events(&AddConnectionPoint(_IiTunesEvents::kIid)), m_firer([this] { FireLoop(); }) {}
  ~CiTunesApp() {
    {
      std::lock_guard<std::mutex> guard(m_queueLock);
      m_ending = true;
    }
    m_queueChanged.notify_all();
    m_firer.join();
  }
  ConnectionPoint& Events() { return *m_events; }

  // Raises an event from the firing thread, after the call that caused it has returned.
  void Later(DISPID event) {
    {
      std::lock_guard<std::mutex> guard(m_queueLock);
      m_queue.push_back(event);
    }
    m_queueChanged.notify_all();
  }

  static const DispInterface& Description() { return ITunesDescription(); }
  static const DispatchMap<CiTunesApp>& Handlers() {
    static const DispatchMap<CiTunesApp> handlers{
        {{DISPID_Play, DISPATCH_METHOD}, [](CiTunesApp& self, DispCall&) {
           Gate();
           Played("Play", true, -1);
           self.Later(DISPID_OnPlayerPlayEvent);
           return S_OK;
         }},
        {{DISPID_Pause, DISPATCH_METHOD}, [](CiTunesApp& self, DispCall&) {
           Gate();
           Played("Pause", false, -2);
           self.Later(DISPID_OnPlayerStopEvent);
           return S_OK;
         }},
        {{DISPID_Stop, DISPATCH_METHOD}, [](CiTunesApp& self, DispCall&) {
           Gate();
           Played("Stop", false, 0);
           self.Later(DISPID_OnPlayerStopEvent);
           return S_OK;
         }},
        {{DISPID_Mute, DISPATCH_PROPERTYGET}, [](CiTunesApp&, DispCall& call) {
           Gate();
           std::lock_guard<std::mutex> guard(Model().lock);
           call.result = Variant::Bool(Model().muted);
           return S_OK;
         }},
        {{DISPID_Mute, DISPATCH_PROPERTYPUT}, [](CiTunesApp& self, DispCall& call) {
           Gate();
           const bool muted = call.args[0].boolVal != VARIANT_FALSE;
           {
             std::lock_guard<std::mutex> guard(Model().lock);
             Model().muted = muted;
             Model().calls.push_back(muted ? "Mute=1" : "Mute=0");
           }
           self.Later(DISPID_OnSoundVolumeChangedEvent);
           return S_OK;
         }},
        {{DISPID_PlayerState, DISPATCH_PROPERTYGET}, [](CiTunesApp&, DispCall& call) {
           Gate();
           std::lock_guard<std::mutex> guard(Model().lock);
           if (Model().failState) return E_FAIL;
           call.result = Variant::Int32(Model().playing ? PlayerState_Playing : PlayerState_Stopped);
           return S_OK;
         }},
        {{DISPID_PlayerPosition, DISPATCH_PROPERTYGET}, [](CiTunesApp&, DispCall& call) {
           Gate();
           std::lock_guard<std::mutex> guard(Model().lock);
           call.result = Variant::Int32(Model().position);
           return S_OK;
         }},
    };
    return handlers;
  }

  // position -1: keeps it (playing moves on from there); -2: paused where it is (at least 1 s in).
  static void Played(const char* call, bool playing, LONG position) {
    std::lock_guard<std::mutex> guard(Model().lock);
    if (call != nullptr) Model().calls.push_back(call);
    Model().playing = playing;
    if (position == -2) {
      Model().position = std::max<LONG>(Model().position, 1);
    } else if (position >= 0) {
      Model().position = position;
    }
  }

 private:
  void FireLoop() {
    std::unique_lock<std::mutex> guard(m_queueLock);
    for (;;) {
      m_queueChanged.wait(guard, [this] { return m_ending || !m_queue.empty(); });
      if (m_queue.empty()) return;
      const DISPID event = m_queue.front();
      m_queue.pop_front();
      guard.unlock();
      std::vector<Variant> args;
      if (event == DISPID_OnSoundVolumeChangedEvent) args.push_back(Variant::Int32(50));
      m_events->Fire(event, args);
      guard.lock();
    }
  }

  ConnectionPoint* m_events;
  std::mutex m_queueLock;
  std::condition_variable m_queueChanged;
  std::deque<DISPID> m_queue;
  bool m_ending = false;
  std::thread m_firer;
};


std::string Run(CiTunesApp& player, const std::string& line) {
  std::istringstream words(line);
  std::string command;
  words >> command;
  std::vector<std::string> args;
  for (std::string word; words >> word;) args.push_back(word);
  if (!args.empty() && command != "failstate" && command != "stall") return "ERROR unknown command or wrong arguments: " + line;
  if (command == "play") {
    CiTunesApp::Played(nullptr, true, 30);
    return Fired(player.Events().Fire(DISPID_OnPlayerPlayEvent, {}));
  }
  if (command == "pause") {
    CiTunesApp::Played(nullptr, false, -2);
    return Fired(player.Events().Fire(DISPID_OnPlayerStopEvent, {}));
  }
  if (command == "stop") {
    CiTunesApp::Played(nullptr, false, 0);
    return Fired(player.Events().Fire(DISPID_OnPlayerStopEvent, {}));
  }
  if (command == "volume") return Fired(player.Events().Fire(DISPID_OnSoundVolumeChangedEvent, {Variant::Int32(30)}));
  if (command == "quitprompt") return Fired(player.Events().Fire(DISPID_OnAboutToPromptUserToQuitEvent, {}));
  if (command == "state") {
    std::lock_guard<std::mutex> guard(Model().lock);
    const char* state = Model().playing ? "playing" : Model().position != 0 ? "paused" : "stopped";
    return std::string("OK ") + state + " mute=" + (Model().muted ? "1" : "0");
  }
  if (command == "calls") {
    std::lock_guard<std::mutex> guard(Model().lock);
    std::string calls;
    for (const std::string& call : Model().calls) calls += " " + call;
    return "OK" + calls;
  }
  if (command == "forget") {
    std::lock_guard<std::mutex> guard(Model().lock);
    Model().calls.clear();
    return "OK";
  }
  if (command == "failstate" && args.size() == 1 && (args[0] == "on" || args[0] == "off")) {
    std::lock_guard<std::mutex> guard(Model().lock);
    Model().failState = args[0] == "on";
    return "OK";
  }
  if (command == "stall" && args.size() == 1 && (args[0] == "on" || args[0] == "off")) {
    {
      std::lock_guard<std::mutex> guard(Model().lock);
      Model().stall = args[0] == "on";
    }
    Model().unstalled.notify_all();
    return "OK";
  }
  if (command == "stalled") {
    std::lock_guard<std::mutex> guard(Model().lock);
    return "OK " + std::to_string(Model().stalled);
  }
  if (command == "sinks") return "OK " + std::to_string(player.Events().ConnectionCount());
  return "ERROR unknown command or wrong arguments: " + line;
}

}  // namespace
}  // namespace ITunes

int main() {
  using namespace ITunes;
  return LocalServerDouble::Serve<CiTunesApp>(
      CLSID_iTunesApp, [] { RegisterInterfaces(); }, [] { return CiTunesApp::Make(); },
      [](CiTunesApp& player, const std::string& line) { return Run(player, line); });
}
