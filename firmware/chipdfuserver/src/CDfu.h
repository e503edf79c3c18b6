// CDfu, ChipDfuServer's one class: IDfu over the protocol engine, the _IDfuEvents and
// IPropertyNotifySink connection points, IProvideClassInfo2, and the engine's one-shot timer,
// whose expiry reaches the object on its apartment's thread as the thread message 0x8010.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "chipdfuserver/DfuProtocol.h"
#include "platform/ThreadMessages.h"

namespace Velmora::ChipDfu {

// The message a run-out timer posts to the thread that started it (wParam: the timer's id,
// lParam: its engine's owner).
inline constexpr std::uint32_t kTimerMessage = 0x8010;
inline constexpr unsigned kVersionMajor = 1;
inline constexpr unsigned kVersionMinor = 4;

// The "Flags" setting (HKEY_CURRENT_USER); a missing value is written as 0.
std::uint32_t ReadFlags();

// Writes one trace line as the debugger output would show it: the local time, then the line.
void WriteTrace(const std::string& line);

class CDfu final : public ComObject<CDfu, DispatchImpl<CDfu, IDfu>, IProvideClassInfo2, ConnectionPointContainerImpl<CDfu>>,
                   private DfuEvents {
 public:
  CDfu();
  ~CDfu() override;

  // IDfu
  HRESULT SetMode(LONG mode) override;
  HRESULT SetPath(BSTR path) override;
  HRESULT SetFile(BSTR path) override;
  HRESULT GetFileSuffix(VARIANT* info) override;
  HRESULT GetDfuDevice(VARIANT* info) override;
  HRESULT GetDfuFunctional(VARIANT* info) override;
  HRESULT GetDfuStatus(VARIANT* info) override;
  HRESULT GetDfuVersion(VARIANT* info) override;
  HRESULT RxMessage(VARIANT message) override;
  // IProvideClassInfo2
  HRESULT GetClassInfo(ITypeInfo** out) override;
  HRESULT GetGUID(DWORD kind, GUID* out) override;

  static const DispInterface& Description() { return DfuDescription(); }
  static const DispatchMap<CDfu>& Handlers();

  // A thread message taken by the apartment's loop: true when it was a timer's (and was handled).
  static bool HandleThreadMessage(const Platform::ThreadMessage& message);
  // Whether any CDfu was made in this process (the server ends when the last one has gone).
  static bool AnyMade();

 private:
  // DfuEvents
  void OnTxMessage(const std::uint8_t* bytes, std::size_t length) override;
  void OnProgress(DfuProgressType progress, std::uint8_t status, std::uint32_t percentage) override;
  void StartTimer(std::uint32_t milliseconds) override;
  void StopTimer() override;

  void TimedOut(std::uint64_t id);

  ConnectionPoint* m_events = nullptr;
  std::unique_ptr<DfuProtocol> m_engine;
};

}  // namespace Velmora::ChipDfu
