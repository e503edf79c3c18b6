// JabberAddIn: the add-in that the Cisco Jabber client loads. It takes the client's call-control
// and logger interfaces, registers its callbacks, announces the client's calls to the runtime's
// Jabber plug-in over the pipe and carries out the headset's commands through the client's call
// control, all call work on one worker thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "CallModel.h"
#include "jabber_client/AccessoryApi.h"
#include "platform/Clock.h"

namespace Velmora::Jabber {

class VLMJabberTrilloProxy;

class IDisposable {
 public:
  virtual void release() = 0;
  virtual ~IDisposable() = default;
};

// The 3-second window after a resume in which the headset's mute commands are answered with the
// client's actual mute state instead of being carried out. Running until its due time; one that
// was never armed counts as running.
class MuteGuard {
 public:
  void Arm();
  bool Running() const;

 private:
  mutable std::mutex m_lock;
  bool m_armed = false;
  Platform::Clock::time_point m_due{};
};

// The client's file-version texts: "major.minor.build.revision" from the version note of the
// loaded module whose file name is `module` (the program itself for an empty name, or when no
// loaded module has that name). False when the file carries no version.
bool ReadModuleVersion(const std::string& module, std::string& version);

class JabberAddIn : public IDisposable {
 public:
  // The process's add-in, created on first use.
  static JabberAddIn* Instance();

  // Destroys the object and forgets the single instance.
  void release() override;
  ~JabberAddIn() override;

  int initializeJabberPoints(JabberClient::QueryFunction query);
  int unInitializeJabberPoints();

  // The Jabber client's log: "JabberAddIn v.<version>: " + the message (cut at 255 bytes) at
  // `level`, when the client's logger is known. The format is always a literal of this code.
  void JabberLog(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // ---- callbacks (client threads) ----
  // Positions 5, 12 (outgoing), 7 and 8 (incoming): a call record in `state`, registered when its
  // id is new, and an event of `kind`; with `onlyWhenUnknown` nothing at all for a call in the list.
  int OnMuteChanged(bool muted);
  int OnCallCreated(const JabberClient::CallInformation* information, std::int32_t state, std::int32_t kind,
                    bool onlyWhenUnknown);
  int OnCallEvent(const JabberClient::CallInformation* information, std::int32_t kind);
  int OnConnected(const JabberClient::CallInformation* information);
  // The client's active device changed (position 15), handled at once on the calling thread.
  int OnJabberActiveDevice(const char* device);

 private:
  JabberAddIn();

  // ---- worker ----
  void pluginThread();
  // An outgoing (state 1) or incoming (state 2) call the client reported: announced while in that state.
  void announceNewCall(std::int32_t callId, bool outgoing);
  void processTrilloEvent(const EventPtr& event);
  std::int16_t activeDeviceChanged(const std::string& device);
  void setJabberForeground();
  void reportActualMute();
  void terminateFromHeadset(const EventPtr& event, const CallPtr& call);
  void deviceChangeFromRuntime(const std::string& device);
  void reannounce();

  CallPtr FindCall(std::int32_t id) const;
  CallPtr CurrentCall() const;
  bool Registered(std::int32_t id);
  void Register(const CallPtr& call);
  void Unregister(std::int32_t id);
  bool OwnDeviceActive();
  std::string JabberDevice();
  std::string ProductIdText();
  void CheckHostVersion();
  void FillCallbacks();

  // Fields in the order the add-in keeps them.
  std::mutex m_registryLock;
  std::map<std::int32_t, CallPtr> m_callRegistry;
  std::atomic<const JabberClient::CallControlApi*> m_gAccessoryProviderAPIs{nullptr};
  std::atomic<const JabberClient::LoggerApi*> m_loggerApi{nullptr};
  std::atomic<JabberClient::LoggerRecord*> m_logger{nullptr};
  std::atomic<const JabberClient::CallbackTable*> m_callbacks{nullptr};
  safeQueue<VLMJabberEvent> m_eventQueue;
  safeQueue<VLMJabberCall> m_callList;
  std::atomic<bool> m_muted{false};  // the worker's, read by the re-announce step too
  std::string m_jabberDevice;
  std::string m_productIdText;
  bool m_ownDeviceActive = false;
  std::thread m_worker;
  std::recursive_mutex m_deviceLock;
  std::string m_version;
  MuteGuard m_muteGuard;
  bool m_hostChangesDevices = false;

  // The storage of the tables the add-in owns for its whole life.
  JabberClient::CallControlApi m_callControlStorage{};
  JabberClient::LoggerApi m_loggerStorage{};
  JabberClient::LoggerRecord m_loggerRecordStorage{};
  JabberClient::CallbackTable m_callbackStorage{};
  std::atomic<bool> m_proxyConnected{false};
};

}  // namespace Velmora::Jabber
