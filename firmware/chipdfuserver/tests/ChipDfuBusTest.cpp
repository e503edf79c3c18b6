// ChipDfuServer end to end: the test plays the outside client with a simulated USB DFU device, on
// a private session bus (ctest runs this program inside dbus-run-session). The server is only
// registered; the client's first call makes D-Bus start it, the client hears its TxMessage and
// Progress events and hands the device's answers back through RxMessage. The server's clock
// stands still until the client moves it (through the server's clock socket) while it waits.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "ScratchFolder.h"
#include "com/BusProcess.h"
#include "chipdfuserver/DfuApi.h"
#include "platform/com/Bus.h"
#include "usbdfu/UsbDfuDevice.h"

namespace {

using namespace Velmora::ChipDfu;
using UsbDfu::DeviceSettings;
using UsbDfu::MakeDfuFile;
using UsbDfu::UsbDfuDevice;

// Real time, not the server's clock. It bounds each WaitFor and, separately, the message loop of
// each Run.
constexpr auto kLimit = std::chrono::seconds(60);

std::string NameOwner(const std::string& name) { return Bus::NameOwner(name); }

// The bus daemon of this test: dbus-run-session started it beside this program.
pid_t BusDaemonPid() {
  // The daemon is a sibling of this process, so it is found by the same parent pid together with
  // its name. Returns 0 when there is no such process.
  const pid_t parent = getppid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Entries of /proc that are not all digits are not processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string comm, line;
    pid_t ppid = -1;
    while (std::getline(status, line)) {
      // The value follows the label after a tab: "Name:\tdbus-daemon" gives "dbus-daemon".
      if (line.rfind("Name:", 0) == 0) comm = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("PPid:", 0) == 0) ppid = std::atoi(line.c_str() + 5);
    }
    if (ppid == parent && comm == "dbus-daemon") return std::atoi(name.c_str());
  }
  return 0;
}

// True when no thread of `pid` but `except` is running or about to run: each one waits.
bool Waiting(pid_t pid, pid_t except = 0) {
  std::error_code error;
  // With `error` passed, a process that has already gone gives an empty walk instead of an
  // exception, and the function then returns true.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    if (std::atoi(task.path().filename().c_str()) == except) continue;
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A stat line reads "123 (name) S ...". The name may itself hold spaces and parentheses, so
    // the search runs from the end for the last ")"; the state letter stands two characters after
    // it.
    const auto end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size()) continue;  // gone meanwhile
    const char state = stat[end + 2];
    // D is a sleep that signals cannot interrupt, usually for disk input or output. Such a thread
    // goes on by itself soon, so it counts as busy like a running one.
    if (state == 'R' || state == 'D') return false;
  }
  return true;
}

// "clock advance <ms>" on the server's clock socket.
bool AdvanceServerClock(unsigned milliseconds) {
  const char* path = std::getenv("VLM_CLOCK_CONTROL");
  if (path == nullptr) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
  // Each later step runs only if `ok` still holds, so one failure skips the rest but still reaches
  // close().
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  const std::string line = "clock advance " + std::to_string(milliseconds) + "\n";
  ok = ok && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // Zero-filled and read one byte short, so the reply always ends in a zero when it becomes a
  // string.
  char reply[256] = {};
  ok = ok && read(fd, reply, sizeof reply - 1) > 0 && std::string(reply).rfind("OK", 0) == 0;
  close(fd);
  return ok;
}

// One Progress event, with the fields in the order of the event's arguments.
struct Progress {
  LONG progress;
  LONG status;
  ULONG percentage;
};

// What one Run leaves behind. The requests, blocks and image come from the simulated device; the
// reports, `version` and `device` come from the server. Each block is a pair of its number and its
// length.
struct RunResult {
  std::vector<std::uint8_t> requests;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> blocks;
  std::vector<std::uint8_t> image;
  std::vector<Progress> reports;
  std::string version;
  std::vector<std::uint8_t> device;
  bool done = false;
};

class ChipDfuBusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterInterfaces();
    // The installer's part: the class and its service files; nothing runs the server yet.
    ASSERT_EQ(std::system(VLM_CHIPDFUSERVER " /RegServerPerUser"), 0);
  }
  void SetUp() override {
    ASSERT_NE(std::getenv("VLM_DBUS_SERVICE_DIR"), nullptr) << "run inside the test's private bus";
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_TRUE(Bus::Available());
    // A server still ending would keep the name, and Create could then reach the old process
    // instead of starting a new one.
    ASSERT_TRUE(WaitFor([] { return NameOwner("ChipDfuServer.Dfu").empty(); })) << "the last test's server is still there";
  }
  void TearDown() override {
    // The reference has to go before the wait: the server stays up while its object lives, so the
    // wait would otherwise run out. The server's loop may also need up to 200 ms to notice that
    // the object has gone.
    m_server.Reset();
    // The server ends with its last object.
    EXPECT_TRUE(WaitFor([] { return NameOwner("ChipDfuServer.Dfu").empty(); }));
    CoUninitialize();
  }

  template <class Condition>
  static bool WaitFor(Condition done) {
    // The condition is tested before the time, so one that already holds returns true without
    // sleeping.
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Creates the object through its ProgID, which starts the server if needed, and then connects
  // the event sink. The two handlers only store what they hear and wake Run, which does the
  // answering.
  void Create() {
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(kIndependentProgId, &clsid), S_OK);
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::kIid, m_server.PutVoid()), S_OK);
    auto sink = DispatchSink::Make(IDfuEvents::kIid);
    sink->On(DISPID_TxMessage, [this](std::vector<Variant>& args) {
      std::vector<std::uint8_t> bytes;
      // An argument that is not a byte array is refused and nothing is queued.
      if (!BytesOf(args.at(0), bytes)) return E_INVALIDARG;
      std::lock_guard<std::mutex> guard(m_lock);
      m_sent.push_back(std::move(bytes));
      m_heard.notify_all();
      return S_OK;
    });
    sink->On(DISPID_Progress, [this](std::vector<Variant>& args) {
      std::lock_guard<std::mutex> guard(m_lock);
      m_reports.push_back({args.at(0).lVal, args.at(1).lVal, args.at(2).ulVal});
      m_heard.notify_all();
      return S_OK;
    });
    DWORD cookie = 0;
    ASSERT_EQ(AdviseSink(m_server.Get(), IDfuEvents::kIid, static_cast<IDispatch*>(sink.Get()), &cookie), S_OK);
  }

  // Runs one mode against `device`: answers each message; while nothing comes, moves the server's
  // clock on by `step` so that its waits run out.
  RunResult Run(UsbDfuDevice& device, LONG mode, unsigned step = 1000) {
    // The loop has three outcomes per round: a message is answered, the clock is moved because all
    // is quiet, or the run ends. If the limit passes first, `done` stays false and the caller's
    // assertion shows the requests so far.
    RunResult result;
    EXPECT_EQ(InvokeDispatch(m_server.Get(), DISPID_SetMode, DISPATCH_METHOD, {Variant::Int32(mode)}), S_OK);
    const pid_t server = Velmora::Testing::BusNameProcess("ChipDfuServer.Dfu");
    const pid_t bus = BusDaemonPid();
    // A pid of 0 fails the test here but does not stop the run; the wait below then leaves that
    // process out.
    EXPECT_NE(server, 0);
    EXPECT_NE(bus, 0);
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < end) {
      std::vector<std::uint8_t> message;
      {
        std::unique_lock<std::mutex> guard(m_lock);
        m_heard.wait_for(guard, std::chrono::milliseconds(100), [this] { return !m_sent.empty() || Done(); });
        // A final report alone does not end the loop: messages still queued are handed to the
        // device first, so that its request list is complete.
        if (m_sent.empty() && Done()) break;
        if (!m_sent.empty()) {
          // Taken out under the lock but answered after it is released, since the event handlers
          // need the same lock and may be called while the answer is being delivered.
          message = std::move(m_sent.front());
          m_sent.pop_front();
        }
      }
      if (message.empty()) {
        // The clock moves only once the server, the bus and this program's own threads all wait:
        // a message still on its way (a busy machine may take longer than the pause above to
        // deliver it) would otherwise run out its answer time and be sent again.
        const pid_t self = static_cast<pid_t>(gettid());
        WaitFor([&] { return (server == 0 || Waiting(server)) && (bus == 0 || Waiting(bus)) && Waiting(getpid(), self); });
        {
          // A message or the final report may have come in during the wait. Moving the clock now
          // could time out a request whose message is already here, so the loop starts over.
          std::lock_guard<std::mutex> guard(m_lock);
          if (!m_sent.empty() || Done()) continue;
        }
        EXPECT_TRUE(AdvanceServerClock(step));
        continue;
      }
      // A device that gives no answer leaves the server waiting; the next quiet rounds move the
      // clock until that wait runs out.
      if (const auto answer = device.Answer(message)) {
        EXPECT_EQ(InvokeDispatch(m_server.Get(), DISPID_RxMessage, DISPATCH_METHOD, {ByteArray(answer->data(), answer->size())}), S_OK);
      }
    }
    {
      std::lock_guard<std::mutex> guard(m_lock);
      result.done = Done();
      result.reports = m_reports;
      // Without this, the next Run on the same server would find the old DPS_DONE at the end of
      // the list and stop at once.
      m_reports.clear();
      m_sent.clear();
    }
    result.requests = device.RequestCodes();
    result.blocks = device.Blocks();
    result.image = device.Image();
    Variant info;
    Variant slot;
    // By reference, so the server's result lands in `info`. Both calls below share the slot, so
    // the version is copied out before the second call replaces it.
    slot.vt = VT_BYREF | VT_VARIANT;
    slot.pvarVal = &info;
    EXPECT_EQ(InvokeDispatch(m_server.Get(), DISPID_GetDfuVersion, DISPATCH_METHOD, {slot}), S_OK);
    std::vector<std::uint8_t> bytes;
    if (BytesOf(info, bytes)) result.version.assign(bytes.begin(), bytes.end());
    EXPECT_EQ(InvokeDispatch(m_server.Get(), DISPID_GetDfuDevice, DISPATCH_METHOD, {slot}), S_OK);
    BytesOf(info, result.device);
    slot.vt = VT_EMPTY;
    return result;
  }
  // Lists the request codes for a failure message, such as "1 3 " for the codes 1 and 3.
  static std::string Codes(const std::vector<std::uint8_t>& codes) {
    std::string text;
    for (const std::uint8_t code : codes) text += std::to_string(code) + " ";
    return text;
  }
  // Looks at the last report only. The caller must hold m_lock.
  bool Done() const { return !m_reports.empty() && m_reports.back().progress == DPS_DONE; }

  void SetPath(const std::string& folder) {
    // Widens the path char by char, which fits plain ASCII paths.
    ASSERT_EQ(InvokeDispatch(m_server.Get(), DISPID_SetPath, DISPATCH_METHOD, {Variant::Text(std::u16string(folder.begin(), folder.end()))}), S_OK);
  }
  void WriteFile(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(m_scratch / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  static std::vector<std::uint8_t> Payload(std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    // Gives 1, 14, 27 and so on, cut to a byte: index 20 makes 261, stored as 5. The pattern
    // repeats after 256 bytes.
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return bytes;
  }

  Velmora::Testing::ScratchFolder m_scratch;
  ComPtr<IDispatch> m_server;
  // Guards m_sent and m_reports, which the event handlers fill and Run empties.
  std::mutex m_lock;
  std::condition_variable m_heard;
  std::deque<std::vector<std::uint8_t>> m_sent;
  std::vector<Progress> m_reports;
};

// One letter for each request code, so that the expected sequences below stay readable.
constexpr std::uint8_t D = DFU_DETACH, N = DFU_DNLOAD, S = DFU_GET_STATUS, C = DFU_CLR_STATUS, R = DFU_RESET,
                       G = DFU_GET_DEVICE, F = DFU_GET_FUNCT, V = DFU_GET_VERSION;

TEST_F(ChipDfuBusTest, TheFirstCallStartsTheServerWhichUpdatesTheDevice) {
  // No owner yet: the server is registered but not running until Create makes the first call.
  EXPECT_EQ(NameOwner("ChipDfuServer.Dfu"), "");
  WriteFile("headset.dfu", MakeDfuFile(Payload(1000), VLM_USB_VENDOR_ID, 0xA103));
  Create();
  const std::string server = NameOwner("ChipDfuServer.Dfu");
  EXPECT_FALSE(server.empty());
  // A different unique name shows that the object lives on another bus connection than the test's
  // own.
  EXPECT_NE(server, Bus::UniqueName());
  SetPath(m_scratch.Path());
  UsbDfuDevice device;
  const RunResult run = Run(device, DFM_UPDATE);
  ASSERT_TRUE(run.done) << Codes(run.requests);
  // The device is queried, detached and reset, then queried again before the download. After the
  // last block comes another reset, and the closing V reads the new version.
  EXPECT_EQ(run.requests, (std::vector<std::uint8_t>{G, V, F, S, D, R, S, G, F, S, S, N, S, N, S, N, S, N, S, N, S, R, S, V}));
  // 1000 bytes make three blocks of 256 (768 bytes) and one of 232; the empty block 4 ends the
  // download.
  EXPECT_EQ(run.blocks, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{0, 256}, {1, 256}, {2, 256}, {3, 232}, {4, 0}}));
  EXPECT_EQ(run.image, Payload(1000));
  EXPECT_EQ(run.reports.front().progress, DPS_GETTING_INFO);
  EXPECT_EQ(run.reports.back().status, 0);
  EXPECT_EQ(run.reports.back().percentage, 100u);
  EXPECT_EQ(run.version, "1.5.0");
  EXPECT_EQ(device.RunningVersion(), "1.5.0");
  // A message that is not a byte array is refused.
  EXPECT_EQ(InvokeDispatch(m_server.Get(), DISPID_RxMessage, DISPATCH_METHOD, {Variant::Int32(1)}), kNotByteArray);
}

