// The faces of a host command are found by type-testing casts made in other modules: in a library
// loaded with dlopen (as the plug-ins and the firmware-update handlers are), the cast of a host
// command made in this program or in the runtime finds the same faces as a cast made here, and
// calls through them land on the operations their slots name.
#include <dlfcn.h>

#include <string>

#include "RuntimeFixture.h"

namespace TrilloSim::Testing {
namespace {

// VLM_TEST_PLUGIN_DIR has to be defined when this is compiled and name the folder the probe
// library is in.
const std::string kProbe = std::string(VLM_TEST_PLUGIN_DIR) + "/libSimFaceProbe.so";

using ProbeFunction = unsigned (*)(IHostCommand*);
using CallFunction = int (*)(IHostCommand*);

// Every face the catalogue knows, each answering something that tells which face was called.
class AllFacesHostCommand final : public IHostCommand,
                                  public IHostCommandInterfaces,
                                  public IHostCommandExt,
                                  public IDeviceSettings,
                                  public IDeviceSettingsExt,
                                  public IAdvanceSettingsExt,
                                  public IATDCommand,
                                  public IDeviceExtendedInfo,
                                  public ISDRSettings,
                                  public IDSPTuningCommand,
                                  public IMOCCommand,
                                  public ILyncRunningState {
 public:
  // Returning `this` converts to the base asked for, so the caller receives the address of that
  // part of the object and not that of the whole.
  IHostCommandInterfaces* getInterfaces() override { return this; }
  int setRing(bool) override { return 0; }  // the host command's and the MOC face's
  int getAudioState(int*) override { return 0; }
  int setAudioState(int) override { return 0; }
  int getMute(bool*) override { return 0; }
  int RegisterCommand(int) override { return 0; }
  int getFirmwareVersion(int, char16_t*, int) override { return kTrilloNotSupported; }

  // The five getters differ only in the type of `out`, from which Give deduces the face to hand
  // over.
  bool getDeviceSettingsExt(IDeviceSettingsExt** out) override { return Give(out, this); }
  bool getATDCommand(IATDCommand** out) override { return Give(out, this); }
  bool getAdvanceSettingsExt(IAdvanceSettingsExt** out) override { return Give(out, this); }
  bool getDeviceSettings(IDeviceSettings** out) override { return Give(out, this); }
  bool getHostCommandExt(IHostCommandExt** out) override { return Give(out, this); }

  int getBatteryLevel(int*) override { return 0; }
  int getHeadsetsInConference(int*) override { return 0; }
  int setMuteHeadset(bool) override { return 0; }
  int getHeadsetType(int*) override { return 0; }
  int requestHeadsetType() override { return 0; }
  int getHeadsetProductName(char16_t*, int) override { return 0; }
  int getBatteryInfo(int*, int*, int*) override { return 0; }
  int requestSerialNumber(int) override { return 0; }
  int getSerialNumber(int, std::uint8_t*, int) override { return 0; }
  int requestProximity() override { return 0; }
  int enableProximity(bool) override { return 0; }

  int setAcousticsReporting(int, bool) override { return 0; }
  int getMuteAlert(int*) override { return 0; }  // both settings faces: answered here by one body

  // The answers that matter differ by powers of ten (100 here, 1000 and 10000 below), so the sum
  // of several calls still shows which of them arrived. Most other operations answer 0 and add
  // nothing.
  int getDialTone(bool*) override { return 100; }
  int setVoiceNotes(bool) override { return 0; }
  int setPlayPcAudio(bool) override { return 0; }
  int setThirdAudioControl(bool) override { return 0; }

  const char16_t* getCallerId() override { return u""; }

  // The argument is multiplied in, so the answer also shows that the mode reached the operation:
  // setSdrMode(1) gives 1000 and setSdrMode(0) gives 0.
  int setSdrMode(int mode) override { return 1000 * mode; }
  int setTuningActive(int active) override { return 10000 * active; }

  int setHook(bool) override { return 0; }
  int flash() override { return 0; }
  bool getHook() override { return false; }
  int setHold(bool) override { return 0; }
  bool getMute() override { return false; }
  int setMute(bool) override { return 0; }
  bool getRing() override { return false; }
  bool getSpeaker() override { return false; }
  int setSpeaker(bool) override { return 0; }
  bool getFlag16() override { return false; }
  int setFlag16(bool) override { return 0; }
  int forceHook(bool) override { return 0; }
  int sendKey(int) override { return 0; }
  int reject() override { return 0; }
  int ButtonAction() override { return 0; }

  bool isLyncRunning() override { return true; }

 private:
  // The assignment converts to the base class `Face`, adjusting the address to that part of the
  // object. With this many bases the faces lie at different addresses, so a pointer passed on
  // without the conversion would call through the wrong table.
  template <typename Face>
  bool Give(Face** out, AllFacesHostCommand* self) {
    *out = self;
    return true;
  }
};

// The same casts, made in this program.
unsigned LocalFaces(IHostCommand* hostCommand) {
  unsigned faces = 0;
  // The position in this list is the bit in the result, from bit 0 for IHostCommandExt to bit 10
  // for ILyncRunningState. The probe library's result is compared with this one directly, so both
  // must keep the same order.
  const void* found[] = {dynamic_cast<IHostCommandExt*>(hostCommand),
                         dynamic_cast<IDeviceSettings*>(hostCommand),
                         dynamic_cast<IDeviceSettingsExt*>(hostCommand),
                         dynamic_cast<IAdvanceSettingsExt*>(hostCommand),
                         dynamic_cast<IATDCommand*>(hostCommand),
                         dynamic_cast<IDeviceExtendedInfo*>(hostCommand),
                         dynamic_cast<ISDRSettings*>(hostCommand),
                         dynamic_cast<IDSPTuningCommand*>(hostCommand),
                         dynamic_cast<IHostCommandInterfaces*>(hostCommand),
                         dynamic_cast<IMOCCommand*>(hostCommand),
                         dynamic_cast<ILyncRunningState*>(hostCommand)};
  // A cast to a face the object lacks gives null and leaves its bit clear. An object with only the
  // first two faces gives 1 | 2 = 0x3.
  for (unsigned bit = 0; bit < sizeof(found) / sizeof(found[0]); ++bit) {
    if (found[bit] != nullptr) faces |= 1u << bit;
  }
  return faces;
}

// Loads the probe library anew for each test and looks up its two functions, so that the casts
// under test run in code that was not linked into this program.
class FaceCastTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // RTLD_NOW resolves the library's functions at once, so a missing one fails here and not at
    // the first call. RTLD_LOCAL keeps its symbols from serving libraries loaded later.
    m_library = ::dlopen(kProbe.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_library, nullptr) << ::dlerror();
    probe = reinterpret_cast<ProbeFunction>(::dlsym(m_library, "ProbeHostCommandFaces"));
    callThrough = reinterpret_cast<CallFunction>(::dlsym(m_library, "CallThroughFaces"));
    // dlsym gives null for a name the library does not export, and calling through that would
    // crash the test program.
    ASSERT_NE(probe, nullptr);
    ASSERT_NE(callThrough, nullptr);
  }
  void TearDown() override {
    // A failed dlopen leaves the handle null, and TearDown still runs after a failed assertion in
    // SetUp. `probe` and `callThrough` must not be called once the library is closed.
    if (m_library != nullptr) ::dlclose(m_library);
    RuntimeTest::TearDown();
  }

