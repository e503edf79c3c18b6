// The over-the-air handlers' transfer rate on a simulated headset whose link is paced as a
// full-speed HID link carries the requests (one 64-byte report a millisecond; trillo_sim/Ota.h,
// OtaLink). Runs the runtime in this process, plugs in a paced headset on its own cable, runs an
// update package through the built handler library and times the transfer by its progress records
// (one a block): from the first block's record to the record of the last block.
//
//   ota_transfer_bench [--size BYTES] [--handler ota|orvik]...
//
// Beside the measurement it prints the link's own limit and the rate the handler's packet sequence
// allows on that link, with the sequence's costs counted: each block a request of its own (packet
// header, handle or size and offset, then the data, cut into reports that each carry their own
// report header) and the answer of each acknowledged block. The goal is at least 90 % of that rate:
// no wait per block beyond the sequence's own.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "trillo/Exports.h"
#include "trillo_sim/Control.h"
#include "trillo_sim/Hid.h"
#include "trillo_sim/Ota.h"

namespace {

using Wall = std::chrono::steady_clock;
using TrilloSim::OtaLink;

constexpr double kGoal = 0.90;
constexpr int kRunLimitMs = 30 * 60 * 1000;

struct Target {
  std::string label;
  std::string library;
  TrilloSim::OtaFamily family;
  int productId;
  std::uint32_t blockBytes;  // the handler's block size
  int ackEvery;              // every n-th block is written with an acknowledgement
  std::string component;     // the package's component (the file's place left as %s)
};

const std::vector<Target>& Targets() {
  static const std::vector<Target> targets{
      {"ota", "OverTheAirDfu", TrilloSim::OtaFamily::Vesk, 0xA335, 102, 10,
       R"({"type":"usb","pid":"A335","file":"%s","kind":"image","version":"01 02","language":0,)"
       R"("fullImage":false,"stackVersion":7})"},
      {"orvik", "OrvikDfu", TrilloSim::OtaFamily::Zyl, 0xA321, 400, 1,
       R"({"type":"usb","pid":"A321","file":"%s","kind":"image","version":"01","language":0,)"
       R"("fullImage":true,"stackVersion":0})"},
  };
  return targets;
}

// The link's milliseconds for the blocks after the first, as the handler's sequence sends them.
std::int64_t SequenceMs(const Target& target, std::uint32_t size, std::int64_t* reports, std::int64_t* answers) {
  std::int64_t ms = 0;
  int block = 0;
  for (std::uint32_t position = 0; position < size;) {
    const std::uint32_t length = std::min(target.blockBytes, size - position);
    const bool answered = ++block % target.ackEvery == 0;
    if (block > 1) {
      ms += OtaLink::RequestMs(std::uint64_t{8} + length, answered);
      *reports += OtaLink::Reports(std::uint64_t{8} + length);
      *answers += answered ? 1 : 0;
    }
    position += length;
  }
  return ms;
}

bool Fail(const std::string& why) {
  std::cerr << "ota_transfer_bench: " << why << "\n";
  return false;
}

std::string Rules(const Target& target) {
  std::string component = target.component;
  component.replace(component.find("%s"), 2, "image.bin");
  return R"({"setid":"s1","releaseDate":"2026-01-01","version":"1.2","releaseNotes":"n","type":"firmware",)"
         R"("components":[)" + component + R"(],"parameters":{}})";
}

bool Measure(const Target& target, const std::string& scratch, std::uint32_t size) {
  TrilloSim::Control* control = TrilloSimControl();
  const std::string package = scratch + "/package-" + target.label;
  std::filesystem::create_directories(package);
  std::ofstream(package + "/rules.json") << Rules(target);
  {
    std::string image = "VLMFW 500\n";
    while (image.size() < size) image.push_back(static_cast<char>(image.size() * 7 + 3));
    image.resize(size);
    std::ofstream(package + "/image.bin", std::ios::binary) << image;
  }

  TrilloSim::OtaDeviceSpec spec;
  spec.family = target.family;
  spec.productId = target.productId;
  spec.serialNumber = "BENCH-" + target.label;
  spec.firmwareVersion = 100;
  spec.rebootSeconds = 1;
  spec.pacedLink = true;
  std::string path;
  if (const TrilloSim::ControlResult attached = TrilloSimOta()->AttachOta(spec, &path); !attached.ok) {
    return Fail("cannot attach the headset: " + attached.error);
  }

  Velmora::Platform::Clock::Run(1);
  TrilloSim::FirmwareRunSpec run;
  run.device = path;
  run.package = package;
  run.timeLimitMs = kRunLimitMs;
  std::string id;
  if (const TrilloSim::ControlResult started = control->RunFirmwareUpdate(run, &id); !started.ok) {
    return Fail("the update does not start: " + started.error);
  }

  // Each progress record's arrival; once the last block is written, the handler's own waits after
  // the transfer (reboots, the reset) run on a fast clock.
  std::vector<Wall::time_point> arrivals;
  TrilloSim::FirmwareRunInfo info;
  std::size_t next = 0;
  bool transferred = false;
  std::string end;
  do {
    if (!control->FollowFirmwareUpdate(id, next, 1000, &info).ok) return Fail("the run cannot be followed");
    const Wall::time_point now = Wall::now();
    next = info.next;
    for (const auto& record : info.records) {
      if (record.kind != "progress" || transferred) continue;
      arrivals.push_back(now);
      if (record.percentage >= 100) {
        transferred = true;
        Velmora::Platform::Clock::Run(200);
      }
    }
  } while (info.state == "running");
  Velmora::Platform::Clock::Run(1);
  TrilloSim::OtaState state;
  if (TrilloSimOta()->GetOtaState(path, &state).ok && state.path != path) TrilloSimHid()->Remove(state.path);
  TrilloSimHid()->Remove(path);
  if (info.state != "completed") return Fail(target.library + " failed: " + info.result);
  if (arrivals.size() < 2) return Fail("too few progress records to time the transfer");

  const std::uint32_t first = std::min(target.blockBytes, size);
  const double seconds = std::chrono::duration<double>(arrivals.back() - arrivals.front()).count();
  const double measured = (size - first) / seconds;
  std::int64_t reports = 0, answers = 0;
  const std::int64_t sequenceMs = SequenceMs(target, size, &reports, &answers);
  const double allowed = (size - first) * 1000.0 / static_cast<double>(sequenceMs);
  const double limit = OtaLink::kReportBytes * 1000.0 / OtaLink::kReportMs;
  const double ratio = measured / allowed;

  std::printf("%s over a paced full-speed HID link, a file of %u bytes in blocks of %u, %s acknowledged\n",
              target.library.c_str(), size, target.blockBytes, target.ackEvery == 1 ? "each" : "every 10th");
  std::printf("  link limit:          %8.0f B/s  (one %d-byte report a millisecond)\n", limit, OtaLink::kReportBytes);
  std::printf("  sequence allows:     %8.0f B/s  (%lld output reports of %d bytes for the blocks after the first, each "
              "with its %d-byte report header, %d-byte packet header and 8 bytes of arguments; %lld answers)\n",
              allowed, static_cast<long long>(reports), OtaLink::kReportBytes, OtaLink::kReportHeaderBytes,
              OtaLink::kPacketHeaderBytes, static_cast<long long>(answers));
  std::printf("  measured:            %8.0f B/s  (%zu blocks after the first in %.3f s)\n", measured, arrivals.size() - 1,
              seconds);
  std::printf("  measured / allowed:  %8.1f %%    (goal at least %.0f %%): %s\n", ratio * 100, kGoal * 100,
              ratio >= kGoal ? "met" : "MISSED");
  return ratio >= kGoal;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t size = 256 * 1024;
  std::vector<std::string> chosen;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--size" && i + 1 < argc) {
      size = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--handler" && i + 1 < argc) {
      chosen.push_back(argv[++i]);
    } else {
      std::cerr << "usage: ota_transfer_bench [--size BYTES] [--handler ota|orvik]...\n";
      return 2;
    }
  }
  if (size < 1024 || size > (16u << 20)) {
    std::cerr << "ota_transfer_bench: the size must be 1024 to 16777216 bytes\n";
    return 2;
  }
  if (chosen.empty()) chosen = {"ota", "orvik"};

  // Every folder of the system moves into a scratch folder, so nothing of the user's is touched.
  char pattern[] = "/tmp/vlm-ota-bench.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string scratch = pattern;
  for (const auto& [variable, folder] : {std::pair{"XDG_DATA_HOME", "/local"}, std::pair{"VLM_COMMON_APPDATA", "/common"},
                                         std::pair{"VLM_RUN_DIR", "/run"}, std::pair{"VLM_REGISTRY_ROOT", "/registry"}}) {
    ::setenv(variable, (scratch + folder).c_str(), 1);
  }

  InitLogger(0, 0, 0, 0, 0);
  bool ok = InitTrilloRuntime() == 0 && InitTrilloSupportModules() == 0;
  if (!ok) std::cerr << "ota_transfer_bench: the runtime does not start\n";
  for (const auto& label : chosen) {
    if (!ok) break;
    const auto target = std::find_if(Targets().begin(), Targets().end(), [&](const Target& t) { return t.label == label; });
    if (target == Targets().end()) {
      std::cerr << "ota_transfer_bench: unknown handler " << label << "\n";
      ok = false;
      continue;
    }
    ok = Measure(*target, scratch, size) && ok;
  }
  ShutDownTrilloRuntime();
  StopLogger();
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  return ok ? 0 : 1;
}
