// The walk over the host command object's member table, shared by the test in the runtime's
// process and the C++ client in another process (the same walk both ways): each member of the
// seven faces is called through its face's IDispatch with sample arguments while the device's
// answers are scripted; it must reach its runtime operation (as the device writes it down) with
// its arguments converted, map the device's answer, and write its out values only on success.
// Also the sample values and byte-array helpers the host command's tests use.
#pragma once

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "HostCommandTable.h"
#include "Interfaces.h"
#include "TypeLibraryData.h"
#include "platform/com/Dispatch.h"

namespace Velmora::ComBridge::HostWalk {

using namespace Velmora::Com;
using Velmora::ComBridge::Convert;
using Velmora::ComBridge::Conversion;
using Velmora::ComBridge::HostFace;
using Velmora::ComBridge::HostMember;
using Velmora::ComBridge::HostMembers;

inline const IID& FaceIid(HostFace face) {
  static const IID iids[] = {MakeGuid("E0297419-31FA-4D32-ABD9-9DF0060DA40B"), MakeGuid("055CD687-A242-4BC2-BC48-107114586455"),
                             MakeGuid("945EB89D-4C5B-4397-8373-D3AC482D1E8D"), MakeGuid("C0951795-9697-4B7D-BA3F-F4B744C2102B"),
                             MakeGuid("AA74CF53-10A3-46F4-9F66-E62746865000"), MakeGuid("E7CCC8DB-AC17-4E8D-8345-E9B382B1E957"),
                             MakeGuid("F9B8B405-651F-499E-A9A7-08472973E900")};
  return iids[static_cast<int>(face)];
}

inline Variant ByteArrayOf(std::vector<std::uint8_t> bytes, std::int32_t lowerBound = 0) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, lowerBound, static_cast<std::uint32_t>(bytes.size()));
  void* data = nullptr;
  if (!bytes.empty() && SUCCEEDED(SafeArrayAccessData(array, &data))) {
    std::memcpy(data, bytes.data(), bytes.size());
    SafeArrayUnaccessData(array);
  }
  return Variant::Array(array);
}

inline std::vector<std::uint8_t> BytesOf(const VARIANT& value) {
  std::vector<std::uint8_t> bytes;
  if (value.vt != (VT_ARRAY | VT_UI1) || value.parray == nullptr) return bytes;
  std::int32_t low = 0, high = -1;
  SafeArrayGetLBound(value.parray, 1, &low);
  SafeArrayGetUBound(value.parray, 1, &high);
  void* data = nullptr;
  if (high >= low && SUCCEEDED(SafeArrayAccessData(value.parray, &data))) {
    bytes.assign(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + (high - low + 1));
    SafeArrayUnaccessData(value.parray);
  }
  return bytes;
}

template <class Record>
inline Variant RecordOf(const Record& record) {
  std::vector<std::uint8_t> bytes(sizeof(Record));
  std::memcpy(bytes.data(), &record, sizeof(Record));
  return ByteArrayOf(bytes);
}

inline Variant Flag(VARIANT_BOOL value) {
  Variant flag;
  flag.vt = VT_BOOL;
  flag.boolVal = value;
  return flag;
}

// The sample arguments of the walk: numbers 2 (a member of every enumeration), flags VARIANT_TRUE,
// 16-bit values 7, a number text, and byte arrays or records where a member takes them.
inline Velmora::ComBridge::COMSignalStrengthParams SampleSignalParams() {
  Velmora::ComBridge::COMSignalStrengthParams params{};
  params.Id = 300;
  params.enable = VARIANT_TRUE;
  params.dononly = 1;  // not VARIANT_TRUE: false
  params.trend = VARIANT_TRUE;
  params.report_rssi_audio = VARIANT_FALSE;
  params.report_near_far_audio = VARIANT_TRUE;
  params.report_near_far_base = VARIANT_FALSE;
  params.sensitiviy = 256;
  params.near_treshold = 9;
  params.max_timeout = 500;
  return params;
}

