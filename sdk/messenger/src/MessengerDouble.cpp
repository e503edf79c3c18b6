// messenger-double: a stand-in for the communicator softphone's automation server, for tests. It
// serves the Messenger class as a local server on the session bus (the test's own bus) and is
// driven through its standard input, one command a line, each answered by one line on its
// standard output ("OK [<detail>]" or "ERROR <message>"); "ready" is printed once it serves:
//
//   signin <sign-in name> [<service id>]   the user signs in (OnSignin; MyStatus becomes online)
//   signout                                the user signs out (OnSignout; MyStatus offline)
//   status <n>                             the user's own status changes (OnMyStatusChange(S_OK, n))
//   imopen <window> <contact> [self]       an IM window with one contact opens (OnIMWindowCreated)
//   imclose <window>                       it closes (OnIMWindowDestroyed)
//   window on|off                          whether the communicator has its main window (Window)
//   voicecalls                             OK <each StartVoice so far: name:<text> or contact:<sign-in name>>
//   sinks                                  OK <number of advised event sinks>
//   quit                                   ends the program
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "local_server_double/LocalServerDouble.h"
#include "messenger_double/CommunicatorInterface.h"
#include "platform/Text.h"
#include "platform/com/Bus.h"

namespace CommunicatorInterface {
namespace {

std::u16string U16(const std::string& text) { return Velmora::Platform::ToUtf16(text); }

// What the commands change and the messenger's handlers report. Take lock around every access to
// the other fields; it is not recursive, so release it before calling anything that may come back
// into a handler.
struct UserState {
  std::mutex lock;
  bool signedIn = false;
  std::u16string signinName;
  std::u16string serviceId = u"{00000000-0000-0000-0000-000000000000}";
  LONG status = MISTATUS_OFFLINE;
  bool window = true;
  std::vector<std::string> voiceCalls;
};

// The faces the objects serve, dispinterfaces reached through IDispatch.
struct IMessengerFace : IDispatch {
  using Base = IDispatch;
  // A face adds an identity but no methods, so its members are reached by DISPID through Invoke.
  static constexpr IID kIid = kMessengerIid;
};
struct IContactFace : IDispatch {
  using Base = IDispatch;
  static constexpr IID kIid = kContactIid;
};
struct IContactsFace : IDispatch {
  using Base = IDispatch;
  static constexpr IID kIid = kContactsIid;
};
struct IConversationFace : IDispatch {
  using Base = IDispatch;
  static constexpr IID kIid = kConversationWndIid;
};
struct IWindowFace : IDispatch {
  using Base = IDispatch;
  static constexpr IID kIid = kWindowIid;
};

// One state for the whole process, shared by the command interpreter and the handlers, which is
// why the handlers need no pointer to the Double.
UserState& User() {
  static UserState state;
  return state;
}

// A contact's name and self flag are fixed when it is made; a later signin under another name does
// not change contacts already handed out.
class CContact final : public ComObject<CContact, DispatchImpl<CContact, IContactFace>> {
 public:
  CContact(std::u16string name, bool self) : m_name(std::move(name)), m_self(self) {}
  // Answers the advanced contact identity with the ordinary contact face, so the same DISPIDs work
  // through either. The reference added here belongs to the caller.
  HRESULT QueryOther(REFIID iid, void** out) {
    if (iid != kContactAdvancedIid) return E_NOINTERFACE;
    *out = static_cast<IContactFace*>(this);
    AddRef();
    return S_OK;
  }
  static const DispInterface& Description() { return Contact(); }
  static const DispatchMap<CContact>& Handlers() {
    static const DispatchMap<CContact> handlers{
        {{DISPID_CONTACT_SIGNINNAME, DISPATCH_PROPERTYGET}, [](CContact& self, DispCall& call) {
           call.result = Variant::Text(self.m_name);
           return S_OK;
         }},
        {{DISPID_CONTACT_ISSELF, DISPATCH_PROPERTYGET}, [](CContact& self, DispCall& call) {
           call.result = Variant::Bool(self.m_self);
           return S_OK;
         }},
        {{DISPID_CONTACT_FRIENDLYNAME, DISPATCH_PROPERTYGET}, [](CContact& self, DispCall& call) {
           call.result = Variant::Text(self.m_name);
           return S_OK;
         }},
    };
    return handlers;
  }

