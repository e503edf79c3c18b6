// The Broadsoft pipe plug-in: carries call control between the runtime and the connector add-in
// of the UC-One communicator over "\\.\pipe\vml_broadsoft_pipe" in 140-byte records, and keeps
// the user's presence in the communicator in step with the headset (calls on other softphones
// and on the mobile phone, putting the headset on and off) and the other way round (presence
// shown on the headset).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "broadsoft/BroadsoftPipeRecord.h"
#include "framework/ServerPipe.h"
#include "framework/TrilloPlugin.h"

struct BroadsoftTimings {
  Velmora::PipeTimings pipe;
  int sendPauseMs = 100;  // before each record; the add-in relies on the gap between records
};

class CBroadsoft : public TrilloPlugin<CBroadsoft> {
 public:
  static constexpr std::int32_t kPluginId = 3500;

  // Creates the pipe (not started).
  explicit CBroadsoft(BroadsoftTimings timings = BroadsoftTimings());
  // Says goodbye to a connected add-in, then stops the pipe.
  ~CBroadsoft() override;

  void OnActiveDeviceChanged(const DeviceStateEventArgs& args) override;
  void OnTrilloCallStateChanged(const CallStateEventArgs& args) override;
  void OnSessionCallStateChanged(const CallStateEventArgs& args) override;
  void OnSessionCallRequested(const CallRequestEventArgs& args) override;
  bool OnSoftphoneAttach(int* retryMs) override;
  void OnSoftphoneDetach() override;

  // Writes one record (after the pause).
  void Send(std::int32_t kind, std::int32_t signal, std::int32_t callId, const std::string& text);
  // A message from the add-in, on the pipe's dispatcher thread: 0 for a record, 1 for a message
  // of any other size.
  int DecodeAndFire(const std::uint8_t* bytes, int size);
  void UpdatePresence(const CallStateEventArgs& args);
  void DisplayUserStatusOnDevice(std::int32_t status);

 private:
  // On the pipe's connection thread when an add-in has connected: asks for its presence.
  void OnAddinConnected();
  // True when the event was handed to the runtime, false when it was dropped or ignored.
  bool HandleCallEvent(const BroadsoftPipeRecord& record);
  // Messages the plug-in does not take: each reason logs one line when a burst of them begins
  // (true: log it now) and one with its count when a record is taken again (dispatcher thread).
  enum Ignored { kWrongSize, kUnknownKind, kNoSession, kUnknownSignal, kIgnoredReasons };
  bool BeginsIgnoring(Ignored reason) { return ignored[reason].Hit(); }
  void EndIgnoring();
  void SendPresence(std::int32_t presence) { Send(BroadsoftKind_PresenceEvent, presence, 0, ""); }

  std::unique_ptr<Velmora::CServerPipe> pipe;
  bool otherCallBusy = false;   // worker only
  bool mobileCallBusy = false;  // worker only
  BroadsoftTimings timings;
  std::array<Velmora::BurstCounter, kIgnoredReasons> ignored;
};
