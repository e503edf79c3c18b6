// Simulated CSR Bluetooth devices (trillo_sim/CsrBluetooth.h): the HID-mode device with its HCI
// toggle, the chip in HCI mode with its persistent store and USB DFU device, and the chip bus the
// chip maker's kit doubles reach it through.
#include "trillo_sim/CsrBluetooth.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "devices/Devices.h"
#include "Model.h"
#include "Simulation.h"
#include "devices/HidDevices.h"
#include "foundation/Products.h"
#include "foundation/Timer.h"

namespace TrilloSim {

namespace {

// The attach code declares the toggle usage with this page, usage and report id only when the spec
// asks for it, and OnFeatureSet recognises the toggle by the same report id, so the two uses must
// agree.
constexpr int kTogglePage = 0xFFA0;
constexpr int kToggleUsage = 0x08;
constexpr int kToggleReportId = 9;
constexpr int kHid2Page = 0xFFA2;
constexpr int kHid2Usage = 0x8F;
// Key tables take consecutive store keys from here, so table 0 is key 1200 and table 3 is key
// 1203.
constexpr int kKeyTableBase = 1200;
// Shorter tables are padded with zeros to this length. The attach code refuses longer ones, so the
// resize in WithKeyTables does not cut words off.
constexpr std::size_t kKeyTableWords = 64;
// Bounds the entries of a given store at attach time as well as the word count of one ReadKey or
// WriteKey.
constexpr int kMaxWords = 1024;
constexpr char16_t kDfuNamePrefix[] = u"CSR USB DFU ";

// Switching covers the time between leaving the bus in one mode and showing up in the other. In
// that state a toggle does nothing and PresentHciPath is empty, so engine steps and store calls
// fail.
enum class Mode { Hid, Switching, Hci };

// Words become four lowercase hex digits with single spaces between them: 0x12 and 0xABCD give
// "0012 abcd". A count of 0 gives an empty string.
std::string HexWords(const std::uint16_t* words, int count) {
  std::string text;
  char item[8];
  for (int i = 0; i < count; ++i) {
    std::snprintf(item, sizeof item, "%s%04x", i == 0 ? "" : " ", words[i]);
    text += item;
  }
  return text;
}

// The state machine of one chip. m_lock guards the mode, fault, counters, firmware and store,
// while ModelMutex guards the HID unit pointer. Methods that need both take them one after the
// other and never nested, which rules out a lock-order deadlock between them; keep it so when
// adding code.
class CsrUnit final : public HidBehaviour, public PathHistory {
 public:
  explicit CsrUnit(const CsrBluetoothSpec& spec) : m_spec(spec), m_store(WithKeyTables(spec.store)) {}
  // The timer callbacks capture this, so the timer is stopped before the members they use go away.
  ~CsrUnit() override { m_timer.Stop(); }

  // Called with ModelMutex held and before the unit is attached, so the chip has its HID unit and
  // starting mode by the time the device can be found.
  void Bind(HidUnit* hid, Mode mode) {
    m_hid = hid;
    m_mode = mode;
  }

  // Replaces the whole fault and restarts the countdown of failing opens. OpenStore lowers the
  // separate counter and leaves m_fault as it was given.
  void SetFault(const CsrBluetoothFault& fault) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_fault = fault;
    m_openFailures = fault.openFailures;
  }

  // The path and version are read under ModelMutex and the rest under m_lock, so the two halves
  // may come from slightly different moments.
  CsrBluetoothState State() {
    CsrBluetoothState state;
    {
      ModelLock lock(ModelMutex());
      if (m_hid != nullptr) {
        state.path = m_hid->path;
        state.versionNumber = m_hid->versionNumber.load();
      }
    }
    std::lock_guard<std::mutex> lock(m_lock);
    state.mode = m_mode == Mode::Hid ? "hid" : m_mode == Mode::Hci ? "hci" : "switching";
    state.toggles = m_toggles;
    state.reconfigures = m_reconfigures;
    state.downloads = m_downloads;
    state.manifests = m_manifests;
    state.exits = m_exits;
    state.firmware = m_firmware;
    state.store = m_store;
    state.writes = m_writes;
    return state;
  }