 private:
  std::u16string m_name;
  bool m_self;
};

// A fixed list that holds a reference to each contact, so the contacts live at least as long as
// the collection.
class CContacts final : public ComObject<CContacts, DispatchImpl<CContacts, IContactsFace>> {
 public:
  explicit CContacts(std::vector<ComPtr<CContact>> contacts) : m_contacts(std::move(contacts)) {}
  static const DispInterface& Description() { return Contacts(); }
  static const DispatchMap<CContacts>& Handlers() {
    static const DispatchMap<CContacts> handlers{
        {{DISPID_CONTACTS_COUNT, DISPATCH_PROPERTYGET}, [](CContacts& self, DispCall& call) {
           call.result = Variant::Int32(static_cast<LONG>(self.m_contacts.size()));
           return S_OK;
         }},
        {{DISPID_CONTACTS_ITEM, DISPATCH_METHOD}, [](CContacts& self, DispCall& call) {
           const LONG index = call.args[0].lVal;
           // Indexes start at 0: with one contact, 0 is valid and 1 gives E_INVALIDARG. Negative
           // values must be refused before the cast to size_t, which would turn -1 into a huge
           // index.
           if (index < 0 || index >= static_cast<LONG>(self.m_contacts.size())) return E_INVALIDARG;
           call.result = Variant::Dispatch(self.m_contacts[static_cast<std::size_t>(index)].Get());
           return S_OK;
         }},
    };
    return handlers;
  }

 private:
  std::vector<ComPtr<CContact>> m_contacts;
};

// The same object stands for the window while open and after closing. It holds its contacts
// itself, so a sink can still read them from the window passed to OnIMWindowDestroyed.
class CWindow final : public ComObject<CWindow, DispatchImpl<CWindow, IConversationFace>> {
 public:
  explicit CWindow(ComPtr<CContacts> contacts) : m_contacts(std::move(contacts)) {}
  // The closed-window identity leads to the same face, where Contacts keeps its DISPID.
  HRESULT QueryOther(REFIID iid, void** out) {
    if (iid != kConversationWndClosedIid) return E_NOINTERFACE;
    *out = static_cast<IConversationFace*>(this);
    AddRef();
    return S_OK;
  }
  static const DispInterface& Description() { return ConversationWnd(); }
  static const DispatchMap<CWindow>& Handlers() {
    static const DispatchMap<CWindow> handlers{
        {{DISPID_CONVERSATION_CONTACTS, DISPATCH_PROPERTYGET}, [](CWindow& self, DispCall& call) {
           call.result = Variant::Dispatch(self.m_contacts.Get());
           return S_OK;
         }},
    };
    return handlers;
  }

