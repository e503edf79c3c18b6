// The device-services and event-manager resources against a runtime whose device answers what
// the test chooses: the replies for the runtime's refusals, the device held while it is in use,
// and the plug-in's locks under requests, expiry and device changes at once.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "ScriptedDevice.h"
#include "ServiceTesting.h"
#include "rest/DeviceServicesHandler.h"
#include "rest/EventManagerHandler.h"
#include "rest/RequestParsing.h"
#include "rest/RestHelpers.h"
#include "rest/SessionManagerHandler.h"

namespace Velmora::Rest {
namespace {

using ServiceTesting::BoolBody;
using ServiceTesting::ErrorBody;
using ServiceTesting::TextBody;
using Testing::ScriptedDevice;

using Handler = void (*)(const HttpRequest&, HttpConnection&);

// Builds the complete reply text for an integer result, with the keys in the serializer's order
// and the closing line break. The description goes in unescaped, so it must not hold quotes or
// backslashes.
std::string IntegerBody(int value, const std::string& description) {
  return R"({"Description":")" + description + R"(","Result":)" + std::to_string(value) +
         R"(,"Type":3,"Type_Name":"Integer","isError":false})" + "\n";
}

// The plug-in on a fake runtime whose active device is the scripted one; requests go to the
// handlers directly, as the listener hands them over.
class DeviceServicesTest : public ServiceTesting::ServiceTest {
 protected:
  void SetUp() override {
    // The device is active before the plug-in starts, so the very first request of a test already
    // finds it.
    runtime.SetActiveDevice(&device);
    StartPlugin(&runtime, &runtime);
  }

  // One request to a handler: the query as it arrives, undecoded.
  static std::string Call(Handler handler, const std::string& query = "") {
    HttpRequest request;
    // The query takes the same parsing step as a real one, so tests write it as a client would
    // send it, for example "enabled=TRUE".
    ParseUrlEncoded(query, request.query);
    HttpConnection connection;
    handler(request, connection);
    // A handler may return without having replied. That gives an empty text here, which fails a
    // comparison instead of reading a missing reply.
    return connection.hasReply() ? connection.reply()->body : std::string();
  }

  std::string Attach() {
    const std::u16string id = Plugin().internalAttach();
    // An EXPECT because this method returns a value: the ASSERT macros leave with a plain return
    // and compile only in void functions.
    EXPECT_FALSE(id.empty());
    return NarrowLowBytes(id);
  }

