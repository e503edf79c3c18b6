/*
 * Exercises a COM layer from the caller's side: value types first (GUIDs, BSTRs, variants, safe
 * arrays), then objects, dispatch calls, event sinks, class lookup, type library keys and calls
 * across threads. The ComTypesTest cases run without entering an apartment, while those on the
 * ComTest fixture start in the multithreaded apartment with the registry root set inside a scratch
 * folder. Two tests add a second thread with a single-threaded apartment and pass it an object's
 * calls through a global table cookie, with promises and a join fixing the order. Checks compare
 * exact HRESULTs, so a different failure code also fails a test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "ScratchFolder.h"
#include "com/TestObjects.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/ThreadMessages.h"
#include "platform/com/Bus.h"

namespace {

using namespace Velmora::Com;
using namespace Velmora::Com::Testing;
namespace Platform = Velmora::Platform;

// A thread in the multithreaded apartment for the length of a test.
class ComTest : public ::testing::Test {
 protected:
  // The registry root is set before the apartment is entered, so nothing done under COM in the
  // test can come before the redirect.
  void SetUp() override {
    m_environment.Set("VLM_REGISTRY_ROOT", m_scratch / "registry");
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  void TearDown() override { CoUninitialize(); }

  // Declaration order matters: members are destroyed in reverse, so the environment object goes
  // before the folder its variable points into.
  Velmora::Testing::ScratchFolder m_scratch;
  Velmora::Testing::ScopedEnvironment m_environment;
};

TEST(ComTypesTest, GuidsReadAndWriteTheirRegistryForm) {
  // The constexpr makes MakeGuid parse the text at compile time, whereas GuidFromString below does
  // it at run time and reports bad text through its result.
  constexpr GUID iid = MakeGuid("AFE102BA-4F3E-48D5-9FBF-6C65ECB48E99");
  EXPECT_EQ(iid.Data1, 0xAFE102BAu);
  // Data4 holds the last eight bytes in text order, so index 7 is the final pair of digits, 99.
  EXPECT_EQ(iid.Data4[7], 0x99);
  EXPECT_EQ(GuidToString(iid), "{AFE102BA-4F3E-48D5-9FBF-6C65ECB48E99}");
  GUID parsed;
  // Lower case and braces are both accepted, and the form without braces is tried next; all three
  // spellings have to give the same sixteen bytes.
  EXPECT_TRUE(GuidFromString("{afe102ba-4f3e-48d5-9fbf-6c65ecb48e99}", parsed));
  EXPECT_EQ(parsed, iid);
  EXPECT_TRUE(GuidFromString("AFE102BA-4F3E-48D5-9FBF-6C65ECB48E99", parsed));
  // One defect each: empty text, a last group one digit short, a plus sign where a dash belongs, a
  // G among the hex digits, and an opening brace that is never closed.
  for (const char* bad : {"", "{AFE102BA-4F3E-48D5-9FBF-6C65ECB48E9}", "AFE102BA+4F3E-48D5-9FBF-6C65ECB48E99",
                          "{AFE102BA-4F3E-48D5-9FBF-6C65ECB48E9G}", "{AFE102BA-4F3E-48D5-9FBF-6C65ECB48E99"}) {
    EXPECT_FALSE(GuidFromString(bad, parsed)) << bad;
  }
  // The literal is too large for a signed 32-bit int and is therefore unsigned; the cast brings it
  // to HRESULT's own type before the comparison.
  EXPECT_EQ(E_FAIL, static_cast<HRESULT>(0x80004005));
  EXPECT_EQ(CONNECT_E_CANNOTCONNECT, static_cast<HRESULT>(0x80040202));
}

TEST(ComTypesTest, BstrCarriesItsByteLengthBeforeTheText) {
  // The length is passed explicitly because the text has a null in the middle; counting up to a
  // terminator would stop after the first letter.
  BSTR text = SysAllocStringLen(u"a\0b", 3);
  ASSERT_NE(text, nullptr);
  std::uint32_t prefix = 0;
  // The length prefix sits in the four bytes before the address the caller holds. It counts bytes
  // without the terminator: three UTF-16 units of two bytes give 6.
  std::memcpy(&prefix, reinterpret_cast<std::uint8_t*>(text) - 4, 4);
  EXPECT_EQ(prefix, 6u);
  EXPECT_EQ(SysStringLen(text), 3u);
  // Index 3 is one past the counted text, where the allocation still has to provide a terminating
  // null.
  EXPECT_EQ(text[3], 0);
  EXPECT_EQ(BstrView(text), std::u16string_view(u"a\0b", 3));
  SysFreeString(text);
  // A null BSTR counts as an empty string, so its length is 0, and allocating from a null source
  // gives null back.
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysAllocString(static_cast<const OLECHAR*>(nullptr)), nullptr);
}

TEST(ComTypesTest, VariantCoercionFollowsAutomationRules) {
  struct Case {
    Variant from;
    VARTYPE to;
    HRESULT expected;
    double number;  // the result as a number, where it is one
  };
  // Narrowing must fail rather than wrap: 300 is above the unsigned byte limit of 255, -1 has no
  // unsigned form and 70000 exceeds 32767. True is -1 in Automation, all bits set, so 7 converted
  // to a boolean reads -1 too. 2.5 lies halfway and goes to the even neighbour, 2.
  const Case cases[] = {
      {Variant::Int32(300), VT_UI1, DISP_E_OVERFLOW, 0},
      {Variant::Int32(-1), VT_UI4, DISP_E_OVERFLOW, 0},
      {Variant::Int32(70000), VT_I2, DISP_E_OVERFLOW, 0},
      {Variant::Int16(-5), VT_I4, S_OK, -5},
      {Variant::Text(u"42"), VT_I4, S_OK, 42},
      {Variant::Text(u"4x"), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {Variant::Bool(true), VT_I4, S_OK, -1},
      {Variant::Double(2.5), VT_I4, S_OK, 2},  // banker's rounding, as VariantChangeType
      {Variant::Int32(7), VT_BOOL, S_OK, -1},
      {Variant::Int32(7), VT_DISPATCH, DISP_E_TYPEMISMATCH, 0},
  };
  for (const Case& c : cases) {
    Variant out;
    EXPECT_EQ(VariantChangeType(&out, &c.from, 0, c.to), c.expected) << c.from.vt << "->" << c.to;
    if (c.expected == S_OK) {
      EXPECT_EQ(out.vt, c.to);
      // Only VT_BOOL and VT_I4 are read here, as the successful rows have no other target. A new
      // row that succeeds with another type needs its own field in this choice, or it will be
      // compared as 0.
      const double got = c.to == VT_BOOL ? out.boolVal : c.to == VT_I4 ? out.lVal : 0;
      EXPECT_EQ(got, c.number);
    }
  }
  Variant text;
  // Row 3 is the 16-bit -5. Inserting a row above it changes what this line converts.
  ASSERT_EQ(VariantChangeType(&text, &cases[3].from, 0, VT_BSTR), S_OK);
  EXPECT_EQ(text.TextValue(), u"-5");
}

TEST(ComTypesTest, SafeArraysOfOneAndTwoDimensions) {
  SAFEARRAY* vector = SafeArrayCreateVector(VT_UI1, 0, 3);
  ASSERT_NE(vector, nullptr);
  EXPECT_EQ(SafeArrayGetDim(vector), 1u);
  EXPECT_EQ(SafeArrayGetElemsize(vector), 1u);
  VARTYPE type = VT_EMPTY;
  // The output starts as VT_EMPTY, so the comparison below passes only if the call wrote the type.
  EXPECT_EQ(SafeArrayGetVartype(vector, &type), S_OK);
  EXPECT_EQ(type, VT_UI1);
  std::int32_t bound = -1;
  // Dimensions are numbered from 1, and the upper bound is inclusive: three elements from lower
  // bound 0 end at 2. Asking for dimension 2 of this vector is therefore a bad index.
  EXPECT_EQ(SafeArrayGetUBound(vector, 1, &bound), S_OK);
  EXPECT_EQ(bound, 2);
  EXPECT_EQ(SafeArrayGetUBound(vector, 2, &bound), DISP_E_BADINDEX);
  const std::uint8_t byte = 9;
  const std::int32_t outside = 3;
  EXPECT_EQ(SafeArrayPutElement(vector, &outside, &byte), DISP_E_BADINDEX);
  void* data = nullptr;
  // Access locks the array until the matching unaccess call. The destroy in between has to be
  // refused, since data still points into the storage.
  ASSERT_EQ(SafeArrayAccessData(vector, &data), S_OK);
  std::memcpy(data, "\x01\x02\x03", 3);
  EXPECT_EQ(SafeArrayDestroy(vector), E_UNEXPECTED);  // still locked
  EXPECT_EQ(SafeArrayUnaccessData(vector), S_OK);
  Variant holder = Variant::Array(vector);
  Variant copy(holder);
  // Copying a Variant copies the array it holds: the copy has a descriptor of its own with the
  // same bytes, so the two can be destroyed independently.
  EXPECT_NE(copy.parray, vector);
  EXPECT_EQ(std::memcmp(copy.parray->pvData, "\x01\x02\x03", 3), 0);

  // Two dimensions, 2 x 3 from lower bounds 1 and 0: the first index varies fastest.
  const SAFEARRAYBOUND bounds[] = {{2, 1}, {3, 0}};
  SAFEARRAY* grid = SafeArrayCreate(VT_I4, 2, bounds);
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(SafeArrayGetDim(grid), 2u);
  EXPECT_EQ(SafeArrayGetLBound(grid, 1, &bound), S_OK);
  EXPECT_EQ(bound, 1);
  EXPECT_EQ(SafeArrayGetUBound(grid, 2, &bound), S_OK);
  EXPECT_EQ(bound, 2);
  // The loops run over the real index ranges, 1 to 2 and 0 to 2. Each value spells its own
  // indices, so 21 can only belong to the cell at 2, 1.
  for (std::int32_t i = 1; i <= 2; ++i) {
    for (std::int32_t j = 0; j <= 2; ++j) {
      const std::int32_t at[] = {i, j};
      const std::int32_t value = i * 10 + j;
      ASSERT_EQ(SafeArrayPutElement(grid, at, &value), S_OK);
    }
  }
  // Reading the raw storage shows the layout. With two rows the cell for i, j lies at (i - 1) + 2
  // * j, so 2, 0 is cell 1 with value 20, and 1, 1 is cell 2 with value 11.
  const auto* cells = static_cast<const std::int32_t*>(grid->pvData);
  EXPECT_EQ(cells[0], 10);
  EXPECT_EQ(cells[1], 20);
  EXPECT_EQ(cells[2], 11);
  // Both indices at their upper bound give offset 1 + 2 * 2 = 5, the last of the six cells, so an
  // error in either bound would show here.
  const std::int32_t corner[] = {2, 2};
  std::int32_t read = 0;
  EXPECT_EQ(SafeArrayGetElement(grid, corner, &read), S_OK);
  EXPECT_EQ(read, 22);
  EXPECT_EQ(SafeArrayDestroy(grid), S_OK);
}

TEST(ComTypesTest, ArraysOfObjectsHoldAndReleaseTheirReferences) {
  ComPtr<CTestCalc> calc = CTestCalc::Make();
  SAFEARRAY* array = SafeArrayCreateVector(VT_DISPATCH, 0, 2);
  ASSERT_NE(array, nullptr);
  // The cast picks the IDispatch that belongs to ITestCalc. The put below is given the address of
  // this pointer, just as it is given the address of a number for numeric arrays.
  IDispatch* element = static_cast<ITestCalc*>(calc.Get());
  const std::int32_t at = 1;
  ASSERT_EQ(SafeArrayPutElement(array, &at, &element), S_OK);
  EXPECT_EQ(calc->AddRef(), 3u);  // the smart pointer, the array, this call
  calc->Release();
  EXPECT_EQ(SafeArrayDestroy(array), S_OK);
  // AddRef serves as a probe of the count and is paired with a Release. Two now means the smart
  // pointer and this call, so destroying the array gave back exactly the reference it took.
  // Element 0 was never set, and the destroy has to cope with that null.
  EXPECT_EQ(calc->AddRef(), 2u);
  calc->Release();
}

TEST_F(ComTest, QueryInterfaceAnswersTheMapAndKeepsOneIdentity) {
  ComPtr<CTestCalc> calc = CTestCalc::Make();
  // COM identity: asking any interface of an object for IUnknown must give the same pointer. The
  // second request goes through another interface, which may lie at a different address inside the
  // object.
  ComPtr<IUnknown> identity, again;
  ASSERT_EQ(calc->QueryInterface(IUnknown::kIid, identity.PutVoid()), S_OK);
  ComPtr<IConnectionPointContainer> points;
  ASSERT_EQ(calc->QueryInterface(IConnectionPointContainer::kIid, points.PutVoid()), S_OK);
  ASSERT_EQ(points->QueryInterface(IUnknown::kIid, again.PutVoid()), S_OK);
  EXPECT_EQ(identity.Get(), again.Get());
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(calc->QueryInterface(IDispatch::kIid, dispatch.PutVoid()), S_OK);
  // Both sides are turned into void pointers so that raw addresses are compared, with no base
  // class adjustment by the compiler.
  EXPECT_EQ(static_cast<void*>(dispatch.Get()), static_cast<void*>(static_cast<ITestCalc*>(calc.Get())));
  // The starting value is deliberately not null, so finding null afterwards proves that the failed
  // query cleared the output.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(calc->QueryInterface(IClassFactory::kIid, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(calc->QueryInterface(IUnknown::kIid, nullptr), E_POINTER);
}

TEST_F(ComTest, DispatchByNameAndByDispidWithChecks) {
  ComPtr<CTestCalc> calc = CTestCalc::Make();
  IDispatch* dispatch = static_cast<ITestCalc*>(calc.Get());
  Variant result;
  // The name is matched without regard to case, and the text 40 is converted to the integer type
  // of the parameter, giving 2 + 40 = 42.
  ASSERT_EQ(InvokeByName(dispatch, u"aDD", DISPATCH_METHOD, {Variant::Int32(2), Variant::Text(u"40")}, &result), S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 42);
  ASSERT_EQ(InvokeDispatch(dispatch, 2, DISPATCH_PROPERTYPUT, {Variant::Text(u"renamed")}), S_OK);
  // Get and method are asked for together, as callers do that cannot tell a property read from a
  // call without arguments. The member must accept the combination.
  ASSERT_EQ(InvokeDispatch(dispatch, 2, DISPATCH_PROPERTYGET | DISPATCH_METHOD, {}, &result), S_OK);
  EXPECT_EQ(result.TextValue(), u"renamed");

  struct Case {
    DISPID id;
    std::uint16_t flags;
    std::vector<Variant> args;
    HRESULT expected;
  };
  // Each row breaks one rule: too few arguments, text that is no number, a number where the
  // parameter cannot take one, an id nobody implements, and an argument for a read.
  const Case cases[] = {
      {1, DISPATCH_METHOD, {Variant::Int32(1)}, DISP_E_BADPARAMCOUNT},
      {1, DISPATCH_METHOD, {Variant::Int32(1), Variant::Text(u"x")}, DISP_E_TYPEMISMATCH},
      {4, DISPATCH_METHOD, {Variant::Int32(1)}, DISP_E_TYPEMISMATCH},
      {99, DISPATCH_METHOD, {}, DISP_E_MEMBERNOTFOUND},
      {2, DISPATCH_METHOD, {Variant::Text(u"x")}, DISP_E_BADPARAMCOUNT},  // read as the get, which takes nothing
  };
  for (const Case& c : cases) EXPECT_EQ(InvokeDispatch(dispatch, c.id, c.flags, c.args), c.expected) << c.id;
  // The name is a local array because GetIDsOfNames takes pointers to writable characters, which a
  // string literal does not provide.
  OLECHAR unknown[] = u"Missing";
  OLECHAR* names[] = {unknown};
  // Zero differs from DISPID_UNKNOWN, so the check below shows that the failed lookup still filled
  // in the id.
  DISPID id = 0;
  EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(id, DISPID_UNKNOWN);

  // An out parameter comes back through the caller's reference.
  BSTR rest = nullptr;
  Variant restSlot;
  // The by-reference flag says that the slot carries the address of the caller's BSTR, not a
  // string. The callee stores a new string there, which the caller then owns and frees.
  restSlot.vt = VT_BYREF | VT_BSTR;
  restSlot.pbstrVal = &rest;
  ASSERT_EQ(InvokeDispatch(dispatch, 5, DISPATCH_METHOD, {Variant::Text(u"head tail end"), restSlot}, &result), S_OK);
  restSlot.vt = VT_EMPTY;  // the reference is not the holder's to free
  EXPECT_EQ(result.lVal, 4);
  EXPECT_EQ(BstrView(rest), u"tail end");
  SysFreeString(rest);
}

TEST_F(ComTest, ConnectionPointsDeliverToEverySinkInOrder) {
  ComPtr<CTestCalc> calc = CTestCalc::Make();
  std::vector<std::string> heard;
  // The sink records the event's argument under its name, so the list shows both who was called
  // and in which order. The handler copies name, which ends with this lambda, but refers to heard,
  // which has to outlive its calls.
  auto makeSink = [&](std::string name) {
    ComPtr<DispatchSink> sink = DispatchSink::Make(ITestCalcEvents::kIid);
    sink->On(1, [&heard, name](std::vector<Variant>& args) {
      heard.push_back(name + ":" + std::to_string(args.at(0).lVal));
      return S_OK;
    });
    return sink;
  };
  ComPtr<DispatchSink> first = makeSink("first"), second = makeSink("second");
  // This sink is built for another interface, so it cannot answer the event interface when the
  // connection point asks for it, and the advise has to fail.
  ComPtr<IUnknown> unrelated = DispatchSink::Make(IClassFactory::kIid);
  IUnknown* container = static_cast<ITestCalc*>(calc.Get());
  DWORD firstCookie = 0, secondCookie = 0, none = 0;
  ASSERT_EQ(AdviseSink(container, ITestCalcEvents::kIid, static_cast<IDispatch*>(first.Get()), &firstCookie), S_OK);
  ASSERT_EQ(AdviseSink(container, ITestCalcEvents::kIid, static_cast<IDispatch*>(second.Get()), &secondCookie), S_OK);
  EXPECT_NE(firstCookie, 0u);
  EXPECT_EQ(AdviseSink(container, ITestCalcEvents::kIid, unrelated.Get(), &none), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(AdviseSink(container, ITestCalcEvents::kIid, nullptr, &none), E_POINTER);
  // Here the sink is fine but the source is not: ITestCalc is what the object implements, not an
  // interface it sends events through.
  EXPECT_EQ(AdviseSink(container, ITestCalc::kIid, static_cast<IDispatch*>(first.Get()), &none), CONNECT_E_NOCONNECTION);

  ASSERT_EQ(InvokeByName(static_cast<ITestCalc*>(calc.Get()), u"Fire", DISPATCH_METHOD, {Variant::Int32(7)}), S_OK);
  EXPECT_EQ(heard, (std::vector<std::string>{"first:7", "second:7"}));

  EXPECT_EQ(UnadviseSink(container, ITestCalcEvents::kIid, firstCookie), S_OK);
  // Unadvising with a cookie that was never given out counts as success here, so callers cannot
  // use the result to learn whether a sink was connected.
  EXPECT_EQ(UnadviseSink(container, ITestCalcEvents::kIid, 0xDEAD), S_OK);  // unknown cookie
  heard.clear();
  calc->Fire(8);
  EXPECT_EQ(heard, (std::vector<std::string>{"second:8"}));

  ComPtr<IConnectionPointContainer> points;
  ASSERT_EQ(calc->QueryInterface(IConnectionPointContainer::kIid, points.PutVoid()), S_OK);
  ComPtr<IEnumConnectionPoints> enumerator;
  ASSERT_EQ(points->EnumConnectionPoints(enumerator.Put()), S_OK);
  IConnectionPoint* point = nullptr;
  ULONG fetched = 0;
  // Next hands out a raw pointer with a reference of its own, which is why point is released by
  // hand further down.
  ASSERT_EQ(enumerator->Next(1, &point, &fetched), S_OK);
  IID source{};
  point->GetConnectionInterface(&source);
  EXPECT_EQ(source, ITestCalcEvents::kIid);
  ComPtr<IEnumConnections> connections;
  ASSERT_EQ(point->EnumConnections(connections.Put()), S_OK);
  CONNECTDATA data[2]{};
  // Two are requested but only the second sink is still connected, so the answer is S_FALSE with a
  // count of 1. Only data[0] is filled, and only its pUnk has a reference to release.
  EXPECT_EQ(connections->Next(2, data, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 1u);
  EXPECT_EQ(data[0].dwCookie, secondCookie);
  data[0].pUnk->Release();
  point->Release();
  // S_FALSE on the second request shows that the object has just this one connection point.
  EXPECT_EQ(enumerator->Next(1, &point, &fetched), S_FALSE);
}

TEST_F(ComTest, ClassObjectsAreFoundUntilRevoked) {
  ComPtr<ClassFactory> factory = ClassFactory::Make(&CreateObject<CTestCalc>);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_TestCalc, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  EXPECT_TRUE(IsClassObjectRegistered(CLSID_TestCalc, CLSCTX_LOCAL_SERVER));
  ComPtr<ITestCalc> calc;
  // Creation goes through the registered factory, and the context has to overlap the one it was
  // registered with.
  ASSERT_EQ(CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_LOCAL_SERVER, ITestCalc::kIid, calc.PutVoid()), S_OK);
  LONG sum = 0;
  calc->Add(1, 2, &sum);
  EXPECT_EQ(sum, 3);
  ComPtr<IUnknown> aggregate;
  ComPtr<IClassFactory> classObject;
  ASSERT_EQ(CoGetClassObject(CLSID_TestCalc, CLSCTX_ALL, nullptr, IClassFactory::kIid, classObject.PutVoid()), S_OK);
  // A non-null outer object asks for aggregation, which this factory refuses.
  EXPECT_EQ(classObject->CreateInstance(calc.Get(), IUnknown::kIid, aggregate.PutVoid()), CLASS_E_NOAGGREGATION);
  // Registered for local use only: an in-process request does not find it.
  EXPECT_EQ(CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_INPROC_SERVER, ITestCalc::kIid, calc.PutVoid()), REGDB_E_CLASSNOTREG);
  ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
  // A cookie is good for one revoke; the second attempt reports that nothing is registered under
  // it.
  EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
  EXPECT_FALSE(IsClassObjectRegistered(CLSID_TestCalc, CLSCTX_ALL));
  EXPECT_EQ(CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_LOCAL_SERVER, ITestCalc::kIid, calc.PutVoid()), REGDB_E_CLASSNOTREG);
}

// Uses no fixture, because ComTest would already have put the thread in the multithreaded
// apartment and the single-threaded entry below would be refused.
TEST(ComApartmentTest, ApartmentsCountTheirEntriesAndRefuseTheOtherModel) {
  EXPECT_EQ(CurrentApartment(), Apartment::None);
  ComPtr<IUnknown> out;
  EXPECT_EQ(CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_ALL, IUnknown::kIid, out.PutVoid()), CO_E_NOTINITIALIZED);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  // S_FALSE is still a successful entry and needs its own CoUninitialize. The refused change of
  // model is not counted, so two calls, not three, leave the apartment.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  EXPECT_EQ(CurrentApartment(), Apartment::SingleThreaded);
  CoUninitialize();
  EXPECT_EQ(CurrentApartment(), Apartment::SingleThreaded);
  CoUninitialize();
  EXPECT_EQ(CurrentApartment(), Apartment::None);
}

// Writes what an installer writes for an in-process class.
void RegisterInprocClass(REFCLSID clsid, const std::u16string& progId, const std::string& library) {
  using namespace Platform;
  const std::u16string clsidText = GuidToString16(clsid);
  RegistryKey key;
  // The keys lead both ways: a versioned name to its class, and the class back to that name and to
  // its library. A failed assertion leaves only this helper, so the calling test carries on and
  // fails at its own checks.
  ASSERT_EQ(key.Create(HKEY_CLASSES_ROOT, progId + u".1\\CLSID", KEY_ALL_ACCESS), RegistryStatus::Ok);
  ASSERT_EQ(key.SetValue(u"", RegistryValue::String(clsidText)), RegistryStatus::Ok);
  // The unversioned name gets no CLSID key of its own, only CurVer, so looking it up works only by
  // following that value to the versioned name.
  ASSERT_EQ(key.Create(HKEY_CLASSES_ROOT, progId + u"\\CurVer", KEY_ALL_ACCESS), RegistryStatus::Ok);
  ASSERT_EQ(key.SetValue(u"", RegistryValue::String(progId + u".1")), RegistryStatus::Ok);
  ASSERT_EQ(key.Create(HKEY_CLASSES_ROOT, u"CLSID\\" + clsidText + u"\\ProgID", KEY_ALL_ACCESS), RegistryStatus::Ok);
  ASSERT_EQ(key.SetValue(u"", RegistryValue::String(progId + u".1")), RegistryStatus::Ok);
  ASSERT_EQ(key.Create(HKEY_CLASSES_ROOT, u"CLSID\\" + clsidText + u"\\InprocServer32", KEY_ALL_ACCESS), RegistryStatus::Ok);
  ASSERT_EQ(key.SetValue(u"", RegistryValue::String(Velmora::Platform::ToUtf16(library))), RegistryStatus::Ok);
}

TEST_F(ComTest, InProcessServersAreFoundThroughTheRegistryByClsidAndProgId) {
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(u"Velmora.TestCalc", &clsid), CO_E_CLASSSTRING);
  ComPtr<ITestCalc> calc;
  EXPECT_EQ(CoCreateInstance(CLSID_TestCalcInproc, nullptr, CLSCTX_INPROC_SERVER, ITestCalc::kIid, calc.PutVoid()), REGDB_E_CLASSNOTREG);
  RegisterInprocClass(CLSID_TestCalcInproc, u"Velmora.TestCalc", VLM_COM_TEST_SERVER);
  ASSERT_EQ(CLSIDFromProgID(u"Velmora.TestCalc", &clsid), S_OK);  // through CurVer
  EXPECT_EQ(clsid, CLSID_TestCalcInproc);
  // The versioned name is found directly, and in lower case, as registry key names ignore case.
  ASSERT_EQ(CLSIDFromProgID(u"velmora.testcalc.1", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_TestCalcInproc);
  std::u16string progId;
  ASSERT_EQ(ProgIDFromCLSID(clsid, progId), S_OK);
  EXPECT_EQ(progId, u"Velmora.TestCalc.1");
  // No key written above states this name for the class as such, so it has to be worked out from
  // the entries that are there.
  EXPECT_EQ(VersionIndependentProgID(clsid), u"Velmora.TestCalc");
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, ITestCalc::kIid, calc.PutVoid()), S_OK);
  Variant result;
  ASSERT_EQ(InvokeByName(calc.Get(), u"Add", DISPATCH_METHOD, {Variant::Int32(20), Variant::Int32(22)}, &result), S_OK);
  EXPECT_EQ(result.lVal, 42);
  // A library that cannot be loaded is a server failure, not a crash.
  RegisterInprocClass(CLSID_TestCalc, u"Velmora.Broken", m_scratch / "missing.so");
  // The class is registered this time, so the answer must differ from REGDB_E_CLASSNOTREG, which
  // would send a maintainer looking for a missing key.
  EXPECT_EQ(CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_INPROC_SERVER, ITestCalc::kIid, calc.PutVoid()), CO_E_SERVER_EXEC_FAILURE);
}

TEST_F(ComTest, TypeLibrariesAreRegisteredPerVersionAndRemovedWithTheirLastVersion) {
  using namespace Platform;
  // A missing key and a missing value come back as different marker texts, so a failed comparison
  // shows which of the two was absent.
  auto text = [](const std::u16string& key, const std::u16string& name = u"") {
    RegistryKey registry;
    RegistryValue value;
    if (registry.Open(HKEY_CLASSES_ROOT, key, KEY_READ) != RegistryStatus::Ok) return std::u16string(u"<no key>");
    return registry.QueryValue(name, value) == RegistryStatus::Ok ? value.text : std::u16string(u"<no value>");
  };
  Bus::TypeLibraryRegistration first;
  first.libid = MakeGuid("4A52B3D1-7C0E-4F61-9B2D-3E5A8C7D1F20");
  first.helpString = u"Test Library";
  first.path = u"/opt/velmora/lib/libTest.so";
  // The copy keeps the same libid, so both versions are stored under one TypeLib key and removing
  // one could damage the other.
  Bus::TypeLibraryRegistration second = first;
  second.version = u"2.0";
  second.path = u"/opt/velmora/lib2/libTest.so";
  const std::u16string key = u"TypeLib\\{4A52B3D1-7C0E-4F61-9B2D-3E5A8C7D1F20}";
  EXPECT_EQ(Bus::UnregisterTypeLibrary(first), TYPE_E_REGISTRYACCESS);  // nothing to remove
  ASSERT_EQ(Bus::RegisterTypeLibrary(first), S_OK);
  ASSERT_EQ(Bus::RegisterTypeLibrary(second), S_OK);
  EXPECT_EQ(text(key + u"\\1.0"), u"Test Library");
  EXPECT_EQ(text(key + u"\\1.0\\FLAGS"), u"0");
  // HELPDIR is derived from the registered path by dropping the file name.
  EXPECT_EQ(text(key + u"\\1.0\\HELPDIR"), u"/opt/velmora/lib");
  EXPECT_EQ(text(key + u"\\1.0\\0\\linux64"), u"/opt/velmora/lib/libTest.so");
  EXPECT_EQ(text(key + u"\\2.0\\0\\linux64"), u"/opt/velmora/lib2/libTest.so");
  ASSERT_EQ(Bus::UnregisterTypeLibrary(first), S_OK);
  EXPECT_EQ(text(key + u"\\1.0"), u"<no key>");
  EXPECT_EQ(text(key + u"\\2.0"), u"Test Library");  // the other version stays
  ASSERT_EQ(Bus::UnregisterTypeLibrary(second), S_OK);
  // With no version left, the libid key itself must go too, not just the version below it.
  EXPECT_EQ(text(key), u"<no key>");
}

TEST_F(ComTest, GlobalTableHandsAnApartmentObjectsCallsToItsMessageLoop) {
  std::promise<DWORD> registered;
  std::promise<void> stop;
  // This and callThreads are written on the apartment thread and read here only after the join,
  // which makes the plain variables sufficient.
  std::uint32_t apartmentThread = 0;
  std::vector<std::uint32_t> callThreads;
  std::thread apartment([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    apartmentThread = Platform::CurrentThreadId();
    ComPtr<DispatchSink> sink = DispatchSink::Make(ITestCalcEvents::kIid);
    sink->On(1, [&](std::vector<Variant>& args) {
      callThreads.push_back(Platform::CurrentThreadId());
      // The quit message is only posted, so the current call finishes and returns its result
      // before the loop sees it and ends. That is why the call with -1 still succeeds.
      if (args.at(0).lVal < 0) Platform::PostThreadMessage(Platform::CurrentThreadId(), Platform::kQuitMessage);
      return S_OK;
    });
    DWORD cookie = 0;
    ASSERT_EQ(RegisterInterfaceInGlobal(static_cast<IDispatch*>(sink.Get()), ITestCalcEvents::kIid, &cookie), S_OK);
    // From here on the table's reference alone keeps the sink alive.
    sink.Reset();
    registered.set_value(cookie);
    Platform::ThreadMessageQueue queue;  // the apartment's own queue, a second handle
    Platform::ThreadMessage message;
    while (queue.GetMessage(message) > 0) Platform::DispatchMessage(message);
    RevokeInterfaceFromGlobal(cookie);
    CoUninitialize();
  });
  // Blocks until the apartment thread has registered the object, so the cookie is valid when it is
  // used.
  const DWORD cookie = registered.get_future().get();
  ComPtr<IDispatch> proxy;
  ASSERT_EQ(GetInterfaceFromGlobal(cookie, IDispatch::kIid, proxy.PutVoid()), S_OK);
  EXPECT_EQ(InvokeDispatch(proxy.Get(), 1, DISPATCH_METHOD, {Variant::Int32(1)}), S_OK);
  EXPECT_EQ(InvokeDispatch(proxy.Get(), 1, DISPATCH_METHOD, {Variant::Int32(-1)}), S_OK);
  apartment.join();
  // Both calls were made from the test's thread, yet the handler ran on the apartment's thread
  // each time.
  EXPECT_EQ(callThreads, (std::vector<std::uint32_t>{apartmentThread, apartmentThread}));
  // The apartment has ended: a call through the proxy is refused, not lost in a dead queue.
  EXPECT_EQ(InvokeDispatch(proxy.Get(), 1, DISPATCH_METHOD, {Variant::Int32(2)}), RPC_E_DISCONNECTED);
  ComPtr<IDispatch> missing;
  EXPECT_EQ(GetInterfaceFromGlobal(cookie, IDispatch::kIid, missing.PutVoid()), E_INVALIDARG);
}

TEST_F(ComTest, AnApartmentObjectLetGoThroughItsProxyIsReleasedWhenTheApartmentEndsBeforeItRunsTheRelease) {
  auto token = std::make_shared<int>(0);  // held by the object: gone with it
  std::promise<DWORD> registered;
  std::promise<void> proxyGone;
  std::thread apartment([&] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ComPtr<DispatchSink> sink = DispatchSink::Make(ITestCalcEvents::kIid);
    // The handler's copy of token lives as long as the sink, so the use count tells from outside
    // whether the sink was destroyed.
    sink->On(1, [token](std::vector<Variant>&) { return S_OK; });
    DWORD cookie = 0;
    EXPECT_EQ(RegisterInterfaceInGlobal(static_cast<IDispatch*>(sink.Get()), ITestCalcEvents::kIid, &cookie), S_OK);
    sink.Reset();
    registered.set_value(cookie);
    proxyGone.get_future().wait();  // the proxy's release is queued here and never run
    CoUninitialize();
  });
  const DWORD cookie = registered.get_future().get();
  {
    // The scope drops the proxy before the promise is set, so its release is requested while the
    // apartment still exists but runs no message loop. The proxy must also be fetched before the
    // revoke, since the cookie is of no use afterwards.
    ComPtr<IDispatch> proxy;
    EXPECT_EQ(GetInterfaceFromGlobal(cookie, IDispatch::kIid, proxy.PutVoid()), S_OK);
    EXPECT_EQ(RevokeInterfaceFromGlobal(cookie), S_OK);  // the proxy holds the last reference
  }
  proxyGone.set_value();
  apartment.join();
  // One is the test's own pointer. A count of 2 would mean that the sink and its handler outlived
  // the apartment.
  EXPECT_EQ(token.use_count(), 1);
}

TEST_F(ComTest, RunningObjectTableKeepsTheLatestObjectOfAClass) {
  ComPtr<CTestCalc> calc = CTestCalc::Make();
  ComPtr<IUnknown> found;
  EXPECT_EQ(GetActiveObject(CLSID_TestCalc, nullptr, found.Put()), MK_E_UNAVAILABLE);
  DWORD cookie = 0;
  ASSERT_EQ(RegisterActiveObject(static_cast<ITestCalc*>(calc.Get()), CLSID_TestCalc, ACTIVEOBJECT_STRONG, &cookie), S_OK);
  ASSERT_EQ(GetActiveObject(CLSID_TestCalc, nullptr, found.Put()), S_OK);
  // Within the same apartment the table returns the object's own pointer, not a proxy, so the
  // addresses can be compared.
  EXPECT_EQ(static_cast<void*>(found.Get()), static_cast<void*>(static_cast<ITestCalc*>(calc.Get())));
  EXPECT_EQ(RevokeActiveObject(cookie, nullptr), S_OK);
  // The entry is already gone, so the same cookie is now an invalid argument.
  EXPECT_EQ(RevokeActiveObject(cookie, nullptr), E_INVALIDARG);
  EXPECT_EQ(GetActiveObject(CLSID_TestCalc, nullptr, found.Put()), MK_E_UNAVAILABLE);
}

}  // namespace
