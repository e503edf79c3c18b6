// The maker's headset as the Swyx client's audio device: the collection finds the first of the
// maker's HID headsets in the published device-interface list, pairs it with the client's audio
// volume controls of the audio device of its name, and answers the client's questions about it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AudioDevices.h"
#include "HostHarness.h"
#include "platform/DeviceInterfaces.h"
#include "platform/Text.h"
#include "swyx_client/SwyxClientDouble.h"

namespace {

using SwyxAddIn::CVlmAudioDevice;
using SwyxAddIn::CVlmAudioDeviceCollection;
using Swyx::Double::SwyxClient;
using Swyx::Double::VolumeControl;
using Velmora::Com::ComPtr;
using Velmora::Com::E_FAIL;
using Velmora::Com::E_INVALIDARG;
using Velmora::Com::S_OK;
using Velmora::Com::Variant;
using Velmora::Platform::DeviceInterface;
using Velmora::Platform::kHidInterfaceClass;

// Builds one published HID interface. The id goes into the path as text, so "1F4B&PID_A105" gives
// a path with "HID#VID_1F4B&PID_A105#", while vendor and product are passed again as numbers; keep
// the two in step. The rest of the path is fixed, so two headsets in one list need different ids
// to have different paths. An install state of 0 is an installed device.
DeviceInterface Hid(const std::string& id, std::uint16_t vendor, std::uint16_t product, const std::u16string& name,
                    std::uint32_t installState = 0) {
  return {u"\\\\?\\HID#VID_" + Velmora::Platform::ToUtf16(id) + u"#8&1&0&0001#{4d1e55b2-f16f-11cf-88cb-001111000030}",
          kHidInterfaceClass, installState, vendor, product, name};
}

// Speakers (direction 0) and microphone (direction 1), with a control of a kind that is no volume.
std::vector<VolumeControl> BothDirections(const std::string& prefix) {
  // Each entry is kind, direction and name. Kinds 1 and 3 count as volumes here and kind 2 does
  // not.
  return {{2, 0, prefix + " Other"}, {1, 0, prefix + " Speakers"}, {3, 1, prefix + " Microphone"}};
}

// Takes ownership of the string: it is copied to UTF-8 and then freed, so a caller may pass each
// result only once and must fill the variable again before the next use.
std::string Text(Velmora::Com::BSTR text) {
  const std::string value = Velmora::Platform::ToUtf8(Velmora::Com::BstrView(text));
  Velmora::Com::SysFreeString(text);
  return value;
}

// Plays the Swyx client: a test publishes HID interfaces, gives the client's double audio devices
// of matching names, and lets the collection pair them. Count() must come before anything else
// that uses m_collection, since it creates the collection and does the search; Device() then
// fetches from what that search found. Collection and devices are used and released on the
// client's thread, and the number of open HID handles shows whether a device object is still
// alive.
class SwyxAudioDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_client.Start()); }
  void TearDown() override {
    // The collection has to be released before Stop(), while the client's thread can still run the
    // call.
    m_client.RunOnClientThread([this] { m_collection.Reset(); });
    m_client.Stop();
  }

  // Replaces the whole list, so an empty vector stands for a headset that was unplugged. A failed
  // assertion here leaves only this helper; the test itself goes on.
  void Publish(const std::vector<DeviceInterface>& interfaces) {
    std::string error;
    ASSERT_TRUE(Velmora::Platform::PublishDeviceInterfaces(interfaces, &error)) << error;
  }
  // Runs on the client's thread, where the client uses the collection.
  void OnClient(const std::function<void()>& call) { m_client.RunOnClientThread(call); }
  std::int32_t Count() {
    // Starts at -1 so that a count that was never written cannot pass for an empty collection.
    std::int32_t count = -1;
    OnClient([&] {
      if (!m_collection) m_collection = CVlmAudioDeviceCollection::Make();
      EXPECT_EQ(m_collection->GetCount(&count), S_OK);
    });
    return count;
  }
  // Gives a null pointer when Item() refuses the position, which is why the tests check the result
  // before using it. The device is used after the local Variant is gone, so the returned pointer
  // must hold a reference of its own.
  ComPtr<CVlmAudioDevice> Device(std::int32_t position) {
    ComPtr<CVlmAudioDevice> device;
    OnClient([&] {
      Variant item;
      if (m_collection->Item(Variant::Int32(position), &item) != S_OK) return;
      device = ComPtr<CVlmAudioDevice>(static_cast<CVlmAudioDevice*>(static_cast<Swyx::IAudioDevice*>(item.pdispVal)));
    });
    return device;
  }

  HostTesting::ScratchFolders m_scratch;
  SwyxClient m_client;
  ComPtr<CVlmAudioDeviceCollection> m_collection;
};

