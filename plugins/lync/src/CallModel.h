// The softphone's calls as the Lync plug-ins keep them: one record per call in creation order, the
// call counter that names calls to the runtime, and the state machine that turns the display
// data of a display headset (the softphone's own list of calls) into the runtime's call commands.
// Everything here runs on the plug-in's worker thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <list>

#include "foundation/BlockingQueue.h"
#include "framework/CallValues.h"
#include "trillo/Records.h"
#include "trillo/Session.h"

namespace Lync {

// A call's state.
enum OCCallState : int {
  OCCall_Ended = 1,
  OCCall_Ringing = 2,
  OCCall_Connected = 3,
  OCCall_Held = 4,
  OCCall_Dialling = 5,
};

// Audio routes told to the runtime.
inline constexpr int kRouteHeadset = 0;
inline constexpr int kRouteSpeaker = 1;

struct OCCall {
  // For an incoming call from display data: the call connected or dialling when it arrived.
  std::shared_ptr<OCCall> otherCall;
  // The remote sign-in name learned from an IM window.
  std::u16string name;
  // Its Id holds the softphone's call id from the display data; null until known.
  std::unique_ptr<Velmora::Contact> contact;
  int route = kRouteHeadset;
  int state = OCCall_Ringing;
  bool incoming = false;
  // The runtime was told the call is answered (AnsweredCall is sent once per call).
  bool answered = false;
  // The plug-in's own id: it names the call to the runtime.
  int callId = 0;
};
using CallPtr = std::shared_ptr<OCCall>;

// A bounded text field of an outside record: up to its first zero, never past the field.
template <std::size_t N>
std::u16string FieldText(const char16_t (&field)[N]) {
  std::size_t length = 0;
  while (length < N && field[length] != 0) ++length;
  return std::u16string(field, length);
}

class CallModel {
 public:
  // `releaseImContacts` runs for every call removed by RemoveCall (the IM contacts are let go).
  explicit CallModel(std::function<void()> releaseImContacts = {}) : m_releaseImContacts(std::move(releaseImContacts)) {}
  CallModel(const CallModel&) = delete;
  CallModel& operator=(const CallModel&) = delete;

  // The runtime's call command; null: no command is sent, the list is still kept.
  void SetCallCommand(ICallCommand* command) { m_callCommand = command; }
  ICallCommand* CallCommand() const { return m_callCommand; }

  // Queue helpers, on a snapshot in queue order.
  CallPtr FindCallByState(int state);
  CallPtr FindCallNotInState(int state);
  CallPtr FindCallById(int callId);  // nothing for -1
  std::list<CallPtr> Calls() { return m_calls.GetItems(); }
  int Count() { return m_calls.getCount(); }
  void Enqueue(const CallPtr& call) { m_calls.Enqueue(call); }
  void Remove(const CallPtr& call) { m_calls.Remove(call); }
  // Removes every call with that id (not -1) and lets the IM contacts go.
  void RemoveCall(int callId);
  // Removes each connected call and tells the runtime it ended.
  void TerminateConnectedCalls();
  // Empties the queue and restarts the counter (detach).
  void Clear();

  // The display data of a display headset.
  void MOCDisplayDataReceived(const MOCDisplayData& record);
  void UpdateOCCallState(int count, const MOCCallRecord* records);
  void UpdateOCCall(int count, const MOCCallRecord* records);

  // A new call the plug-in tells the runtime about.
  CallPtr NewIncomingCall(int route);
  CallPtr MakeOutgoingCall(int route);
  CallPtr MakeOutgoingCallExt(int route);
  // Gives `name` to the first call without one.
  void AssignImName(const std::u16string& name);

  // The runtime's call commands for one call (each only when a call command exists).
  void SendIncoming(const OCCall& call);
  void SendOutgoing(const OCCall& call);
  void SendTerminate(const OCCall& call);
  void SendAnswered(OCCall& call);
  void SendHold(const OCCall& call);
  void SendResume(const OCCall& call);
  void SendInsert(const OCCall& call);
  void SendAudioRoute(const OCCall& call, int route);
  void SendResumeById(int callId);
  void SendMute(bool mute);

  bool pendingHook = false;

 private:
  CallPtr Find(const std::function<bool(const OCCall&)>& match);
  template <class Command>
  void Send(const char* operation, int callId, Command command);
  CallPtr NewCall(bool incoming, int state, int route);

  Velmora::BlockingQueue<CallPtr> m_calls;
  int m_callCounter = 0;
  ICallCommand* m_callCommand = nullptr;
  std::function<void()> m_releaseImContacts;
};

}  // namespace Lync
