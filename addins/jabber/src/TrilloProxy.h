// The Jabber add-in's way to the runtime: the pipe "\\.\pipe\vlm_jabber_pipe", whose server is the
// runtime's Jabber plug-in. CJabberProxy owns the pipe client, writes the add-in's records and
// fires every whole record it receives; VLMJabberTrilloProxy, the process's one proxy of the
// runtime, announces calls and turns the runtime side's records into events for the worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "CallModel.h"
#include "framework/ObservableBase.h"
#include "jabber/JabberPipeRecord.h"
#include "pipeclient/ClientPipe.h"

namespace Velmora::Jabber {

class VLMJabberTrilloProxy;

// The pause between attempts to open the pipe.
inline constexpr int kPipeRetryMs = 2000;

class CJabberProxy : public ::detail::ObservableBase<VLMJabberTrilloProxy, VLMJabberTrilloProxy*> {
 public:
  // Creates and starts the pipe client.
  CJabberProxy();
  // Stops the pipe client.
  ~CJabberProxy();
  CJabberProxy(const CJabberProxy&) = delete;
  CJabberProxy& operator=(const CJabberProxy&) = delete;

  // 1 for a block of any size but the record's (dropped); else fires the record and answers 0.
  int DecodeAndFire(const std::uint8_t* data, int size);

  // A call record (kind 0) with the call's id, name and number.
  void Send(std::int32_t command, std::int32_t callId, const std::u16string& name, const std::u16string& number);
  // A mute record (kind 0, call id 0).
  void SendMute(std::int32_t command);
  void SendSetActiveDevice(std::int32_t deviceId);
  void SendGetActiveDevice();
  // Asks the server end to restart its pipe for the next add-in; from then on every new connection
  // asks the same.
  void sendRestartPipe();

 private:
  void Write(const JabberPipeRecord& record);

  std::atomic<bool> m_leaving{false};
  std::unique_ptr<CClientPipe> m_pipe;
};

// What a record from the runtime side asks of the add-in.
struct PipeRecordMeaning {
  EventPtr event;              // for the worker; null when none
  bool setsDevice = false;     // the proxy's device text becomes `device`
  bool reannounce = false;     // the add-in announces its calls again (before the event)
  std::string device;
};
// Reads one record; never reads beyond a field.
PipeRecordMeaning ReadPipeRecord(const JabberPipeRecord& record);

class VLMJabberTrilloProxy {
 public:
  // The process's proxy, created on first use.
  static VLMJabberTrilloProxy* Instance();
  // The process's proxy when it exists, else null.
  static VLMJabberTrilloProxy* Current();
  // A proxy that is never connected: its operations write nothing.
  static VLMJabberTrilloProxy& Unconnected();

  // Deletes the object: cancels its subscription, forgets the single instance and destroys the
  // CJabberProxy (stopping the pipe client).
  virtual void release();
  virtual ~VLMJabberTrilloProxy();

  // Keeps the queue and the re-announce step, replaces the CJabberProxy (its pipe client starts)
  // and subscribes to it. 0.
  int connect(safeQueue<VLMJabberEvent>* eventQueue, std::function<void()> reannounce);

  bool performIncomingCall(ICall* call, IContact* contact);
  bool performOutgoingCall(ICall* call, IContact* contact);
  bool performInsertCall(ICall* call, IContact* contact);
  bool performTerminateCall(ICall* call);
  bool performAnsweredCall(ICall* call);
  bool performHoldCall(ICall* call);
  bool performResumeCall(ICall* call);
  bool performMuteCall(bool muted);
  // Makes the headset with the product id in the text ("pid_<hex>") the runtime's active device.
  void setActiveDevice(const char* productIdText);
  // Asks the server end to restart its pipe for the next add-in.
  void sendRestartPipe();

  // The device the runtime side reported last; empty until it reports one.
  std::string deviceText();

  // The observer operation of the CJabberProxy (the pipe's dispatcher thread).
  void onPipeRecord(const JabberPipeRecord& record);

 private:
  VLMJabberTrilloProxy() = default;

  bool SendCall(std::int32_t command, ICall* call, IContact* contact, bool withNumber, const char* function,
                const char* text);

  std::mutex m_lock;  // guards the fields below
  std::unique_ptr<CJabberProxy> m_proxy;
  std::string m_device;
  safeQueue<VLMJabberEvent>* m_eventQueue = nullptr;
  std::function<void()> m_reannounce;
};

}  // namespace Velmora::Jabber