TEST_F(SwyxAudioDeviceTest, WithoutTheMakersHeadsetTheCollectionIsEmpty) {
  EXPECT_EQ(Count(), 0) << "nothing published";
  Publish({Hid("0fff&PID_A105", 0x0FFF, 0xA105, u"Other Headset"),
           Hid("1F4B&PID_A105", 0x1F4B, 0xA105, u"Corvin 300 UC", 3)});
  // Both names get complete audio devices, so the count of 0 can come only from the vendor and the
  // install state, not from missing controls.
  m_client.AddAudioDevice("Corvin 300 UC", BothDirections("Corvin"));
  m_client.AddAudioDevice("Other Headset", BothDirections("Other"));
  EXPECT_EQ(Count(), 0) << "another maker's headset, and one not installed";
  OnClient([&] {
    std::int32_t value = 7;
    EXPECT_EQ(m_collection->CheckNotEmpty(&value), E_FAIL);
    EXPECT_EQ(m_collection->CheckNotEmpty(nullptr), E_INVALIDARG);
    Variant item;
    EXPECT_EQ(m_collection->Item(Variant::Int32(1), &item), E_FAIL);
    Velmora::Com::BSTR text = nullptr;
    EXPECT_EQ(m_collection->GetVersion(&text), S_OK);
    EXPECT_EQ(Text(text), "1.0.0.0");
    EXPECT_EQ(m_collection->GetName(&text), S_OK);
    EXPECT_EQ(Text(text), "Velmora Plugin");
    EXPECT_EQ(m_collection->Initialize(5), S_OK);
    EXPECT_EQ(m_collection->Start(), S_OK);
  });
  // Neither rejected interface may leave a handle open.
  EXPECT_EQ(Velmora::Platform::OpenHidInterfaceCount(), 0u);
}

