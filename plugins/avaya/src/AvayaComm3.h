// The Avaya Equinox and IX Workplace plug-ins: clients of the Avaya client's own pipe. Each
// registers with the Avaya client, forwards the runtime's call-control requests as Avaya call
// requests and turns the Avaya client's call events into calls of the runtime's call command.
// Calls are named by a callId text on the Avaya side and by an id derived from it in the runtime.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "AvayaProtocol.h"
#include "avaya/AvayaSdkProtocol.h"
#include "framework/CallIdHash.h"
#include "framework/CallValues.h"
#include "framework/ObservableBase.h"
#include "framework/PluginLog.h"
#include "framework/RecordText.h"
#include "framework/TemplateName.h"
#include "framework/TrilloPlugin.h"
#include "pipeclient/ClientPipe.h"
#include "pipeclient/MessageFramer.h"
#include "platform/Text.h"

template <typename T>
class CAvayaComm3;

// The plug-in's client of the Avaya client's pipe: writes the requests, reads the Avaya client's
// messages (each ended by a NUL, however the reads cut them) into commands for its subscriber,
// and keeps the mute and hold flags of the calls.
template <typename T>
class CAvayaPipeClient : public ::detail::ObservableBase<CAvayaComm3<T>, CAvayaComm3<T>*> {
 public:
  // Builds the pipe client; starts nothing. An empty pipe name (no user name) never connects.
  CAvayaPipeClient(AvayaTimings timings, std::u16string pipeName) : m_pipeName(std::move(pipeName)) {
    VLM_TEMPLATE_TRACE_SCOPE();
    pipe = std::make_unique<Velmora::CClientPipe>(
        m_pipeName, [this](const std::uint8_t* data, int size) { return DecodeAndFire(data, size); },
        [this] { PipeConnected(); }, timings.pipeRetryMs);
  }
  ~CAvayaPipeClient() { pipe.reset(); }
  CAvayaPipeClient(const CAvayaPipeClient&) = delete;
  CAvayaPipeClient& operator=(const CAvayaPipeClient&) = delete;

  void StartPipe() {
    VLM_TEMPLATE_TRACE_SCOPE();
    if (m_pipeName.empty()) {
      Velmora::LogLine(Velmora::kLogError, VLM_TEMPLATE_FUNC)
          << "Not connecting to the Avaya client: without the user name its pipe is unknown";
      return;
    }
    pipe->Start();
  }
  void ClosePipe() {
    VLM_TEMPLATE_TRACE_SCOPE();
    pipe->Stop();
  }

  // The text and a NUL in one write; dropped (and logged) while the pipe is not connected.
  void Send(const std::string& text) {
    std::vector<std::uint8_t> buffer(text.begin(), text.end());
    buffer.push_back(0);
    pipe->Send(buffer.data(), static_cast<int>(buffer.size()));
  }

  void SendRegisterRequest() { Send(RegisterRequestText(NewTransactionId())); }
  void SendUnregisterRequest() { Send(UnregisterRequestText(NewTransactionId())); }
  void SendAcceptRequest(const std::string& callId) { Send(AcceptRequestText(callId, NewTransactionId())); }
  void SendTerminateRequest(const std::string& callId) { Send(TerminateRequestText(callId, NewTransactionId())); }
  void SendHoldRequest(const std::string& callId, bool held) { Send(HoldRequestText(callId, held, NewTransactionId())); }
  void SendMuteRequest(const std::string& callId, bool muted) { Send(MuteRequestText(callId, muted, NewTransactionId())); }
  void SendDTMFRequest(const std::string& callId, const std::string& digits) {
    Send(DtmfRequestText(callId, digits, NewTransactionId()));
  }
  void SendCreateRequest(const std::u16string& number) { Send(CreateRequestText(number, NewTransactionId())); }

  void AddCall(const std::string& callId) { callFlags.AddCall(callId); }
  AvayaCallFlags GetCallFlags(const std::string& callId) { return callFlags.GetCallFlags(callId); }
  void SetHeld(const std::string& callId, bool held) { callFlags.SetHeld(callId, held); }
  void SetMuted(const std::string& callId, bool muted) { callFlags.SetMuted(callId, muted); }
  void RemoveCall(const std::string& callId) { callFlags.RemoveCall(callId); }
  bool HasCall(const std::string& callId) { return callFlags.HasCall(callId); }

  // On the pipe's dispatcher thread, for each block read: 0, or 1 for an empty block.
  int DecodeAndFire(const unsigned char* data, int size) {
    VLM_TEMPLATE_TRACE_SCOPE();
    static const char* const function = VLM_TEMPLATE_FUNC;
    if (data == nullptr || size <= 0) return 1;
    // What a broken connection left unfinished never ends.
    const std::uint64_t connection = pipe->DeliveringConnection();
    if (connection != m_framedConnection) {
      m_framer.Reset();
      m_framedConnection = connection;
    }
    m_framer.Feed(
        data, static_cast<std::size_t>(size),
        [this](std::string_view text) {
          for (const AvayaCommand& command : DecodeAvayaMessage(text, callFlags, function)) {
            this->fire(&CAvayaComm3<T>::HandleAvayaCommand, command);
          }
        },
        [](std::size_t dropped) {
          Velmora::LogLine(Velmora::kLogWarning, function)
              << "Message from Avaya Equinox without its end dropped after " << dropped << " bytes";
        });
    return 0;
  }