  // The toggle into HCI mode: a feature report that sets 0xFFA0/0x08 to 1.
  int OnFeatureSet(HidControl& control, const std::string& path, const std::vector<std::uint8_t>& report) override {
    // Byte 0 is the report id and byte 1 the value: {9, 1} toggles, while {9, 0}, a shorter report
    // or another id is accepted without effect.
    if (report.size() < 2 || report[0] != kToggleReportId || report[1] != 1) return kTrilloOk;
    bool ignored = false;
    bool neverShows = false;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      // The check and the change to Switching share one lock, so of two toggles arriving together
      // just one gets through and starts the timer.
      if (m_mode != Mode::Hid) return kTrilloOk;
      ++m_toggles;
      ignored = m_fault.toggleIgnored;
      neverShows = m_fault.hciNeverShows;
      // An ignored toggle is still counted and journaled, but the device keeps its HID mode and
      // stays on the bus.
      if (!ignored) m_mode = Mode::Switching;
    }
    JournalAdd("csrbt-toggle " + path);
    if (ignored) return kTrilloOk;
    control.Leave(path);
    // With this fault the device has left and no timer brings it back, so the mode stays
    // Switching.
    if (!neverShows) {
      // The path is captured by value because the callback runs after this call has returned, and
      // Show needs the old path to bring that same device back.
      m_timer.StartOnce([this, path] { Show(path, kCsrHciProductId, Mode::Hci, "csrbt-hci "); },
                        std::max(m_spec.switchMs, 0));
    }
    return kTrilloOk;
  }

  // ---- the chip in HCI mode ----

  // The chip's USB DFU device while it is in HCI mode: its name stays the same across its
  // appearances ("" while it is not in HCI mode).
  std::u16string DfuName() {
    // PresentHciPath releases its locks before returning, so m_hid is checked again under a fresh
    // lock. A serial number 0042 gives the name "CSR USB DFU (0042)".
    if (PresentHciPath().empty()) return {};
    ModelLock lock(ModelMutex());
    return m_hid != nullptr ? kDfuNamePrefix + U16("(" + m_hid->serial + ")") : std::u16string();
  }

  // The member pointers tell Step which fault code to return and which counter to raise. The
  // journal line is written even when the chip is absent, then with an empty path and code 1.
  int Reconfigure() {
    std::string path;
    int code = Step(&path, &CsrBluetoothFault::reconfigureResult, &m_reconfigures);
    JournalAdd("csrbt-reconfigure " + path + " " + std::to_string(code));
    return code;
  }

  // The image is kept only when the step succeeds, so a failed download leaves the earlier image
  // for Manifest to use.
  int Download(const std::vector<std::uint8_t>& image) {
    std::string path;
    const int code = Step(&path, &CsrBluetoothFault::downloadResult, &m_downloads);
    if (code == 0) {
      std::lock_guard<std::mutex> lock(m_lock);
      m_firmware = image;
    }
    JournalAdd("csrbt-download " + path + " " + std::to_string(image.size()) + " " + std::to_string(code));
    return code;
  }