TEST_F(SwyxAudioDeviceTest, TheHeadsetAnswersAsTheClientsAudioDevice) {
  Publish({Hid("1F4B&PID_A105", 0x1F4B, 0xA105, u"Corvin 300 UC")});
  m_client.AddAudioDevice("Corvin 300 UC", BothDirections("Corvin"));
  ASSERT_EQ(Count(), 1);
  EXPECT_EQ(Velmora::Platform::OpenHidInterfaceCount(), 1u) << "the device holds the headset's handle";
  ComPtr<CVlmAudioDevice> device = Device(1);
  ASSERT_TRUE(device);
  OnClient([&] {
    std::int32_t value = -1;
    EXPECT_EQ(m_collection->CheckNotEmpty(&value), S_OK);
    // Success also writes 0, over the -1 set above.
    EXPECT_EQ(value, 0);
    Velmora::Com::BSTR text = nullptr;
    ASSERT_EQ(device->GetName(&text), S_OK);
    EXPECT_EQ(Text(text), "Corvin 300 UC");
    ASSERT_EQ(device->GetVersion(&text), S_OK);
    EXPECT_EQ(Text(text), "1.0");
    EXPECT_EQ(device->ProductId(), 0xA105);

    // Type 1 (a headset outside the type-2 list).
    const std::pair<std::int32_t, std::int32_t> types[] = {{1, 1}, {2, 0}, {0, 0}};
    for (const auto& [type, answer] : types) {
      ASSERT_EQ(device->IsOfType(type, &value), S_OK);
      EXPECT_EQ(value, answer) << type;
    }
    // Each row is type, control and expected answer. The headset supports controls 0, 1 and 3 of
    // its own type 1; for type 2 even control 0 is refused.
    const std::int32_t supported[][3] = {{1, 0, 1}, {1, 1, 1}, {1, 3, 1}, {1, 2, 0}, {1, 4, 0}, {2, 0, 0}};
    for (const auto& row : supported) {
      ASSERT_EQ(device->Supports(row[0], row[1], &value), S_OK);
      EXPECT_EQ(value, row[2]) << row[0] << "/" << row[1];
    }
    Variant list;
    ASSERT_EQ(device->GetTypes(&list), S_OK);
    ASSERT_EQ(list.vt, Velmora::Com::VT_ARRAY | Velmora::Com::VT_I4);
    std::int32_t upper = -1;
    Velmora::Com::SafeArrayGetUBound(list.parray, 1, &upper);
    // The array starts at index 0, so an upper bound of 0 means exactly one element, read below as
    // type 1.
    EXPECT_EQ(upper, 0) << "one entry";
    const std::int32_t first = 0;
    Velmora::Com::SafeArrayGetElement(list.parray, &first, &value);
    EXPECT_EQ(value, 1);

    // The controls: 0 names the microphone (direction 1), 1 to 3 the speakers, others nothing.
    const std::pair<std::int32_t, const char*> names[] = {
        {0, "Corvin Microphone"}, {1, "Corvin Speakers"}, {3, "Corvin Speakers"}, {4, ""}, {-1, ""}};
    for (const auto& [which, name] : names) {
      ASSERT_EQ(device->GetControlName(which, &text), S_OK);
      EXPECT_EQ(Text(text), name) << which;
    }
    Variant controls;
    ASSERT_EQ(device->GetControlNames(&controls), S_OK);
    ASSERT_EQ(controls.vt, Velmora::Com::VT_ARRAY | Velmora::Com::VT_BSTR);
    // The order differs from GetControlName(): here the speakers come first and the microphone
    // second, while there 0 is the microphone.
    for (std::int32_t at = 0; at < 2; ++at) {
      Velmora::Com::BSTR entry = nullptr;
      ASSERT_EQ(Velmora::Com::SafeArrayGetElement(controls.parray, &at, &entry), S_OK);
      EXPECT_EQ(Text(entry), at == 0 ? "Corvin Speakers" : "Corvin Microphone");
    }
    // Only 1 switches, the speakers, with the value's low byte.
    EXPECT_EQ(device->SetControlSwitch(2, 1), S_OK);
    // 0x100 has a low byte of 0 and switches off, though the whole value is not zero; 0x101 has a
    // low byte of 1 and switches on. The call for control 2 above succeeds as well but must leave
    // no trace, so the journal checked after this block holds exactly two entries.
    EXPECT_EQ(device->SetControlSwitch(1, 0x100), S_OK);
    EXPECT_EQ(device->SetControlSwitch(1, 0x101), S_OK);

    // The selection flag, and the fixed answers.
    ASSERT_EQ(device->GetSelected(&value), S_OK);
    EXPECT_EQ(value, 0);
    device->Select();
    device->GetSelected(&value);
    EXPECT_EQ(value, 1);
    device->Deselect();
    device->GetSelected(&value);
    EXPECT_EQ(value, 0);
    // A value none of the getters returns, so that the 0 below proves the first one wrote its
    // answer.
    value = 9;
    EXPECT_EQ(device->GetValue10(&value), S_OK);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(device->GetValue26(4, &value), S_OK);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(device->GetValue28(1, 2, &value), S_OK);
    EXPECT_EQ(value, 1000);
    EXPECT_EQ(device->GetValue11(nullptr), E_INVALIDARG);
    EXPECT_EQ(device->GetName(nullptr), E_INVALIDARG);
    EXPECT_EQ(device->IsOfType(1, nullptr), E_INVALIDARG);
    EXPECT_EQ(device->GetTypes(nullptr), E_INVALIDARG);
    EXPECT_EQ(device->Supports(1, 0, nullptr), E_INVALIDARG);

    // Its faces: the client's and the event source (which never fires); the collection also
    // answers the library's own face.
    ComPtr<Velmora::Com::IUnknown> face;
    EXPECT_EQ(device->QueryInterface(Swyx::IAudioDevice::kIid, face.PutVoid()), S_OK);
    EXPECT_EQ(device->QueryInterface(Velmora::Com::IDispatch::kIid, face.PutVoid()), S_OK);
    EXPECT_EQ(device->QueryInterface(SwyxAddIn::IID_IVlmAudioDevice, face.PutVoid()), Velmora::Com::E_NOINTERFACE);
    ComPtr<Velmora::Com::IConnectionPoint> point;
    ComPtr<Velmora::Com::IConnectionPointContainer> container;
    ASSERT_EQ(device->QueryInterface(Velmora::Com::IConnectionPointContainer::kIid, container.PutVoid()), S_OK);
    EXPECT_EQ(container->FindConnectionPoint(SwyxAddIn::DIID_IVlmAudioDeviceEvents, point.Put()), S_OK);
    EXPECT_EQ(m_collection->QueryInterface(SwyxAddIn::IID_IVlmAudioDeviceCollection, face.PutVoid()), S_OK);
  });
  EXPECT_EQ(m_client.Take(), (std::vector<std::string>{"switch Corvin Speakers 0", "switch Corvin Speakers 1"}));

  // The list empties; the device keeps its handle while the client holds it.
  OnClient([&] { EXPECT_EQ(m_collection->Clear(), S_OK); });
  EXPECT_EQ(Velmora::Platform::OpenHidInterfaceCount(), 1u);
  // This is the last reference, so the handle closes here and not at Clear().
  OnClient([&] { device.Reset(); });
  EXPECT_EQ(Velmora::Platform::OpenHidInterfaceCount(), 0u);
}

