// The call command object: a session's runtime call command, driven with the call and contact
// objects of COM clients turned into the plug-ins' call and contact values.
#pragma once

#include <memory>

#include "ObjectSupport.h"
#include "framework/CallValues.h"

namespace Velmora::ComBridge {

// The runtime call command a session handed out; released (slot 0) with the last object using it.
using RuntimeCallCommand = std::shared_ptr<ICallCommand>;
RuntimeCallCommand AdoptCallCommand(ICallCommand* command);

class CCOMCallCommand final : public Com::ComObject<CCOMCallCommand, Com::DispatchImpl<CCOMCallCommand, ICOMCallCommand>> {
 public:
  CCOMCallCommand() = default;  // a client's: holds no runtime call command, every method answers E_FAIL
  explicit CCOMCallCommand(RuntimeCallCommand command) : m_command(std::move(command)) {}

  HRESULT IncomingCall(IDispatch* call, IDispatch* contact, LONG ringTone, LONG audioRoute) override;
  HRESULT OutgoingCall(IDispatch* call, IDispatch* contact, LONG audioRoute) override;
  HRESULT TerminateCall(IDispatch* call) override;
  HRESULT AnsweredCall(IDispatch* call) override;
  HRESULT HoldCall(IDispatch* call) override;
  HRESULT ResumeCall(IDispatch* call) override;
  HRESULT InsertCall(IDispatch* call, IDispatch* contact) override;
  HRESULT MuteCall(IDispatch* call, VARIANT_BOOL mute) override;
  HRESULT SetAudioRoute(IDispatch* call, LONG audioRoute) override;
  HRESULT MakeCall(IDispatch* contact) override;
  HRESULT SetConferenceId(IDispatch* call) override;

  static const Com::DispInterface& Description();
  static const Com::DispatchMap<CCOMCallCommand>& Handlers();

  // The conversions of a client's objects into values: null for a null object.
  static std::unique_ptr<CallID> createCallId(IDispatch* call);
  static std::unique_ptr<Contact> createContact(IDispatch* contact);
  // The log texts of a call (" <Call:Id: 12 InConf: TRUE ConfID:3>") and a contact.
  static std::string callToText(IDispatch* call);
  static std::string contactToText(IDispatch* contact);

 private:
  RuntimeCallCommand m_command;
};

}  // namespace Velmora::ComBridge