  // Puts the downloaded image into effect: the version comes from the image, the store goes back
  // to its defaults and the chip restarts as the HID device.
  int Manifest() {
    std::string path;
    const int code = Step(&path, &CsrBluetoothFault::manifestResult, &m_manifests);
    JournalAdd("csrbt-manifest " + path + " " + std::to_string(code));
    // A failing code returns before the version, the store or the mode is touched, so the chip
    // stays in HCI mode and the step can be repeated.
    if (code != 0) return code;
    int version = 0;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      // The first two bytes are the version, high byte first: 0x12 0x34 gives 0x1234. An image
      // under two bytes leaves 0, and the device then keeps its old version.
      if (m_firmware.size() >= 2) version = m_firmware[0] << 8 | m_firmware[1];
      // Values written with WriteKey before this point are lost from the store, although m_writes
      // still lists those writes. A caller that wants them must write them again after the
      // restart.
      m_store = WithKeyTables(m_spec.defaultStore);
    }
    {
      ModelLock lock(ModelMutex());
      if (m_hid != nullptr && version != 0) m_hid->versionNumber = version;
    }
    Restart(path, true);
    return 0;
  }

  // Leaves HCI mode without touching firmware or store, so written keys survive. Returns 1,
  // without counting or journaling, when the chip is not present in HCI mode.
  int ExitHci() {
    const std::string path = PresentHciPath();
    if (path.empty()) return 1;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      ++m_exits;
    }
    JournalAdd("csrbt-exit-hci " + path);
    Restart(path, false);
    return 0;
  }

  // With openFailures at 2, the first two opens fail and the third succeeds. An open while the
  // chip is absent fails without using up one of them.
  bool OpenStore() {
    if (PresentHciPath().empty()) return false;
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_openFailures > 0) {
      --m_openFailures;
      return false;
    }
    return true;
  }

  // Asking for more words than are stored is not an error: 64 words asked of a 3-word entry copies
  // 3 and sets wordsRead to 3. On failure neither output is touched. The caller has already ruled
  // out null pointers.
  bool ReadKey(int key, int words, std::uint16_t* buffer, int* wordsRead) {
    if (PresentHciPath().empty() || words < 0 || words > kMaxWords) return false;
    std::lock_guard<std::mutex> lock(m_lock);
    if (key == m_fault.failReadKey) return false;
    const auto found = m_store.find(key);
    if (found == m_store.end()) return false;
    const int count = std::min(words, static_cast<int>(found->second.size()));
    std::copy_n(found->second.begin(), count, buffer);
    *wordsRead = count;
    return true;
  }

  // Replaces the entry or creates it. The chip keeps a single set of values, so the store number
  // is merely recorded in m_writes and the journal and does not choose where the words go.
  bool WriteKey(int key, int store, const std::uint16_t* buffer, int words) {
    if (PresentHciPath().empty() || words < 0 || words > kMaxWords) return false;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (key == m_fault.failWriteKey) return false;
      m_store[key].assign(buffer, buffer + words);
      m_writes.emplace_back(key, store);
    }
    JournalAdd("csrbt-ps-write " + std::to_string(key) + " " + std::to_string(store) + " " + HexWords(buffer, words));
    return true;
  }

 private:
  // Also runs in the constructor's initialiser list, where it reads m_spec; m_spec must therefore
  // stay declared before m_store. A table replaces an entry of the given store that has the same
  // key.
  PsStore WithKeyTables(PsStore store) const {
    for (std::size_t t = 0; t < m_spec.keyTables.size(); ++t) {
      std::vector<std::uint16_t> table = m_spec.keyTables[t];
      table.resize(kKeyTableWords, 0);
      store[kKeyTableBase + static_cast<int>(t)] = table;
    }
    return store;
  }

  // The gate for the calls that need HCI mode. It is empty in another mode, before Bind, and when
  // the device is unknown or unplugged.
  std::string PresentHciPath() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (m_mode != Mode::Hci) return {};
    }
    ModelLock lock(ModelMutex());
    if (m_hid == nullptr) return {};
    const DevicePtr device = FindAnyDevice(U16(m_hid->path));
    return device != nullptr && device->attached ? m_hid->path : std::string();
  }

  // One engine step on the chip in HCI mode: its fault's code, 1 when the chip is not there.
  int Step(std::string* path, int CsrBluetoothFault::*result, int* count) {
    *path = PresentHciPath();
    // An absent chip is not counted, whereas a step that fails through its fault code is.
    if (path->empty()) return 1;
    std::lock_guard<std::mutex> lock(m_lock);
    ++*count;
    return m_fault.*result;
  }

  // The chip leaves HCI mode and comes back as the HID device after its restart time.
  void Restart(const std::string& hciPath, bool manifested) {
    bool neverReturns = false;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      // The mode changes before the device leaves, so engine and store calls are refused from this
      // moment.
      m_mode = Mode::Switching;
      // This fault applies after a manifest; a plain exit from HCI mode comes back regardless.
      neverReturns = manifested && m_fault.hidNeverReturns;
    }
    TrilloSimHid()->Leave(hciPath);
    if (neverReturns) return;
    m_timer.StartOnce([this, hciPath] { Show(hciPath, m_spec.productId, Mode::Hid, "csrbt-hid "); },
                      std::max(m_spec.restartMs, 0));
  }

  // Runs on the timer. The mode is set before the device returns, so a client that reacts to the
  // arrival at once already finds the chip in its new mode.
  void Show(const std::string& from, int productId, Mode mode, const std::string& journal) {
    std::string back;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_mode = mode;
    }
    if (!TrilloSimHid()->Return(from, productId, &back).ok) return;
    NotePath(back);
    JournalAdd(journal + back);
  }

  // Being const, it is read without a lock, also from the timer callbacks.
  const CsrBluetoothSpec m_spec;
  HidUnit* m_hid = nullptr;  // guarded by ModelMutex

  std::mutex m_lock;
  Mode m_mode = Mode::Hid;
  CsrBluetoothFault m_fault;
  int m_openFailures = 0;
  int m_toggles = 0;
  int m_reconfigures = 0;
  int m_downloads = 0;
  int m_manifests = 0;
  int m_exits = 0;
  // The last successfully downloaded image, from which Manifest takes the version.
  std::vector<std::uint8_t> m_firmware;
  PsStore m_store;
  // Pairs of key and store number in the order written; the words themselves go to the journal.
  std::vector<std::pair<int, int>> m_writes;

  // One timer serves both directions, since a toggle starts from HID mode and a restart from HCI
  // mode, and both pass through Switching first.
  Velmora::Timer m_timer{"Timer_CsrBluetooth_Mode"};
};

