// The device features a CSR HID device offers, from the device-protocol command ids it reports in
// a base event of kind 1 (32 ids), and their delivery to whoever waits for them.
#pragma once

#include <cstdint>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "trillo/Device.h"
#include "trillo/Records.h"

namespace Velmora::Dfu::CsrHid {

inline constexpr int kReportedCommandIds = 32;

// The feature codes (0 to 98) of the command ids, each id adding those of its row; ids without a
// row add nothing.
std::set<int> FeatureCodesOf(const std::uint32_t* commandIds, int count = kReportedCommandIds);

// The base events of one device as the handler libraries take them: a record of kind 1 goes, as
// a set of feature codes, to the waiters for sets when the device's host command answers
// hasCapability(19), else, as the command ids OR-ed into one value, to the waiters for feature
// bits; a record of kind 2 goes, as its text, to the waiters for texts. Each list of waiters is
// emptied by a delivery.
class BaseEventsDelivery : public IBaseEventsCallback {
 public:
  // The device whose host command decides; borrowed, it must outlive the delivery.
  explicit BaseEventsDelivery(IDevice* device) : m_device(device) {}
  virtual ~BaseEventsDelivery() = default;

  std::future<std::set<int>> WaitForFeatureCodes();
  std::future<std::uint32_t> WaitForFeatureBits();
  std::future<std::u16string> WaitForText();

  // Throws DevMgrExc "Failed to get Host Command" when the device has none to give.
  void onBaseEventReceived(const BaseEventArgs& args) override;

 private:
  IDevice* const m_device;
  std::mutex m_lock;
  std::vector<std::promise<std::set<int>>> m_codeWaiters;
  std::vector<std::promise<std::uint32_t>> m_bitWaiters;
  std::vector<std::promise<std::u16string>> m_textWaiters;
};

}  // namespace Velmora::Dfu::CsrHid
