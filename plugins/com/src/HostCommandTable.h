// The members of the host command object's seven faces as data: each member's DISPID, kind and
// automation types, the runtime operation it reaches (by name and slot of its runtime face), how
// its value is converted, and its log line. The object runs its members from this table, the
// type library's dispatch tables of the seven faces are made from it, and the tests walk it.
#pragma once

#include <string>
#include <vector>

#include "Converters.h"
#include "platform/com/Dispatch.h"

namespace Velmora::ComBridge {

// The faces in the order of the object's interface map.
enum class HostFace {
  HostCommand,         // ICOMHostCommand: the runtime's IHostCommand itself
  HostCommandExt,      // ICOMHostCommandExt: IHostCommandExt (accessor slot 13)
  DeviceSettings,      // ICOMDeviceSettings: IDeviceSettings (slot 12)
  AdvanceSettings,     // ICOMAdvanceSettings: IAdvanceSettingsExt (slot 11)
  ATDCommand,          // ICOMATDCommand: IATDCommand (slot 7)
  DeviceExtendedInfo,  // ICOMDeviceExtendedInfo: IDeviceExtendedInfo (slot 3)
  DeviceSettingsExt,   // ICOMDeviceSettingsExt: IDeviceSettingsExt (slot 4)
};
inline constexpr int kHostFaceCount = 7;
const char* HostFaceName(HostFace face);

// What the log line appends: nothing, the COM argument as a signed decimal number, or "True" /
// "False" for a VARIANT_BOOL argument ("True" only for VARIANT_TRUE).
enum class LogMark { None, Value, TrueFalse };

// How the member's one value crosses the boundary (the argument of a setter or method, the out
// value of a getter): copied, a bool by the VARIANT_TRUE rule, or through an enumeration's
// converter. Members with several values describe their main one and are run by hand (`custom`).
enum class Conversion { None, Copy, Bool, Enum };

struct HostMember {
  HostFace face;
  Com::DispMember member;
  const char* operation;  // the runtime operation, as the runtime face names it
  int slot;               // its slot in the runtime face
  const char* log;        // the log line's text
  LogMark mark = LogMark::None;
  Conversion conversion = Conversion::None;
  Converter converter = Converter::ThreeValued;  // with Conversion::Enum
  bool custom = false;

  // "get_VOIPRing", "put_AudioState", "SetData": the member's implementation name, which the log
  // line's function name carries after "CCOMHostCommand::".
  std::string Implementation() const;
};

// Every member of the seven faces, each face's members in declaration order.
const std::vector<HostMember>& HostMembers();
// The dispatch table of one face, made from HostMembers.
Com::DispInterface HostFaceTable(HostFace face);

}  // namespace Velmora::ComBridge