  FakeTrillo::FakeRuntime runtime;
  ScriptedDevice device;
};

TEST_F(DeviceServicesTest, RingAndAudioStateReplyWhatTheDeviceAnswers) {
  EXPECT_EQ(Call(&CDeviceServicesHandler::handleRing, "enabled=TRUE"), BoolBody(true, "Ring"));
  // Only "true", in upper or lower case, switches the ring on; "yes" or a missing flag switches it
  // off. The result tells whether the device accepted the command, so it is true here although the
  // log shows "ring off".
  EXPECT_EQ(Call(&CDeviceServicesHandler::handleRing, "enabled=yes"), BoolBody(true, "Ring"));
  device.scriptedListener.ringResult = kTrilloNotSupported;
  EXPECT_EQ(Call(&CDeviceServicesHandler::handleRing), BoolBody(false, "Ring")) << "a refusal is an answer";

  struct Case {
    std::string state;
    int result;
    std::string reply;
  };
  // State names are matched without regard to case. A refusal is an error here, unlike for the
  // ring: code 5 has a wording of its own, other codes are quoted in the text, and both are
  // returned as the error code.
  const Case cases[] = {
      {"StereoOnWait", kTrilloOk, BoolBody(true, "Audio State")},
      {"stereoon", kTrilloOk, BoolBody(true, "Audio State")},
      {"MonoOff", kTrilloNotSupported, ErrorBody(2, "Executing Audio State command: device not supported", 5)},
      {"MonoOn", 4, ErrorBody(2, "Executing Audio State command returned error code: 4", 4)},
  };
  for (const Case& c : cases) {
    device.scriptedListener.audioStateResult = c.result;
    EXPECT_EQ(Call(&CDeviceServicesHandler::handleAudioState, "state=" + c.state), c.reply) << c.state;
  }
  // Refused commands appear as well, since the device was asked before it refused. The states
  // arrive as numbers: StereoOnWait as 6, StereoOn as 0, MonoOff as 2 and MonoOn as 1.
  EXPECT_EQ(device.log.Lines(), (std::vector<std::string>{"ring on", "ring off", "ring off", "audio-state 6",
                                                          "audio-state 0", "audio-state 2", "audio-state 1"}));

  device.hasListener = false;
  const std::string noListener = ErrorBody(2, "Internal Error(DeviceListener): Cannot get access to Device Listener", -1);
  EXPECT_EQ(Call(&CDeviceServicesHandler::handleRing, "enabled=true"), noListener);
  EXPECT_EQ(Call(&CDeviceServicesHandler::handleAudioState, "state=MonoOn"), noListener);
}

TEST_F(DeviceServicesTest, ReportingSwitchesReplyWhatTheDeviceAnswers) {
  const std::string sess = "sess=" + Attach();
  // Attaching a session may itself talk to the device, and the log is compared whole at the end.
  device.log.Clear();
  struct Case {
    Handler handler;
    std::string query;
    // Changes the device for this one row. It runs after the loop has put everything back to
    // success, so no row depends on the one before it.
    std::function<void()> script;
    std::string reply;
  };
  const auto proximity = &CDeviceServicesHandler::handleProximityConfiguration;
  const auto acoustics = &CDeviceServicesHandler::handleAudioIntelligenceReports;
  const std::string configuration = "Proximity Configuration";
  // The flag is read more strictly than for the ring: "true" and "false" are accepted in either
  // case, while "yes" and an empty value are errors.
  const Case cases[] = {
      {proximity, "enabled=False", [] {}, TextBody("Supported: Proximity Disabled", configuration)},
      {proximity, "enabled=yes", [] {}, ErrorBody(2, "Proximity enabled/disabled: Invalid parameter", -1)},
      {proximity, "enabled=true", [&] { device.host.enableProximityResult = 5; },
       ErrorBody(2, "Proximity Enabled/Disabled: device not supported", 5)},
      {proximity, "enabled=true", [&] { device.hostCommand = &device.basicHost; },
       ErrorBody(2, "Proximity Enabled/Disabled returned error code: 1", 1)},
      {acoustics, "enabled=TRUE", [] {}, TextBody("Supported: audioIntelligence Enabled", configuration)},
      {acoustics, "enabled=false", [] {}, TextBody("Supported: audioIntelligence Disabled", configuration)},
      {acoustics, "enabled=", [] {}, ErrorBody(2, "audioIntelligence enabled/disabled: Invalid parameter", -1)},
      {acoustics, "enabled=true", [&] { device.host.acousticsResults = {{2, 5}}; },
       ErrorBody(2, "audioIntelligence Enabled/Disabled: device not supported", 5)},
      {acoustics, "enabled=true", [&] { device.host.acousticsResults = {{3, 9}}; },
       ErrorBody(2, "audioIntelligence Enabled/Disabled returned error code: 9", 9)},
      {acoustics, "enabled=true", [&] { device.hostCommand = nullptr; },
       ErrorBody(2, "audioIntelligence Enabled/Disabled returned error code: 1", 1)},
  };
  for (const Case& c : cases) {
    // These three lines undo whatever the previous row's script changed, including a host command
    // that was replaced or removed.
    device.host.enableProximityResult = kTrilloOk;
    device.host.acousticsResults.clear();
    device.hostCommand = &device.host;
    c.script();
    EXPECT_EQ(Call(c.handler, sess + "&" + c.query), c.reply) << c.query;
  }
  // An invalid flag asks the device nothing; "false" switches the reports off.
  const std::vector<std::string> expected{
      "proximity off", "request-proximity", "proximity on",    "acoustics 1 on",  "acoustics 2 on",
      "acoustics 3 on", "acoustics 1 off",  "acoustics 2 off", "acoustics 3 off", "acoustics 1 on",
      "acoustics 2 on", "acoustics 1 on",   "acoustics 2 on",  "acoustics 3 on"};
  // The log shows where each sequence stops. The refused proximity switch leaves "proximity on"
  // without a request, a failure of kind 2 keeps kind 3 from being asked, and the rows without the
  // extended face add nothing.
  EXPECT_EQ(device.log.Lines(), expected);
}

TEST_F(DeviceServicesTest, ADetachedDeviceIsNoSupportedDevice) {
  const std::string sess = "sess=" + Attach();
  device.log.Clear();
  // The session was made while the device was attached and still exists, so the replies below come
  // from checking the device and not from a missing session.
  device.attached = false;
  const std::string none = ErrorBody(5, "There are no supported devices", 0);
  for (const Handler handler : {&CDeviceServicesHandler::handleInfo, &CDeviceServicesHandler::handleRing,
                                &CDeviceServicesHandler::handleAudioState}) {
    EXPECT_EQ(Call(handler, sess), none);
  }
  EXPECT_EQ(Call(&CDeviceServicesHandler::handleATDMobileCallerId, sess), none);
  EXPECT_EQ(Call(&CDeviceServicesHandler::handleProximityConfiguration, sess + "&enabled=true"), none);
  EXPECT_EQ(Call(&CDeviceServicesHandler::handleAudioIntelligenceReports, sess + "&enabled=true"), none);
  HttpRequest request;
  ParseUrlEncoded(sess, request.query);
  HttpConnection connection;
  // This handler takes a third argument and does not fit the Handler type, so the test builds the
  // request and the connection itself.
  CDeviceServicesHandler::events(request, connection, 0);
  EXPECT_EQ(connection.reply()->body, none);
  EXPECT_TRUE(device.log.Lines().empty()) << "nothing is asked of a detached device";
  // The event manager's settings need no attached device.
  EXPECT_EQ(Call(&CEventManagerHandler::handleGetRegistry, sess), IntegerBody(65535, "Queue's Currently Registered"));
}

TEST_F(DeviceServicesTest, InfoDescribesTheActiveDevice) {
  device.host.firmware = {{1, u"2.1"}};
  // The first request for the base serial number is answered as pending. The number still appears
  // in the reply, so the handler asks again instead of giving up.
  device.host.serialAnswers[1] = {kTrilloPending};
  device.host.serials[1] = {0x01, 0x23};
  Json::Value reply;
  std::istringstream(Call(&CDeviceServicesHandler::handleInfo)) >> reply;
  EXPECT_EQ(reply["Type"].asInt(), 4);
  EXPECT_EQ(reply["Type_Name"].asString(), "DeviceInfo");
  EXPECT_EQ(reply["Description"].asString(), "Active Device Info");
  const Json::Value& info = reply["Result"];
  EXPECT_EQ(info["DevicePath"].asString(), "/dev/hidraw-test");
  EXPECT_EQ(info["IsAttached"].asBool(), true);
  EXPECT_EQ(info["ProductId"].asInt(), 0xAC01);
  EXPECT_EQ(info["USBVersionNumber"].asString(), "2.1");
  // The two scripted bytes give "0123", filled with zeros to 32 digits.
  EXPECT_EQ(info["BaseSerialNumber"].asString(), "01230000000000000000000000000000");
  EXPECT_EQ(info["Uid"].asString().size(), 32u);
  // Fixes the number of fields, so one that is added to or dropped from the reply is noticed even
  // though not every field is checked here.
  EXPECT_EQ(info.getMemberNames().size(), 15u);
}

TEST_F(DeviceServicesTest, ASessionInUseKeepsItsDeviceAfterTheDeviceWent) {
  const std::string id = Attach();
  // Plays the part of a request still running: its shared pointer keeps the container, and through
  // it the device, alive after the plug-in has let go of the session.
  std::shared_ptr<CDeviceContainer> held = Plugin().getDeviceContainerBySession(WidenBytes(id));
  ASSERT_TRUE(held);
  device.scriptedListener.Raise(0, 5);

  // From this notice on the plug-in no longer knows the session, which is why the release that
  // follows is refused.
  runtime.RaiseDeviceState(2, u"/dev/hidraw-test");
  EXPECT_EQ(Call(&CDeviceServicesHandler::handleRelease, "sess=" + id), ErrorBody(5, "Session is not released", 0));
  // The request that still holds the session finishes on a device it still references.
  EXPECT_GT(device.references, 0);
  // The event raised before the device went is still in the container's queue and can be polled.
  EXPECT_EQ(held->takeEvents()->size(), 1u);
  EXPECT_EQ(held->registerForProximity(true), 0);
  EXPECT_EQ(held->GetATDCallerId(), "");

  EXPECT_EQ(Plugin().exit(), 0);
  // Leaving the plug-in gives back its own references. The last one belongs to the held container
  // and goes when that is destroyed.
  EXPECT_EQ(device.references, 1) << "only the held session";
  held.reset();
  EXPECT_EQ(device.references, 0);
}

TEST_F(DeviceServicesTest, RequestsExpiryAndDeviceChangesAtOnceNeverDeadlock) {
  std::atomic<bool> stop{false};
  std::atomic<int> polls{0};
  std::vector<std::thread> threads;
  // Clients come and go under their names while they poll under them: each poll may have to
  // make the client's session again.
  for (int i = 0; i < 3; ++i) {
    // The index is copied because the loop variable changes while the thread runs. The rest is
    // captured by reference, which holds because the threads are joined before these locals end.
    threads.emplace_back([&, i] {
      const std::string name = "name=w" + std::to_string(i);
      const std::string sess = "sess=w" + std::to_string(i);
      while (!stop) {
        Call(&CSessionManagerHandler::handleRegister, name);
        // A lambda without captures converts to the plain function pointer Call expects, which
        // lets it supply the third argument.
        Call([](const HttpRequest& request, HttpConnection& connection) {
          CDeviceServicesHandler::events(request, connection, 0);
        }, sess);
        Call(&CEventManagerHandler::handleAddRegistry, sess + "&queue=4");
        Call(&CSessionManagerHandler::handleUnRegister, name);
        ++polls;
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      // Calls the plug-in directly because the fixture's Attach fails the test on an empty id, and
      // here the device may be detached at any moment.
      const std::string id = NarrowLowBytes(Plugin().internalAttach());
      Call(&CDeviceServicesHandler::handleRelease, "sess=" + id);
      // Runs the expiry pass at once, without waiting for a timer, so it competes with the
      // requests on every round.
      Plugin().TimerElapsed();
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      // Headset state 8 makes a container call back into the device for proximity, so this event
      // crosses the other threads' work in both directions.
      device.scriptedListener.Raise(1, 8);
      // What the runtime's device-removed and device-added events run (the fake runtime's own
      // delivery does not wait for a sink that is being unregistered, as the runtime does).
      Plugin().detachFromDevice(u"/dev/hidraw-test");
      Plugin().attachToDevice();
    }
  });
  // The clients have 30 seconds to reach 300 rounds between them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (polls < 300 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  stop = true;
  // Joining waits for each thread's current round to end, so threads that block each other for
  // good show up as a test that does not finish.
  for (auto& thread : threads) thread.join();
  EXPECT_GE(polls, 300);
}

TEST(DeadSessionPolicy, TheEnvironmentMovesTickAndIdleLimitOnlyToWholePositiveMilliseconds) {
  struct Case {
    const char* value;
    std::int64_t tickMs;
    std::int64_t idleMs;
  };
  // Only "250" is taken. Zero, a negative number, a trailing unit, an empty text and a number too
  // large for 32 bits all leave the defaults of 2000 ms for the tick and 60000 ms for the idle
  // limit.
  for (const Case& c : {Case{"250", 250, 250}, Case{"0", 2000, 60000}, Case{"-5", 2000, 60000},
                        Case{"1s", 2000, 60000}, Case{"", 2000, 60000}, Case{"99999999999", 2000, 60000}}) {
    // Both objects must live until the policy has been read, so they are named locals and not
    // temporaries.
    Testing::ScopedVariable tick(kDeadSessionTickVariable, c.value);
    Testing::ScopedVariable idle(kDeadSessionIdleVariable, c.value);
    const DeadSessionPolicy policy = DeadSessionPolicy::FromEnvironment();
    EXPECT_EQ(policy.tickMs, c.tickMs) << c.value;
    EXPECT_EQ(policy.idleLimitMs, c.idleMs) << c.value;
  }
}

}  // namespace
}  // namespace Velmora::Rest