using CsrUnitPtr = std::shared_ptr<CsrUnit>;

ControlResult NoSuchDevice(const std::string& path) {
  return ControlResult::Fail("no CSR Bluetooth device with the path \"" + path + "\"");
}

// One object behind two interfaces. The control side finds a chip by device path; the bus side
// finds it by DFU name, or takes the first one in HCI mode where the call carries no name.
class SimCsrBluetooth final : public CsrBluetoothControl, public CsrChipBus {
 public:
  // Defaults are filled in before the checks, so they are validated like given values. A failure
  // at any point returns before the chip is added to m_keep or m_units.
  ControlResult AttachCsrBluetooth(const CsrBluetoothSpec& given, std::string* path) override {
    CsrBluetoothSpec spec = given;
    if (spec.productId == 0) spec.productId = FirstBluetoothDfuProduct();
    if (spec.store.empty()) spec.store = KeyMapUserStore();
    if (spec.defaultStore.empty()) spec.defaultStore = KeyMapDefaultStore();
    if (Velmora::FirmwareHandlerLibrary(spec.productId, "usb") != "BluetoothDfu") {
      return ControlResult::Fail("the product " + std::to_string(spec.productId) + " is not updated by BluetoothDfu");
    }
    if (spec.versionNumber < 1 || spec.versionNumber > 0xFFFF) return ControlResult::Fail("the version is 1 to 0xffff");
    if (spec.switchMs < 0 || spec.restartMs < 0) return ControlResult::Fail("switch and restart times are not negative");
    for (const auto* store : {&spec.store, &spec.defaultStore}) {
      for (const auto& [key, words] : *store) {
        if (key < 0 || key > 0xFFFF || words.size() > static_cast<std::size_t>(kMaxWords)) {
          return ControlResult::Fail("a persistent-store key is 0 to 0xffff with at most 1024 words");
        }
      }
    }
    for (const auto& table : spec.keyTables) {
      if (table.size() > kKeyTableWords) return ControlResult::Fail("a key table holds at most 64 keys");
    }
    auto chip = std::make_shared<CsrUnit>(spec);
    HidDeviceSpec hid;
    hid.productId = spec.startInHci ? kCsrHciProductId : spec.productId;
    hid.serialNumber = spec.serialNumber;
    // The standard telephony usages (hook switch 0x20, and 0x8D) and the LED page's off-hook 0x17.
    hid.usages = {{0x0B, 0x20, HidReport_Input, 1, 1, 1, 0},
                  {0x0B, 0x8D, HidReport_Output, 2, 1, 1, 0},
                  {0x08, 0x17, HidReport_Output, 2, 2, 1, 0}};
    if (spec.toggleUsage) hid.usages.push_back({kTogglePage, kToggleUsage, HidReport_Feature, kToggleReportId, 1, 1, 0});
    if (spec.hid2Usage) hid.usages.push_back({kHid2Page, kHid2Usage, HidReport_Feature, 10, 1, 1, 0});
    hid.behaviour = chip;
    const std::string error = CheckHidSpec(hid);
    if (!error.empty()) return ControlResult::Fail(error);
    // Held until the end, so another thread calling Chips() cannot see the device before its chip
    // is listed.
    ModelLock lock(ModelMutex());
    HidUnitPtr unit = NewHidUnit(hid);
    unit->versionNumber = spec.versionNumber;
    chip->Bind(unit.get(), spec.startInHci ? Mode::Hci : Mode::Hid);
    std::u16string attached;
    const std::string attachError = AttachHidUnit(unit, &attached);
    if (!attachError.empty()) return ControlResult::Fail(attachError);
    // The unit lives with the device's HID unit.
    m_keep.emplace_back(unit, chip);
    chip->NotePath(U8(attached));
    m_units.Add(chip);
    JournalAdd("csrbt-attached " + U8(attached));
    if (path != nullptr) *path = U8(attached);
    return ControlResult::Ok();
  }

  ControlResult SetCsrBluetoothFault(const std::string& path, const CsrBluetoothFault& fault) override {
    CsrUnitPtr chip = m_units.Find(path);
    if (chip == nullptr) return NoSuchDevice(path);
    chip->SetFault(fault);
    return ControlResult::Ok();
  }

  ControlResult GetCsrBluetoothState(const std::string& path, CsrBluetoothState* state) override {
    CsrUnitPtr chip = m_units.Find(path);
    if (chip == nullptr) return NoSuchDevice(path);
    if (state != nullptr) *state = chip->State();
    return ControlResult::Ok();
  }

