/*
 * Turns a device's base events into results for callers that wait on futures. A caller first
 * registers a promise in one of three lists, and a later event fulfils and empties one list at
 * most. The event's kind selects text or ids, and for ids the host command's capability selects
 * feature codes or raw bits. The lists share one lock, and an event that comes before the wait is
 * not remembered.
 */
#include "csrhid/FeatureCodes.h"

#include <map>

#include "foundation/DeviceDecorator.h"
#include "trillo/HostCommand.h"

namespace Velmora::Dfu::CsrHid {

namespace {

// The capability of the host command by which a device reports its features as codes.
constexpr int kFeatureCodeCapability = 19;

// The table is built on the first call and is constant afterwards, so lookups need no lock. One id
// can give several codes and two ids can give the same one: 0x0F02 gives 3, 4 and 5, and 0x0F17
// gives 3 again.
const std::map<std::uint32_t, std::vector<int>>& Rows() {
  static const std::map<std::uint32_t, std::vector<int>> rows = {
      {0x0204, {8}},  {0x0208, {11}}, {0x020C, {9}},  {0x0210, {10}}, {0x0216, {36}}, {0x0218, {42}},
      {0x021B, {63}},
      {0x0400, {16}}, {0x0401, {41}}, {0x0403, {54}}, {0x0404, {18}}, {0x0405, {55}}, {0x0407, {37}},
      {0x0408, {52}}, {0x0409, {48}}, {0x040A, {43}}, {0x040B, {53}}, {0x040C, {35}}, {0x040D, {68}},
      {0x040E, {69}}, {0x040F, {67}}, {0x0410, {64}}, {0x0411, {70}}, {0x0412, {78}}, {0x0413, {98}},
      {0x0417, {74}}, {0x0418, {75}}, {0x0419, {76}}, {0x041A, {79}}, {0x041B, {77}}, {0x041C, {80}},
      {0x041D, {84}}, {0x041E, {87}}, {0x041F, {89}}, {0x0420, {83}}, {0x0421, {88}}, {0x0422, {92}},
      {0x0423, {82}}, {0x0424, {96}}, {0x0425, {97}},
      {0x0804, {47}}, {0x080A, {85}}, {0x080B, {86}},
      {0x0A0C, {33}}, {0x0A20, {45}}, {0x0A24, {90}}, {0x0A2E, {34}}, {0x0A32, {15}}, {0x0A51, {94}},
      {0x0E1A, {51}},
      {0x0F01, {39}}, {0x0F02, {3, 4, 5}}, {0x0F04, {25, 26, 27}}, {0x0F06, {0, 1, 2}}, {0x0F08, {14}},
      {0x0F0A, {29}}, {0x0F0C, {30}}, {0x0F0D, {40}}, {0x0F0E, {28}}, {0x0F10, {31}},
      {0x0F15, {5}},  {0x0F16, {4}},  {0x0F17, {3}},  {0x0F18, {27}}, {0x0F19, {26}}, {0x0F1A, {6, 7}},
      {0x0F1B, {25}}, {0x0F1C, {12}}, {0x0F1D, {2}},  {0x0F1E, {13}}, {0x0F1F, {1}},  {0x0F20, {19}},
      {0x0F21, {0}},  {0x0F22, {20}}, {0x0F24, {21}}, {0x0F26, {23}}, {0x0F28, {17}}, {0x0F2A, {24}},
      {0x0F2C, {22}}, {0x0F2E, {32}},
      {0x0F3A, {56}}, {0x0F3B, {72}}, {0x0F3C, {73}}, {0x0F45, {91}},
  };
  return rows;
}

template <class T>
void Fulfil(std::vector<std::promise<T>>& waiters, const T& value) {
  // Swapping first leaves the member list empty, so no later event can reach these promises;
  // setting a promise twice would throw.
  std::vector<std::promise<T>> taken;
  taken.swap(waiters);
  for (auto& waiter : taken) waiter.set_value(value);
}

}  // namespace

std::set<int> FeatureCodesOf(const std::uint32_t* commandIds, int count) {
  std::set<int> codes;
  // A null array or a count of zero or less gives an empty set, and ids without a row are skipped.
  // The ids 0x0F02 and 0x0F17 together give {3, 4, 5}.
  for (int i = 0; commandIds != nullptr && i < count; ++i) {
    const auto row = Rows().find(commandIds[i]);
    if (row != Rows().end()) codes.insert(row->second.begin(), row->second.end());
  }
  return codes;
}

std::future<std::set<int>> BaseEventsDelivery::WaitForFeatureCodes() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_codeWaiters.emplace_back();
  // The future is taken while the lock is still held; otherwise an event could empty the list
  // first and back() would have no element.
  return m_codeWaiters.back().get_future();
}

std::future<std::uint32_t> BaseEventsDelivery::WaitForFeatureBits() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_bitWaiters.emplace_back();
  return m_bitWaiters.back().get_future();
}

std::future<std::u16string> BaseEventsDelivery::WaitForText() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_textWaiters.emplace_back();
  return m_textWaiters.back().get_future();
}

void BaseEventsDelivery::onBaseEventReceived(const BaseEventArgs& args) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (args.kind == 2) {
    std::u16string text;
    for (char16_t unit : args.text) {
      if (unit == 0) break;
      text += unit;
    }
    Fulfil(m_textWaiters, text);
    return;
  }
  if (args.kind != 1) return;
  IHostCommand* host = DeviceDecorator(m_device).getHostCommand();
  // Without a host command the waiters stay queued for a later event.
  if (host == nullptr) return;
  if (host->hasCapability(kFeatureCodeCapability)) {
    Fulfil(m_codeWaiters, FeatureCodesOf(args.commandIds, kReportedCommandIds));
    return;
  }
  std::uint32_t bits = 0;
  // The ids are merged as bit masks here, so 0x01 and 0x04 give 0x05.
  for (std::uint32_t id : args.commandIds) bits |= id;
  Fulfil(m_bitWaiters, bits);
}

}  // namespace Velmora::Dfu::CsrHid
