// SwyxAddIn's add-in object and its chain to the Swyx plug-in: the add-in object
// (CClientLineMgrEventsImpl) binds the Swyx client's line manager and turns its line and
// microphone events into records for the plug-in; the adapter (CCallEventsAdapter) turns records
// from the plug-in into commands on the add-in objects; the proxy (CSwyxProxy) owns the pipe
// client on "\\.\pipe\vlm_swyx_pipe" and builds and checks the 780-byte records.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "framework/ObservableBase.h"
#include "pipeclient/ClientPipe.h"
#include "platform/com/Dispatch.h"
#include "platform/com/Runtime.h"
#include "swyx/SwyxPipeRecord.h"
#include "swyx_client/SwyxClient.h"
#include "swyxaddin/SwyxAddInIds.h"

namespace SwyxAddIn {

using Velmora::Com::BSTR;
using Velmora::Com::ComObject;
using Velmora::Com::ComPtr;
using Velmora::Com::DWORD;
using Velmora::Com::HRESULT;
using Velmora::Com::IUnknown;

class CCallEventsAdapter;
class CClientLineMgrEventsImpl;

// The Swyx lines 0 to 49 whose call the plug-in has been told of (alerting, dialling or active),
// shared by every add-in object of the process. Other lines keep no mark and count as not told.
namespace Announcements {
inline constexpr int kLines = 50;
bool IsSet(std::int32_t line);
void Set(std::int32_t line);
void Clear(std::int32_t line);
// Tests only: clears every mark.
void ClearAll();
}  // namespace Announcements

// A command (kind 0) or a dial request (kind 1) from the plug-in, as the add-in objects get it.
struct TrilloCommand {
  std::int32_t callId = 0;
  std::int32_t command = 0;
};
struct TrilloDial {
  std::int32_t callId = 0;
  std::u16string number;
};

// ---- the proxy ---------------------------------------------------------------------------------

class CSwyxProxy : public detail::ObservableBase<CCallEventsAdapter, CCallEventsAdapter*> {
 public:
  // Creates the pipe client (message mode, 2000 ms interval) and starts it.
  CSwyxProxy();
  // Stops the pipe (both its threads joined).
  ~CSwyxProxy();
  CSwyxProxy(const CSwyxProxy&) = delete;
  CSwyxProxy& operator=(const CSwyxProxy&) = delete;

  // Write one record: kind, command, call id, the name (at most 255 units) and the number (at
  // most 127 units), each cut to its field.
  void Send(std::int32_t command, std::int32_t callId, const std::u16string& name, const std::u16string& number,
            std::int32_t kind);
  void SendMute(std::int32_t command, std::int32_t callId, const std::u16string& name, const std::u16string& number,
                std::int32_t kind);
  // The pipe's data callback: a block of exactly one record is fired to the subscribers (0); any
  // other block is dropped (1).
  int DecodeAndFire(const std::uint8_t* bytes, int size);

 private:
  void Write(std::int32_t command, std::int32_t callId, const std::u16string& name, const std::u16string& number,
             std::int32_t kind);

  std::unique_ptr<Velmora::CClientPipe> m_pipe;
};

// ---- the adapter -------------------------------------------------------------------------------

class ICallEventsAdapter {
 public:
  virtual void SendLineEvent(std::int32_t command, std::int32_t callId, const std::u16string& name,
                             const std::u16string& number) = 0;
  virtual void OnPluginRecord(const SwyxPipeRecord& record) = 0;

 protected:
  ~ICallEventsAdapter() = default;
};

class CCallEventsAdapter final : public ICallEventsAdapter,
                                 public detail::ObservableBase<CClientLineMgrEventsImpl, CClientLineMgrEventsImpl*> {
 public:
  // Creates the proxy and subscribes to it.
  CCallEventsAdapter();
  // Cancels the subscription and destroys the proxy.
  ~CCallEventsAdapter();
  CCallEventsAdapter(const CCallEventsAdapter&) = delete;
  CCallEventsAdapter& operator=(const CCallEventsAdapter&) = delete;

  void SendLineEvent(std::int32_t command, std::int32_t callId, const std::u16string& name,
                     const std::u16string& number) override;
  void SendMuteEvent(std::int32_t command, std::int32_t callId, const std::u16string& name,
                     const std::u16string& number);
  // Kind 0 fires HandleTrilloStates, kind 1 HandleTrilloDial; other kinds are dropped.
  void OnPluginRecord(const SwyxPipeRecord& record) override;

  // The proxy (tests and the fuzz target feed it blocks as the pipe would).
  CSwyxProxy* Proxy() { return m_proxy.get(); }

 private:
  std::unique_ptr<CSwyxProxy> m_proxy;
};

// ---- the add-in object -------------------------------------------------------------------------

class CClientLineMgrEventsImpl final : public ComObject<CClientLineMgrEventsImpl, Swyx::IClientAddInLoader> {
 public:
  CClientLineMgrEventsImpl();
  ~CClientLineMgrEventsImpl() override;

  // IClientAddInLoader
  HRESULT Initialize(IUnknown* client) override;
  HRESULT GetName(BSTR* name) override;
  HRESULT GetVersion(BSTR* version) override;
  HRESULT UnInitialize(IUnknown* client) override;

  // The line manager's event (DISPID 1): message 0 a line changed, 7 the microphone changed.
  void DispOnLineMgrNotification(std::int32_t message, std::int32_t parameter);
  void OnLineStateChanged(std::int32_t line);
  // From the plug-in, on the pipe's dispatcher thread.
  void HandleTrilloStates(const TrilloCommand& command);
  void HandleTrilloDial(const TrilloDial& dial);

  // The adapter (tests and the fuzz target reach the proxy through it).
  CCallEventsAdapter* Adapter() { return m_adapter.get(); }

 private:
  static void InitLogWriter();
  ComPtr<Swyx::IClientLineMgr> FetchLineManager(const char* failureText, const char* function);
  void Announce(std::int32_t line, const std::u16string& name, const std::u16string& number);
  void Unadvise(Swyx::IClientLineMgr* manager);

  std::unique_ptr<CCallEventsAdapter> m_adapter;
  std::atomic<DWORD> m_cookie{0};  // the line manager in the global interface table; 0: none
  // The event sink advised to the line manager, and its cookie there.
  ComPtr<Velmora::Com::DispatchSink> m_sink;
  DWORD m_adviseCookie = 0;
  // What the sink calls: this object, cleared when it goes, so a late event reaches nobody.
  struct SinkTarget {
    std::mutex lock;
    CClientLineMgrEventsImpl* object = nullptr;
  };
  std::shared_ptr<SinkTarget> m_sinkTarget;
};

}  // namespace SwyxAddIn
