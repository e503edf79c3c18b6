// The REST plug-in object: the runtime plug-in "Rest" (id 2700), the host of the listener
// settings and the process-wide object through which every request handler reaches the runtime,
// the registered web clients and the device sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "foundation/BurstCounter.h"
#include "foundation/Timer.h"
#include "framework/Singleton.h"
#include "rest/ConfigSafeServerHost.h"
#include "rest/DeviceContainer.h"
#include "rest/HttpRequest.h"
#include "rest/RuntimeReferences.h"
#include "rest/TextSerializer.h"
#include "rest/UserPlugin.h"
#include "trillo/Session.h"

namespace Velmora::Rest {

class CWebServiceHandler;
class HttpListener;

inline constexpr std::int32_t kRestPluginId = 2700;
inline constexpr const char16_t* kRestPluginName = u"Rest";
inline constexpr const char16_t* kRestPluginCategory = u"Service";
inline constexpr const char16_t* kDefaultResourcePath = u"/Trillo";
inline constexpr const char16_t* kDefaultIp = u"127.0.0.1";
inline constexpr const char16_t* kDefaultHttpPort = u"32017";
inline constexpr const char16_t* kDefaultHttpsPort = u"32018";
inline constexpr const char* kDeadSessionTimerName = "Timer_CPluginInterface_DeadSessions";

// Move the listeners of `init` to other ports (decimal; 0 takes any free port), so that several
// services run side by side in tests.
inline constexpr const char* kHttpPortVariable = "VLM_REST_HTTP_PORT";
inline constexpr const char* kHttpsPortVariable = "VLM_REST_HTTPS_PORT";
// Written to the run folder while listeners run: one "http=<port>" / "https=<port>" line each,
// so that clients started with moved ports find them.
inline constexpr const char* kPortsFileName = "RestBridge.ports";

// Move the dead-session timer's tick and the idleness that ends a session (whole milliseconds
// above 0), so that tests of expiry need not wait a minute.
inline constexpr const char* kDeadSessionTickVariable = "VLM_REST_SESSION_TICK_MS";
inline constexpr const char* kDeadSessionIdleVariable = "VLM_REST_SESSION_IDLE_MS";

// How long a listener of init whose port another socket holds waits before it tries again: the
// pause doubles from the first to the longest.
struct ListenerRetryPolicy {
  std::int64_t firstMs = 1000;
  std::int64_t longestMs = 30000;
};

// When idle device sessions die and how often they are looked for.
struct DeadSessionPolicy {
  std::int64_t tickMs = 2000;
  std::int64_t idleLimitMs = 60000;

  // The values above, or those of the two variables where they are set.
  static DeadSessionPolicy FromEnvironment();
};

struct ListenerRecord {
  std::shared_ptr<HttpListener> server;  // null after exit
  std::u16string resourcePath;
  std::u16string ip;
  std::u16string port;
};

class CPluginInterface final : public IPlugin, public IConfigSafeServerHost, public Singleton<CPluginInterface> {
 public:
  // What addPlugin did with a name.
  struct AddPluginOutcome {
    enum Kind { kAdded, kRefused, kLimitReached } kind = kAdded;
    int code = 0;  // the runtime's result when refused
  };

  CPluginInterface();
  // Ends what exit did not end (a plug-in destroyed while started is stopped first).
  ~CPluginInterface() override;

  // The object, created when there is none (the exports).
  static CPluginInterface* getInstance();
  // The object or null, never creating one: a request that arrives while the object is being
  // destroyed must not bring a new one to life.
  static CPluginInterface* getExistingInstance();

  // ---- IPlugin ----
  int init(ISessionManager* sessionManager, ISessionManagerInt* host) override;
  int exit() override;
  int getPluginName(char16_t* buffer, int length) override;

  // ---- IConfigSafeServerHost ----
  int setSettings(const char16_t* path, const char16_t* ip, const char16_t* port, std::int32_t protocol) override;
  int getSettings(char16_t* path, char16_t* ip, char16_t* port, std::int32_t pathLength, std::int32_t ipLength,
                  std::int32_t portLength, std::int32_t protocol) override;

  // ---- the plug-in's own call-state queue ----
  // Moves the queued call states into `list` (emptied first): 0, or 2 for a null list.
  int popSessionManagerEvents(const std::shared_ptr<IntList>& list);

  // The not-found reply of every listener.
  static void errorHandler(const HttpRequest& request, HttpConnection& connection);

  // ---- web clients ----
  // The client, which counts as active now; empty when no client has the name.
  std::shared_ptr<CUserPlugin> getPluginByName(const std::u16string& name);
  // Whether a client has the name; the client does not count as active (another page asking to
  // register a taken name must not keep its holder alive).
  bool hasPlugin(const std::u16string& name);
  // Refused registrations (a taken name, a full table, the runtime's refusal), counted under the
  // session-manager service's registration lock: a burst is logged with one line when it begins
  // and one with its count when a registration succeeds again.
  BurstCounter refusedRegistrations;
  // Registers a client under a free name. A client the runtime refused is not kept, nor one past
  // the client limit.
  AddPluginOutcome addPlugin(const std::u16string& name);
  void removePlugin(const std::u16string& name);
  std::shared_ptr<TextList> getPluginNameList();

