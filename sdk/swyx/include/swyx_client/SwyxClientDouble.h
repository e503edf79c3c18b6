// A double of the Swyx softphone client for tests: the part of the client its add-ins meet. It
// runs the client's thread (a single-threaded apartment with its message loop) on which it serves
// the line manager as a local server of the process, with its lines, dial face, microphone and
// events, and the "AudioVolumeControl.Collection" class with the audio devices a test gives it;
// it loads an add-in through its registration and drives it through IClientAddInLoader, and it
// asks an add-in's audio-device collection for its devices as the client does.
//
// Tests play the softphone's user (a line rings, the user answers, mutes) and see what the add-in
// did to the client in the journal: "select <line>", "hookoff <line>", "hookon <line>",
// "hold <line>", "microphone <0|1>", "dial <call id> <number> <flags> <extra>", "switch <control> <0|1>".
// The client reacts as a softphone would: taking a ringing or held line off hook makes it active,
// hanging up ends it, a hold holds it, the microphone follows, a dial starts dialling on the
// selected line; each change is told to the add-in on the client's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/Types.h"
#include "swyx_client/SwyxClient.h"

namespace Swyx::Double {

// One audio volume control of a Windows audio device, as the client lists it.
struct VolumeControl {
  std::int32_t kind = 1;
  std::int32_t direction = 0;
  std::string name;
};

// An audio device as the client sees it through an add-in's collection.
struct OfferedDevice {
  std::string name;
  std::int32_t type = 0;          // the first entry of the device's type list
  std::string controlNames;       // the device's two control names, "<direction 0>|<direction 1>"
};

struct LineView {
  std::int32_t state = LineState_Inactive;
  std::string number;
  std::string name;
};

class SwyxClient {
 public:
  static constexpr int kLines = 64;

  SwyxClient();
  // Stops first.
  ~SwyxClient();
  SwyxClient(const SwyxClient&) = delete;
  SwyxClient& operator=(const SwyxClient&) = delete;

  // What an installer writes for an add-in library's in-process classes (InprocServer32 naming
  // the library, threading model "Apartment").
  static bool RegisterAddInClasses(const std::string& library, const std::vector<CLSID>& classes);

  // Starts the client's thread and serves the line manager (unless `withLineManager` is false:
  // a client whose line manager cannot be created) and the volume control collection.
  bool Start(bool withLineManager = true);
  // Loads the add-in of that class and calls its Initialize; its HRESULT (or the creation's).
  HRESULT LoadAddIn(const CLSID& addIn);
  HRESULT UnInitializeAddIn();
  // Releases the add-in (UnInitialize first when `uninitialize`).
  void UnloadAddIn(bool uninitialize = true);
  // The add-in's name and version as the client reads them.
  std::string AddInName();
  std::string AddInVersion();
  // Ends everything the client serves and its thread.
  void Stop();

  // ---- the softphone's user and the network ----

  // Line `line` goes to `state` with that peer; the add-in has been told when this returns.
  void SetLine(std::int32_t line, std::int32_t state, const std::string& number = "", const std::string& name = "");
  // The user switches the microphone; the add-in has been told when this returns.
  void SetMicrophoneByUser(bool on);
  LineView Line(std::int32_t line);
  bool MicrophoneOn();
  std::int32_t SelectedLine();
  // Makes GetLine/GetSelectedLine fail (a line the client cannot give).
  void FailLineLookups(bool fail);

  // ---- audio devices ----

  // The Windows audio device of that name with its controls.
  void AddAudioDevice(const std::string& name, std::vector<VolumeControl> controls);
  void RemoveAudioDevice(const std::string& name);
  // Creates the add-in's audio-device collection, asks its count and reads every device.
  std::vector<OfferedDevice> OfferedDevices(const CLSID& collection);

  // ---- what the add-in did ----

  // Waits until the journal holds `entry` that was not taken yet, and takes it with all before it
  // (into `taken` when given, in order, `entry` last).
  bool WaitFor(const std::string& entry, int timeoutMs = 10000, std::vector<std::string>* taken = nullptr);
  // Takes everything in the journal.
  std::vector<std::string> Take();

  // Runs `call` on the client's thread and waits for it.
  void RunOnClientThread(const std::function<void()>& call);

  struct State;  // the client's shared state (lines, microphone, journal, audio devices)

 private:
  void ThreadMain(bool withLineManager, std::promise<bool>* started);

  std::shared_ptr<State> m_state;
  std::thread m_thread;
  std::uint32_t m_threadId = 0;
};

}  // namespace Swyx::Double