 private:
  ComPtr<CContacts> m_contacts;
};

// Has no members to invoke; it exists so that Window and StartVoice have an object to return.
class CMainWindow final : public ComObject<CMainWindow, DispatchImpl<CMainWindow, IWindowFace>> {
 public:
  static const DispInterface& Description() {
    static const DispInterface description{"IMessengerWindow", kWindowIid, {}, "Communicator", true};
    return description;
  }
  static const DispatchMap<CMainWindow>& Handlers() {
    static const DispatchMap<CMainWindow> handlers{};
    return handlers;
  }
};

class CMessenger final
    : public ComObject<CMessenger, DispatchImpl<CMessenger, IMessengerFace>, ConnectionPointContainerImpl<CMessenger>> {
 public:
  // Only the address is kept, so the connection point must stay in place for the life of the
  // messenger.
  CMessenger() { m_events = &AddConnectionPoint(kEventsIid); }
  ConnectionPoint& Events() { return *m_events; }

  static const DispInterface& Description() { return Messenger(); }
  static const DispatchMap<CMessenger>& Handlers() {
    static const DispatchMap<CMessenger> handlers{
        {{DISPID_MYSIGNINNAME, DISPATCH_PROPERTYGET}, [](CMessenger&, DispCall& call) {
           std::lock_guard<std::mutex> guard(User().lock);
           // The name of the last user stays in the state after signout, so this check is what
           // hides it. The service id and the status below are readable while signed out.
           if (!User().signedIn) return MSGR_E_NOT_LOGGED_ON;
           call.result = Variant::Text(User().signinName);
           return S_OK;
         }},
        {{DISPID_MYSERVICEID, DISPATCH_PROPERTYGET}, [](CMessenger&, DispCall& call) {
           std::lock_guard<std::mutex> guard(User().lock);
           call.result = Variant::Text(User().serviceId);
           return S_OK;
         }},
        {{DISPID_MYSTATUS, DISPATCH_PROPERTYGET}, [](CMessenger&, DispCall& call) {
           std::lock_guard<std::mutex> guard(User().lock);
           call.result = Variant::Int32(User().status);
           return S_OK;
         }},
        {{DISPID_WINDOW, DISPATCH_PROPERTYGET}, [](CMessenger& self, DispCall& call) {
           std::lock_guard<std::mutex> guard(User().lock);
           // With the window switched off the call still succeeds and returns a null object, which
           // lets a test exercise that case in the client.
           call.result = Variant::Dispatch(User().window ? static_cast<IWindowFace*>(self.m_window.Get()) : nullptr);
           return S_OK;
         }},
        {{DISPID_STARTVOICE, DISPATCH_METHOD}, [](CMessenger& self, DispCall& call) {
           // A name, or a contact of ours handed back.
           std::string placed;
           const VARIANT& argument = call.args[0];
           if (argument.vt == VT_BSTR) {
             placed = "name:" + Velmora::Platform::ToUtf8(std::u16string(BstrView(argument.bstrVal)));
           } else if (argument.vt == VT_DISPATCH && argument.pdispVal != nullptr) {
             Variant name;
             // The contact is asked through its dispatch interface, not cast to CContact, so any
             // object answering this DISPID with text will do. This happens before the lock is
             // taken, so no call goes out while it is held.
             if (FAILED(InvokeDispatch(argument.pdispVal, DISPID_CONTACT_SIGNINNAME, DISPATCH_PROPERTYGET, {}, &name)) ||
                 name.vt != VT_BSTR) {
               return E_INVALIDARG;
             }
             placed = "contact:" + Velmora::Platform::ToUtf8(name.TextValue());
           } else {
             return E_INVALIDARG;
           }
           std::lock_guard<std::mutex> guard(User().lock);
           if (!User().signedIn) return MSGR_E_NOT_LOGGED_ON;
           User().voiceCalls.push_back(placed);
           // The main window is returned here even after "window off", which affects the Window
           // property alone.
           call.result = Variant::Dispatch(static_cast<IWindowFace*>(self.m_window.Get()));
           return S_OK;
         }},
        {{DISPID_GETCONTACT, DISPATCH_METHOD}, [](CMessenger&, DispCall& call) {
           const std::u16string name(BstrView(call.args[0].bstrVal));
           bool self = false;
           {
             std::lock_guard<std::mutex> guard(User().lock);
             if (!User().signedIn) return MSGR_E_NOT_LOGGED_ON;
             // The comparison is exact, case included: with desk1 signed in, Desk1 is not self.
             self = name == User().signinName;
           }
           if (name.empty()) return E_INVALIDARG;
           auto contact = CContact::Make(name, self);
           call.result = Variant::Dispatch(contact.Get());
           return S_OK;
         }},
    };
    return handlers;
  }

 private:
  ConnectionPoint* m_events = nullptr;
  // One main window per messenger, so Window and StartVoice hand out the same object.
  ComPtr<CMainWindow> m_window = CMainWindow::Make();
};

// Turns command lines into state changes and events. It owns the messenger and the open windows,
// which are keyed by the name the test gave them.
class Double {
 public:
  Double() : m_messenger(CMessenger::Make()) {}
  CMessenger& Object() { return *m_messenger.Get(); }

