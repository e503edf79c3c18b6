// The one shared binding of the library's five plug-ins to the one-X client's automation object:
// it creates the object in the attaching worker's apartment, sinks its events and posts each one to
// that worker, and lends the object's interface to the plug-in it serves. One plug-in at a time.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "onex_client/OneXClientApi.h"
#include "platform/com/Runtime.h"

namespace OneXBridge {

using Velmora::Com::ComPtr;
using Velmora::Com::HRESULT;

// The per-user class key whose ThreadingModel the receiver sets to "Apartment" (below
// HKEY_CURRENT_USER).
std::u16string ThreadModelKey();

class AvayaReceiver {
 public:
  AvayaReceiver();
  virtual ~AvayaReceiver();
  AvayaReceiver(const AvayaReceiver&) = delete;
  AvayaReceiver& operator=(const AvayaReceiver&) = delete;

  // Binds the client for `pluginId` (on that plug-in's worker) and posts its events to `thread`.
  // False when another plug-in (or the same one) holds the receiver, or the client cannot be
  // created or registered; after such a failure the receiver stays assigned to the caller until
  // its own DetachAvaya.
  virtual bool AttachAvaya(std::int32_t pluginId, std::uint32_t thread);
  // Releases the client when `pluginId` holds the receiver; changes nothing otherwise.
  virtual void DetachAvaya(std::int32_t pluginId);

  ComPtr<OneX::IAvayaHeadsetInterface> GetAvayaInterface();
  HRESULT Register();
  HRESULT Unregister();
  bool IsThreadModelSetup();
  bool SetupThreadModel();
  // Gives a per-user class key without a server the machine's server path; true when it did.
  bool KeepMachineServer();

  std::int32_t AttachedPlugin();

  // The message the events are posted with (wParam the value, lParam the event code).
  static std::uint32_t EventMessage();

 private:
  friend struct OneXFuzzing;  // fires events into the sink without a client
  void MakeSink();
  void RetranslateMessage(std::uint64_t value, std::int64_t code);
  // Handlers of the event table (the sink runs them on the attached worker).
  HRESULT OnPlain(const char* function, const char* text, std::int32_t value, std::int64_t code);
  HRESULT OnFiltered(const char* function, const char* text, std::int32_t value, std::int64_t code,
                     std::mutex& lock, std::map<std::int16_t, bool>& extended);
  HRESULT OnExtended(const char* function, const char* text, std::int32_t value, bool flag, std::mutex& lock,
                     std::map<std::int16_t, bool>& extended);

  std::mutex m_attachLock;  // the whole of AttachAvaya and DetachAvaya
  ComPtr<Velmora::Com::DispatchSink> m_sink;
  Velmora::Com::DWORD m_cookie = 0;
  std::mutex m_incomingLock;
  std::map<std::int16_t, bool> m_incomingEx;
  std::mutex m_createdLock;
  std::map<std::int16_t, bool> m_createdEx;
  std::mutex m_interfaceLock;  // pAvayaInterface, handed out to the dial thread's check
  ComPtr<OneX::IAvayaHeadsetInterface> m_interface;
  bool m_comInitialized = false;
  std::uint32_t m_thread = 0;
  std::int32_t m_attachedPlugin = 0;
};

// The library's receiver, made on first use (the first getPlugin).
AvayaReceiver& Receiver();

}  // namespace OneXBridge