inline Variant SampleArgument(const HostMember& row, VARTYPE type) {
  const std::string operation = row.operation;
  switch (type) {
    case VT_BOOL: return Flag(VARIANT_TRUE);
    case VT_UI2: return Variant::UInt16(7);
    case VT_BSTR: return Variant::Text(u"5550100");
    case VT_VARIANT:
      if (operation == "setAALReportingThreshold") return RecordOf(Velmora::ComBridge::COMAALReportingThreshold{5, 300});
      if (operation == "setSignalStrengthEvents") return RecordOf(SampleSignalParams());
      return ByteArrayOf({1, 2, 3});
    default: return Variant::Int32(2);
  }
}

// What the device writes down for the sample call of a member run by hand.
inline const std::map<std::string, std::string>& CustomLines() {
  static const std::map<std::string, std::string> lines{
      {"getFirmwareVersion", "getFirmwareVersion 2 100"},
      {"setActiveLink", "setActiveLink 2 true"},
      {"isLineActive", "isLineActive 2"},
      {"setLinkHoldState", "setLinkHoldState 2 true"},
      {"getLinkHoldState", "getLinkHoldState 2"},
      {"getHeadsetProductName", "getHeadsetProductName 100"},
      {"getBatteryInfo", "getBatteryInfo"},
      {"getSerialNumber", "getSerialNumber 2 16"},
      {"setData", "setData 2 3"},
      {"makeMobileCall", "makeMobileCall \"5550100\" 7"},
      {"getCallerId", "getCallerId"},
      {"getTattooSerialNumber", "getTattooSerialNumber 1 256"},
      {"setTattooSerialNumber", "setTattooSerialNumber 1 010203 3"},
      {"getTattooBuildCode", "getTattooBuildCode 1 256"},
      {"setTattooBuildCode", "setTattooBuildCode 1 010203 3"},
      {"getModelID", "getModelID 1"},
      {"getAcousticsReporting", "getAcousticsReporting 2"},
      {"setAcousticsReporting", "setAcousticsReporting 2 true"},
      {"getAALReportingThreshold", "getAALReportingThreshold"},
      {"setAALReportingThreshold", "setAALReportingThreshold 5 300"},
      {"getPartitionInfo", "getPartitionInfo"},
      {"removePartition", "removePartition 7"},
      {"getSupportedLanguages", "getSupportedLanguages 256"},
      // Id 300 and sensitivity 256 cut to their low 8 bits; a flag of 1 is false.
      {"setSignalStrengthEvents", "setSignalStrengthEvents 44 1 0 1 0 1 0 0 9 500"},
      {"getConnectionStatus", "getConnectionStatus 256 256"},
      {"getSignalStrengthConfiguration", "getSignalStrengthConfiguration 2"},
      {"getAudioStatus", "getAudioStatus"},
      {"setSpeakerVolume", "setSpeakerVolume true 7"},
      {"getCurrentSignalStrengthEvents", "getCurrentSignalStrengthEvents 2"},
  };
  return lines;
}

// The line of a member run by the common pattern: its operation, then the converted value of a
// setter or method.
inline std::string CommonLine(const HostMember& row) {
  std::string line = row.operation;
  if (row.member.kind == DISPATCH_PROPERTYGET || row.member.params.empty()) return line;
  if (row.conversion == Conversion::Bool) return line + " true";
  const std::int32_t sample = row.member.params.back().type == VT_UI2 ? 7 : 2;
  return line + " " + std::to_string(row.conversion == Conversion::Enum ? Convert(row.converter, sample) : sample);
}

// One call of a member with the sample arguments and holders for its out values.
struct MemberCall {
  std::vector<Variant> holders;
  std::vector<Variant> args;
  Variant result = Variant::Int32(42);