  // ---- the chip bus ----

  std::vector<std::u16string> DfuDeviceNames() override {
    std::vector<std::u16string> names;
    for (const auto& chip : Chips()) {
      const std::u16string name = chip->DfuName();
      if (!name.empty()) names.push_back(name);
    }
    return names;
  }

  int Reconfigure(const std::u16string& name) override {
    const CsrUnitPtr chip = ByName(name);
    return chip != nullptr ? chip->Reconfigure() : 1;
  }
  int Download(const std::u16string& name, const std::vector<std::uint8_t>& image) override {
    const CsrUnitPtr chip = ByName(name);
    return chip != nullptr ? chip->Download(image) : 1;
  }
  int Manifest(const std::u16string& name) override {
    const CsrUnitPtr chip = ByName(name);
    return chip != nullptr ? chip->Manifest() : 1;
  }
  int ExitHciMode(const std::u16string& name) override {
    const CsrUnitPtr chip = ByName(name);
    return chip != nullptr ? chip->ExitHci() : 1;
  }

  bool OpenStore() override {
    // Store calls name no device, so with several chips in HCI mode the one attached earliest
    // answers.
    const CsrUnitPtr chip = FirstInHci();
    return chip != nullptr && chip->OpenStore();
  }
  // The unnamed argument is ignored, because the chip keeps just one set of values.
  bool ReadKey(int key, int, int words, std::uint16_t* buffer, int* wordsRead) override {
    const CsrUnitPtr chip = FirstInHci();
    return chip != nullptr && buffer != nullptr && wordsRead != nullptr && chip->ReadKey(key, words, buffer, wordsRead);
  }
  bool WriteKey(int key, int store, const std::uint16_t* buffer, int words) override {
    const CsrUnitPtr chip = FirstInHci();
    return chip != nullptr && buffer != nullptr && chip->WriteKey(key, store, buffer, words);
  }

 private:
  static int FirstBluetoothDfuProduct() {
    for (const auto& product : Velmora::Products()) {
      if (Velmora::FirmwareHandlerLibrary(product.productId, "usb") == "BluetoothDfu") return product.productId;
    }
    return 0;
  }

  // The chips whose devices are still known (a device unplugged for good lets its chip go).
  std::vector<CsrUnitPtr> Chips() {
    // Pruning happens here under ModelMutex. The result is a copy of shared pointers, so callers
    // use the chips after the lock is released, as their methods take that lock themselves.
    ModelLock lock(ModelMutex());
    std::vector<CsrUnitPtr> chips;
    World& world = TheWorld();
    m_keep.erase(std::remove_if(m_keep.begin(), m_keep.end(),
                                [&](const auto& kept) {
                                  const HidUnitPtr& unit = kept.first;
                                  const DevicePtr device = FindAnyDevice(U16(unit->path));
                                  // Comparing the unit as well as the path keeps another device
                                  // that took over the path from passing for this one.
                                  const bool present = device != nullptr && device->hid == unit;
                                  // A unit listed as departed under its own path is kept, so a
                                  // device that is away and may still return does not lose its
                                  // chip.
                                  const auto away = world.departed.find(U16(unit->path));
                                  return !present && (away == world.departed.end() || away->second != unit);
                                }),
                 m_keep.end());
    for (const auto& kept : m_keep) chips.push_back(kept.second);
    return chips;
  }

  CsrUnitPtr ByName(const std::u16string& name) {
    for (const auto& chip : Chips()) {
      if (chip->DfuName() == name) return chip;
    }
    return nullptr;
  }

  CsrUnitPtr FirstInHci() {
    for (const auto& chip : Chips()) {
      if (!chip->DfuName().empty()) return chip;
    }
    return nullptr;
  }

  UnitsByPath<CsrUnit> m_units;
  // Holding the HID unit beside its chip keeps the chip's raw m_hid pointer valid while the pair
  // is listed.
  std::vector<std::pair<HidUnitPtr, CsrUnitPtr>> m_keep;  // guarded by ModelMutex
};

// Allocated once and never deleted, so it stays usable during static destruction. Both exported
// functions return this object, which is why a chip attached through the control shows up on the
// bus.
SimCsrBluetooth& Simulator() {
  static SimCsrBluetooth* simulator = new SimCsrBluetooth;
  return *simulator;
}

}  // namespace

}  // namespace TrilloSim

extern "C" TrilloSim::CsrBluetoothControl* TrilloSimCsrBluetooth() { return &TrilloSim::Simulator(); }
extern "C" TrilloSim::CsrChipBus* TrilloSimCsrChipBus() { return &TrilloSim::Simulator(); }
