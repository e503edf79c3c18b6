/*
 * Gives C callers numbered handles to the chip's key store and passes their reads and writes to
 * the bus from CsrKit::ChipBus(). A handle is a key in a table that holds its last error. The lock
 * covers only the table: psRead and psWrite check the handle, call the bus unlocked, then record
 * the outcome.
 */
#include "csrkit/TestEngine.h"

#include <cstring>
#include <map>
#include <mutex>

#include "ChipBus.h"

namespace {

constexpr int kUsbTransport = 2;
constexpr char kFirstChip[] = "\\\\.\\CSR0";

enum Error { kNone = 0, kNotOpen = 1, kNoChip = 2, kRefused = 3 };

std::mutex g_lock;
std::map<std::uint32_t, int> g_open;  // handle -> last error
std::uint32_t g_next = 1;
// A failed open has no handle to keep its error under; teGetLastError(0) reads it here.
int g_lastError = kNone;  // of failed opens

// The handle's last error is set; false when it is not open.
bool Known(std::uint32_t handle) {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_open.count(handle) != 0;
}

void Note(std::uint32_t handle, int error) {
  std::lock_guard<std::mutex> lock(g_lock);
  // Looked up rather than indexed, so a handle closed during the bus call is not put back.
  const auto found = g_open.find(handle);
  if (found != g_open.end()) found->second = error;
}

}  // namespace

extern "C" {

std::uint32_t openTestEngine(int transport, const char* device, std::uint32_t, int, int) {
  TrilloSim::CsrChipBus* bus = CsrKit::ChipBus();
  // The checks run left to right, so the store is opened only for the right transport and device
  // name.
  const bool ok = transport == kUsbTransport && device != nullptr && std::strcmp(device, kFirstChip) == 0 &&
                  bus != nullptr && bus->OpenStore();
  std::lock_guard<std::mutex> lock(g_lock);
  if (!ok) {
    g_lastError = kNoChip;
    return 0;
  }
  const std::uint32_t handle = g_next++;
  // 0 means a failed open, so after 0xFFFFFFFF the count goes on at 1.
  if (g_next == 0) g_next = 1;
  g_open[handle] = kNone;
  return handle;
}

void closeTestEngine(std::uint32_t handle) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_open.erase(handle);
}

int psRead(std::uint32_t handle, std::uint16_t key, std::uint16_t store, std::uint16_t words, std::uint16_t* buffer,
           std::uint16_t* wordsRead) {
  // A call turned away here leaves the last error as it was.
  if (!Known(handle) || buffer == nullptr || wordsRead == nullptr) return 0;
  TrilloSim::CsrChipBus* bus = CsrKit::ChipBus();
  int read = 0;
  if (bus == nullptr || !bus->ReadKey(key, store, words, buffer, &read)) {
    Note(handle, bus == nullptr ? kNoChip : kRefused);
    return 0;
  }
  *wordsRead = static_cast<std::uint16_t>(read);
  Note(handle, kNone);
  return 1;
}

int psWrite(std::uint32_t handle, std::uint16_t key, std::uint16_t store, std::uint16_t words,
            const std::uint16_t* buffer) {
  // No buffer is needed when zero words are written.
  if (!Known(handle) || (buffer == nullptr && words != 0)) return 0;
  TrilloSim::CsrChipBus* bus = CsrKit::ChipBus();
  if (bus == nullptr || !bus->WriteKey(key, store, buffer, words)) {
    Note(handle, bus == nullptr ? kNoChip : kRefused);
    return 0;
  }
  Note(handle, kNone);
  return 1;
}

int teGetLastError(std::uint32_t handle) {
  std::lock_guard<std::mutex> lock(g_lock);
  const auto found = g_open.find(handle);
  return found != g_open.end() ? found->second : (handle == 0 ? g_lastError : kNotOpen);
}

}  // extern "C"