  // On the pipe's connect thread, for every connection before its first read.
  void PipeConnected() {
    VLM_TEMPLATE_TRACE_SCOPE();
    AvayaCommand connected;
    connected.command = AvayaCommand_PipeConnected;
    this->fire(&CAvayaComm3<T>::HandleAvayaCommand, connected);
  }

 private:
  std::unique_ptr<Velmora::CClientPipe> pipe;
  AvayaCallFlagTable callFlags;
  std::u16string m_pipeName;
  Velmora::MessageFramer m_framer{AvayaSdk::kMessageEnd};  // dispatcher thread
  std::uint64_t m_framedConnection = 0;                     // dispatcher thread
};

// Who a plug-in is to the runtime: the client's process, the session name, the plug-in id.
struct AvayaPluginIdentity {
  std::u16string processName;
  std::u16string pluginName;
  std::int32_t pluginId;
};

template <typename T>
class CAvayaComm3 : public TrilloPlugin<T> {
 public:
  CAvayaComm3(AvayaTimings timings, std::u16string pipeName, const AvayaPluginIdentity& identity)
      : pipeClient(std::make_unique<CAvayaPipeClient<T>>(timings, std::move(pipeName))), m_timings(timings) {
    VLM_TEMPLATE_TRACE_SCOPE();
    this->executables = {identity.processName};
    this->pluginName = identity.pluginName;
    this->pluginId = identity.pluginId;
    this->watchActiveDevice = false;
    pipeClient->subscribe(this);
  }
  ~CAvayaComm3() override {
    VLM_TEMPLATE_TRACE_SCOPE();
    pipeClient->cancel_subscription(this);
    pipeClient.reset();
  }

  bool OnSoftphoneAttach(int* retryMs) override {
    VLM_TEMPLATE_TRACE_SCOPE();
    pipeClient->StartPipe();
    if (retryMs != nullptr) *retryMs = m_timings.attachRetryMs;
    pipeClient->SendRegisterRequest();
    return registered;
  }

  void OnSoftphoneDetach() override {
    pipeClient->SendUnregisterRequest();
    pipeClient->ClosePipe();  // no command arrives after this
    registered = false;
  }

  void OnSessionCallStateChanged(const CallStateEventArgs& args) override {
    VLM_TEMPLATE_TRACE_SCOPE();
    static const char* const function = VLM_TEMPLATE_FUNC;
    if (!registered) return;
    const std::string callId = GetAvayaCallId(args.callId);
    const char* text = nullptr;
    switch (args.callState) {
      case CallState_AcceptCall:
        pipeClient->SendAcceptRequest(callId);
        text = "Accept call sent to Avaya Equinox. Line: ";
        break;
      case CallState_TerminateCall:
        pipeClient->SendTerminateRequest(callId);
        text = "Terminate call sent to Avaya Equinox. Line: ";
        break;
      case CallState_HoldCall:
      case CallState_ResumeCall: {
        const bool hold = args.callState == CallState_HoldCall;
        pipeClient->SetHeld(callId, hold);
        pipeClient->SendHoldRequest(callId, hold);
        text = hold ? "Hold call sent to Avaya Equinox. Line: " : "Resume call sent to Avaya Equinox. Line: ";
        break;
      }
      case CallState_MuteOn:
      case CallState_MuteOff: {
        // The Avaya client cannot mute a held call.
        if (pipeClient->GetCallFlags(callId).held) return;
        const bool mute = args.callState == CallState_MuteOn;
        pipeClient->SendMuteRequest(callId, mute);
        text = mute ? "Mute ON sent to Avaya Equinox. Line: " : "Mute OFF call sent to Avaya Equinox. Line: ";
        break;
      }
      case CallState_DtmfKey:
        pipeClient->SendDTMFRequest(callId, args.propertyCount > 0 ? Velmora::FieldText(args.properties[0].value) : "");
        text = "DTMF key sent to Avaya Equinox. Line: ";
        break;
      default: return;
    }
    Velmora::LogLine(Velmora::kLogDebug, function) << text << callId;
  }

  void OnSessionCallRequested(const CallRequestEventArgs& args) override {
    const std::u16string number = Velmora::FieldText(args.phone);
    Velmora::LogLine(Velmora::kLogDebug, VLM_TEMPLATE_FUNC)
        << "Make call sent to Avaya Equinox. Phone: " << Velmora::Platform::ToUtf8(number);
    pipeClient->SendCreateRequest(number);
  }