TEST_F(SwyxAudioDeviceTest, AType2HeadsetIsOfType2) {
  // Only the product differs in kind from the type 1 headset: 0xA101 is answered as type 2, and as
  // that type alone.
  Publish({Hid("1F4B&PID_A101", 0x1F4B, 0xA101, u"Corvin 100 Mono")});
  m_client.AddAudioDevice("Corvin 100 Mono", BothDirections("Mono"));
  ASSERT_EQ(Count(), 1);
  ComPtr<CVlmAudioDevice> device = Device(1);
  ASSERT_TRUE(device);
  OnClient([&] {
    std::int32_t value = 0;
    device->IsOfType(2, &value);
    EXPECT_EQ(value, 1);
    device->IsOfType(1, &value);
    EXPECT_EQ(value, 0);
    Variant list;
    ASSERT_EQ(device->GetTypes(&list), S_OK);
    const std::int32_t first = 0;
    Velmora::Com::SafeArrayGetElement(list.parray, &first, &value);
    EXPECT_EQ(value, 2);
    // Released here because the local pointer would otherwise let go on the test's thread when the
    // test ends.
    device.Reset();
  });
}

// Only the first of the maker's headsets in the list is looked at: when its audio device lacks a
// direction the count is 0 (the second is not tried) and its handle is closed.
TEST_F(SwyxAudioDeviceTest, OnlyTheFirstHeadsetCountsAndOneWithoutBothDirectionsGivesNone) {
  Publish({Hid("1F4B&PID_A105", 0x1F4B, 0xA105, u"Corvin 300 UC"), Hid("1F4B&PID_A106", 0x1F4B, 0xA106, u"Corvin 300 ANC UC")});
  // The second headset is complete, so a search that went on to it would count 1.
  m_client.AddAudioDevice("Corvin 300 ANC UC", BothDirections("Anc"));
  // Direction 1 has only a control of kind 2, which is not taken as a microphone, so the pair
  // stays incomplete despite two speaker controls.
  m_client.AddAudioDevice("Corvin 300 UC", {{1, 0, "Speakers"}, {4, 0, "Speakers 2"}, {2, 1, "Not a volume"}});
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(Velmora::Platform::OpenHidInterfaceCount(), 0u);
  // The first headset's audio device gets its microphone: now it is found, the later control of a
  // direction replacing the earlier one.
  m_client.AddAudioDevice("Corvin 300 UC", {{1, 0, "Speakers"}, {4, 0, "Speakers 2"}, {6, 1, "Mic"}});
  ASSERT_EQ(Count(), 1);
  ComPtr<CVlmAudioDevice> device = Device(1);
  ASSERT_TRUE(device);
  OnClient([&] {
    Velmora::Com::BSTR text = nullptr;
    device->GetName(&text);
    EXPECT_EQ(Text(text), "Corvin 300 UC");
    device->GetControlName(1, &text);
    // Kinds 1 and 4 both count as volumes of direction 0, and the one listed last wins.
    EXPECT_EQ(Text(text), "Speakers 2");
    device.Reset();
  });
  // No audio device of the headset's name at all.
  m_client.RemoveAudioDevice("Corvin 300 UC");
  EXPECT_EQ(Count(), 0);
  // The test gave up its pointer above, so the list held the last reference to the device, and
  // this count dropped it.
  EXPECT_EQ(Velmora::Platform::OpenHidInterfaceCount(), 0u);
}

