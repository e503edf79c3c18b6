// The Cisco Jabber client's double: loads an accessory add-in library, hands its `initialize` the
// client's query function, fills the call-control and logger tables, keeps the callback table the
// add-in registers and records every entry the add-in calls. Tests refuse any interface, the
// logger, the (un)registration, and set the results of endCall, setActiveDevice and
// isMicrophoneMuted; they play the client by calling the add-in's callbacks. Following, the double
// also plays the client's answer to the add-in's call commands as the client does: on a thread of
// its own, once the command has returned, answerCall connects the ringing call, endCall ends the
// call in progress (or the ringing one), holdCall holds the connected call and resumeCall connects
// the held one again, each reported through the registered callbacks.
//
// One double at a time per process (the client's entries are plain functions).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jabber_client/AccessoryApi.h"

namespace JabberClient {

class JabberClientDouble {
 public:
  struct Refusals {
    bool callControl = false;   // interface 0x10001
    bool logger = false;        // interface 0x10002
    bool getLogger = false;     // logger table position 0
    bool registration = false;  // call-control position 23
    bool unregistration = false;  // call-control position 24
  };

  // Loads the add-in library (dlopen); Loaded() tells whether that worked.
  explicit JabberClientDouble(const std::string& addinLibrary);
  // Unloads the library (the add-in must have been uninitialised).
  ~JabberClientDouble();
  JabberClientDouble(const JabberClientDouble&) = delete;
  JabberClientDouble& operator=(const JabberClientDouble&) = delete;

  bool Loaded() const { return m_initialize != nullptr && m_uninitialize != nullptr; }
  std::string LoadError() const { return m_loadError; }

  Refusals refuse;
  std::int16_t endCallResult = 0;
  std::int16_t setActiveDeviceResult = 0;
  bool microphoneMuted = false;  // what isMicrophoneMuted answers

  int Initialize();
  int Uninitialize();

  // The table the add-in registered (null before, and after a refused or undone registration).
  const CallbackTable* Callbacks();
  // How often position 24 was called.
  int Unregistrations();

  // ---- the client's events, through the registered callbacks (false when none is registered) ----
  bool Offer(std::int32_t callId, const std::string& name, const std::string& number);  // 8
  bool RingIfNew(std::int32_t callId, const std::string& name, const std::string& number);  // 7
  bool Place(std::int32_t callId, const std::string& name, const std::string& number);  // 5
  bool Connect(std::int32_t callId);                                                     // 9
  bool Hold(std::int32_t callId);                                                        // 10
  bool End(std::int32_t callId);                                                         // 6
  bool MuteChanged(bool muted);                                                          // 0 / 1
  bool ActiveDeviceChanged(const std::string& device);                                  // 15
  // Any call-information callback with a record of the test's making (null allowed).
  bool Report(CallNotification CallbackTable::*entry, const CallInformation* information);
  static CallInformation Information(std::int32_t callId, const std::string& name, const std::string& number,
                                     bool conference = false);

  // Whether the double answers the add-in's call commands by itself (off at the start).
  void Follow(bool follow);
  // The calls the client has, as the reports so far made them: "<id> ringing|placed|connected|held"
  // each, in the order of the ids.
  std::vector<std::string> CallStates();

  // ---- what the add-in asked of the client, one line each: "<entry> <device>[ <argument>]" ----
  // answerCall, endCall, sendDtmf, muteMicrophone, unmuteMicrophone, isMicrophoneMuted, holdCall,
  // resumeCall, setActiveDevice, leaveActiveDevice, rejectCall, makeCall (the number, or "" for
  // the window to the front).
  std::vector<std::string> Requests();
  void ClearRequests();
  // Waits until a request line equal to `line` has been made (it stays recorded).
  bool WaitForRequest(const std::string& line, int timeoutMs);
  // The lines written to the client's log as "<level> <text>".
  std::vector<std::string> LogLines();
  bool WaitForLog(const std::string& text, int timeoutMs);

  // Used by the client's entries.
  void Record(const std::string& line);
  // A call command of the add-in ("answer", "end", "hold", "resume"), for the following double.
  void Follows(const std::string& command);
  void RecordLog(int level, const char* text);
  static JabberClientDouble* Current();
  std::int16_t Query(std::uint32_t interfaceNumber, void* table);
  std::int16_t RegisterCallbacks(const CallbackTable* table);
  std::int32_t UnregisterCallbacks(const CallbackTable* table);

 private:
  void* m_library = nullptr;
  InitializeFunction m_initialize = nullptr;
  UninitializeFunction m_uninitialize = nullptr;
  std::string m_loadError;

  std::mutex m_lock;
  std::condition_variable m_changed;
  const CallbackTable* m_callbacks = nullptr;
  int m_unregistrations = 0;
  std::vector<std::string> m_requests;
  std::vector<std::string> m_log;

  // The client's calls by id, and the answers queued for the client's own thread.
  void NoteCall(std::int32_t callId, const char* state);
  void AnswerLoop();
  std::map<std::int32_t, std::string> m_calls;
  bool m_follow = false;
  bool m_ending = false;
  std::deque<std::function<void()>> m_answers;
  std::thread m_answerer;
};

}  // namespace JabberClient
