// How long a headset event takes to reach a softphone's add-in: from the moment the simulated
// runtime is told of a button press to the moment the record it causes arrives at the add-in
// double on the plug-in's pipe. Runs the runtime in this process with one plug-in library at a
// time, presses the headset's mute button again and again (each press makes the plug-in send one
// record: mute on, then mute off) and reports the median and the 99th percentile.
//
//   pipe_latency_bench [--events N] [--spacing-ms MS] [--rounds R] [--plugin swyx|jabber|webex]...
//
// Presses are spaced beyond the plug-ins' 50 ms pause after each send, so every press meets an
// idle plug-in. The baseline is a bare one-way hand-over, measured in the same run: a thread
// writes a record of the plug-in's size to a connected seqpacket socket that another thread reads,
// timed from the write call to the read's return, spaced alike. Each round (at least three) runs
// the baseline and then the plug-in, for every plug-in in turn, N / R events each; reported are the
// median and range over the rounds. The goals, per plug-in, on the medians over the rounds: a 99th
// percentile under 1 ms and a median under twice the baseline's. The exit status is 1 when a goal
// is missed.
//
// Beside the total, each hop of a press is timed from the marks the runtime and the plug-in make
// at their hand-overs (foundation/HopTrace.h): the press to the runtime's event thread calling the
// plug-in, to the plug-in's sink having queued it, to the plug-in's worker taking it, to the pipe's
// write call, to the add-in's read.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/HopTrace.h"
#include "jabber/JabberPipeRecord.h"
#include "pipe_addin/AddinRecords.h"
#include "platform/BenchSpread.h"
#include "platform/Text.h"
#include "swyx/SwyxPipeRecord.h"
#include "trillo/Exports.h"
#include "trillo_sim/Control.h"
#include "webexteams/WebexPipeRecord.h"

namespace {

using Velmora::Platform::Spread;
using Velmora::Platform::SpreadOf;

using Clock = std::chrono::steady_clock;
using Velmora::Sdk::PipeAddin;

// The first mark of each hop since the last reset (0: none yet), in Clock's ticks.
std::atomic<Clock::rep> g_marks[Velmora::kHopCount];

void ResetMarks() {
  for (auto& mark : g_marks) mark.store(0);
}

}  // namespace

// Looked up by the runtime and the plug-ins (the executable exports it).
extern "C" __attribute__((visibility("default"))) void VlmHopMark(int hop) {
  if (hop <= 0 || hop >= Velmora::kHopCount) return;
  Clock::rep none = 0;
  g_marks[hop].compare_exchange_strong(none, Clock::now().time_since_epoch().count());
}

namespace {

// The hops of a press, each from the mark before it (the press for the first) to its own mark;
// the last one ends at the add-in's read.
const char* const kHopNames[] = {"press > runtime event thread", "> plug-in sink queued", "> worker took it",
                                 "> pipe write call", "> add-in read"};
constexpr int kHops = Velmora::kHopCount;

constexpr int kGuardMs = 10000;
constexpr double kGoalP99Ms = 1.0;
constexpr double kGoalMedianRatio = 2.0;

struct Target {
  std::string label;
  std::string library;      // file name in the plug-in folder
  std::u16string pipeName;
  std::size_t recordSize;
  std::string processName;
  std::string session;
  int pluginId;
};

const std::vector<Target>& Targets() {
  static const std::vector<Target> targets{
      {"swyx", "libSwyxBridge.so", kSwyxPipeName, sizeof(SwyxPipeRecord), "SwyxIt!", "Swyx plugin", 2900},
      {"jabber", "libJabberBridge.so", kJabberPipeName, kJabberRecordSize, "CiscoJabber", "Cisco Jabber", 3100},
      {"webex", "libWebexTeamsBridge.so", kWebexPipeName, kWebexRecordSize, "CiscoCollabHost", "WebEx Teams", 4600},
  };
  return targets;
}

bool Fail(const std::string& what) {
  std::cerr << "pipe_latency_bench: " << what << "\n";
  return false;
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// A call that the headset's mute button acts on: rung in the softphone, then held (Swyx) or
// answered (Jabber, Webex) there.
bool MakeCall(const Target& target, PipeAddin& addin, TrilloSim::Control& control) {
  const bool swyx = target.label == "swyx";
  if (swyx) {
    addin.Send(Velmora::Sdk::SwyxAddinEvent(SwyxEvent_Ringing, 1, "Bench", "1"));
    addin.Send(Velmora::Sdk::SwyxAddinEvent(SwyxEvent_Held, 1));
  } else {
    addin.Send(Velmora::Sdk::JabberAddinEvent(JabberEvent_Incoming, 1, "Bench", "1"), target.recordSize);
    addin.Send(Velmora::Sdk::JabberAddinEvent(JabberEvent_Answered, 1), target.recordSize);
  }
  return control.WaitForJournal(swyx ? "HoldCall call=1" : "AnsweredCall call=1", kGuardMs);
}

// One round's median and 99th percentile, in milliseconds.
struct Round {
  double median = 0;
  double p99 = 0;
};

Round Summarise(const std::vector<double>& latencies) {
  return Round{Percentile(latencies, 0.5), Percentile(latencies, 0.99)};
}

void Row(const std::string& label, const std::vector<Round>& rounds, Spread& median, Spread& p99) {
  std::vector<double> medians, p99s;
  for (const Round& round : rounds) {
    medians.push_back(round.median);
    p99s.push_back(round.p99);
  }
  median = SpreadOf(medians);
  p99 = SpreadOf(p99s);
  std::printf("%-32s median %.3f ms [%.3f..%.3f]  p99 %.3f ms [%.3f..%.3f]\n", label.c_str(), median.median, median.low,
              median.high, p99.median, p99.low, p99.high);
}

// One record of `size` bytes at a time from this thread to a reader thread over a connected
// seqpacket socket pair, spaced like the presses, timed from the write call to the read's return.
bool MeasureBareSocket(int events, int spacingMs, std::size_t size, std::vector<double>& latencies) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) return Fail("no socket pair");
  std::atomic<Clock::rep> sent{0};
  std::thread reader([&] {
    std::vector<char> buffer(size + 1);
    for (int i = 0; i < events; ++i) {
      pollfd ready{pair[1], POLLIN, 0};
      ::poll(&ready, 1, kGuardMs);
      if (::recv(pair[1], buffer.data(), buffer.size(), 0) <= 0) return;
      const Clock::time_point at = Clock::now();
      latencies.push_back(std::chrono::duration<double, std::milli>(at - Clock::time_point(Clock::duration(sent.load()))).count());
    }
  });
  const std::vector<char> message(size);
  for (int i = 0; i < events; ++i) {
    const Clock::time_point start = Clock::now();
    sent = start.time_since_epoch().count();
    (void)!::send(pair[0], message.data(), message.size(), 0);
    std::this_thread::sleep_until(start + std::chrono::milliseconds(spacingMs));
  }
  reader.join();
  ::close(pair[0]);
  ::close(pair[1]);
  return static_cast<int>(latencies.size()) == events || Fail("the bare socket lost records");
}