  // ---- device sessions ----
  // A new session under a fresh random id; the id, or "" when no session was made. At the session
  // limit the session idle longest makes room.
  std::u16string internalAttach();
  // A session under `key`; the key, or "" when the key is in use, no device is active or the
  // session limit is reached.
  std::u16string internalAttach(const std::u16string& key);
  // The session, re-made for a registered client whose session went with a device change; empty
  // when there is none.
  std::shared_ptr<CDeviceContainer> getDeviceContainerBySession(const std::u16string& id);
  bool internalRelease(const std::u16string& id);
  // The runtime's active device, fetched when not yet known; empty when there is none.
  DeviceRef getActiveDevice();
  void attachToDevice();
  void detachFromDevice(const std::u16string& devicePath);
  void detachFromDevice();
  void shutdownSystem();
  // One tick of the dead-session timer (without re-arming it): ends the clients and the device
  // sessions idle for the limit; the sessions of the other clients live on.
  void TimerElapsed();

  ISessionManager* getSessionManager();
  ISessionManagerInt* getHost();
  // The port a listener is bound to, 0 when it does not run.
  std::uint16_t listenerPort(std::int32_t protocol);
  // The request handlers kept for all listeners together.
  std::size_t handlerCount();

  // Test seams: the dead-session timing and the clock of new device sessions. Set before init.
  void setDeadSessionPolicy(DeadSessionPolicy policy) { m_deadSessionPolicy = policy; }
  void setSessionClock(CDeviceContainer::Clock clock) { m_sessionClock = std::move(clock); }
  void setListenerRetryPolicy(ListenerRetryPolicy policy) { m_listenerRetry = policy; }

 private:
  class SMEvents final : public ISessionManagerEvents {
   public:
    explicit SMEvents(CPluginInterface& owner) : m_owner(owner) {}
    bool OnCallStateChanged(const CallStateEventArgs& args) override;
    bool OnDeviceStateChanged(const DeviceStateEventArgs& args) override;

   private:
    CPluginInterface& m_owner;
  };

  // setSettings with the port checks of the runtime's calls, or, for init's moved ports,
  // accepting port 0 as any free port.
  // `portBusy`, when given, tells whether the listener failed because its port was taken.
  int applySettings(const char16_t* path, const char16_t* ip, const char16_t* port, std::int32_t protocol,
                    bool anyPortAllowed, bool* portBusy = nullptr);
  int startDefaultListener(std::int32_t protocol, bool* portBusy = nullptr);
  // Tries the listeners of init whose port was taken again; stops its timer once all run.
  void retryBusyListeners();
  // Gives the listener of `protocol` a new set of handlers; the set it had before goes (the
  // listener was cleared, so no request uses it any more).
  void setHandlers(std::int32_t protocol, const std::string& resourcePath, HttpListener& server);
  void unregisterFromTrillo();
  void onDeadSessionTimer();
  void writePortsFile();
  void removePortsFile();
  // internalAttach(key) with deviceSessionsLock held.
  std::u16string attachLocked(const std::u16string& key);
  // Detaches and forgets every device session, then the cached device.
  void dropDeviceSessionsAndDevice();

  std::mutex settingsLock;  // listeners, handlers and the start and stop of listeners
  std::map<std::int32_t, ListenerRecord> listeners;
  std::map<std::int32_t, std::list<std::unique_ptr<CWebServiceHandler>>> handlers;  // by protocol

  std::mutex runtimeLock;  // sessionManager, host
  ISessionManager* sessionManager = nullptr;
  ISessionManagerInt* host = nullptr;
  SessionRef session;  // guarded by activeDeviceLock, its one reader besides init and exit

  std::mutex eventQueueLock;
  std::unique_ptr<std::deque<std::int32_t>> sessionManagerEvents;
  std::unique_ptr<SMEvents> smEventsSink;

  DeviceRef activeDevice;
  std::unordered_map<std::u16string, std::shared_ptr<CUserPlugin>> webClients;
  // When each client last asked for anything by its name (guarded by webClientsLock): a client
  // that stopped asking for the dead-session idle limit is dropped.
  std::unordered_map<std::u16string, std::chrono::steady_clock::time_point> webClientsSeen;
  std::unordered_map<std::u16string, std::shared_ptr<CDeviceContainer>> deviceSessions;
  std::shared_ptr<Timer> deadSessionTimer;
  std::mutex retryLock;  // busyListeners; taken before settingsLock
  std::set<std::int32_t> busyListeners;
  std::unique_ptr<Timer> listenerRetryTimer;
  ListenerRetryPolicy m_listenerRetry;

  std::mutex webClientsLock;
  std::mutex activeDeviceLock;
  std::mutex deviceSessionsLock;

  DeadSessionPolicy m_deadSessionPolicy = DeadSessionPolicy::FromEnvironment();
  CDeviceContainer::Clock m_sessionClock = &Platform::Clock::SteadyNow;
};

}  // namespace Velmora::Rest
