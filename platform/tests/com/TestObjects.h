// A small automation object for the COM layer's tests: a dual interface with a method, a
// property, an out parameter, an object argument and an event source. The test server library
// and the tests build it from this one header.
#pragma once

#include <map>

#include "platform/com/Bus.h"
#include "platform/com/Runtime.h"

namespace Velmora::Com::Testing {

// Both ids lead to CTestCalc: this one through the peer process as a local server, the next
// through the in-process library. A test picks the way of activation by the id.
inline constexpr CLSID CLSID_TestCalc = MakeGuid("5B0D7C1E-3A52-4F0B-9D1C-6E2A4B7F8A01");
inline constexpr CLSID CLSID_TestCalcInproc = MakeGuid("5B0D7C1E-3A52-4F0B-9D1C-6E2A4B7F8A02");

// The registration of a test class "Velmora.<name>" ("Velmora.<name>.1", "<name> Class") served by
// `server`: a local server's command, else an in-process server's library.
inline Bus::ClassRegistration TestRegistration(const CLSID& clsid, const std::u16string& name, const std::u16string& server,
                                               bool localServer) {
  Bus::ClassRegistration registration;
  registration.clsid = clsid;
  registration.friendlyName = name + u" Class";
  registration.progId = u"Velmora." + name + u".1";
  registration.independentProgId = u"Velmora." + name;
  registration.localServer = localServer;
  registration.server = server;
  return registration;
}

// The vtable half of the dual interface. The same members are reached by DISPID through
// TestCalcDescription and CTestCalc::Handlers, so a change here has to be made in both. A final
// out pointer such as sum or length is not a parameter there but the call's result.
struct ITestCalc : IDispatch {
  using Base = IDispatch;
  static constexpr IID kIid = MakeGuid("5B0D7C1E-3A52-4F0B-9D1C-6E2A4B7F8A10");
  virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;
  virtual HRESULT get_Name(BSTR* name) = 0;
  virtual HRESULT put_Name(BSTR name) = 0;
  virtual HRESULT Fire(LONG value) = 0;
  virtual HRESULT Describe(IDispatch* other, BSTR* text) = 0;
  virtual HRESULT Split(BSTR text, BSTR* rest, LONG* length) = 0;
};

// A second dual face: its DISPIDs mean other members than the default face's (1 Scale here, Add
// there), a property that takes an index, and events that hand out objects.
struct ITestCalcMore : IDispatch {
  using Base = IDispatch;
  // No methods are added to the vtable, so the members of this face are reached through Invoke
  // only.
  static constexpr IID kIid = MakeGuid("5B0D7C1E-3A52-4F0B-9D1C-6E2A4B7F8A12");
};

// A sink receives these events through Invoke, by the DISPIDs in TestCalcEventsDescription; there
// are no vtable methods to implement.
struct ITestCalcEvents : IDispatch {
  using Base = IDispatch;
  static constexpr IID kIid = MakeGuid("5B0D7C1E-3A52-4F0B-9D1C-6E2A4B7F8A11");
};

// Each row holds DISPID, name, kind of call, result type and parameters. Name has two rows under
// DISPID 2, told apart by get and put, and the value being put is the unnamed parameter. In Split,
// rest is by reference so that it can be written back, while length is the VT_I4 result.
inline const DispInterface& TestCalcDescription() {
  static const DispInterface description{
      "ITestCalc",
      ITestCalc::kIid,
      {
          {1, "Add", DISPATCH_METHOD, VT_I4, {{"a", VT_I4}, {"b", VT_I4}}},
          {2, "Name", DISPATCH_PROPERTYGET, VT_BSTR, {}},
          {2, "Name", DISPATCH_PROPERTYPUT, VT_EMPTY, {{"", VT_BSTR}}},
          {3, "Fire", DISPATCH_METHOD, VT_EMPTY, {{"value", VT_I4}}},
          {4, "Describe", DISPATCH_METHOD, VT_BSTR, {{"other", VT_DISPATCH}}},
          {5, "Split", DISPATCH_METHOD, VT_I4, {{"text", VT_BSTR}, {"rest", VT_BYREF | VT_BSTR}}},
      }};
  return description;
}

// CTestCalc::Fire and HandOut pass 1 and 2 to the connection point as plain numbers, so they must
// change together with these rows.
inline const DispInterface& TestCalcEventsDescription() {
  static const DispInterface description{"ITestCalcEvents",
                                         ITestCalcEvents::kIid,
                                         {{1, "Ticked", DISPATCH_METHOD, VT_EMPTY, {{"value", VT_I4}}},
                                          {2, "Handed", DISPATCH_METHOD, VT_EMPTY, {{"object", VT_DISPATCH}}}}};
  return description;
}

// Item takes its index first in both directions and the new value last, which is why args[0] is
// the index in the get and the put handler alike.
inline const DispInterface& TestCalcMoreDescription() {
  static const DispInterface description{
      "ITestCalcMore",
      ITestCalcMore::kIid,
      {
          {1, "Scale", DISPATCH_METHOD, VT_I4, {{"value", VT_I4}}},
          {2, "Item", DISPATCH_PROPERTYGET, VT_I4, {{"index", VT_I4}}},
          {2, "Item", DISPATCH_PROPERTYPUT, VT_EMPTY, {{"index", VT_I4}, {"", VT_I4}}},
          {3, "HandOut", DISPATCH_METHOD, VT_EMPTY, {{"count", VT_I4}}},
      }};
  return description;
}

// Named ahead because TestCalcMoreTables needs it as a template argument, while the class in turn
// takes that struct as one of its own.
class CTestCalc;

// The tables of CTestCalc's second face.
struct TestCalcMoreTables {
  static const DispInterface& Description() { return TestCalcMoreDescription(); }
  // Only declared here; the body uses members of CTestCalc and so has to follow the complete
  // class.
  static const DispatchMap<CTestCalc>& Handlers();
};

// One object with two dispatch faces: the first uses the class's own Description and Handlers, the
// second those of TestCalcMoreTables, so DISPID 1 is Add on one and Scale on the other. Code that
// passes the object as IDispatch casts to ITestCalc first, which settles which of the two faces is
// meant.
class CTestCalc final : public ComObject<CTestCalc, DispatchImpl<CTestCalc, ITestCalc>, DispatchImpl<CTestCalc, ITestCalcMore, TestCalcMoreTables>,
                                         ConnectionPointContainerImpl<CTestCalc>> {
 public:
  CTestCalc() { m_events = &AddConnectionPoint(ITestCalcEvents::kIid); }

  // The sum is formed in 64 bits and then cut to LONG, so overflow wraps instead of being
  // undefined: 2147483647 + 1 gives -2147483648.
  HRESULT Add(LONG a, LONG b, LONG* sum) override {
    if (sum == nullptr) return E_POINTER;
    *sum = static_cast<LONG>(static_cast<std::int64_t>(a) + b);
    return S_OK;
  }
  // Each call allocates a new BSTR, which by COM's rules the caller frees.
  HRESULT get_Name(BSTR* name) override {
    if (name == nullptr) return E_POINTER;
    *name = SysAllocString(std::u16string_view(m_name));
    return S_OK;
  }
  // The text is copied, so the BSTR stays the caller's.
  HRESULT put_Name(BSTR name) override {
    m_name = std::u16string(BstrView(name));
    return S_OK;
  }
  HRESULT Fire(LONG value) override { return m_events->Fire(1, {Variant::Int32(value)}); }
  // "<name of the other object>/<its Add(2, 3)>": reads the caller's own object back.
  HRESULT Describe(IDispatch* other, BSTR* text) override {
    if (text == nullptr) return E_POINTER;
    if (other == nullptr) return E_INVALIDARG;
    Variant name, sum;
    // Both calls go by name through IDispatch, so the other object may live in another process and
    // needs no ITestCalc vtable. A failure is returned at once and leaves *text unset.
    HRESULT hr = InvokeByName(other, u"Name", DISPATCH_PROPERTYGET, {}, &name);
    if (FAILED(hr)) return hr;
    hr = InvokeByName(other, u"Add", DISPATCH_METHOD, {Variant::Int32(2), Variant::Int32(3)}, &sum);
    if (FAILED(hr)) return hr;
    // An object still named calc gives "calc/5". Only the last digit is written, so a sum of 12
    // would show as 2, and a result that is not VT_I4 shows as "?".
    const std::u16string joined = name.TextValue() + u"/" + (sum.vt == VT_I4 ? std::u16string(1, static_cast<char16_t>(u'0' + sum.lVal % 10)) : u"?");
    *text = SysAllocString(std::u16string_view(joined));
    return S_OK;
  }
  // The text up to the first space (the retval is its length), the rest after it.
  HRESULT Split(BSTR text, BSTR* rest, LONG* length) override {
    if (rest == nullptr || length == nullptr) return E_POINTER;
    const std::u16string_view view = BstrView(text);
    // "ab cd ef" gives length 2 and rest "cd ef": only the first space splits. Without a space the
    // length is that of the whole text and the rest is empty; a leading space gives length 0.
    const std::size_t space = view.find(u' ');
    *length = static_cast<LONG>(space == std::u16string_view::npos ? view.size() : space);
    *rest = SysAllocString(space == std::u16string_view::npos ? std::u16string_view() : view.substr(space + 1));
    return S_OK;
  }

  // ITestCalcMore: ten times the value; items by index; `count` Handed events, each with a new
  // object.
  LONG Scale(LONG value) const { return value * 10; }
  // Holds the values of Item; public because the second face's handlers stand outside the class.
  std::map<LONG, LONG> items;
  HRESULT HandOut(LONG count) {
    // A count of zero or less fires nothing and succeeds. The first failing event ends the loop,
    // and those already fired are not taken back.
    for (LONG i = 0; i < count; ++i) {
      // This reference ends with each round, so a sink that wants to keep the object must hold one
      // of its own.
      auto other = CTestCalc::Make();
      const HRESULT hr = m_events->Fire(2, {Variant::Dispatch(static_cast<ITestCalc*>(other.Get()))});
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  static const DispInterface& Description() { return TestCalcDescription(); }
  static const DispatchMap<CTestCalc>& Handlers() {
    // Keyed by DISPID and kind of call, which separates the get and put of Name. The handlers read
    // args by position and type without checks of their own, so they depend on the order and types
    // given in TestCalcDescription.
    static const DispatchMap<CTestCalc> handlers{
        {{1, DISPATCH_METHOD}, [](CTestCalc& self, DispCall& call) {
           LONG sum = 0;
           const HRESULT hr = self.Add(call.args[0].lVal, call.args[1].lVal, &sum);
           call.result = Variant::Int32(sum);
           return hr;
         }},
        {{2, DISPATCH_PROPERTYGET}, [](CTestCalc& self, DispCall& call) {
           Bstr name;
           const HRESULT hr = self.get_Name(name.Put());
           call.result = Variant::Text(name.View());
           return hr;
         }},
        {{2, DISPATCH_PROPERTYPUT}, [](CTestCalc& self, DispCall& call) { return self.put_Name(call.args[0].bstrVal); }},
        {{3, DISPATCH_METHOD}, [](CTestCalc& self, DispCall& call) { return self.Fire(call.args[0].lVal); }},
        {{4, DISPATCH_METHOD}, [](CTestCalc& self, DispCall& call) {
           Bstr text;
           const HRESULT hr = self.Describe(call.args[0].pdispVal, text.Put());
           call.result = Variant::Text(text.View());
           return hr;
         }},
        {{5, DISPATCH_METHOD}, [](CTestCalc& self, DispCall& call) {
           Bstr rest;
           LONG length = 0;
           const HRESULT hr = self.Split(call.args[0].bstrVal, rest.Put(), &length);
           // Writing into args[1] is how the by-reference rest gets back to the caller; the length
           // travels as the result.
           call.args[1] = Variant::Text(rest.View());
           call.result = Variant::Int32(length);
           return hr;
         }},
    };
    return handlers;
  }

 private:
  std::u16string m_name = u"calc";
  // Set once in the constructor and not released here; Fire and HandOut use it without a null
  // check.
  ConnectionPoint* m_events = nullptr;
};

inline const DispatchMap<CTestCalc>& TestCalcMoreTables::Handlers() {
  static const DispatchMap<CTestCalc> handlers{
      {{1, DISPATCH_METHOD}, [](CTestCalc& self, DispCall& call) {
         call.result = Variant::Int32(self.Scale(call.args[0].lVal));
         return S_OK;
       }},
      {{2, DISPATCH_PROPERTYGET}, [](CTestCalc& self, DispCall& call) {
         // Reading an index that was never put inserts it with 0 and answers 0, not an error.
         call.result = Variant::Int32(self.items[call.args[0].lVal]);
         return S_OK;
       }},
      {{2, DISPATCH_PROPERTYPUT}, [](CTestCalc& self, DispCall& call) {
         self.items[call.args[0].lVal] = call.args[1].lVal;
         return S_OK;
       }},
      {{3, DISPATCH_METHOD}, [](CTestCalc& self, DispCall& call) { return self.HandOut(call.args[0].lVal); }},
  };
  return handlers;
}

}  // namespace Velmora::Com::Testing