// The milliseconds of each hop of every press (a press whose marks are incomplete adds none).
using HopLatencies = std::vector<std::vector<double>>;

void AddHops(Clock::time_point pressed, Clock::time_point arrival, HopLatencies& hops) {
  Clock::time_point at[kHops + 1];
  at[0] = pressed;
  for (int hop = 1; hop < kHops; ++hop) {
    const Clock::rep mark = g_marks[hop].load();
    if (mark == 0) return;
    at[hop] = Clock::time_point(Clock::duration(mark));
  }
  at[kHops] = arrival;
  for (int hop = 0; hop < kHops; ++hop) hops[hop].push_back(std::chrono::duration<double, std::milli>(at[hop + 1] - at[hop]).count());
}

bool Measure(const Target& target, const std::string& pluginSource, const std::string& scratch, int events,
             int spacingMs, std::vector<double>& latencies, HopLatencies& hops) {
  const std::string folder = scratch + "/plugins-" + target.label;
  std::filesystem::create_directories(folder);
  // Copied once: a later round loads the same file again (writing over a library still mapped
  // would change it under the process).
  std::filesystem::copy_file(pluginSource + "/" + target.library, folder + "/" + target.library,
                             std::filesystem::copy_options::skip_existing);

  if (InitTrilloRuntime() != 0 || InitTrilloSupportModules() != 0) return Fail("the runtime does not start");
  ISessionManagerInt* host = nullptr;
  if (getSessionManagerInt(&host) != 0 || host == nullptr) return Fail("no runtime host");
  std::vector<std::u16string> folders{Velmora::Platform::ToUtf16(folder)};
  host->loadPlugins(folders);

  TrilloSim::Control& control = *TrilloSimControl();
  std::string device;
  if (!control.AttachDevice(TrilloSim::DeviceSpec{}, &device)) return Fail("cannot attach a headset");
  control.StartProcess(target.processName);
  if (!control.WaitForJournal("plugin-status " + std::to_string(target.pluginId) + " 2", kGuardMs)) {
    return Fail(target.label + " did not attach");
  }
  PipeAddin addin(target.pipeName);
  if (!addin.Connect(kGuardMs)) return Fail("the add-in double cannot connect to " + target.label);
  if (!MakeCall(target, addin, control)) return Fail("no call for " + target.label);
  control.WaitForEvents(kGuardMs);
  while (addin.Next(100)) {
  }

  latencies.reserve(static_cast<std::size_t>(events));
  hops.assign(kHops, {});
  for (int i = 0; i < events; ++i) {
    ResetMarks();
    const Clock::time_point pressed = Clock::now();
    control.PressButton(device, TrilloSim::Button::Mute);
    const auto message = addin.Next(kGuardMs);
    if (!message || message->bytes.size() != target.recordSize) return Fail("a press of " + target.label + " sent no record");
    latencies.push_back(std::chrono::duration<double, std::milli>(message->arrival - pressed).count());
    AddHops(pressed, message->arrival, hops);
    std::this_thread::sleep_until(pressed + std::chrono::milliseconds(spacingMs));
  }

  addin.Disconnect();
  control.StopProcess(target.processName);
  control.DetachDevice(device);
  ShutDownTrilloRuntime();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int events = 1000;
  int spacingMs = 60;
  int rounds = 3;
  std::vector<std::string> chosen;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--events" && i + 1 < argc) {
      events = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--spacing-ms" && i + 1 < argc) {
      spacingMs = std::max(51, std::atoi(argv[++i]));
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(3, std::atoi(argv[++i]));
    } else if (arg == "--plugin" && i + 1 < argc) {
      chosen.emplace_back(argv[++i]);
    } else {
      std::cerr << "usage: pipe_latency_bench [--events N] [--spacing-ms MS (above 50)] [--rounds R (3 or more)] [--plugin swyx|jabber|webex]...\n";
      return 2;
    }
  }
  if (chosen.empty()) {
    for (const auto& target : Targets()) chosen.push_back(target.label);
  }

  // Every folder of the system moves into a scratch folder, so nothing of the user's is touched.
  char pattern[] = "/tmp/vlm-pipe-bench.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string scratch = pattern;
  ::setenv("XDG_DATA_HOME", (scratch + "/local").c_str(), 1);
  ::setenv("VLM_COMMON_APPDATA", (scratch + "/common").c_str(), 1);
  ::setenv("VLM_RUN_DIR", (scratch + "/run").c_str(), 1);
  ::setenv("VLM_REGISTRY_ROOT", (scratch + "/registry").c_str(), 1);

  InitLogger(0, 0, 0, 0, 0);
  SetPivraRunningMode();
  bool ok = true;
  std::vector<const Target*> targets;
  for (const auto& label : chosen) {
    const auto target = std::find_if(Targets().begin(), Targets().end(), [&](const Target& t) { return t.label == label; });
    if (target == Targets().end()) {
      std::cerr << "pipe_latency_bench: unknown plug-in " << label << "\n";
      ok = false;
      continue;
    }
    targets.push_back(&*target);
  }
  const int perRound = std::max(1, events / rounds);
  std::vector<std::vector<Round>> bare(targets.size()), plugin(targets.size());
  // Per plug-in, per hop, the rounds' figures.
  std::vector<std::vector<std::vector<Round>>> hopRounds(targets.size(), std::vector<std::vector<Round>>(kHops));
  for (int round = 0; round < rounds && ok; ++round) {
    for (std::size_t t = 0; t < targets.size() && ok; ++t) {
      std::vector<double> bareLatencies, pluginLatencies;
      HopLatencies hops;
      ok = MeasureBareSocket(perRound, spacingMs, targets[t]->recordSize, bareLatencies) &&
           Measure(*targets[t], VLM_PLUGIN_DIR, scratch, perRound, spacingMs, pluginLatencies, hops);
      if (!ok) break;
      bare[t].push_back(Summarise(bareLatencies));
      plugin[t].push_back(Summarise(pluginLatencies));
      for (int hop = 0; hop < kHops; ++hop) {
        if (!hops[hop].empty()) hopRounds[t][hop].push_back(Summarise(hops[hop]));
      }
    }
  }
  if (ok) {
    std::printf("%d rounds of %d presses %d ms apart per plug-in, each after as many bare hand-overs; median [min..max] "
                "over the rounds\n",
                rounds, perRound, spacingMs);
    for (std::size_t t = 0; t < targets.size(); ++t) {
      Spread bareMedian, bareP99, median, p99;
      Row(targets[t]->label + " bare socket", bare[t], bareMedian, bareP99);
      Row(targets[t]->label + " plug-in", plugin[t], median, p99);
      for (int hop = 0; hop < kHops; ++hop) {
        Spread hopMedian, hopP99;
        if (!hopRounds[t][hop].empty()) Row(std::string("  ") + kHopNames[hop], hopRounds[t][hop], hopMedian, hopP99);
      }
      const double ratio = bareMedian.median > 0 ? median.median / bareMedian.median : 0;
      const bool met = p99.median < kGoalP99Ms && ratio > 0 && ratio < kGoalMedianRatio;
      std::printf("%-18s p99 %.3f ms (goal under %.1f ms), median %.2f times the bare hand-over's (goal under %.1f): %s\n",
                  targets[t]->label.c_str(), p99.median, kGoalP99Ms, ratio, kGoalMedianRatio, met ? "GOAL MET" : "GOAL MISSED");
      ok = met && ok;
    }
  }
  StopLogger();
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  return ok ? 0 : 1;
}
