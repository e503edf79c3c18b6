// Records from the runtime side as the Jabber add-in reads them (the input cut into records of the
// pipe's size), and the device texts in them as the add-in takes them apart. Every text the add-in
// keeps is bounded by its field; device texts and numbers hold only characters below 128. The
// input's start is also read as the client's call information, whose texts may lack their
// terminators.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "DeviceText.h"
#include "TrilloProxy.h"

namespace {

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

void CheckAscii(const std::string& text, std::size_t limit) {
  Check(text.size() <= limit);
  for (char c : text) Check(static_cast<unsigned char>(c) < 128 && c != '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Velmora::Jabber;
  if (size >= sizeof(JabberClient::CallInformation)) {
    JabberClient::CallInformation information{};
    std::memcpy(&information, data, sizeof information);
    VLMJabberContact contact(information);
    Check(std::char_traits<char16_t>::length(contact.getName()) <= sizeof information.displayName);
    Check(std::char_traits<char16_t>::length(contact.getPhone()) <= sizeof information.number);
    Check(contact.getId() == information.callId);
  }
  for (std::size_t offset = 0; offset + kJabberRecordSize <= size; offset += kJabberRecordSize) {
    JabberPipeRecord record{};
    std::memcpy(&record, data + offset, kJabberRecordSize);
    const PipeRecordMeaning meaning = ReadPipeRecord(record);
    // A field may be full without its terminator: at most its size.
    CheckAscii(meaning.device, 128);
    if (!meaning.event) continue;
    CheckAscii(meaning.event->device, 128);
    Check(meaning.event->textA.size() <= 64 && meaning.event->textB.size() <= 128);
    bool own = false;
    std::string productId;
    const int matched = MatchMakerDevice(meaning.event->device, own, productId);
    Check((matched == 0 || matched == -1) && (own || productId.empty()) && (productId.empty() || productId.size() == 8));
    const std::string afterAmpersand = ProductIdAfterAmpersand(meaning.event->device);
    Check(afterAmpersand.empty() || afterAmpersand.size() == 8);
    Check(DeviceIdOfProductIdText(productId) >= 0 && DeviceIdOfProductIdText(meaning.event->textB) >= 0);
  }
  return 0;
}
