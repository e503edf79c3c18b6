// A key map of any content (up to the first byte 0x01), then every setting it yields read from and
// written to a store whose keys hold the words the rest of the input gives and claim the word
// count its first byte gives: no buffer is used past its end, and nothing longer than a key's
// described word count is written.
#include <cstddef>
#include <cstdint>
#include <string>

#include "MemoryTestEngine.h"
#include "bluetooth/PsKeys.h"
#include "platform/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Velmora::Bluetooth;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\x01');
  const std::string map = input.substr(0, split);
  const std::string rest = split == std::string::npos ? std::string() : input.substr(split + 1);

  Testing::MemoryStore& store = Testing::MemoryStore::Current();
  store = Testing::MemoryStore{};
  std::vector<std::uint16_t> content;
  for (std::size_t i = 1; i + 1 < rest.size() && content.size() < 600; i += 2) {
    content.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(rest[i]) |
                                                 static_cast<unsigned char>(rest[i + 1]) << 8));
  }
  store.readReply = rest.empty() ? -1 : static_cast<unsigned char>(rest[0]) * 2;

  static BTDeviceSettingParams table[kMaxSettings];
  int count = kMaxSettings;
  PSMapCache cache;
  if (cache.LoadPSMapText(map, table, count) != 0) return 0;
  if (count < 0 || count > kMaxSettings) __builtin_trap();
  PSKeyStore keys(Testing::MemoryStore::Functions());
  for (int i = 0; i < count; ++i) {
    std::int64_t key = 0;
    std::int64_t words = 0;
    ParseNumber(Velmora::Platform::ToUtf8(table[i].address), &key);
    ParseNumber(Velmora::Platform::ToUtf8(table[i].nWords), &words);
    store.keys[static_cast<int>(key)] = content;
    store.keys[1200] = content;
    store.writes.clear();
    keys.ReadPSKeyStore(7, table[i], static_cast<int>(content.size() % 2) - 1);
    cache.ValueFromOption(Velmora::Platform::ToUtf8(table[i].name), Velmora::Platform::ToUtf8(table[i].value));
    table[i].keyValSize = 0;
    keys.WritePStoreKey(7, table[i], 0);
    for (const auto& write : store.writes) {
      if (std::get<2>(write).size() > static_cast<std::size_t>(words)) __builtin_trap();
    }
  }
  return 0;
}
