// The Genesys plug-in: carries call control between the runtime and the add-in of the Genesys
// agent desktop over "\\.\pipe\vlm_genesys_pipe" in JSON texts, and maps the desktop's text call
// ids to the runtime's integer call ids. It counts as attached once the add-in has announced
// itself with "Registered".
#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/ObservableBase.h"
#include "framework/PeerCalls.h"
#include "framework/ServerPipe.h"
#include "framework/TrilloPlugin.h"
#include "pipeclient/MessageFramer.h"

enum GenesysState : std::int32_t {
  GenesysState_MuteOn = 0,
  GenesysState_Alerting = 1,
  GenesysState_MuteOff = 2,
  GenesysState_HoldCall = 3,
  GenesysState_ResumeCall = 4,
  GenesysState_AnswerCall = 5,
  GenesysState_TerminateCall = 6,
  GenesysState_OutgoingCall = 7,
  GenesysState_MakeCall = 8,
  GenesysState_Registered = 10,
};

struct GenesysPipeMessage {
  std::int32_t state = GenesysState_MuteOn;
  std::string id;
  std::string name;
  std::string number;
};

// The written form: compact JSON with the members "id", "name", "number", "state" in that order,
// then a line feed. A state without a written name is written "Uknown".
std::string EncodeGenesysMessage(const GenesysPipeMessage& message);
// The message a received JSON value holds. False, with the reason in `problem`, for a value that
// is not an object, has no "state", names a state the add-in does not send, or has a member that
// is not a text.
bool DecodeGenesysMessage(const Json::Value& value, GenesysPipeMessage& out, std::string& problem);

struct GenesysTimings {
  Velmora::PipeTimings pipe;
  int attachRetryMs = 5000;  // between attach attempts until the add-in has registered

  // The defaults; VLM_GENESYS_RETRY_MS can shorten the attach retry (tests of the hosted library).
  static GenesysTimings FromEnvironment();
};

class CGenesysBridge;

// The plug-in's end of the pipe; fires HandleGenesysCommand for every message from the add-in.
//
// A message is normally one pipe message. A message too long for one read may come in several
// pipe messages; it then ends with its line feed. A pipe message that is a whole JSON object by
// itself always is a message (an add-in may leave out the line feed), and ends whatever was left
// unfinished before it.
class CGenesysStub : public ::detail::ObservableBase<CGenesysBridge, CGenesysBridge*> {
 public:
  explicit CGenesysStub(Velmora::PipeTimings timings);

  // Starts the pipe afresh: a client connected before is dropped.
  void CreateAndConnectPipe();
  void ClosePipe();
  void Send(const GenesysPipeMessage& message);
  // On the pipe's dispatcher thread: 0, or 1 for an empty message.
  int DecodeAndFire(const std::uint8_t* bytes, int size);
  // True when the pipe is not started, or its add-in has come and gone; false while it waits for
  // an add-in or one is connected.
  bool NeedsStart() const;

 private:
  void DecodeText(std::string_view text);
  void Fire(const Json::Value& value);

  Velmora::MessageFramer m_framer{'\n'};  // dispatcher thread, and CreateAndConnectPipe while it is stopped
  bool m_started = false;                  // the owner's thread
  std::atomic<bool> m_clientSeen{false};   // set by the connection thread
  Velmora::CServerPipe m_pipe;
};

class CGenesysBridge : public TrilloPlugin<CGenesysBridge> {
 public:
  static constexpr std::int32_t kPluginId = 3700;

  // Creates the stub and its pipe (not started) and subscribes to it.
  explicit CGenesysBridge(GenesysTimings timings = GenesysTimings());
  ~CGenesysBridge() override;

  bool OnSoftphoneAttach(int* retryMs) override;
  void OnSoftphoneDetach() override;
  void OnSessionCallStateChanged(const CallStateEventArgs& args) override;
  void OnSessionCallRequested(const CallRequestEventArgs& args) override;

  // A message from the add-in, on the pipe's dispatcher thread.
  void HandleGenesysCommand(const GenesysPipeMessage& message);

  // The runtime call id of a Genesys id; enters the pair when the id is new.
  std::int32_t GetCallId(const std::string& genesysId);
  // The Genesys id of a runtime call id; empty when the add-in never reported the call.
  std::string GetGenesysId(std::int32_t callId);
  bool IsRegistered() const { return registered; }

 private:
  Velmora::PeerCalls callIds;
  std::unique_ptr<CGenesysStub> stub;
  // Written by the pipe's dispatcher thread, read and cleared by the worker.
  std::atomic<bool> registered{false};
  GenesysTimings timings;
};
