// A persistent store in memory behind the test engine's functions, for the key reader's and
// writer's tests and fuzz target: keys of words, every write recorded, reads and writes of chosen
// keys failing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "bluetooth/PsKeys.h"

namespace Velmora::Bluetooth::Testing {

struct MemoryStore {
  std::map<int, std::vector<std::uint16_t>> keys;
  std::vector<std::tuple<int, int, std::vector<std::uint16_t>>> writes;  // key, store, words
  int failRead = -1;
  int failWrite = -1;
  int readReply = -1;  // not -1: reads answer this word count whatever the key holds

  static MemoryStore& Current() {
    static MemoryStore store;
    return store;
  }

  static const TestEngineFunctions& Functions() {
    static const TestEngineFunctions functions = {
        [](int, const char*, std::uint32_t, int, int) -> std::uint32_t { return 7; },
        [](std::uint32_t) {},
        [](std::uint32_t, std::uint16_t key, std::uint16_t, std::uint16_t words, std::uint16_t* buffer,
           std::uint16_t* read) -> int {
          MemoryStore& store = Current();
          const auto found = store.keys.find(key);
          if (key == store.failRead || found == store.keys.end()) return 0;
          const std::size_t count = std::min<std::size_t>(words, found->second.size());
          std::copy_n(found->second.begin(), count, buffer);
          *read = static_cast<std::uint16_t>(store.readReply >= 0 ? store.readReply : static_cast<int>(count));
          return 1;
        },
        [](std::uint32_t, std::uint16_t key, std::uint16_t storeNumber, std::uint16_t words,
           const std::uint16_t* buffer) -> int {
          MemoryStore& store = Current();
          if (key == store.failWrite) return 0;
          store.keys[key].assign(buffer, buffer + words);
          store.writes.emplace_back(key, storeNumber, std::vector<std::uint16_t>(buffer, buffer + words));
          return 1;
        },
        [](std::uint32_t) { return 3; }};
    return functions;
  }
};

}  // namespace Velmora::Bluetooth::Testing