// Every count looks afresh: a new device object each time, the earlier one out of the list.
TEST_F(SwyxAudioDeviceTest, EveryCountFindsTheHeadsetAfresh) {
  Publish({Hid("1F4B&PID_A105", 0x1F4B, 0xA105, u"Corvin 300 UC")});
  m_client.AddAudioDevice("Corvin 300 UC", BothDirections("Corvin"));
  ASSERT_EQ(Count(), 1);
  ComPtr<CVlmAudioDevice> first = Device(1);
  ASSERT_EQ(Count(), 1);
  ComPtr<CVlmAudioDevice> second = Device(1);
  ASSERT_TRUE(first && second);
  // The first device is still held, so its address cannot have been used again for the second;
  // different pointers really mean different objects.
  EXPECT_NE(first.Get(), second.Get());
  EXPECT_EQ(Velmora::Platform::OpenHidInterfaceCount(), 2u) << "the earlier device is still held";
  // This closes only the first handle: the list still refers to the second device until the next
  // Count() finds nothing and lets it go.
  OnClient([&] { first.Reset(); second.Reset(); });
  // The headset leaves.
  Publish({});
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(Velmora::Platform::OpenHidInterfaceCount(), 0u);
}

TEST_F(SwyxAudioDeviceTest, ItemTakesOneBasedIndexesOfTheUsualTypes) {
  Publish({Hid("1F4B&PID_A105", 0x1F4B, 0xA105, u"Corvin 300 UC")});
  m_client.AddAudioDevice("Corvin 300 UC", BothDirections("Corvin"));
  ASSERT_EQ(Count(), 1);
  OnClient([&] {
    // The by-reference variants only point at inner and innerText, so those two must outlive the
    // calls below.
    Variant inner = Variant::Int32(1);
    Variant byReference;
    byReference.vt = Velmora::Com::VT_BYREF | Velmora::Com::VT_VARIANT;
    byReference.pvarVal = &inner;
    Variant innerText = Variant::Text(u"1");
    Variant textByReference;
    textByReference.vt = Velmora::Com::VT_BYREF | Velmora::Com::VT_VARIANT;
    textByReference.pvarVal = &innerText;
    Variant null;
    null.vt = Velmora::Com::VT_NULL;
    struct Case {
      const char* what;
      Variant index;
      Velmora::Com::HRESULT result;
    };
    // The list holds one device, so 1 is the only valid index, with 0 and 2 just outside it on
    // either side. Text is refused even when it reads "1", directly or by reference: it is not
    // converted to a number.
    const Case cases[] = {
        {"I4 1", Variant::Int32(1), S_OK},          {"I2 1", Variant::Int16(1), S_OK},
        {"by reference I4 1", byReference, S_OK},  {"I4 0", Variant::Int32(0), E_FAIL},
        {"I4 2", Variant::Int32(2), E_FAIL},        {"I4 -1", Variant::Int32(-1), E_FAIL},
        {"NULL", null, E_FAIL},                     {"text", Variant::Text(u"1"), E_FAIL},
        {"by reference text", textByReference, E_FAIL},
    };
    for (const Case& test : cases) {
      Variant item;
      EXPECT_EQ(m_collection->Item(test.index, &item), test.result) << test.what;
      // The type is checked only after success, since a refused index promises nothing about the
      // item.
      if (test.result == S_OK) {
        EXPECT_EQ(item.vt, Velmora::Com::VT_DISPATCH) << test.what;
      }
    }
    // The index is valid here, so E_INVALIDARG instead of E_FAIL can come only from the null
    // result pointer.
    EXPECT_EQ(m_collection->Item(Variant::Int32(1), nullptr), E_INVALIDARG);
  });
}

}  // namespace
