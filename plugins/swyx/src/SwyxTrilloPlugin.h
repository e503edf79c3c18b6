// The Swyx plug-in: carries call control between the runtime and the Swyx softphone's add-in over
// "\\.\pipe\vlm_swyx_pipe" in 780-byte records.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "framework/RecordPipeStub.h"
#include "framework/TrilloPlugin.h"
#include "swyx/SwyxPipeRecord.h"

class CSwyxTrilloPlugin;

// The plug-in's end of the pipe; fires HandleSwyxCommand for every record from the add-in.
class CSwyxStub : public Velmora::RecordPipeStub<CSwyxTrilloPlugin, SwyxPipeRecord> {
 public:
  explicit CSwyxStub(Velmora::PipeTimings timings);

  void CreateAndConnectPipe();
  void ClosePipe();
  // A record with an empty name.
  void Send(std::int32_t command, std::int32_t callId, const std::u16string& number, std::int32_t kind);
  // A call command (kind 0) with empty texts.
  void SendMute(std::int32_t command, std::int32_t callId);
};

class CSwyxTrilloPlugin : public TrilloPlugin<CSwyxTrilloPlugin> {
 public:
  static constexpr std::int32_t kPluginId = 2900;

  // Creates the stub and its pipe (not started) and subscribes to it.
  explicit CSwyxTrilloPlugin(Velmora::PipeTimings timings = Velmora::PipeTimings());
  ~CSwyxTrilloPlugin() override;

  void OnTrilloCallStateChanged(const CallStateEventArgs& args) override;
  void OnSessionCallStateChanged(const CallStateEventArgs& args) override;
  void OnSessionCallRequested(const CallRequestEventArgs& args) override;
  bool OnSoftphoneAttach(int* retryMs) override;
  void OnSoftphoneDetach() override;

  // A record from the add-in, on the pipe's dispatcher thread.
  void HandleSwyxCommand(const SwyxPipeRecord& record);

 private:
  std::unique_ptr<CSwyxStub> stub;
  std::int32_t swyxInstanceCount = 0;  // attaches not yet detached; the pipe runs while above 0

 private:
  // What the runtime has been told of each of the client's calls, so that a call the client
  // answers (announced, then active) reaches the runtime as answered, not as a second call.
  enum class Reported { Ringing, Dialing, Active, Held };
  std::mutex reportedLock;
  std::map<std::int32_t, Reported> reported;  // pipe dispatcher thread; emptied when the pipe stops
};
