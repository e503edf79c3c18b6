// The Broadsoft connector: registers with the communicator through its connector interface, hands
// the communicator's call, mute and presence notifications to the Broadsoft plug-in as 140-byte
// records over "\\.\pipe\vml_broadsoft_pipe", and carries out the plug-in's records (answer, hang
// up, hold, mute, digits, dial, presence) on the communicator.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ConnectorLog.h"
#include "broadsoft/BroadsoftPipeRecord.h"
#include "communicator_api/CommunicatorApi.h"
#include "pipeclient/ClientPipe.h"

namespace Broadsoft {

struct ConnectorTimings {
  int loopPauseMs = 200;      // between processEvents calls
  int connectPauseMs = 250;   // between connect attempts
  int sendPauseMs = 100;      // before each record
  int pipeIntervalMs = 5000;  // between attempts to open the pipe
};

// The identifier the connector is registered with in the communicator.
inline constexpr const char* kConnectorId = "5B0E7C1A-3D4F-4E8B-9A61-2C7D8E9F0A13";

class BroadsoftConnector final : public CommunicatorApi::ApiObserver {
 public:
  explicit BroadsoftConnector(ConnectorTimings timings = ConnectorTimings());
  // Stops the pipe client, then lets the communicator interface go.
  ~BroadsoftConnector() override;

  // connectorMain: 0 once the user signed out or the connection dropped, 1 when registering failed.
  int Run();

  void connectionStateChange(std::int32_t state) override;
  void disconnectReason(std::int32_t reason) override;
  void signedOut() override;
  void applicationLanguage(const CommunicatorApi::String& language) override;
  void sessionCapabilities(std::int32_t capabilities) override;
  void contactProperties(std::int32_t contact, const CommunicatorApi::String& name,
                         const CommunicatorApi::String& uri) override;
  void groupDetails(std::int32_t group, const CommunicatorApi::String& name, std::int32_t members) override;
  void contactRemoved(std::int32_t contact) override;
  void groupRemoved(std::int32_t group) override;
  void contactPresence(const CommunicatorApi::Presence& presence) override;
  void newCall(const CommunicatorApi::Call& call) override;
  void callStateChanged(const CommunicatorApi::Call& call, std::int32_t state) override;
  void callTerminated(const CommunicatorApi::Call& call) override;
  void callMuteState(bool muted) override;
  void voicemailDetails(std::int32_t messages) override;
  void clearLogs() override;

  // Writes one record (after the pause); the text is cut to 127 bytes.
  void Send(std::int32_t kind, std::int32_t signal, std::int32_t callId, const std::string& text);
  // A message from the plug-in: 0 handled, 1 not a record, 2 its handler failed.
  int DecodeAndFire(const std::uint8_t* data, int size);

  // The communicator presence state a presence signal of the plug-in sets; -1 for none.
  static std::int32_t PresenceStateOfSignal(std::int32_t signal);
  // The presence signal that reports a presence state of the communicator.
  static std::int32_t PresenceSignalOfState(CommunicatorApi::PresenceState state);
  bool IsHeld(std::int32_t callId);

 private:
  bool Connect();
  bool HandleCallEvent(const BroadsoftPipeRecord& record);
  bool HandlePresenceEvent(const BroadsoftPipeRecord& record);
  bool HandleDialOut(const BroadsoftPipeRecord& record);
  void SetPresenceOfSignal(std::int32_t signal);
  void SetHeld(std::int32_t callId, bool held);
  bool Running() const { return m_running.load(); }
  // On the loop's thread: the pipe client cannot stop itself from its own delivery.
  void StopPipeIfAsked();

  std::unique_ptr<CommunicatorApi::Api> m_api;
  std::unique_ptr<Velmora::CClientPipe> m_pipe;
  ConnectorTimings m_timings;
  std::atomic<bool> m_running{true};
  std::atomic<bool> m_stopPipe{false};
  ConnectorLog& m_log;
  std::mutex m_callLock;
  std::map<std::int32_t, bool> m_held;  // call id -> held
};

}  // namespace Broadsoft
