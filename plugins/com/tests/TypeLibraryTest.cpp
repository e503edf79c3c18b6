/*
 * Checks the tables that describe the plug-in's COM API, and the converters between runtime and
 * COM values, as plain data: no test here uses a fixture or creates an object. The larger table
 * tests flatten the rows into text and compare it whole with an expected listing, so a changed,
 * moved, added or dropped row fails. Other tests check what a listing cannot show: how DISPIDs are
 * numbered, how tables and interface entries agree, and what the registration entries contain. The
 * converter test runs input and output pairs, mostly at the edges of the accepted ranges. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "Converters.h"
#include "ExpectedApi.h"
#include "HostCommandTable.h"
#include "TypeLibraryData.h"
#include "platform/Text.h"

namespace {

using namespace Velmora::ComBridge;
using namespace Velmora::Com;

// The newline ending the last line adds no element: "a\nb\n" gives {a, b}. A blank line at the
// start or in the middle does become an empty string, so a listing that opens with a newline would
// no longer match. The text must not be null.
std::vector<std::string> Lines(const char* text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TEST(TypeLibraryTest, IdentityAndInterfacesMatchThePublishedApi) {
  EXPECT_EQ(GuidToString(kLibid), "{45B7B63F-5280-468A-9B64-C7AAFA74B646}");
  EXPECT_EQ(GuidToString(kAppId), "{6EC38DDB-27B8-47A0-9BC5-F8C1F4D54D33}");
  EXPECT_EQ(kLibraryMajor * 10 + kLibraryMinor, 30);
  std::vector<std::string> actual;
  // Each row becomes "name {iid} members". The vectors are compared element by element, so the
  // order of the table counts as well as its content.
  for (const InterfaceEntry& entry : Interfaces()) {
    actual.push_back(std::string(entry.name) + " " + GuidToString(entry.iid) + " " + std::to_string(entry.members));
  }
  EXPECT_EQ(actual, Lines(kExpectedInterfaces));
  // The separate count catches a row removed from both the table and the expected listing.
  EXPECT_EQ(actual.size(), 41u);
}

TEST(TypeLibraryTest, CoclassesEnumerationsAndRecordsMatchThePublishedApi) {
  std::vector<std::string> classes;
  for (const CoclassEntry& entry : Coclasses()) {
    classes.push_back(std::string(entry.name) + " " + GuidToString(entry.clsid) + " " + (entry.canCreate ? "yes" : "no") + " " +
                      std::to_string(entry.script) + " " + (entry.classObject ? "yes" : "no"));
  }
  EXPECT_EQ(classes, Lines(kExpectedCoclasses));
  const CoclassEntry* manager = FindCoclass("COMSessionManager");
  ASSERT_NE(manager, nullptr);
  // The size is asserted, not just expected, because the next lines index elements 0 and 1.
  ASSERT_EQ(manager->interfaces.size(), 2u);
  EXPECT_STREQ(manager->interfaces[0].name, "ICOMSessionManager");
  EXPECT_EQ(manager->interfaces[0].flags, kDefault);
  EXPECT_STREQ(manager->interfaces[1].name, "ICOMSessionManagerEvents");
  EXPECT_EQ(manager->interfaces[1].flags, kDefault | kSource);
  EXPECT_EQ(FindCoclass("COMDevice")->interfaces.size(), 6u);
  EXPECT_EQ(FindCoclass("COMHostCommand")->interfaces.size(), 7u);

  std::vector<std::string> enumerations;
  for (const EnumEntry& entry : Enumerations()) {
    std::string line = std::string(entry.name) + " " + GuidToString(entry.uuid);
    // Enumerators are appended in declaration order with their values, in the shape "Name {uuid}
    // A=0 B=1", so a renumbered or reordered member changes the line.
    for (const auto& member : entry.members) line += " " + std::string(member.first) + "=" + std::to_string(member.second);
    enumerations.push_back(line);
  }
  EXPECT_EQ(enumerations, Lines(kExpectedEnumerations));
  EXPECT_EQ(enumerations.size(), 43u);
  // Records: layouts are pinned where they are declared; the field order of the third.
  EXPECT_EQ(sizeof(COMSignalStrengthParams), 20u);
  EXPECT_EQ(sizeof(COMAALReportingThreshold), 4u);
}

TEST(TypeLibraryTest, HostCommandMembersAreThoseOfTheDescription) {
  std::string listed;
  for (const HostMember& row : HostMembers()) {
    const char* kind = row.member.kind == DISPATCH_METHOD ? "method" : row.member.kind == DISPATCH_PROPERTYGET ? "get" : "put";
    // The slot is listed beside the DISPID, so moving a member to another slot fails even when its
    // DISPID stays. The result is compared as one string, which means the expected text must also
    // end in a newline.
    listed += std::string(HostFaceName(row.face)) + " " + std::to_string(row.member.id) + " " + kind + " " + row.member.name + " " +
              std::to_string(row.slot) + "\n";
  }
  EXPECT_EQ(listed, kExpectedHostMembers);
}

TEST(TypeLibraryTest, DispatchTablesFollowTheMemberConventions) {
  for (const DispInterface* table : DispatchTables()) {
    // Tables and interface entries are tied together only by name here; a table without an entry
    // stops the test, since the entry is dereferenced next.
    const InterfaceEntry* entry = FindInterface(table->name);
    ASSERT_NE(entry, nullptr) << table->name;
    EXPECT_EQ(table->iid, entry->iid);
    // DISPIDs rising by one in declaration order (from 1, or where the interface it continues
    // ends), a property's get and put sharing one; every member counted.
    EXPECT_EQ(static_cast<int>(table->members.size()), entry->members) << table->name;
    const DISPID first = table->name == "ICOMCallInfoExt" ? 5 : 1;
    DISPID expected = first;
    for (std::size_t i = 0; i < table->members.size(); ++i) {
      const DispMember& member = table->members[i];
      // The second half of a property (its setter, or its getter where the setter stands first).
      const bool secondHalf = member.kind != DISPATCH_METHOD && i > 0 && table->members[i - 1].id == member.id &&
                              table->members[i - 1].kind != DISPATCH_METHOD && table->members[i - 1].kind != member.kind;
      if (!secondHalf) {
        EXPECT_EQ(member.id, expected++) << table->name << " " << member.name;
      }
    }
    EXPECT_EQ(Bus::BusInterfaceName(*table), std::string("Trillo3GCOMServerLib.") + table->name);
  }
  // Relies on the session manager's table being first. The lower-case "register" shows that names
  // are looked up without regard to case.
  const DispInterface& manager = *DispatchTables()[0];
  EXPECT_EQ(manager.IdOfName(u"register"), 1);
  EXPECT_EQ(manager.IdOfName(u"CallManagerState"), 4);
}

TEST(TypeLibraryTest, ProgIdsAndRegistrationEntries) {
  struct Case {
    const char* coclass;
    const char16_t* versioned;
    const char16_t* independent;
  };
  // The versioned ProgID cannot be built by adding ".1" to the independent one:
  // COMMobilePresenceEventArgs loses its final "s" there. Nor does a ProgID always repeat the
  // coclass name, as COMBatteryInfo shows.
  const Case cases[] = {
      {"COMSessionManager", u"Velmora.COMSessionManager.1", u"Velmora.COMSessionManager"},
      {"COMMobilePresenceEventArgs", u"Velmora.COMMobilePresenceEventArg.1", u"Velmora.COMMobilePresenceEventArgs"},
      {"COMDeviceListenerEventArgs", u"Velmora.DeviceListenerEventArgs.1", u"Velmora.DeviceListenerEventArgs"},
      {"COMBatteryInfo", u"Velmora.BatteryInfo.1", u"Velmora.BatteryInfo"},
      {"COMAALTWAReportEventArgs", u"", u""},  // registered by another class's script
  };
  for (const Case& c : cases) {
    const CoclassEntry* coclass = FindCoclass(c.coclass);
    ASSERT_NE(coclass, nullptr);
    EXPECT_EQ(VersionedProgId(*coclass), c.versioned);
    EXPECT_EQ(IndependentProgId(*coclass), c.independent);
  }
  const auto entries = RegistrationEntries(u"/opt/velmora/Plugins/libComBridge.so", u"/opt/velmora/trillohost");
  EXPECT_EQ(entries.size(), 22u);  // scripts 106 to 128 without 109
  // Counts the entries served by the host executable; the others must name the plug-in library.
  // The check after the loop demands exactly one, because the loop alone would also pass with
  // none.
  int local = 0;
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.threadingModel, u"Both");
    EXPECT_EQ(entry.typeLib, u"{45B7B63F-5280-468A-9B64-C7AAFA74B646}");
    EXPECT_EQ(entry.version, u"1.0");
    if (entry.localServer) {
      ++local;
      EXPECT_EQ(entry.friendlyName, u"COMSessionManager Class");
      EXPECT_EQ(entry.server, u"/opt/velmora/trillohost");
    } else {
      EXPECT_EQ(entry.server, u"/opt/velmora/Plugins/libComBridge.so");
    }
  }
  EXPECT_EQ(local, 1);
}

TEST(ConvertersTest, ResultMapsAndConverterEdges) {
  EXPECT_EQ(CallCommandResult(0), S_OK);
  EXPECT_EQ(CallCommandResult(2), E_INVALIDARG);
  EXPECT_EQ(CallCommandResult(7), CO_E_NOT_SUPPORTED);
  EXPECT_EQ(CallCommandResult(3), E_FAIL);
  // The two maps disagree on the same number: 2 is an invalid argument for a call command but a
  // plain failure for a device, and 3 is the reverse. They cannot be merged.
  EXPECT_EQ(DeviceResult(3), E_INVALIDARG);
  EXPECT_EQ(DeviceResult(5), CO_E_NOT_SUPPORTED);
  EXPECT_EQ(DeviceResult(2), E_FAIL);
  struct Case {
    Converter converter;
    std::int32_t in;
    std::int32_t out;
  };
  // Values outside a converter's range do not share one fallback: CallState 34 gives 0, AtdState 8
  // gives -1, FirmwareVersionType 5 gives 1 and DeviceEventKind 0 gives 4. FeatureLock takes
  // 0x3FFFFFF but turns 3 into 0, so it is not a simple upper limit. The lowest 32-bit integer is
  // written as a subtraction because 2147483648 does not fit an int before the minus applies.
  const Case cases[] = {
      {Converter::CallState, 24, 0}, {Converter::CallState, 33, 32}, {Converter::CallState, 25, 24}, {Converter::CallState, 23, 23},
      {Converter::CallState, 34, 0}, {Converter::LineType, 7, 3}, {Converter::LineType, 0, 0}, {Converter::HeadsetType, 12, 0},
      {Converter::HeadsetType, 139, 139}, {Converter::HeadsetType, 140, 0}, {Converter::FeatureLock, 3, 0},
      {Converter::FeatureLock, 0x2000000, 0x2000000}, {Converter::FeatureLock, 0x3FFFFFF, 0x3FFFFFF}, {Converter::FeatureLock, 0x4000000, 0},
      {Converter::FeatureLock, -2147483647 - 1, 0}, {Converter::AtdState, 8, -1}, {Converter::AtdState, 0, 0},
      {Converter::ChargingStatus, 1, 2}, {Converter::ChargingStatus, 6, 6}, {Converter::ChargingStatus, 7, 0},
      {Converter::ChargingStatus, 0, 0}, {Converter::FirmwareVersionType, 5, 1}, {Converter::CustomDataType, 0, 1},
      {Converter::RegistrationType, 3, 1}, {Converter::RegistrationType, 64, 64}, {Converter::DeviceType, 0, 1},
      {Converter::DeviceEventKind, 0, 4}, {Converter::SensorControl, 1, 1}, {Converter::SensorControl, 4, 1},
      {Converter::SignalStrengthType, 5, 2}, {Converter::TwoValued, 2, 0}, {Converter::ThreeValued, 3, 0},
      {Converter::FourValued, 4, 4}, {Converter::AudioStateAndToneLevel, 7, 0}, {Converter::AudioLinkState, 5, 5},
      {Converter::BaseButton, 16, 0}, {Converter::BaseEventType, 31, 31}, {Converter::BaseStateChange, 13, 0},
      {Converter::HeadsetButton, 33, 33}, {Converter::HeadsetState, 22, 0}, {Converter::HeadsetStateChange, 32, 32},
      {Converter::AcousticsReportType, 4, 0},
  };
  // One line checks every row, so the message adds the converter's number and the input to
  // identify the failing one.
  for (const Case& c : cases) EXPECT_EQ(Convert(c.converter, c.in), c.out) << static_cast<int>(c.converter) << " " << c.in;
}

}  // namespace

namespace {

// A type as the published API writes it.
std::string TypeName(VARTYPE type) {
  std::string name;
  // The by-reference and array flags are masked off to name the element type, then put back from
  // the inside out: VT_BYREF | VT_ARRAY | VT_UI1 reads "out SAFEARRAY(unsigned char)".
  switch (type & ~(VT_BYREF | VT_ARRAY)) {
    case VT_I4: name = "long"; break;
    case VT_I2: name = "short"; break;
    case VT_UI1: name = "unsigned char"; break;
    case VT_UI2: name = "unsigned short"; break;
    case VT_UI4: name = "unsigned long"; break;
    case VT_R8: name = "double"; break;
    case VT_R4: name = "float"; break;
    case VT_BOOL: name = "VARIANT_BOOL"; break;
    case VT_BSTR: name = "BSTR"; break;
    case VT_DISPATCH: name = "object"; break;
    case VT_VARIANT: name = "VARIANT"; break;
    // A type without a name here still gets a distinct text, such as "vt0" for VT_EMPTY, so it
    // shows up in the comparison.
    default: name = "vt" + std::to_string(type & ~(VT_BYREF | VT_ARRAY)); break;
  }
  if ((type & VT_ARRAY) != 0) name = "SAFEARRAY(" + name + ")";
  return (type & VT_BYREF) != 0 ? "out " + name : name;
}

TEST(TypeLibraryTest, MembersOutsideTheHostCommandAreThoseOfTheirParts) {
  // The host command's faces are left out because their members have a listing of their own. The
  // cast needs the HostFace values to run from 0 without gaps.
  std::set<std::string> hostFaces;
  for (int face = 0; face < kHostFaceCount; ++face) hostFaces.insert(HostFaceName(static_cast<HostFace>(face)));
  std::string listed;
  std::size_t interfaces = 0;
  for (const DispInterface* table : DispatchTables()) {
    if (hostFaces.count(table->name) != 0) continue;
    ++interfaces;
    for (const DispMember& member : table->members) {
      const char* kind = member.kind == DISPATCH_METHOD ? "method" : member.kind == DISPATCH_PROPERTYGET ? "get" : "put";
      listed += table->name + " " + std::to_string(member.id) + " " + kind + " " + member.name + "(";
      for (std::size_t i = 0; i < member.params.size(); ++i) {
        // Unnamed parameters show their type alone, so a member reads like "Name(long id, out
        // VARIANT) -> object"; the arrow is left off when the result is VT_EMPTY.
        listed += (i == 0 ? "" : ", ") + TypeName(member.params[i].type) + (member.params[i].name.empty() ? "" : " " + member.params[i].name);
      }
      listed += ")";
      if (member.result != VT_EMPTY) listed += " -> " + TypeName(member.result);
      listed += "\n";
    }
  }
  EXPECT_EQ(listed, kExpectedOtherMembers);
  // 33 tables, and the 34th interface, which nobody implements, has no member at all.
  EXPECT_EQ(interfaces, 33u);
  // The convention test walks from tables to entries and so does not reach an interface without a
  // table; this one is looked up by name instead.
  const InterfaceEntry* hidPipe = FindInterface("ICOMHidPipeEvents");
  ASSERT_NE(hidPipe, nullptr);
  EXPECT_EQ(hidPipe->members, 0);
}

}  // namespace