  // Words are split at white space without quoting, so no argument can contain a space. The
  // argument count is part of each match: a known command with the wrong count falls through to
  // the final error.
  std::string Run(const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    std::vector<std::string> args;
    for (std::string word; words >> word;) args.push_back(word);
    if (command == "signin" && (args.size() == 1 || args.size() == 2)) {
      {
        // The lock is dropped before the event fires, because a sink may answer it by reading
        // MySigninName or MyStatus, whose handlers take the same lock. The state is changed first
        // so that such a read sees the new values. The other commands that fire events keep this
        // order too.
        std::lock_guard<std::mutex> guard(User().lock);
        User().signedIn = true;
        User().signinName = U16(args[0]);
        // Without a second argument the service id of the previous signin stays in force.
        if (args.size() == 2) User().serviceId = U16(args[1]);
        User().status = MISTATUS_ONLINE;
      }
      return LocalServerDouble::Fired(m_messenger->Events().Fire(DISPID_ONSIGNIN, {Variant::Int32(S_OK)}));
    }
    // Recorded voice calls, the service id and open IM windows survive a signout.
    if (command == "signout" && args.empty()) {
      {
        std::lock_guard<std::mutex> guard(User().lock);
        User().signedIn = false;
        User().status = MISTATUS_OFFLINE;
      }
      return LocalServerDouble::Fired(m_messenger->Events().Fire(DISPID_ONSIGNOUT, {}));
    }
    if (command == "status" && args.size() == 1) {
      LONG status = 0;
      try {
        // stoi throws for text that is not a number and for one too large for an int; both give
        // the error below, with the status unchanged and no event fired.
        status = std::stoi(args[0]);
      } catch (const std::exception&) {
        return "ERROR the status must be a number";
      }
      {
        std::lock_guard<std::mutex> guard(User().lock);
        User().status = status;
      }
      return LocalServerDouble::Fired(m_messenger->Events().Fire(DISPID_ONMYSTATUSCHANGE, {Variant::Int32(S_OK), Variant::Int32(status)}));
    }
    if (command == "imopen" && (args.size() == 2 || (args.size() == 3 && args[2] == "self"))) {
      // Replacing an open entry would drop its window without an OnIMWindowDestroyed, so the name
      // must be closed first.
      if (m_windows.count(args[0]) != 0) return "ERROR the window is open already";
      // The third argument can only be "self" here, so the count alone gives the flag: "imopen w1
      // desk1 self" has three arguments and makes a self contact.
      auto contacts = CContacts::Make(std::vector<ComPtr<CContact>>{CContact::Make(U16(args[1]), args.size() == 3)});
      auto window = CWindow::Make(contacts);
      m_windows[args[0]] = window;
      return LocalServerDouble::Fired(m_messenger->Events().Fire(DISPID_ONIMWINDOWCREATED,
                                              {Variant::Dispatch(static_cast<IConversationFace*>(window.Get()))}));
    }
    if (command == "imclose" && args.size() == 1) {
      const auto found = m_windows.find(args[0]);
      if (found == m_windows.end()) return "ERROR no such window";
      // Takes a reference of its own before the erase, which drops the map's; the window has to
      // outlive the event that carries it. The name is free for a new imopen once erased.
      ComPtr<CWindow> window = found->second;
      m_windows.erase(found);
      return LocalServerDouble::Fired(m_messenger->Events().Fire(DISPID_ONIMWINDOWDESTROYED,
                                              {Variant::Dispatch(static_cast<IConversationFace*>(window.Get()))}));
    }
    // Changes what the Window property returns from now on; no event tells the sinks.
    if (command == "window" && args.size() == 1 && (args[0] == "on" || args[0] == "off")) {
      std::lock_guard<std::mutex> guard(User().lock);
      User().window = args[0] == "on";
      return "OK";
    }
    if (command == "voicecalls" && args.empty()) {
      std::lock_guard<std::mutex> guard(User().lock);
      std::string calls;
      // Calls are listed oldest first with one space between them, as in "OK name:desk1
      // contact:desk2". Reading does not clear the list.
      for (const std::string& placed : User().voiceCalls) calls += (calls.empty() ? "" : " ") + placed;
      return calls.empty() ? "OK" : "OK " + calls;
    }
    if (command == "sinks" && args.empty()) return "OK " + std::to_string(m_messenger->Events().ConnectionCount());
    return "ERROR unknown command or wrong arguments: " + line;
  }

 private:
  ComPtr<CMessenger> m_messenger;
  // Keeps each window alive from imopen to imclose, whether or not a client holds it.
  std::map<std::string, ComPtr<CWindow>> m_windows;
};

}  // namespace
}  // namespace CommunicatorInterface

int main() {
  using namespace CommunicatorInterface;
  std::optional<Double> world;  // made once the process has joined its apartment
  return LocalServerDouble::Serve<CMessenger>(
      kMessengerClsid, &Register,
      [&world] {
        // The Double must exist before the first command, since the command callback dereferences
        // world unchecked. The returned pointer shares ownership of the messenger with it.
        world.emplace();
        return ComPtr<CMessenger>(&world->Object());
      },
      [&world](CMessenger&, const std::string& line) { return world->Run(line); });
}
