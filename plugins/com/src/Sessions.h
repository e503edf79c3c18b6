// The session manager (the class clients create) and the session objects it hands out. Runtime
// events are copied into jobs for the active object's thread and fired from there to every
// advised sink.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "ObjectSupport.h"
#include "Server.h"

namespace Velmora::ComBridge {

// What a session object and its manager share: the runtime session (not owned by the object; the
// manager releases it) and the object's call-events sink on it. Whichever ends first (the
// object's final release, its Unregister, or the manager's) takes the sink off the runtime session
// under the lock, so neither uses what the other let go.
struct SessionLink {
  std::mutex lock;
  ISession* runtime = nullptr;
  ICallEvents* sink = nullptr;
  std::shared_ptr<RuntimeSink> exitSink;  // `exit` takes the sink off (Quiet) unless this did
  void Detach();
  // Takes the sink off the runtime session, keeping the session (the plug-in's exit).
  void Quiet();
};

class CCOMSession final : public Com::ComObject<CCOMSession, Com::DispatchImpl<CCOMSession, ICOMSession>,
                                                Com::ConnectionPointContainerImpl<CCOMSession>>,
                          public ICallEvents {
 public:
  // The interface through which a manager recognises its own session objects (in this process).
  static constexpr Com::IID kObjectIid = MakeGuid("5E8F1A1C-7A0B-4C38-9E31-2B6D0C4F9A17");

  CCOMSession();
  ~CCOMSession() override;

  HRESULT GetCallCommand(IDispatch** command) override;
  HRESULT get_SessionId(BSTR* id) override;
  HRESULT get_PluginName(BSTR* name) override;
  HRESULT GetActiveDevice(IDispatch** device) override;
  HRESULT Unregister() override;

  // Runtime events (runtime threads): queued for the active object.
  bool OnCallStateChanged(const CallStateEventArgs& args) override;
  bool OnCallRequest(const CallRequestEventArgs& args) override;

  HRESULT QueryOther(Com::REFIID iid, void** out);
  const std::shared_ptr<SessionLink>& Link() const { return m_link; }
  std::uint64_t Serial() const { return m_serial; }
  Com::ConnectionPoint& Events() { return *m_events; }

  static const Com::DispInterface& Description();
  static const Com::DispatchMap<CCOMSession>& Handlers();

 private:
  HRESULT ReadText(int (ISession::*getter)(char16_t*, int), BSTR* out);

  std::shared_ptr<SessionLink> m_link = std::make_shared<SessionLink>();
  const std::uint64_t m_serial;
  Com::ConnectionPoint* m_events = nullptr;
};

class CCOMSessionManager final
    : public Com::ComObject<CCOMSessionManager, Com::DispatchImpl<CCOMSessionManager, ICOMSessionManager>,
                            Com::ConnectionPointContainerImpl<CCOMSessionManager>>,
      public ISessionManagerEvents {
 public:
  CCOMSessionManager();
  ~CCOMSessionManager() override;

  HRESULT Register(BSTR name, IDispatch** session) override;
  HRESULT Unregister(IDispatch* session) override;
  HRESULT get_UserPreference(IDispatch** preference) override;
  HRESULT get_CallManagerState(IDispatch** state) override;

  bool OnCallStateChanged(const CallStateEventArgs& args) override;
  bool OnDeviceStateChanged(const DeviceStateEventArgs& args) override;

  Com::ConnectionPoint& Events() { return *m_events; }

  static const Com::DispInterface& Description();
  static const Com::DispatchMap<CCOMSessionManager>& Handlers();

 private:
  void OnCallStateChangedInt(const CallStateEventArgs& args);
  void OnDeviceStateChangedInt(const DeviceStateEventArgs& args);

  struct Entry {
    std::shared_ptr<SessionLink> link;
    ISession* runtime = nullptr;  // the manager's reference, released when the entry goes
    std::u16string id;
  };

  const int m_instance;
  ISessionManager* m_sessionManager = nullptr;
  std::mutex m_lock;
  std::map<std::uint64_t, Entry> m_sessions;  // by session object
  Com::ConnectionPoint* m_events = nullptr;
};

}  // namespace Velmora::ComBridge