TEST_F(ChipDfuBusTest, ADeviceInItsDfuModeIsDownloadedAtOnce) {
  WriteFile("headset.dfu", MakeDfuFile(Payload(300), VLM_USB_VENDOR_ID, kAnyProduct));
  Create();
  SetPath(m_scratch.Path());
  DeviceSettings settings;
  settings.startsInDfuMode = true;
  UsbDfuDevice device(settings);
  const RunResult run = Run(device, DFM_UPDATE);
  ASSERT_TRUE(run.done) << Codes(run.requests);
  // No detach and no first version request here, as the device is already in DFU mode. 300 bytes
  // go out as 256 and 44, and the empty block makes the third N.
  EXPECT_EQ(run.requests, (std::vector<std::uint8_t>{G, F, S, S, N, S, N, S, N, S, R, S, V}));
  EXPECT_EQ(run.image, Payload(300));
  EXPECT_EQ(run.reports.back().status, 0);
}

TEST_F(ChipDfuBusTest, TheInformationModeAndTheRunsResultsOverTheBus) {
  Create();
  struct Case {
    const char* name;
    LONG mode;
    std::vector<std::uint8_t> file;
    DeviceSettings settings;
    // Milliseconds the server's clock moves in each quiet round.
    unsigned step;
    LONG status;
    std::vector<std::uint8_t> requests;
  };
  DeviceSettings inError;
  inError.startsInError = true;
  inError.startsInDfuMode = true;
  DeviceSettings silent;
  silent.silent = true;
  const auto fitting = MakeDfuFile(Payload(100), VLM_USB_VENDOR_ID, 0xA103);
  // The simulated device reports product 0xA103, so a file made for 0xA104 is found but does not
  // match. In the error case C clears the state and the queries start again from G; its 100 bytes
  // need one block and the empty one. The silent device sees the first request ten times before
  // the server gives up.
  const std::vector<Case> cases = {
      {"information", DFM_GET_INFO, fitting, {}, 1000, DFU_OK, {G, V, F, S}},
      {"no file", DFM_UPDATE, {}, {}, 1000, DFU_errNO_FILES_FOUND, {G, V, F, S}},
      {"no file for this device", DFM_UPDATE, MakeDfuFile(Payload(100), VLM_USB_VENDOR_ID, 0xA104), {}, 1000,
       DFU_errNO_FILES_MATCHING, {G, V, F, S}},
      {"a device in error", DFM_UPDATE, fitting, inError, 1000, DFU_OK, {G, F, S, C, G, F, S, S, N, S, N, S, R, S, V}},
      {"no answer", DFM_UPDATE, fitting, silent, 5000, DFU_errNO_RESPONSE, std::vector<std::uint8_t>(10, G)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so no file from an earlier case is found; with an empty `file`
    // it stays empty.
    Velmora::Testing::ScratchFolder folder;
    if (!c.file.empty()) {
      std::ofstream(folder / "headset.dfu", std::ios::binary).write(reinterpret_cast<const char*>(c.file.data()), static_cast<std::streamsize>(c.file.size()));
    }
    SetPath(folder.Path());
    UsbDfuDevice device(c.settings);
    const RunResult run = Run(device, c.mode, c.step);
    // Stops the whole test, not just this case, because the cases share one server and the next
    // would meet it in the middle of a run.
    ASSERT_TRUE(run.done) << Codes(run.requests);
    EXPECT_EQ(run.reports.back().status, c.status);
    // The last report says 100 for failed runs too; only the status tells them apart.
    EXPECT_EQ(run.reports.back().percentage, 100u);
    EXPECT_EQ(run.requests, c.requests);
    if (c.mode == DFM_GET_INFO) {
      // The size has to match before the bytes are copied over the record.
      ASSERT_EQ(run.device.size(), sizeof(DfuDeviceType));
      DfuDeviceType record;
      std::memcpy(&record, run.device.data(), sizeof record);
      EXPECT_EQ(record.idVendor, VLM_USB_VENDOR_ID);
      EXPECT_EQ(record.idProduct, 0xA103);
      // Nothing was downloaded in this mode, so the version is still the device's first one, not
      // the 1.5.0 seen after an update.
      EXPECT_EQ(run.version, "1.4.0");
    }
  }
}

}  // namespace
