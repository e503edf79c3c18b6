// cipc-double: a stand-in for the Cisco IP Communicator softphone, for tests. It registers its HID
// device manager in the running object table (on the test's session bus), creates the shared
// handset object of CiscoHandsetServer and calls it as the softphone does when its phone state
// changes. It is driven through its standard input, one command a line, each answered by one line
// on its standard output ("OK [<detail>]" or "ERROR <message>"); "ready" is printed once it serves:
//
//   start | stop                  the softphone starts the handset (InitDevice, StartDevice) or stops it
//   ring on|off                   the ringer (SetRingerOn, SetRingerOff)
//   hook off|on                   the handset off hook (SetDeviceOffHook) or on hook (SetDeviceOnHookOff)
//   speaker on|off                SetSpeakerOn, SetSpeakerOff
//   mute on|off                   SetMuteOn, SetMuteOff
//   msgwait on|off                SetMsgWaitOn, SetMsgWaitOff
//   presses                       OK <the device manager's calls so far, separated by ",">
//   clear                         forgets them
//   follow on|off                 whether the softphone answers the buttons (on at start): hook switch
//                                 up takes the handset off hook (stopping a ringer), down puts it on
//                                 hook, mute on and off mute and unmute; digits typed before a hook
//                                 switch up are dialled
//   dialled                       OK <the numbers dialled so far, separated by ",">
//   phone                         OK offhook|onhook ringing|quiet (the softphone's own state)
//   quit                          ends the program
//
// The softphone's answers to the buttons are made on a thread of its own, after the button's call
// has returned, as a softphone's user interface would.
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cipc/DeviceManagerApi.h"
#include "platform/com/Bus.h"

namespace Cipc {
namespace {

inline constexpr CLSID CLSID_VlmHandset = MakeGuid("921843A6-46AF-4EF8-8096-BF8F36B15654");

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ",") + item;
  return text;
}