  ProbeFunction probe = nullptr;
  CallFunction callThrough = nullptr;

 private:
  void* m_library = nullptr;
};

TEST_F(FaceCastTest, ALoadedLibraryFindsEveryFaceOfAHostCommandMadeElsewhere) {
  AllFacesHostCommand hostCommand;
  // Eleven faces fill the bits 0 to 10, and 0x7FF is 2047, which is 2 to the power of 11 less 1.
  EXPECT_EQ(probe(&hostCommand), 0x7FFu) << "all eleven faces";
  // The same casts made here tell the causes apart: if only the probe misses a face, the trouble
  // lies in casting across the library boundary and not in the class.
  EXPECT_EQ(LocalFaces(&hostCommand), 0x7FFu);
  // getDialTone (slot 0 of the advanced settings) 100, the two mute alerts 0, setSdrMode(1) 1000,
  // setTuningActive(1) 10000: each call landed on the operation its face names.
  EXPECT_EQ(callThrough(&hostCommand), 11100);
}

// Here the objects are made by the runtime, so up to three modules take part: the runtime, the
// probe library and this program.
TEST_F(FaceCastTest, ALoadedLibraryFindsTheFacesOfTheRuntimesHostCommands) {
  for (DeviceKind kind : {DeviceKind::UsbHeadset, DeviceKind::BaseHeadset, DeviceKind::BluetoothAdapter}) {
    IDevice* device = Device(Attach(kind));
    ASSERT_NE(device, nullptr);
    IHostCommand* hostCommand = nullptr;
    ASSERT_EQ(device->getHostCommand(&hostCommand), 0);
    // The casts made in this program are the yardstick, as a host command of the runtime need not
    // have all eleven faces; the probe has to agree bit for bit.
    const unsigned local = LocalFaces(hostCommand);
    EXPECT_EQ(probe(hostCommand), local) << static_cast<int>(kind);
    EXPECT_NE(local & 0x1u, 0u) << "every device has the extended host command";
    // The mask 0x3 keeps bit 0, the extended host command, and bit 1, the device settings; both
    // must be set whatever the other bits say.
    EXPECT_EQ(local & 0x3u, 0x3u) << "and its settings";
    // Comes last in the round, after the final use of the host command that was obtained from this
    // device.
    device->release();
  }
}

}  // namespace
}  // namespace TrilloSim::Testing