  explicit MemberCall(const HostMember& row) {
    holders.reserve(row.member.params.size());
    for (const auto& param : row.member.params) {
      if ((param.type & VT_BYREF) != 0) {
        holders.push_back(Variant::Int32(42));
        Variant reference;
        reference.vt = VT_BYREF | VT_VARIANT;
        reference.pvarVal = &holders.back();
        args.push_back(reference);
      } else {
        args.push_back(SampleArgument(row, param.type));
      }
    }
  }
  HRESULT Run(IDispatch* face, const HostMember& row) {
    return InvokeDispatch(face, row.member.id, row.member.kind, args, &result);
  }
  bool Untouched() const {
    for (const Variant& holder : holders) {
      if (holder.vt != VT_I4 || holder.lVal != 42) return false;
    }
    return result.vt == VT_I4 && result.lVal == 42;
  }
};

// What the walk asks of the device behind the host command: the answer of one operation's next
// calls (its out values, result, text and how many calls), and the operations asked since the
// last look (looking clears them).
struct DeviceRecord {
  std::function<void(const std::string& operation, int result, const std::vector<long long>& outs, int times, const char* text)> script;
  std::function<std::vector<std::string>()> calls;
};

inline std::string HexOf(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// Every member of the seven faces, `faceOf` giving each face's IDispatch; `check(ok, what)` takes
// each check.
inline void WalkEveryMember(const std::function<ComPtr<IDispatch>(HostFace)>& faceOf, const DeviceRecord& device,
                            const std::function<void(bool, const std::string&)>& check) {
  check(HostMembers().size() == 163u, "163 members");
  for (const HostMember& row : HostMembers()) {
    const std::string trace = std::string(HostFaceName(row.face)) + " " + row.Implementation() + ": ";
    ComPtr<IDispatch> face = faceOf(row.face);
    check(static_cast<bool>(face), trace + "the face");
    if (!face) continue;
    const std::string expected = row.custom ? CustomLines().at(row.operation) : CommonLine(row);

    // The device answers 0 and writes 2 into every out value.
    device.calls();
    device.script(row.operation, 0, std::vector<long long>(12, 2), 1, "scripted");
    MemberCall good(row);
    const HRESULT hr = good.Run(face.Get(), row);
    check(hr == S_OK, trace + "answered " + HexOf(hr));
    const std::vector<std::string> calls = device.calls();
    std::string reached;
    for (const std::string& call : calls) reached += "[" + call + "]";
    check(calls == std::vector<std::string>{expected}, trace + "reached " + reached + ", not [" + expected + "]");
    if (!row.custom && row.member.kind == DISPATCH_PROPERTYGET) {
      check(good.result.vt == row.member.result, trace + "the result's type " + std::to_string(good.result.vt));
      Variant number;
      const bool converted = SUCCEEDED(VariantChangeType(&number, &good.result, 0, VT_I4));
      const std::int32_t wanted = row.conversion == Conversion::Bool ? VARIANT_TRUE : row.conversion == Conversion::Enum ? Convert(row.converter, 2) : 2;
      check(converted && number.lVal == wanted, trace + "the value read " + std::to_string(converted ? number.lVal : -1));
    }

    // The device fails (and still writes its out values): nothing reaches the caller.
    if (std::string(row.operation) == "getCallerId") continue;  // a text, no result of its own
    for (const auto& [answer, mapped] : std::vector<std::pair<int, HRESULT>>{{3, E_INVALIDARG}, {5, CO_E_NOT_SUPPORTED}, {4, E_FAIL}}) {
      device.script(row.operation, answer, std::vector<long long>(12, 1), 1, "failed");
      MemberCall bad(row);
      const HRESULT failed = bad.Run(face.Get(), row);
      check(failed == mapped, trace + "the device's " + std::to_string(answer) + " answered " + HexOf(failed));
      check(bad.Untouched(), trace + "out values written on the device's " + std::to_string(answer));
    }
    device.calls();
  }
}

}  // namespace Velmora::ComBridge::HostWalk