  // What the pipe client fires: on its dispatcher thread, or its connect thread for a connection.
  void HandleAvayaCommand(const AvayaCommand& command) {
    VLM_TEMPLATE_TRACE_SCOPE();
    static const char* const function = VLM_TEMPLATE_FUNC;
    if (command.command == AvayaCommand_Registered) {
      registered = true;
      Velmora::LogLine(Velmora::kLogDebug, function) << "Avaya Equinox successfuly registered.";
      return;
    }
    if (command.command == AvayaCommand_PipeConnected) {
      // A new connection is a restarted Avaya client, which has forgotten the registration.
      if (registered.exchange(false)) pipeClient->SendRegisterRequest();
      return;
    }
    const auto [id, isNew] = GetLineId(command.callId);
    // The pipe runs only between attach and detach, while the call command is held.
    ICallCommand* calls = this->callCommand;
    if (calls == nullptr) {
      Velmora::LogLine(Velmora::kLogWarning, function) << "Command from Avaya Equinox without a session dropped";
      return;
    }
    Velmora::CallID call(id);
    IContact* contact = new Velmora::Contact();
    // The Avaya client's texts are UTF-8; cut at a character boundary.
    contact->setName(Velmora::Platform::ToUtf16(Velmora::Platform::Utf8Prefix(command.remotePartyName, 255)).c_str());
    contact->setPhone(Velmora::Platform::ToUtf16(Velmora::Platform::Utf8Prefix(command.remotePartyNumber, 127)).c_str());
    switch (command.command) {
      case AvayaCommand_MuteOn:
      case AvayaCommand_MuteOff:
        if (command.remote) break;
        calls->MuteCall(command.command == AvayaCommand_MuteOn);
        Velmora::LogLine(Velmora::kLogDebug, function)
            << (command.command == AvayaCommand_MuteOn ? "Mute ON from Avaya Equinox" : "Mute OFF from Avaya Equinox");
        break;
      case AvayaCommand_Incoming:
        if (!isNew) break;
        calls->IncomingCall(&call, contact, 0, 0);
        Velmora::LogLine(Velmora::kLogDebug, function) << "Incoming call from Avaya Equinox. Line: " << id;
        break;
      case AvayaCommand_Held:
        if (command.remote) break;
        calls->HoldCall(&call);
        Velmora::LogLine(Velmora::kLogDebug, function) << "Hold call from Avaya Equinox. Line: " << id;
        break;
      case AvayaCommand_Resumed:
        if (command.remote) break;
        calls->ResumeCall(&call);
        Velmora::LogLine(Velmora::kLogDebug, function) << "Resume call from Avaya Equinox. Line: " << id;
        break;
      case AvayaCommand_Answered:
        calls->AnsweredCall(&call);
        Velmora::LogLine(Velmora::kLogDebug, function) << "Answer call from Avaya Equinox. Line: " << id;
        break;
      case AvayaCommand_Ended:
      case AvayaCommand_EndedElsewhere:
        if (command.command == AvayaCommand_Ended && command.remote) break;
        calls->TerminateCall(&call);
        RemoveLine(id);
        Velmora::LogLine(Velmora::kLogDebug, function) << "Terminate call from Avaya Equinox. Line: " << id;
        break;
      case AvayaCommand_Outgoing:
        calls->OutgoingCall(&call, contact, 0);
        Velmora::LogLine(Velmora::kLogDebug, function) << "Outgoing call from Avaya Equinox. Line: " << id;
        break;
      default: break;
    }
    delete contact;
  }

  // The runtime id of a callId, and whether it was new to the map (then entered).
  std::pair<std::int32_t, bool> GetLineId(const std::string& callId) {
    const std::int32_t id = Velmora::CallIdOfText(callId);
    std::lock_guard<std::mutex> lock(lineIdLock);
    return {id, lineIdMap.emplace(id, callId).second};
  }
  // The callId of a runtime id; empty when the map does not hold it.
  std::string GetAvayaCallId(std::int32_t id) {
    std::lock_guard<std::mutex> lock(lineIdLock);
    const auto found = lineIdMap.find(id);
    return found != lineIdMap.end() ? found->second : std::string();
  }
  void RemoveLine(std::int32_t id) {
    std::lock_guard<std::mutex> lock(lineIdLock);
    lineIdMap.erase(id);
  }

  bool IsRegistered() const { return registered; }
  CAvayaPipeClient<T>& PipeClient() { return *pipeClient; }

 private:
  std::map<std::int32_t, std::string> lineIdMap;
  std::mutex lineIdLock;
  std::unique_ptr<CAvayaPipeClient<T>> pipeClient;
  // From a "RegisterResponse.v1" until detach or a new connection. Written by the pipe's threads
  // and by detach, read by the worker.
  std::atomic<bool> registered{false};
  AvayaTimings m_timings;
};

class CAvayaEquinoxPlugin : public CAvayaComm3<CAvayaEquinoxPlugin> {
 public:
  static constexpr std::int32_t kPluginId = 3600;
  explicit CAvayaEquinoxPlugin(AvayaTimings timings = AvayaTimings(), std::u16string pipeName = AvayaPipeName());
};

class CAvayaIXWorkspacePlugin : public CAvayaComm3<CAvayaIXWorkspacePlugin> {
 public:
  static constexpr std::int32_t kPluginId = 4500;
  explicit CAvayaIXWorkspacePlugin(AvayaTimings timings = AvayaTimings(), std::u16string pipeName = AvayaPipeName());
};
