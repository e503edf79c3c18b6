// Feeds arbitrary client JSON to the call and contact readers and writes the results back out:
// every input must end in a result code, never in an exception or a crash.
#include <cstdint>
#include <string>
#include <string_view>

#include "rest/RestCallModel.h"
#include "rest/TextSerializer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Velmora::Rest;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  CRestCall call;
  const std::int32_t callResult = call.populateCallFromJsonString(text);
  if (callResult != kPopulateOk && callResult != kPopulateInvalid) __builtin_trap();
  ToJsonText(call);

  CRestContact contact;
  const std::int32_t contactResult = contact.populateContactFromJsonString(text);
  if (contactResult != kPopulateOk && contactResult != kPopulateInvalid) __builtin_trap();
  ToJsonText(contact);

  CallStateValues values;
  values.propertyCount = 1;
  values.firstPropertyName = "DTMFKey";
  values.firstPropertyValue = std::string(text.substr(0, 64));
  values.callSource = std::u16string(text.begin(), text.end());
  ToJsonText(CRestCallState(values));
  return 0;
}
