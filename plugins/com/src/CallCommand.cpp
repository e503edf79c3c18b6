/*
 * Carries call-control requests from late-bound clients to the runtime. A request enters through
 * the handler table, which unpacks its arguments and calls the matching method. Apart from
 * MakeCall, the methods pass through one shared template that logs, checks, converts and forwards.
 * Clients' objects are read property by property through IDispatch into temporary CallID and
 * Contact values, which live only as long as the runtime call they are made for. The adopted
 * command pointer is the only state an object holds.
 */
#include "CallCommand.h"

#include <sstream>

#include "Converters.h"

namespace Velmora::ComBridge {

using namespace Com;

// Takes over the caller's reference, so the caller must not release it as well. The null test
// matters: a shared_ptr built from a null pointer with a custom deleter still runs that deleter,
// which would call release() through null. The empty pointer returned instead is what the methods
// test for before they answer E_FAIL.
RuntimeCallCommand AdoptCallCommand(ICallCommand* command) {
  if (command == nullptr) return nullptr;
  return RuntimeCallCommand(command, [](ICallCommand* held) { held->release(); });
}

// The value lands in a local first and is then coerced, so a client may answer in another type: a
// 16-bit 12 asked for as VT_I4 arrives as lVal 12. When the property get fails, out is left
// untouched. Read out only after a success code.
HRESULT ReadProperty(IDispatch* object, DISPID id, VARTYPE type, Variant& out) {
  if (object == nullptr) return E_POINTER;
  Variant raw;
  HRESULT hr = InvokeDispatch(object, id, DISPATCH_PROPERTYGET, {}, &raw);
  if (FAILED(hr)) return hr;
  hr = VariantChangeType(&out, &raw, 0, type);
  return hr;
}

// Keeps the low byte of each UTF-16 unit, so the length stays the same but anything above 0xFF is
// lost: u'A' (0x0041) stays 'A', while the euro sign (0x20AC) becomes the single byte 0xAC. The
// result is not UTF-8.
std::string NarrowUnits(std::u16string_view text) {
  std::string narrow;
  narrow.reserve(text.size());
  for (char16_t unit : text) narrow.push_back(static_cast<char>(unit & 0xFF));
  return narrow;
}

namespace {

// ICOMCall's and ICOMContact's DISPIDs.
enum : DISPID { kCallId = 1, kCallConferenceId = 2, kCallInConference = 3 };
// The values count on from 1, so kContactId is 3 and kContactHomePhone is 9. Inserting or
// reordering a name shifts the ones after it and makes createContact read the wrong properties.
enum : DISPID {
  kContactName = 1, kContactFriendlyName, kContactId, kContactSipUri, kContactPhone, kContactEmail,
  kContactWorkPhone, kContactMobilePhone, kContactHomePhone,
};

}  // namespace

std::unique_ptr<CallID> CCOMCallCommand::createCallId(IDispatch* call) {
  if (call == nullptr) return nullptr;
  // A call whose id cannot be read is no call (it is not call 0): the caller refuses it.
  Variant value;
  if (FAILED(ReadProperty(call, kCallId, VT_I4, value))) return nullptr;
  auto id = std::make_unique<CallID>(value.lVal);
  // The conference properties are optional: a failed read leaves what the CallID constructor set,
  // and the call is still accepted.
  if (SUCCEEDED(ReadProperty(call, kCallConferenceId, VT_I4, value))) id->setConferenceId(value.lVal);
  if (SUCCEEDED(ReadProperty(call, kCallInConference, VT_BOOL, value))) id->setInConference(IsVariantTrue(value.boolVal));
  return id;
}

// More lenient than createCallId: a property that cannot be read is skipped, so an object that
// answers nothing still yields a Contact. Null comes back only for a null object or an exception.
std::unique_ptr<Contact> CCOMCallCommand::createContact(IDispatch* contact) {
  if (contact == nullptr) return nullptr;
  try {
    auto result = std::make_unique<Contact>();
    const std::pair<DISPID, void (Contact::*)(const char16_t*)> texts[] = {
        {kContactEmail, &Contact::setEmail},          {kContactFriendlyName, &Contact::setFriendlyName},
        {kContactHomePhone, &Contact::setHomePhone},  {kContactMobilePhone, &Contact::setMobilePhone},
        {kContactName, &Contact::setName},            {kContactPhone, &Contact::setPhone},
        {kContactSipUri, &Contact::setSipUri},        {kContactWorkPhone, &Contact::setWorkPhone},
    };
    for (const auto& [id, setter] : texts) {
      Variant value;
      // A null BSTR is COM's other form of the empty string; its field is left as constructed.
      if (SUCCEEDED(ReadProperty(contact, id, VT_BSTR, value)) && value.bstrVal != nullptr) {
        ((*result).*setter)(BstrText(value.bstrVal).c_str());
      }
    }
    Variant id;
    if (SUCCEEDED(ReadProperty(contact, kContactId, VT_I4, id))) result->setId(id.lVal);
    return result;
  } catch (...) {
    LogComError("COM CCOMCallCommand::createContact crached ", "createContact");
    return nullptr;
  }
}

// Converts the object itself, so logging a call invokes the client's property getters. A null
// call, or one without a readable id, gives just the opening " <Call:".
std::string CCOMCallCommand::callToText(IDispatch* call) {
  std::u16string text = u" <Call:";
  if (std::unique_ptr<CallID> id = createCallId(call)) {
    std::ostringstream line;
    line << "Id: " << id->getId() << " InConf: " << (id->getInConference() ? "TRUE" : "FALSE") << " ConfID:" << id->getConferenceId()
         << ">";
    text += Platform::ToUtf16(line.str());
  }
  return Platform::ToUtf8(text);
}

// The text is gathered in UTF-16, the form the getters return, and converted to UTF-8 once at the
// end.
std::string CCOMCallCommand::contactToText(IDispatch* contact) {
  std::u16string text = u" <Contact: ";
  if (std::unique_ptr<Contact> value = createContact(contact)) {
    text += u"Email:";
    text += value->getEmail();
    text += u" Friendly Name:";
    text += value->getFriendlyName();
    text += u" Home Phone:";
    text += value->getHomePhone();
    text += u" Mobile Phone:";
    text += value->getMobilePhone();
    text += u" Name:";
    text += value->getName();
    text += u" Phone:";
    text += value->getPhone();
    text += u" SIP:";
    text += value->getSipUri();
    text += u" Work Phone:";
    text += value->getWorkPhone();
    text += u" Id:" + Platform::ToUtf16(std::to_string(value->getId())) + u">";
  }
  return Platform::ToUtf8(text);
}

namespace {

// The steps every method but MakeCall takes: log, convert the call (null: E_INVALIDARG, nothing
// reaches the runtime), convert the contact when there is one, call the runtime, map its answer.
template <class Operation>
HRESULT RunWithCall(const RuntimeCallCommand& command, const char* method, const std::string& prefix, IDispatch* call,
                    IDispatch* contact, bool takesContact, Operation operation) {
  const std::string function = std::string("CCOMCallCommand::") + method;
  // Logging comes before the checks, so refused requests are logged too. The client's objects are
  // read here and again for the conversion below, so each accepted request runs their getters
  // twice.
  std::string text = prefix + CCOMCallCommand::callToText(call);
  if (takesContact) text += CCOMCallCommand::contactToText(contact);
  LogCom(text, function.c_str());
  // Tested before the call, so an object without a runtime command answers E_FAIL even when the
  // call is null as well.
  if (!command) return E_FAIL;
  std::unique_ptr<CallID> id = CCOMCallCommand::createCallId(call);
  if (!id) return E_INVALIDARG;
  // A missing contact does not stop the request: the operation then receives a null person.
  std::unique_ptr<Contact> person = takesContact ? CCOMCallCommand::createContact(contact) : nullptr;
  // The operation runs before this returns, which is why the lambdas may capture their method's
  // parameters by reference. The id and person are destroyed on return, so the pointers are valid
  // only during the runtime call.
  return CallCommandResult(operation(*command, id.get(), person.get()));
}

std::string Prefix(const char* method) { return std::string("COM CCOMCallCommand::") + method + " "; }
int Route(LONG route) { return Convert(Converter::TwoValued, route); }

}  // namespace

// The client's ring tone is ignored; the runtime is given 0 in its place.
HRESULT CCOMCallCommand::IncomingCall(IDispatch* call, IDispatch* contact, LONG, LONG audioRoute) {
  return RunWithCall(m_command, "IncomingCall", Prefix("IncomingCall"), call, contact, true,
                     [&](ICallCommand& runtime, ICall* id, IContact* person) { return runtime.IncomingCall(id, person, 0, Route(audioRoute)); });
}

HRESULT CCOMCallCommand::OutgoingCall(IDispatch* call, IDispatch* contact, LONG audioRoute) {
  return RunWithCall(m_command, "OutgoingCall", Prefix("OutgoingCall"), call, contact, true,
                     [&](ICallCommand& runtime, ICall* id, IContact* person) { return runtime.OutgoingCall(id, person, Route(audioRoute)); });
}

HRESULT CCOMCallCommand::TerminateCall(IDispatch* call) {
  return RunWithCall(m_command, "TerminateCall", Prefix("TerminateCall"), call, nullptr, false,
                     [](ICallCommand& runtime, ICall* id, IContact*) { return runtime.TerminateCall(id); });
}

HRESULT CCOMCallCommand::AnsweredCall(IDispatch* call) {
  return RunWithCall(m_command, "AnsweredCall", Prefix("AnsweredCall"), call, nullptr, false,
                     [](ICallCommand& runtime, ICall* id, IContact*) { return runtime.AnsweredCall(id); });
}

HRESULT CCOMCallCommand::HoldCall(IDispatch* call) {
  return RunWithCall(m_command, "HoldCall", Prefix("HoldCall"), call, nullptr, false,
                     [](ICallCommand& runtime, ICall* id, IContact*) { return runtime.HoldCall(id); });
}

HRESULT CCOMCallCommand::ResumeCall(IDispatch* call) {
  return RunWithCall(m_command, "ResumeCall", Prefix("ResumeCall"), call, nullptr, false,
                     [](ICallCommand& runtime, ICall* id, IContact*) { return runtime.ResumeCall(id); });
}

HRESULT CCOMCallCommand::InsertCall(IDispatch* call, IDispatch* contact) {
  return RunWithCall(m_command, "InsertCall", Prefix("InsertCall"), call, contact, true,
                     [](ICallCommand& runtime, ICall* id, IContact* person) { return runtime.InsertCall(id, person); });
}

HRESULT CCOMCallCommand::MuteCall(IDispatch* call, VARIANT_BOOL mute) {
  // The flag is reduced to a bool once, for both the log text and the runtime. A call whose id
  // cannot be read is refused too, and the mute then does not reach the runtime.
  const bool on = IsVariantTrue(mute);
  // The call is converted only to be tested for null; the runtime is given the mute alone.
  return RunWithCall(m_command, "MuteCall", std::string("COM CCOMCallCommand::MuteCall mute: ") + (on ? "TRUE " : "FALSE "), call,
                     nullptr, false, [on](ICallCommand& runtime, ICall*, IContact*) { return runtime.MuteCall(on); });
}

HRESULT CCOMCallCommand::SetAudioRoute(IDispatch* call, LONG audioRoute) {
  return RunWithCall(m_command, "SetAudioRoute", Prefix("SetAudioRoute"), call, nullptr, false,
                     [&](ICallCommand& runtime, ICall* id, IContact*) { return runtime.SetAudioRoute(id, Route(audioRoute)); });
}

HRESULT CCOMCallCommand::SetConferenceId(IDispatch* call) {
  return RunWithCall(m_command, "SetConferenceId", Prefix("SetConferenceId"), call, nullptr, false,
                     [](ICallCommand& runtime, ICall* id, IContact*) { return runtime.SetConferenceId(id); });
}

// There is no call to convert yet, so the shared steps are repeated here around the contact.
// Unlike in the other methods, the contact is required: null gives E_INVALIDARG.
HRESULT CCOMCallCommand::MakeCall(IDispatch* contact) {
  LogCom(Prefix("MakeCall") + contactToText(contact), "CCOMCallCommand::MakeCall");
  if (!m_command) return E_FAIL;
  std::unique_ptr<Contact> person = createContact(contact);
  if (!person) return E_INVALIDARG;
  return CallCommandResult(m_command->MakeCall(person.get()));
}

const DispInterface& CCOMCallCommand::Description() { return DispatchTable("ICOMCallCommand"); }

const DispatchMap<CCOMCallCommand>& CCOMCallCommand::Handlers() {
  using T = CCOMCallCommand;
  // Keyed by DISPID and invocation kind, and built once on first use. The handlers index the
  // arguments in parameter order and read a fixed union member without checking count or type, so
  // both must be settled before a handler runs. A changed signature needs its row changed with it.
  static const DispatchMap<T> handlers{
      {{1, DISPATCH_METHOD}, [](T& self, DispCall& c) { return self.IncomingCall(c.args[0].pdispVal, c.args[1].pdispVal, c.args[2].lVal, c.args[3].lVal); }},
      {{2, DISPATCH_METHOD}, [](T& self, DispCall& c) { return self.OutgoingCall(c.args[0].pdispVal, c.args[1].pdispVal, c.args[2].lVal); }},
      {{3, DISPATCH_METHOD}, [](T& self, DispCall& c) { return self.TerminateCall(c.args[0].pdispVal); }},
      {{4, DISPATCH_METHOD}, [](T& self, DispCall& c) { return self.AnsweredCall(c.args[0].pdispVal); }},
      {{5, DISPATCH_METHOD}, [](T& self, DispCall& c) { return self.HoldCall(c.args[0].pdispVal); }},
      {{6, DISPATCH_METHOD}, [](T& self, DispCall& c) { return self.ResumeCall(c.args[0].pdispVal); }},
      {{7, DISPATCH_METHOD}, [](T& self, DispCall& c) { return self.InsertCall(c.args[0].pdispVal, c.args[1].pdispVal); }},
      {{8, DISPATCH_METHOD}, [](T& self, DispCall& c) { return self.MuteCall(c.args[0].pdispVal, c.args[1].boolVal); }},
      {{9, DISPATCH_METHOD}, [](T& self, DispCall& c) { return self.SetAudioRoute(c.args[0].pdispVal, c.args[1].lVal); }},
      {{10, DISPATCH_METHOD}, [](T& self, DispCall& c) { return self.MakeCall(c.args[0].pdispVal); }},
      {{11, DISPATCH_METHOD}, [](T& self, DispCall& c) { return self.SetConferenceId(c.args[0].pdispVal); }},
  };
  return handlers;
}

}  // namespace Velmora::ComBridge