class Softphone {
 public:
  Softphone() {
    m_manager = RecordingDeviceManager::Make([this](const std::string& call) { Pressed(call); });
    m_thread = std::thread([this] { Answer(); });
  }
  ~Softphone() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_ending = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }

  HRESULT Register() { return RegisterActiveObject(m_manager.Get(), CLSID_SoftphoneDeviceManager, ACTIVEOBJECT_STRONG, &m_cookie); }
  void Revoke() {
    if (m_cookie != 0) RevokeActiveObject(m_cookie, nullptr);
    m_cookie = 0;
  }

  std::string Run(const std::string& line) {
    std::istringstream words(line);
    std::string command;
    std::vector<std::string> args;
    words >> command;
    for (std::string word; words >> word;) args.push_back(word);
    const bool onOff = args.size() == 1 && (args[0] == "on" || args[0] == "off");
    const bool on = onOff && args[0] == "on";
    if (command == "start" && args.empty()) {
      if (!m_handset) {
        const HRESULT hr = CoCreateInstance(CLSID_VlmHandset, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::kIid, m_handset.PutVoid());
        if (FAILED(hr)) return Failed("the handset object cannot be created", hr);
      }
      const HRESULT hr = Call(DISPID_InitDevice);
      return SUCCEEDED(hr) ? Result(Call(DISPID_StartDevice)) : Result(hr);
    }
    if (command == "stop" && args.empty()) return Result(Call(DISPID_StopDevice));
    // The state is changed under the lock, the handset called after it (a button's call may be
    // waiting for the lock meanwhile).
    if (command == "ring" && onOff) {
      {
        std::lock_guard<std::mutex> guard(m_lock);
        m_ringing = on;
      }
      return Result(Call(on ? DISPID_SetRingerOn : DISPID_SetRingerOff));
    }
    if (command == "hook" && onOff) {
      {
        std::lock_guard<std::mutex> guard(m_lock);
        m_offHook = !on;
        if (m_offHook) m_ringing = false;
      }
      return Result(Call(on ? DISPID_SetDeviceOnHookOff : DISPID_SetDeviceOffHook));
    }
    if (command == "speaker" && onOff) return Result(Call(on ? DISPID_SetSpeakerOn : DISPID_SetSpeakerOff));
    if (command == "mute" && onOff) return Result(Call(on ? DISPID_SetMuteOn : DISPID_SetMuteOff));
    if (command == "msgwait" && onOff) return Result(Call(on ? DISPID_SetMsgWaitOn : DISPID_SetMsgWaitOff));
    if (command == "presses" && args.empty()) {
      const std::string calls = Joined(m_manager->Calls());
      return calls.empty() ? "OK" : "OK " + calls;
    }
    if (command == "clear" && args.empty()) {
      m_manager->Clear();
      return "OK";
    }
    if (command == "follow" && onOff) {
      std::lock_guard<std::mutex> guard(m_lock);
      m_follow = on;
      return "OK";
    }
    if (command == "phone" && args.empty()) {
      std::lock_guard<std::mutex> guard(m_lock);
      return std::string("OK ") + (m_offHook ? "offhook" : "onhook") + (m_ringing ? " ringing" : " quiet");
    }
    if (command == "dialled" && args.empty()) {
      std::lock_guard<std::mutex> guard(m_lock);
      const std::string numbers = Joined(m_dialled);
      return numbers.empty() ? "OK" : "OK " + numbers;
    }
    return "ERROR unknown command or wrong arguments: " + line;
  }

  void Release() { m_handset.Reset(); }

 private:
  static std::string Failed(const char* what, HRESULT hr) {
    std::ostringstream text;
    text << "ERROR " << what << ": 0x" << std::hex << static_cast<std::uint32_t>(hr);
    return text.str();
  }
  static std::string Result(HRESULT hr) { return SUCCEEDED(hr) ? "OK" : Failed("the handset answered", hr); }

  HRESULT Call(DISPID id) {
    if (!m_handset) return E_POINTER;
    return InvokeDispatch(m_handset.Get(), id, DISPATCH_METHOD, {});
  }

  // A button pressed by the plug-in (a bus thread): the answer is queued for the softphone's thread.
  void Pressed(const std::string& call) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (!m_follow) return;
      m_pending.push_back(call);
    }
    m_changed.notify_all();
  }

  void Answer() {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
      m_changed.wait(lock, [&] { return m_ending || !m_pending.empty(); });
      if (m_ending) return;
      const std::string call = m_pending.front();
      m_pending.pop_front();
      std::vector<DISPID> events;
      if (call == "HookSwitchUp" && !m_offHook) {
        if (m_ringing) events.push_back(DISPID_SetRingerOff);
        m_ringing = false;
        m_offHook = true;
        if (!m_digits.empty()) m_dialled.push_back(m_digits);
        m_digits.clear();
        events.push_back(DISPID_SetDeviceOffHook);
      } else if (call == "HookSwitchDown" && m_offHook) {
        m_offHook = false;
        events.push_back(DISPID_SetDeviceOnHookOff);
      } else if (call == "MuteOn") {
        events.push_back(DISPID_SetMuteOn);
      } else if (call == "MuteOff") {
        events.push_back(DISPID_SetMuteOff);
      } else if (call.rfind("DtmfKeyDown ", 0) == 0 && !m_offHook) {
        m_digits += call.back();
      }
      lock.unlock();
      for (DISPID id : events) Call(id);
      lock.lock();
    }
  }

  ComPtr<RecordingDeviceManager> m_manager;
  ComPtr<IDispatch> m_handset;
  DWORD m_cookie = 0;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<std::string> m_pending;
  bool m_ending = false;
  bool m_follow = true;
  bool m_ringing = false;
  bool m_offHook = false;
  std::string m_digits;
  std::vector<std::string> m_dialled;
  std::thread m_thread;
};

}  // namespace
}  // namespace Cipc

int main() {
  using namespace Cipc;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  RegisterInterfaces();
  if (!Bus::Available()) {
    std::cout << "ERROR no session bus" << std::endl;
    return 1;
  }
  {
    Softphone softphone;
    if (FAILED(softphone.Register())) {
      std::cout << "ERROR the device manager could not be registered" << std::endl;
      return 1;
    }
    std::cout << "ready" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
      if (line == "quit") break;
      if (line.empty()) continue;
      std::cout << softphone.Run(line) << std::endl;
    }
    softphone.Revoke();
    softphone.Release();
  }
  CoUninitialize();
  return 0;
}
