// Feeds arbitrary text to the device database reader: every input ends in records or a refusal
// with a reason, never in an exception or a crash; records read are written and read back the
// same, shared records still shared.
#include <cstdint>
#include <string>

#include "orvik/DeviceDatabase.h"

namespace {

template <class Record>
bool Same(const std::vector<std::shared_ptr<Record>>& one, const std::vector<std::shared_ptr<Record>>& other) {
  if (one.size() != other.size()) return false;
  for (std::size_t i = 0; i < one.size(); ++i) {
    if ((one[i] == nullptr) != (other[i] == nullptr) || (one[i] != nullptr && !(*one[i] == *other[i]))) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if ((one[i] != nullptr && one[i] == one[j]) != (other[i] != nullptr && other[i] == other[j])) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Velmora::Dfu;
  const std::string text(reinterpret_cast<const char*>(data), size);
  InstalledDevices records;
  std::string error;
  if (!ReadInstalledDevices(text, records, &error)) {
    if (error.empty() || !records.devices.empty() || !records.dfu.empty()) __builtin_trap();
    return 0;
  }
  std::string written;
  InstalledDevices again;
  if (!WriteInstalledDevices(records, &written, &error) || !ReadInstalledDevices(written, again, &error) ||
      !Same(records.devices, again.devices) || !Same(records.dfu, again.dfu)) {
    __builtin_trap();
  }
  return 0;
}
