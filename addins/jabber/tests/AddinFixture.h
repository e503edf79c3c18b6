// The built add-in loaded by the Jabber client's double, with a pipe server of the test's own in
// the runtime side's place, in scratch folders of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ScratchFolders.h"
#include "framework/RecordText.h"
#include "framework/ServerPipe.h"
#include "jabber/JabberPipeRecord.h"
#include "jabber_client/JabberClientDouble.h"
#include "platform/Clock.h"
#include "platform/Text.h"

namespace JabberAddinTesting {

constexpr int kGuardMs = 10000;
// How long a test waits to be sure that something does not come.
constexpr int kQuietMs = 300;

// "kind command parameter callId name|number deviceId" of a record from the add-in.
inline std::string Describe(const JabberPipeRecord& record) {
  std::ostringstream text;
  text << record.kind << " " << record.command << " " << record.parameter << " " << record.callId << " "
       << Velmora::Platform::ToUtf8(Velmora::FieldText(record.contactName)) << "|"
       << Velmora::Platform::ToUtf8(Velmora::FieldText(record.number)) << " " << record.deviceId;
  return text.str();
}

// A record of the runtime side.
inline JabberPipeRecord RuntimeRecord(std::int32_t kind, std::int32_t command, std::int32_t parameter, std::int32_t callId,
                                      const std::string& device, const std::string& number = "",
                                      const std::string& digits = "") {
  JabberPipeRecord record{};
  record.kind = kind;
  record.command = command;
  record.parameter = parameter;
  record.callId = callId;
  Velmora::SetFieldText(record.device, Velmora::Platform::ToUtf16(device));
  Velmora::SetFieldText(record.number, Velmora::Platform::ToUtf16(number));
  Velmora::SetFieldText(record.propertyValue, digits);
  return record;
}

// The runtime side's end of the pipe.
class RecordServer {
 public:
  RecordServer()
      : m_pipe(kJabberPipeName,
               [this](const std::uint8_t* bytes, int size) {
                 std::lock_guard<std::mutex> lock(m_lock);
                 if (size == static_cast<int>(kJabberRecordSize)) {
                   JabberPipeRecord record{};
                   std::memcpy(&record, bytes, kJabberRecordSize);
                   m_records.push_back(Describe(record));
                 } else {
                   m_records.push_back("size " + std::to_string(size));
                 }
                 m_changed.notify_all();
                 return 0;
               },
               [] {}, Velmora::PipeTimings{200, 0}) {}

  void Start() { m_pipe.Start(); }
  void Stop() { m_pipe.Stop(); }
  bool WaitConnected() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
    while (!m_pipe.IsConnected() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_pipe.IsConnected();
  }

  // The next record from the add-in, described; "" when none comes within `timeoutMs`.
  std::string Next(int timeoutMs = kGuardMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !m_records.empty(); })) return "";
    std::string record = m_records.front();
    m_records.pop_front();
    return record;
  }
  std::size_t Pending() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_records.size();
  }

  void Send(const JabberPipeRecord& record, std::size_t size = kJabberRecordSize) {
    SendBytes(&record, std::min(size, kJabberRecordSize));
  }
  void SendBytes(const void* bytes, std::size_t size) { m_pipe.Send(bytes, static_cast<int>(size)); }
  // A call command of the runtime side, naming the device.
  void Command(std::int32_t command, std::int32_t callId, const std::string& device, const std::string& digits = "") {
    Send(RuntimeRecord(JabberKind_Call, command, 0, callId, device, "", digits));
  }
  void ActiveDevice(const std::string& device) {
    Send(RuntimeRecord(JabberKind_Device, kJabberOperationCommand, JabberDevice_Added, 0, device));
  }
  void Dial(const std::string& number) { Send(RuntimeRecord(JabberKind_DialOut, kJabberOperationCommand, 0, 0, "", number)); }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<std::string> m_records;
  Velmora::CServerPipe m_pipe;
};

// The records of the add-in's start: the question for the active device.
inline const std::string kGetActiveDevice = "2 20 2 0 | 0";
inline const std::string kRestartPipe = "3 20 4 0 | 0";

class AddinTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_client.Loaded()) << m_client.LoadError(); }

  void TearDown() override {
    if (m_started) m_client.Uninitialize();
  }

  // The server runs, the add-in starts and asks for the active device; the mute guard of the
  // worker's start has run out.
  void Start() {
    m_server.Start();
    ASSERT_EQ(m_client.Initialize(), 0);
    m_started = true;
    ASSERT_TRUE(m_server.WaitConnected());
    ASSERT_EQ(m_server.Next(), kGetActiveDevice);
    ASSERT_TRUE(m_client.WaitForLog("Connected to Trillo3G successfully", kGuardMs));
    Settle();  // the worker runs, its guard armed
    PassMuteGuard();
  }

  void Stop() {
    EXPECT_EQ(m_client.Uninitialize(), 0);
    m_started = false;
  }

  // Moves the process's clock past the 3-second mute guard.
  static void PassMuteGuard() { Velmora::Platform::Clock::Advance(std::chrono::milliseconds(3001)); }

  // Once the add-in's worker has handled all that came before (a base event of the runtime side,
  // which brings the client's window to the front: makeCall on the client's active device
  // `jabberDevice` with an empty number, is handled after it), the requests made to the client
  // since the last call, without the base event's own; they are forgotten.
  std::vector<std::string> Settle(const std::string& jabberDevice = "") {
    const std::string marker = "makeCall " + jabberDevice + " ";
    m_server.Command(4, -1, "settle");
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
    std::vector<std::string> requests;
    for (;;) {
      requests = m_client.Requests();
      if (!requests.empty() && requests.back() == marker) break;
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "the worker did not settle: " << Requests();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    m_client.ClearRequests();
    if (!requests.empty() && requests.back() == marker) requests.pop_back();
    return requests;
  }

  std::string Requests() {
    std::string all;
    for (const auto& line : m_client.Requests()) all += line + "\n";
    return all;
  }

  TrilloSim::Testing::ScratchFolders m_scratch{"vlm-jabber-addin"};
  RecordServer m_server;
  JabberClient::JabberClientDouble m_client{VLM_JABBER_ADDIN};
  bool m_started = false;
};

}  // namespace JabberAddinTesting
