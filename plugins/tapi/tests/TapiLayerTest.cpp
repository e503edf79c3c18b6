// The TAPI class layer against the simulated provider in this process: request tracking (replies
// before registration, reuse of ids, waits with and without a time limit, the kept messages of a
// waiting thread), initialisation, line creation, removal and closing, growing buffers, the
// line-name fallbacks, call objects and their states, deallocation and answering.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TapiLayer.h"
#include "platform/Clock.h"
#include "platform/Text.h"
#include "platform/ThreadMessages.h"
#include "platform/WindowMessages.h"
#include "tapi_sim/SimulatedProvider.h"

namespace {

using namespace TapiBridge;
using namespace Velmora::Platform::Tapi;
using Velmora::Platform::Clock;
using TapiSim::SimulatedProvider;
namespace Platform = Velmora::Platform;

// Polls every 2 ms against the steady clock and not the platform Clock, so the limit still runs
// out in tests that hold the Clock. The condition is called many times and once more at the end,
// so it must be harmless to repeat.
template <class Condition>
bool WaitUntil(Condition done, int limitMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Asked afresh and not remembered from the loop, so a condition that came true during the last
  // pause still counts.
  return done();
}

// What the device objects' virtual operations saw, in order.
struct Events {
  // The virtual operations add lines while the test body is reading them, so both sides go through
  // this lock.
  std::mutex lock;
  std::vector<std::string> lines;
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock);
    lines.push_back(line);
  }
  // Hands out a copy and leaves the list as it is. An event that came before the question is
  // therefore still found, and asking twice for the same event succeeds twice. Only SetUp empties
  // the list.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(lock);
    return lines;
  }
};
// Shared by the whole process because the factories in Start() create the recording objects
// without arguments, which leaves no way to hand them a list of their own.
Events g_events;

// Each entry carries the call's handle, so a test with several calls can tell whose state change
// it saw.
class RecordingCall : public CTapiCall {
 public:
  void OnOffering(DWORD) override { g_events.Add("offering " + std::to_string(Handle())); }
  void OnConnected(DWORD) override { g_events.Add("connected " + std::to_string(Handle())); }
};

// Records what the connection announces about a line. Entries about the line itself carry its
// device id, while a new call is entered with the call's handle.
class RecordingLine : public CTapiLine {
 public:
  void OnNewCall(const std::shared_ptr<CTapiCall>& call) override { g_events.Add("new " + std::to_string(call->Handle())); }
  void OnCreate() override { g_events.Add("create " + std::to_string(DeviceId())); }
  void OnRemove() override { g_events.Add("remove " + std::to_string(DeviceId())); }
  // Unlike the other overrides this one goes on to the base class. The test of LINE_CLOSE expects
  // the line closed and its calls gone, and this override alone would only record the event.
  void OnForceClose() override {
    g_events.Add("forceclose " + std::to_string(DeviceId()));
    CTapiLine::OnForceClose();
  }
};

class RecordingPhone : public CTapiPhone {
 public:
  void OnCreate() override { g_events.Add("phone create " + std::to_string(DeviceId())); }
  void OnRemove() override { g_events.Add("phone remove " + std::to_string(DeviceId())); }
};

// Gives each test a provider of its own, installed for the TAPI functions, and a connection that
// is not started yet. A test adds its lines and phones and calls Start() itself, so it can also
// arrange failures of the start or work on a connection that has no thread.
class TapiLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.Take();
    {
      // Device ids begin at 0 again in each test, so an entry such as "create 2" left by an
      // earlier test would satisfy Has() before this test's own event came.
      std::lock_guard<std::mutex> guard(g_events.lock);
      g_events.lines.clear();
    }
    ASSERT_TRUE(m_installation.Installed());
  }
  // The connection goes down first. The Clock is static and outlives the test, so it is set
  // running again here; otherwise a test that held it would leave the next one with a clock that
  // stands still.
  void TearDown() override {
    if (m_connection) m_connection->Shutdown();
    Clock::Run(1);
  }
  // Returns what Init answers and asserts nothing, so a test can expect 0 or a certain error. It
  // may be called again after a Shutdown or a failed start, as the test of the retries does.
  LONG Start() {
    TapiClasses classes;
    classes.line = [] { return new RecordingLine; };
    classes.call = [] { return new RecordingCall; };
    classes.phone = [] { return new RecordingPhone; };
    return m_connection->Init(u"Layer test", classes, 0x20002);
  }
  // Waits up to 10 seconds for an entry that equals the text as a whole: "create 2" does not match
  // "phone create 2". Most tests use it as the point after which the object or call exists,
  // because TAPI's messages arrive some time after the provider's action.
  bool Has(const std::string& event) {
    return WaitUntil([&] {
      const auto lines = g_events.Take();
      return std::find(lines.begin(), lines.end(), event) != lines.end();
    });
  }

  // The order of these members matters: the installation is built from the provider, so the
  // provider must be declared before it. Destruction runs the other way, connection first and
  // provider last.
  std::shared_ptr<SimulatedProvider> m_provider = std::make_shared<SimulatedProvider>();
  ProviderInstallation m_installation{m_provider};
  std::shared_ptr<CTapiConnection> m_connection = std::make_shared<CTapiConnection>();
};

TEST_F(TapiLayerTest, RequestsAreTrackedFromTheirRegistrationOrTheirReplyWhicheverComesFirst) {
  // Not started: no line thread purges behind the test's back.
  // A reply before the registration: the waiter returns at once with it.
  m_connection->CompleteRequest(7, LINEERR_INVALCALLSTATE);
  // The reply for id 7 made the record already, so this registration finds it completed. The wait
  // below has a limit of 1 ms and still gets the reply's error code, not the -1 of a wait that ran
  // out.
  m_connection->RegisterRequest(7);
  EXPECT_EQ(m_connection->WaitForRequest(7, 1), LINEERR_INVALCALLSTATE);
  // Ids that are 0 or errors are answered unchanged and never tracked; unknown ids are refused.
  EXPECT_EQ(m_connection->RegisterRequest(0), nullptr);
  // 0 is what a synchronous success returns and a negative value is an error, so neither names a
  // request. Callers can therefore pass a TAPI function's result straight to the wait and get it
  // back. 99 looks like a request id but nobody registered it, which gives LINEERR_INVALPARAM.
  EXPECT_EQ(m_connection->WaitForRequest(0, 10), 0);
  EXPECT_EQ(m_connection->WaitForRequest(LINEERR_NOMEM, 10), LINEERR_NOMEM);
  EXPECT_EQ(m_connection->WaitForRequest(99, 10), LINEERR_INVALPARAM);

  // An id used again within 10000 ms is the completed record; after that a new pending one.
  Clock::Hold();
  const auto first = m_connection->RegisterRequest(8);
  m_connection->CompleteRequest(8, 0);
  // The same object comes back, still completed. A registration that arrives after its reply must
  // not turn the record pending again, or its waiter would wait for a reply that was already
  // delivered.
  EXPECT_EQ(m_connection->RegisterRequest(8), first);
  EXPECT_FALSE(first->IsPending());
  Clock::Advance(std::chrono::milliseconds(4000));
  // The reply is 4000 ms old here, younger than the 5000 passed in, so this purge has to leave the
  // record alone.
  m_connection->PurgeRequests(5000);
  EXPECT_EQ(m_connection->RegisterRequest(8), first);
  EXPECT_FALSE(first->IsPending());
  // 4000 + 6001 = 10001 ms since the reply, just past the 10000 within which the id still means
  // the old request. The next registration turns the same object pending again, which the count of
  // 1 confirms.
  Clock::Advance(std::chrono::milliseconds(6001));
  EXPECT_EQ(m_connection->RegisterRequest(8), first);
  EXPECT_TRUE(first->IsPending());
  EXPECT_EQ(m_connection->GetPendingRequestCount(), 1);

  // A completed record is purged 5000 ms after its reply.
  m_connection->CompleteRequest(8, 0);
  // Counted from the second reply: 5001 ms is just over the limit of 5000, so the purge removes
  // the record and the id is as unknown as 99 was above.
  Clock::Advance(std::chrono::milliseconds(5001));
  m_connection->PurgeRequests(5000);
  EXPECT_EQ(m_connection->WaitForRequest(8, 10), LINEERR_INVALPARAM);
}

TEST_F(TapiLayerTest, WaitsEndAtTheirTimeLimitOrNeverAndDiscardingEndsThem) {
  ASSERT_EQ(Start(), 0);
  // The waiter's limit runs on the Clock, so holding it lets the test pass 60000 ms in steps
  // without really waiting a minute.
  Clock::Hold();
  m_connection->RegisterRequest(21);
  // 1 stands for "still waiting", since the wait is expected to end with -1. The loop below
  // watches for the change.
  std::atomic<LONG> limited{1};
  std::atomic<std::int64_t> waited{0};
  std::thread waiter([&] {
    const auto start = Clock::TickMs();
    limited = m_connection->WaitForRequest(21, 60000);
    waited = Clock::TickMs() - start;
  });
  // Moves in steps of 1000 ms because the waiter may read its start time only after some of them.
  // It then still gets its full 60000 ms, which takes 60 steps or a few more, each with a short
  // real pause that lets the thread run.
  for (int i = 0; i < 1000 && limited == 1; ++i) {
    Clock::Advance(std::chrono::milliseconds(1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  waiter.join();
  EXPECT_EQ(limited, -1);
  // At least and not exactly 60000: the clock jumps by 1000 ms and may jump again before the
  // thread reads it.
  EXPECT_GE(waited, 60000);

  // Time limit 0: no deadline, however far the clock moves.
  std::atomic<LONG> unlimited{1};
  // Waits on the same id again. Running out of time ended only the first wait; the request stayed
  // registered and pending, otherwise this call would return LINEERR_INVALPARAM.
  std::thread patient([&] { unlimited = m_connection->WaitForRequest(21, 0); });
  Clock::Advance(std::chrono::hours(2));
  // A real pause, since the clock is held: it gives the thread the chance to return by mistake
  // before the next line checks that it did not.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(unlimited, 1);
  // The reply value is handed through as it is, so the 5 given here must come out of the wait.
  m_connection->CompleteRequest(21, 5);
  patient.join();
  EXPECT_EQ(unlimited, 5);

  // Discarding ends a wait with -1.
  const auto request = m_connection->RegisterRequest(22);
  std::atomic<LONG> discarded{1};
  // Waits on the request object itself and not by its id, so the thread has no lookup to do and
  // the test is only about a wait that is already tied to its record. The limit of 0 leaves
  // discarding as the only way out.
  std::thread dropped([&] { discarded = request->WaitForReply(0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  m_connection->DiscardRequests();
  dropped.join();
  EXPECT_EQ(discarded, -1);
  EXPECT_EQ(m_connection->GetPendingRequestCount(), 0);
}

TEST_F(TapiLayerTest, AWaitingThreadKeepsItsOwnMessagesInOrderAndAQuitEndsTheWait) {
  ASSERT_EQ(Start(), 0);
  // Gives access to this thread's own messages. The test reads it after each wait to see what the
  // wait left there.
  Platform::ThreadMessageQueue queue;
  const std::uint32_t self = Platform::CurrentThreadId();
  const std::uint32_t first = Platform::RegisterWindowMessage(u"TAPI_LAYER_TEST_FIRST");
  const std::uint32_t second = Platform::RegisterWindowMessage(u"TAPI_LAYER_TEST_SECOND");
  m_connection->RegisterRequest(31);
  std::atomic<bool> ranCall{false};
  // Posts to the test's thread while that thread sits in WaitForRequest, and completes the request
  // only 30 ms later. The wait thus meets two messages with a queued call between them before it
  // may return.
  std::thread poster([&] {
    Platform::PostThreadMessage(self, first, 1);
    Platform::PostThreadCall(self, [&] { ranCall = true; });
    Platform::PostThreadMessage(self, second, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    m_connection->CompleteRequest(31, 0);
  });
  EXPECT_EQ(m_connection->WaitForRequest(31, 0), 0);
  poster.join();
  EXPECT_TRUE(ranCall);  // calls queued to the thread ran during the wait
  // The two messages must come out in the order they were posted, and then nothing more: the
  // queued call between them was run during the wait and does not turn up as a message.
  Platform::ThreadMessage message;
  ASSERT_TRUE(queue.PeekMessage(message, Platform::PM_REMOVE));
  EXPECT_EQ(message.message, first);
  ASSERT_TRUE(queue.PeekMessage(message, Platform::PM_REMOVE));
  EXPECT_EQ(message.message, second);
  EXPECT_FALSE(queue.PeekMessage(message, Platform::PM_REMOVE));

  // A quit message ends the wait and stays for the thread's loop.
  m_connection->RegisterRequest(32);
  // Already queued when the wait begins. Request 32 gets no reply and the wait has no time limit,
  // so the quit message alone can end it, with -1.
  Platform::PostThreadMessage(self, Platform::kQuitMessage);
  EXPECT_EQ(m_connection->WaitForRequest(32, 0), -1);
  // Had the wait swallowed the quit message, the thread's own loop would never learn that it
  // should end.
  ASSERT_TRUE(queue.PeekMessage(message, Platform::PM_REMOVE));
  EXPECT_EQ(message.message, Platform::kQuitMessage);
}

TEST_F(TapiLayerTest, InitRetriesReinitRefusesASecondStartAndReturnsOtherErrors) {
  m_provider->AddLine("Desk IP Phone 1");
  // The provider refuses with LINEERR_REINIT at first, yet Init below returns 0: it asks again for
  // this one error. LINEERR_NOMEM further down is handed to the caller instead.
  m_provider->Fail("lineInitializeExW", LINEERR_REINIT, 3);
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(m_connection->GetLineCount(), 1);
  // The second start is refused before it touches anything: the line of the running connection is
  // still there afterwards.
  EXPECT_EQ(m_connection->Init(u"again", {}, 0x20002), LINEERR_NOMULTIPLEINSTANCE);
  EXPECT_EQ(m_connection->GetLineCount(), 1);
  EXPECT_EQ(m_connection->Shutdown(), 0);
  EXPECT_EQ(m_connection->GetLineCount(), 0);
  // Seen from the provider's side: no application is registered any more, so Shutdown released its
  // registration as well as the connection's own objects.
  EXPECT_EQ(m_provider->LineApplications(), 0);

  m_provider->Fail("lineInitializeExW", LINEERR_NOMEM);
  EXPECT_EQ(Start(), LINEERR_NOMEM);
  // A failing phone start takes the lines down again.
  m_provider->Fail("phoneInitializeExW", PHONEERR_OPERATIONFAILED);
  EXPECT_EQ(Start(), PHONEERR_OPERATIONFAILED);
  // Lines are started before phones, so at the moment of the phone error they were already up.
  // Init must undo them, both in the connection and at the provider, because its caller sees only
  // an error and has no reason to call Shutdown.
  EXPECT_EQ(m_connection->GetLineCount(), 0);
  EXPECT_EQ(m_provider->LineApplications(), 0);
}

TEST_F(TapiLayerTest, LinesComeAreRemovedAndClosedAsTapiReportsThem) {
  m_provider->AddLine("Desk IP Phone 1");
  m_provider->AddLine("Fax modem");
  ASSERT_EQ(Start(), 0);
  ASSERT_EQ(m_connection->GetLineCount(), 2);

  m_provider->AddLine("Desk IP Phone 2");
  // The two lines present at the start have the ids 0 and 1, so the one added later is 2. Its
  // object is made when TAPI's message arrives, which is why the test waits before it counts.
  ASSERT_TRUE(Has("create 2"));
  EXPECT_EQ(m_connection->GetLineCount(), 3);
  EXPECT_EQ(m_connection->LineByDeviceId(2), m_connection->GetLine(2));

  // A removed line stays in the array, flagged; lookups by device id see one line fewer.
  m_provider->RemoveLine(0);
  ASSERT_TRUE(Has("remove 0"));
  EXPECT_EQ(m_connection->GetLineCount(), 3);
  EXPECT_FALSE(m_connection->GetLine(0)->IsValid());
  EXPECT_EQ(m_connection->LineDeviceCount(), 2u);
  // Only 2 devices count now, so id 2 is out of range, although its object still sits at index 2
  // of the array. Index and device id are therefore not interchangeable once a line was removed.
  EXPECT_EQ(m_connection->LineByDeviceId(2), nullptr);

  // LINE_CLOSE reaches the line that was opened, which is closed with its calls.
  const auto line = m_connection->GetLine(1);
  ASSERT_EQ(line->Open(LINECALLPRIVILEGE_MONITOR, LINEMEDIAMODE_UNKNOWN), 0);
  const HCALL call = m_provider->NewCall(1, LINECALLORIGIN_INBOUND, "Ann", "12");
  // The call's object must exist before the line is closed; otherwise finding no call afterwards
  // would prove nothing.
  ASSERT_TRUE(Has("new " + std::to_string(call)));
  m_provider->CloseLine(1);
  ASSERT_TRUE(Has("forceclose 1"));
  EXPECT_FALSE(line->IsOpen());
  EXPECT_EQ(line->FindCall(call), nullptr);
}

TEST_F(TapiLayerTest, LineNamesAndCapabilitiesAreReadWithAGrowingBuffer) {
  // 14 + 1000 characters at two bytes each make 2028 bytes, so the first read cannot hold the name
  // and a second one with a larger buffer is needed. A name cut short would fail the comparison
  // below.
  const std::string longName = "Desk IP Phone " + std::string(1000, 'x');
  m_provider->AddLine(longName);
  m_provider->AddLine("");
  m_provider->AddLine("Desk IP Phone 3");
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(Platform::ToUtf8(m_connection->GetLine(0)->GetLineName()), longName);  // more than the first 1292 bytes
  EXPECT_EQ(m_connection->GetLine(1)->GetLineName(), u"Line unnamed");
  EXPECT_EQ(m_connection->GetLine(0)->GetAddressCount(), 1);
  EXPECT_EQ(m_connection->GetLine(0)->GetProviderInfo(), u"Simulated telephony provider");
  // A line whose capabilities cannot be read has no addresses and no name.
  m_provider->Fail("lineGetDevCapsW", LINEERR_NODEVICE);
  // The failure is set before the line is added, so the object's own first read of its
  // capabilities runs into it. The object is still created and announced, but with 0 addresses.
  m_provider->AddLine("Desk IP Phone 4");
  ASSERT_TRUE(Has("create 3"));
  EXPECT_EQ(m_connection->GetLine(3)->GetAddressCount(), 0);
  m_provider->Fail("lineGetDevCapsW", LINEERR_NODEVICE);
  // The name is read from TAPI at each call and not kept: the first call meets the failure just
  // set, the second one reads the real name. An error therefore does not stick to the line.
  EXPECT_EQ(m_connection->GetLine(3)->GetLineName(), u"Line unavailable");
  EXPECT_EQ(m_connection->GetLine(3)->GetLineName(), u"Desk IP Phone 4");

  // The line mapper finds the first line and opens its object.
  std::shared_ptr<CTapiLine> mapped;
  EXPECT_EQ(m_connection->OpenByLineMapper(LINECALLPRIVILEGE_MONITOR, LINEMEDIAMODE_UNKNOWN, 0, 0, nullptr, &mapped), 0);
  // The mapper answers with the line object the connection already has, not with a second object
  // for the same device.
  EXPECT_EQ(mapped, m_connection->GetLine(0));
  EXPECT_TRUE(mapped->IsOpen());
  DWORD provider = 0;
  std::u16string file;
  ASSERT_TRUE(m_connection->FirstProvider(&provider, &file));
  EXPECT_EQ(file, u"simtel.tsp");
  // The simulated provider is the one entry in the list, so asking for the next one ends the
  // enumeration.
  EXPECT_FALSE(m_connection->NextProvider(&provider, &file));
}

TEST_F(TapiLayerTest, CallsAreCreatedOnTheirFirstMessageAndKeepTheirLastState) {
  m_provider->AddLine("Desk IP Phone 1");
  ASSERT_EQ(Start(), 0);
  const auto line = m_connection->GetLine(0);
  ASSERT_EQ(line->Open(LINECALLPRIVILEGE_MONITOR, LINEMEDIAMODE_UNKNOWN), 0);
  const HCALL call = m_provider->NewCall(0, LINECALLORIGIN_INBOUND, "Ann Lee", "5550", LINECALLSTATE_OFFERING);
  // The new call is announced before its first state reaches it.
  ASSERT_TRUE(Has("offering " + std::to_string(call)));
  const auto events = g_events.Take();
  const auto created = std::find(events.begin(), events.end(), "new " + std::to_string(call));
  const auto offered = std::find(events.begin(), events.end(), "offering " + std::to_string(call));
  // Both positions belong to the same copy of the list, so they can be compared. If the "new"
  // entry were absent, its position would be the end of the list and the check would fail.
  EXPECT_LT(created, offered);

  const auto object = line->FindCall(call);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->GetCallState(), LINECALLSTATE_OFFERING);
  EXPECT_EQ(object->GetCallerIDName(), u"Ann Lee");
  EXPECT_EQ(object->GetCallerIDNumber(), u"5550");
  // The provider was given the caller's name and number only; a missing party reads as an empty
  // text and not as an error.
  EXPECT_EQ(object->GetCalledIDName(), u"");
  EXPECT_FALSE(object->IsOriginOutbound());
  EXPECT_FALSE(object->IsOriginUnknown());

  // A call seen only through the call list takes its state from TAPI's status once.
  m_provider->SetCallState(call, LINECALLSTATE_CONNECTED, 1);
  ASSERT_TRUE(Has("connected " + std::to_string(call)));
  // The text is made from the state and its detail: the 1 passed with the connected state is
  // TAPI's mode for an active connection and adds the part in brackets.
  EXPECT_EQ(object->GetCallStateString(), "Connected (Active)");
  // The second state went to the object made by the first message. A new object for each message
  // would have made the count 2.
  EXPECT_EQ(line->GetCallCount(), 1);

  // Answering with pending requests waits 500 ms, then forgets them.
  ASSERT_EQ(object->SetPrivilege(LINECALLPRIVILEGE_OWNER), 0);
  Clock::Hold();
  // Registered by hand, with no TAPI function behind it, so no reply will come. That gives
  // Answer() its reason to pause.
  m_connection->RegisterRequest(400);
  const auto before = Clock::TickMs();
  std::atomic<LONG> answered{0};
  std::atomic<bool> done{false};
  // Answer() blocks during its pause and the clock is held, so it needs a thread of its own while
  // this one moves the clock by 100 ms at a time.
  std::thread answer([&] {
    answered = object->Answer();
    done = true;
  });
  for (int i = 0; i < 1000 && !done; ++i) {
    Clock::Advance(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  answer.join();
  EXPECT_GE(Clock::TickMs() - before, 500);
  EXPECT_GT(answered, 0);  // a request id (the call was connected already: TAPI refuses it in its reply)
  // LINEERR_INVALPARAM is the answer for an unknown id. Had the request only been skipped and not
  // forgotten, the wait would find it still pending.
  EXPECT_EQ(m_connection->WaitForRequest(400, 1), LINEERR_INVALPARAM);
  // Without pending requests there is no pause.
  EXPECT_TRUE(WaitUntil([&] { return m_connection->GetPendingRequestCount() == 0; }));
  // The clock stands still and nobody moves it now, so a pause would not end. That Answer() comes
  // back with the tick unchanged shows that it did not wait.
  const auto quick = Clock::TickMs();
  object->Answer();
  EXPECT_EQ(Clock::TickMs(), quick);
}

TEST_F(TapiLayerTest, AMonitoringOpenControlsACallOnlyOnceItTookOwnerPrivilege) {
  // As LONG these codes are negative, while an accepted asynchronous request answers with a
  // positive id. The checks below rely on that: an exact code for a refusal, greater than 0 for
  // acceptance.
  constexpr LONG kNotOwner = static_cast<LONG>(0x80000046);
  constexpr LONG kInvalCallPrivilege = static_cast<LONG>(0x8000001A);
  m_provider->AddLine("Desk IP Phone 1");
  ASSERT_EQ(Start(), 0);
  const auto line = m_connection->GetLine(0);
  ASSERT_EQ(line->Open(LINECALLPRIVILEGE_MONITOR, LINEMEDIAMODE_UNKNOWN), 0);
  const HCALL handle = m_provider->NewCall(0, LINECALLORIGIN_INBOUND, "Ann", "1", LINECALLSTATE_OFFERING);
  ASSERT_TRUE(Has("offering " + std::to_string(handle)));
  const auto call = line->FindCall(handle);
  ASSERT_NE(call, nullptr);

  struct Control {
    const char* name;
    std::function<LONG()> request;
  };
  // The second half of the test picks entries by index: 0 answers, 1 holds, 2 unholds and 3 drops.
  // Keep the order when adding to the table.
  const Control controls[] = {
      {"lineAnswer", [&] { return call->Answer(); }},
      {"lineHold", [&] { return call->Hold(); }},
      {"lineUnhold", [&] { return call->Unhold(); }},
      {"lineDrop", [&] { return call->Drop(); }},
  };
  // Monitoring only: refused at once, and nothing reaches the switch.
  m_provider->ClearRequests();
  // The refusal is the function's own return value and not a later reply, so no request id is
  // handed out and nobody has to wait for it.
  for (const auto& control : controls) EXPECT_EQ(control.request(), kNotOwner) << control.name;
  EXPECT_TRUE(m_provider->Requests().empty());
  EXPECT_EQ(call->GetCallState(), LINECALLSTATE_OFFERING);
  // An unsuitable privilege has its own error, different from that of a caller who is not the
  // owner, and leaves the call under monitoring.
  EXPECT_EQ(call->SetPrivilege(0x8), kInvalCallPrivilege);

  // Owner: the same requests reach the switch and change the call.
  ASSERT_EQ(call->SetPrivilege(LINECALLPRIVILEGE_OWNER), 0);
  EXPECT_GT(controls[0].request(), 0);
  // A positive id only says that the request was accepted. The state changes when TAPI's message
  // arrives, and the hold that follows needs a connected call.
  ASSERT_TRUE(WaitUntil([&] { return call->GetCallState() == LINECALLSTATE_CONNECTED; }));
  EXPECT_GT(controls[1].request(), 0);
  ASSERT_TRUE(WaitUntil([&] { return call->GetCallState() == LINECALLSTATE_ONHOLD; }));
  // Back to monitoring: refused again.
  ASSERT_EQ(call->SetPrivilege(LINECALLPRIVILEGE_MONITOR), 0);
  // The call really is on hold here, so its state would allow the unhold; only the privilege given
  // back one line earlier makes it fail.
  EXPECT_EQ(controls[2].request(), kNotOwner);
  ASSERT_EQ(call->SetPrivilege(LINECALLPRIVILEGE_OWNER), 0);
  EXPECT_GT(controls[3].request(), 0);
  ASSERT_TRUE(WaitUntil([&] { return call->GetCallState() == LINECALLSTATE_IDLE; }));
  // Nobody takes over a call that is over.
  EXPECT_EQ(call->SetPrivilege(LINECALLPRIVILEGE_OWNER), LINEERR_INVALCALLSTATE);

  // A line opened as owner owns its calls from the start.
  const auto owned = m_connection->GetLine(0);
  // The privilege of the earlier calls was taken one call at a time. Closing and opening the line
  // again as owner shows the other way: the new call can be answered without SetPrivilege.
  ASSERT_EQ(owned->Close(), 0);
  ASSERT_EQ(owned->Open(LINECALLPRIVILEGE_OWNER, LINEMEDIAMODE_INTERACTIVEVOICE), 0);
  const HCALL mine = m_provider->NewCall(0, LINECALLORIGIN_INBOUND, "Bo", "2", LINECALLSTATE_OFFERING);
  ASSERT_TRUE(Has("offering " + std::to_string(mine)));
  EXPECT_GT(owned->FindCall(mine)->Answer(), 0);
}

TEST_F(TapiLayerTest, DeallocationKeepsALiveCallUntilItsLineClosesAndDropsAnIdleOne) {
  m_provider->AddLine("Desk IP Phone 1");
  ASSERT_EQ(Start(), 0);
  const auto line = m_connection->GetLine(0);
  ASSERT_EQ(line->Open(LINECALLPRIVILEGE_MONITOR, LINEMEDIAMODE_UNKNOWN), 0);
  const HCALL live = m_provider->NewCall(0, LINECALLORIGIN_INBOUND, "Ann", "1", LINECALLSTATE_CONNECTED);
  const HCALL over = m_provider->NewCall(0, LINECALLORIGIN_INBOUND, "Bo", "2", LINECALLSTATE_OFFERING);
  ASSERT_TRUE(Has("new " + std::to_string(over)));
  m_provider->SetCallState(over, LINECALLSTATE_IDLE);
  // FindCall gives nothing until the call's first message has been handled, so the pointer is
  // tested before its state is read.
  ASSERT_TRUE(WaitUntil([&] { return line->FindCall(over) && line->FindCall(over)->GetCallState() == LINECALLSTATE_IDLE; }));

  const auto idle = line->FindCall(over);
  EXPECT_EQ(idle->Deallocate(), 0);
  // Read through the pointer taken before: the object has given up its handle, and the line no
  // longer finds a call under the old one.
  EXPECT_EQ(idle->Handle(), 0u);
  EXPECT_EQ(line->FindCall(over), nullptr);
  EXPECT_EQ(idle->Drop(), 0);  // idle: nothing asked of TAPI

  ASSERT_TRUE(WaitUntil([&] { return line->FindCall(live) != nullptr; }));
  const auto held = line->FindCall(live);
  // Counted before the handle is given up. The idle call is out of the array by now, so the live
  // call is its last entry, and with a handle of 0 it can only be reached by index.
  const int count = line->GetCallCount();
  EXPECT_EQ(held->Deallocate(), 0);
  EXPECT_EQ(held->Handle(), 0u);
  EXPECT_EQ(line->GetCall(count - 1), held);  // still held by the line, with handle 0
  EXPECT_EQ(line->Close(), 0);
  // Closing the line is what finally lets the live call go.
  EXPECT_EQ(line->GetCall(0), nullptr);
  EXPECT_EQ(line->Close(), 0);  // closing a closed line asks nothing
}


TEST_F(TapiLayerTest, TheWrappersNoCallerUsesReachTheProvider) {
  m_provider->AddLine("Desk IP Phone 1");
  m_provider->AddPhone("Desk phone");
  ASSERT_EQ(Start(), 0);
  const auto line = m_connection->GetLine(0);
  // Line and phone are open and a call exists, so the wrappers have handles to pass. With closed
  // devices some of them would answer for themselves, as the end of this test shows.
  ASSERT_EQ(line->Open(LINECALLPRIVILEGE_OWNER, LINEMEDIAMODE_INTERACTIVEVOICE), 0);
  const auto phone = m_connection->GetPhone(0);
  ASSERT_NE(phone, nullptr);
  ASSERT_EQ(phone->Open(2), 0);
  const HCALL handle = m_provider->NewCall(0, LINECALLORIGIN_INBOUND, "Ann", "1");
  ASSERT_TRUE(Has("new " + std::to_string(handle)));
  const auto call = line->FindCall(handle);
  ASSERT_NE(call, nullptr);
  CTapiAddress* address = line->GetAddress(0);
  ASSERT_NE(address, nullptr);
  VARSTRING phoneId{};
  // TAPI's variable-size structures carry their own size, which the caller has to fill in before
  // the call.
  phoneId.dwTotalSize = sizeof phoneId;
  struct Case {
    // Only printed when a check fails. Where line, address and call each wrap the same TAPI
    // function, the addition in brackets tells which wrapper is meant.
    const char* function;
    std::function<LONG()> run;
    LONG expected;
  };
  // The simulated provider does not offer these functions and answers "operation unavailable",
  // with one code for lines and another for phones. Getting exactly that code back shows that the
  // wrapper reached the provider and returned its answer unchanged. The two functions it does
  // offer complain about the missing structure instead.
  const Case cases[] = {
      {"lineAccept", [&] { return call->Accept(nullptr, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineAddToConference", [&] { return call->AddToConference(0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineBlindTransferW", [&] { return call->BlindTransfer(nullptr, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineCompleteCall", [&] { return call->CompleteCall(nullptr, 0, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineDevSpecific", [&] { return line->DevSpecific(0, 0, nullptr, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineDevSpecificFeature", [&] { return line->DevSpecificFeature(0, nullptr, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineDialW", [&] { return call->Dial(nullptr, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineHandoffW", [&] { return call->Handoff(nullptr, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineRedirectW", [&] { return call->Redirect(nullptr, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineReleaseUserUserInfo", [&] { return call->ReleaseUserUserInfo(); }, LINEERR_OPERATIONUNAVAIL},
      {"lineRemoveFromConference", [&] { return call->RemoveFromConference(); }, LINEERR_OPERATIONUNAVAIL},
      {"lineSecureCall", [&] { return call->SecureCall(); }, LINEERR_OPERATIONUNAVAIL},
      {"lineSendUserUserInfo", [&] { return call->SendUserUserInfo(nullptr, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineSetCallData", [&] { return call->SetCallData(nullptr, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineSetCallParams", [&] { return call->SetCallParams(0, 0, 0, nullptr); }, LINEERR_OPERATIONUNAVAIL},
      {"lineSetCallQualityOfService", [&] { return call->SetCallQualityOfService(nullptr, 0, nullptr, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineSetTerminal", [&] { return line->SetTerminal(0, 0, 0, 0, 0, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineGatherDigitsW", [&] { return call->GatherDigits(0, nullptr, 0, nullptr, 0, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineGenerateDigitsW", [&] { return call->GenerateDigits(0, nullptr, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineGenerateTone", [&] { return call->GenerateTone(0, 0, 0, nullptr); }, LINEERR_OPERATIONUNAVAIL},
      {"lineMonitorDigits", [&] { return call->MonitorDigits(0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineMonitorMedia", [&] { return call->MonitorMedia(0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineMonitorTones", [&] { return call->MonitorTones(nullptr, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineSetLineDevStatus", [&] { return line->SetLineDevStatus(0, false); }, LINEERR_OPERATIONUNAVAIL},
      {"lineSetDevConfigW", [&] { return line->SetDevConfig(nullptr, 0, nullptr); }, LINEERR_OPERATIONUNAVAIL},
      {"lineSwapHold", [&] { return line->SwapHold(*call, *call); }, LINEERR_OPERATIONUNAVAIL},
      {"lineUncompleteCall", [&] { return line->UncompleteCall(0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineSetAgentActivity", [&] { return line->SetAgentActivity(0, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineSetAgentState", [&] { return line->SetAgentState(0, 0, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineForwardW", [&] { return line->Forward(0, nullptr, 0, nullptr, nullptr); }, LINEERR_OPERATIONUNAVAIL},
      {"lineCompleteTransfer", [&] { return call->CompleteTransfer(*call, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineParkW", [&] { return call->Park(0, nullptr, nullptr); }, LINEERR_OPERATIONUNAVAIL},
      {"linePrepareAddToConferenceW", [&] { return call->PrepareAddToConference(nullptr, nullptr); }, LINEERR_OPERATIONUNAVAIL},
      {"lineSetupConferenceW", [&] { return call->SetupConference(0, nullptr, nullptr, nullptr); }, LINEERR_OPERATIONUNAVAIL},
      {"lineSetupTransferW", [&] { return call->SetupTransfer(nullptr, nullptr); }, LINEERR_OPERATIONUNAVAIL},
      {"linePickupW", [&] { return line->Pickup(0, nullptr, nullptr, nullptr); }, LINEERR_OPERATIONUNAVAIL},
      {"lineUnparkW", [&] { return line->Unpark(0, nullptr, nullptr); }, LINEERR_OPERATIONUNAVAIL},
      {"lineGetAgentCapsW", [&] { return line->GetAgentCaps(0, 0, nullptr); }, LINEERR_OPERATIONUNAVAIL},
      {"lineGetAgentStatusW", [&] { return line->GetAgentStatus(0, nullptr); }, LINEERR_OPERATIONUNAVAIL},
      {"lineGetAgentGroupListW", [&] { return line->GetAgentGroupList(0, nullptr); }, LINEERR_OPERATIONUNAVAIL},
      {"lineGetAgentActivityListW", [&] { return line->GetAgentActivityList(0, nullptr); }, LINEERR_OPERATIONUNAVAIL},
      {"lineSetAgentGroup", [&] { return line->SetAgentGroup(0, nullptr); }, LINEERR_OPERATIONUNAVAIL},
      {"lineGetStatusMessages", [&] { return line->GetStatusMessages(nullptr, nullptr); }, LINEERR_OPERATIONUNAVAIL},
      {"lineSetStatusMessages", [&] { return line->SetStatusMessages(0, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineConfigDialogW", [&] { return line->ConfigDialog(0, nullptr); }, LINEERR_OPERATIONUNAVAIL},
      {"lineConfigDialogEditW", [&] { return line->ConfigDialogEdit(0, nullptr, nullptr, 0, nullptr); }, LINEERR_OPERATIONUNAVAIL},
      {"lineGetDevConfigW", [&] { return line->GetDevConfig(nullptr, nullptr, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineGetIconW", [&] { return line->GetIcon(nullptr, nullptr); }, LINEERR_OPERATIONUNAVAIL},
      {"lineSetMediaControl", [&] { return line->SetMediaControl(0, 0, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineSetTollListW", [&] { return line->SetTollList(nullptr, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineGetAddressIDW", [&] { return line->GetAddressID(nullptr, 0, nullptr, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineTranslateAddressW", [&] { return line->TranslateAddress(0, nullptr, 0, 0, nullptr); }, LINEERR_OPERATIONUNAVAIL},
      {"lineTranslateDialogW", [&] { return line->TranslateDialog(0, 0, nullptr); }, LINEERR_OPERATIONUNAVAIL},
      {"lineGetAddressCapsW", [&] { return line->GetAddressCaps(0, 0, 0, nullptr); }, LINEERR_INVALPOINTER},  // offered: no structure given
      {"lineGetAddressStatusW", [&] { return line->GetAddressStatus(0, nullptr); }, LINEERR_INVALPOINTER},  // offered: no structure given
      {"lineGetNumRings", [&] { return line->GetNumRings(0, nullptr); }, LINEERR_OPERATIONUNAVAIL},
      {"lineSetNumRings", [&] { return line->SetNumRings(0, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineSetAppSpecific", [&] { return call->SetAppSpecific(0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineSetMediaMode", [&] { return call->SetMediaMode(0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineDevSpecific (address)", [&] { return address->DevSpecific(nullptr, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineGetNumRings (address)", [&] { return address->GetNumRings(nullptr); }, LINEERR_OPERATIONUNAVAIL},
      {"lineSetNumRings (address)", [&] { return address->SetNumRings(0); }, LINEERR_OPERATIONUNAVAIL},
      {"linePickupW (address)", [&] { return address->Pickup(nullptr, nullptr); }, LINEERR_OPERATIONUNAVAIL},
      {"lineUnparkW (address)", [&] { return address->Unpark(nullptr); }, LINEERR_OPERATIONUNAVAIL},
      {"lineSetMediaControl (address)", [&] { return address->SetMediaControl(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineSetTerminal (address)", [&] { return address->SetTerminal(0, 0, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineSetAgentActivity (address)", [&] { return address->SetAgentActivity(0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineSetAgentState (address)", [&] { return address->SetAgentState(0, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineDevSpecific (call)", [&] { return call->DevSpecific(nullptr, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineSetTerminal (call)", [&] { return call->SetTerminal(0, 0, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"lineSetMediaControl (call)", [&] { return call->SetMediaControl(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0); }, LINEERR_OPERATIONUNAVAIL},
      {"phoneGetStatusMessages", [&] { return phone->GetStatusMessages(nullptr, nullptr, nullptr); }, PHONEERR_OPERATIONUNAVAIL},
      {"phoneSetStatusMessages", [&] { return phone->SetStatusMessages(0, 0, 0); }, PHONEERR_OPERATIONUNAVAIL},
      {"phoneGetIDW", [&] { return phone->GetID(&phoneId, u"tapi/line"); }, PHONEERR_OPERATIONUNAVAIL},
      {"phoneGetButtonInfoW", [&] { return phone->GetButtonInfo(0, nullptr); }, PHONEERR_OPERATIONUNAVAIL},
      {"phoneConfigDialogW", [&] { return phone->ConfigDialog(0, nullptr); }, PHONEERR_OPERATIONUNAVAIL},
      {"phoneGetIconW", [&] { return phone->GetIcon(nullptr, nullptr); }, PHONEERR_OPERATIONUNAVAIL},
      {"phoneDevSpecific", [&] { return phone->DevSpecific(nullptr, 0); }, PHONEERR_OPERATIONUNAVAIL},
      {"phoneSetVolume", [&] { return phone->SetVolume(0, 0); }, PHONEERR_OPERATIONUNAVAIL},
      {"phoneSetGain", [&] { return phone->SetGain(0, 0); }, PHONEERR_OPERATIONUNAVAIL},
      {"phoneSetHookSwitch", [&] { return phone->SetHookSwitch(0, 0); }, PHONEERR_OPERATIONUNAVAIL},
      {"phoneSetRing", [&] { return phone->SetRing(0, 0); }, PHONEERR_OPERATIONUNAVAIL},
      {"phoneSetDisplay", [&] { return phone->SetDisplay(0, 0, nullptr, 0); }, PHONEERR_OPERATIONUNAVAIL},

  };
  for (const auto& each : cases) EXPECT_EQ(each.run(), each.expected) << each.function;
  // Some ask the provider only while their device is open.
  ASSERT_EQ(line->Close(), 0);
  ASSERT_EQ(phone->Close(), 0);
  // The code differs from the table's: the wrapper now stops at the missing handle, where the open
  // line got the provider's "unavailable" for the same arguments.
  EXPECT_EQ(line->SetStatusMessages(0, 0), LINEERR_INVALLINEHANDLE);
  EXPECT_EQ(line->GetStatusMessages(nullptr, nullptr), LINEERR_INVALLINEHANDLE);
  EXPECT_EQ(line->UncompleteCall(0), LINEERR_INVALLINEHANDLE);
  EXPECT_EQ(line->GetAddressID(nullptr, 0, nullptr, 0), LINEERR_INVALLINEHANDLE);
  EXPECT_EQ(phone->SetStatusMessages(0, 0, 0), PHONEERR_INVALPHONEHANDLE);
  EXPECT_EQ(phone->GetStatusMessages(nullptr, nullptr, nullptr), PHONEERR_INVALPHONEHANDLE);
  // Refused requests are not tracked.
  EXPECT_EQ(m_connection->GetPendingRequestCount(), 0);
}


TEST_F(TapiLayerTest, AnAddressReadsItsStructuresAgainWhenTapiReportsTheirChange) {
  m_provider->AddLine("Desk IP Phone 1", 2);
  ASSERT_EQ(Start(), 0);
  const auto line = m_connection->GetLine(0);
  ASSERT_EQ(line->GetAddressCount(), 2);
  CTapiAddress* address = line->GetAddress(1);
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->GetAddressStatus(), nullptr);  // only while the line is open
  ASSERT_EQ(line->Open(LINECALLPRIVILEGE_MONITOR, LINEMEDIAMODE_UNKNOWN), 0);
  // Counts the provider's recorded requests that contain the text. Comparing the number before and
  // after tells a real read from one answered out of the address's stored copy.
  const auto count = [&](const std::string& what) {
    const auto requests = m_provider->Requests();
    return std::count_if(requests.begin(), requests.end(), [&](const std::string& r) { return r.find(what) != std::string::npos; });
  };
  ASSERT_NE(address->GetAddressCaps(), nullptr);
  ASSERT_NE(address->GetAddressStatus(), nullptr);
  EXPECT_NE(address->GetAddressStatus(), nullptr);  // cached
  EXPECT_EQ(count("lineGetAddressStatusW line=0 address=1"), 1);
  EXPECT_EQ(count("lineGetAddressCapsW line=0 address=1"), 1);

  m_provider->SetAddressState(0, 1, 0x1);  // another state: the status is read again
  // The second read happens on the message alone: the test does not ask the address for its status
  // in between.
  ASSERT_TRUE(WaitUntil([&] { return count("lineGetAddressStatusW line=0 address=1") == 2; }));
  m_provider->SetAddressState(0, 1, LINEADDRESSSTATE_CAPSCHANGE);
  ASSERT_TRUE(WaitUntil([&] { return count("lineGetAddressCapsW line=0 address=1") == 2; }));
  // Still 2: a change of the capabilities makes the address read those again and leaves the status
  // alone. The two structures are renewed independently.
  EXPECT_EQ(count("lineGetAddressStatusW line=0 address=1"), 2);
  EXPECT_EQ(address->GetAddressText(), u"Address unknown");
  EXPECT_TRUE(address->GetDeviceClasses().empty());
  Snapshot id;
  EXPECT_EQ(address->GetID(u"tapi/line", &id), 0);
  EXPECT_NE(id, nullptr);
  // The agent structures are not offered by this provider: no agents, no groups, state unknown
  // (asked with a handle of its own while the line is closed); a change of the agent's
  // capabilities marks them stale.
  EXPECT_FALSE(address->IsAgentSupported());
  std::vector<CTapiAddress::AgentGroup> groups;
  EXPECT_EQ(address->GetCurrentAgentGroups(&groups), LINEERR_INVALAGENTGROUP);
  EXPECT_EQ(address->GetCurrentAgentState(), LINEAGENTSTATE_UNKNOWN);
  ASSERT_EQ(line->Close(), 0);
  EXPECT_EQ(address->GetID(u"tapi/line", &id), LINEERR_NODEVICE);
  EXPECT_FALSE(address->IsAgentSupported());
  // Asking for agents on the closed line opened a handle with privilege 1 just for that question.
  // While the line was open its own handle served, so there is exactly one such request.
  EXPECT_EQ(count("lineOpenW line=0 privileges=1"), 1);
  EXPECT_EQ(address->GetAgentCaps(), nullptr);
  EXPECT_TRUE(address->AgentCapsStale());
  // Called directly, as the connection would on a message about the agent's state. It only marks
  // the status as stale; the next one who asks has to read it.
  address->OnAgentStateChange(0, 0x1);
  EXPECT_TRUE(address->AgentStatusStale());
}


TEST_F(TapiLayerTest, ALateReplyCompletesItsRequestWhenItComes) {
  m_provider->AddLine("Desk IP Phone 1");
  ASSERT_EQ(Start(), 0);
  const auto line = m_connection->GetLine(0);
  // Opened as owner, so the Hold() below is accepted without taking the privilege on the call
  // first.
  ASSERT_EQ(line->Open(LINECALLPRIVILEGE_OWNER, LINEMEDIAMODE_INTERACTIVEVOICE), 0);
  const HCALL handle = m_provider->NewCall(0, LINECALLORIGIN_INBOUND, "Ann", "1", LINECALLSTATE_CONNECTED);
  ASSERT_TRUE(WaitUntil([&] { return line->FindCall(handle) != nullptr; }));
  Clock::Hold();
  m_provider->SetReplyMode(SimulatedProvider::ReplyMode::Delayed, 2000);
  const LONG id = line->FindCall(handle)->Hold();
  ASSERT_GT(id, 0);
  // Real time passes but the held clock does not, so the reply that is due after 2000 ms must
  // still be outstanding.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(m_connection->GetPendingRequestCount(), 1);
  Clock::Advance(std::chrono::milliseconds(2000));
  // Works whether the reply is already in or still on its way: a completed record is kept for a
  // while and answers at once, and without a limit the wait otherwise lasts until the reply comes.
  EXPECT_EQ(m_connection->WaitForRequest(id, 0), 0);
  EXPECT_EQ(m_connection->GetPendingRequestCount(), 0);
}


TEST_F(TapiLayerTest, PhonesComeAndGoLikeLines) {
  m_provider->AddPhone("Desk phone");
  m_provider->AddPhone("");
  ASSERT_EQ(Start(), 0);
  ASSERT_EQ(m_connection->GetPhoneCount(), 2);
  EXPECT_EQ(m_connection->GetPhone(0)->GetPhoneName(), u"Desk phone");
  EXPECT_EQ(m_connection->GetPhone(1)->GetPhoneName(), u"Phone unnamed");
  EXPECT_EQ(m_connection->GetPhone(0)->GetProviderInfo(), u"Simulated telephony provider");
  EXPECT_EQ(m_connection->GetPhone(0)->GetStatus(), nullptr);  // not open
  ASSERT_EQ(m_connection->GetPhone(0)->Open(2), 0);
  EXPECT_NE(m_connection->GetPhone(0)->GetStatus(), nullptr);
  // The status's display and lamps.
  EXPECT_EQ(m_connection->GetPhone(0)->GetDisplay(), u"Ready");
  EXPECT_EQ(m_connection->GetPhone(0)->GetLampMode(1), 0x2u);
  // A lamp the status says nothing about is reported as unknown and not as off.
  EXPECT_EQ(m_connection->GetPhone(0)->GetLampMode(2), PHONELAMPMODE_UNKNOWN);
  EXPECT_EQ(m_connection->GetPhone(0)->GetLineId(), 0xFFFFFFFFu);  // not offered
  // The phone's provider (by its "tapi/providerid") and device classes; a closed phone has no id.
  DWORD providerId = 0;
  std::u16string file;
  ASSERT_TRUE(m_connection->GetPhone(0)->GetProviderEntry(&providerId, &file));
  EXPECT_EQ(providerId, 1u);
  EXPECT_EQ(file, u"simtel.tsp");
  // The extra brackets keep the commas inside the braces from being taken for separate arguments
  // of the macro.
  EXPECT_EQ(m_connection->GetPhone(0)->GetDeviceClasses(), (std::vector<std::u16string>{u"tapi/phone", u"wave/in", u"wave/out"}));
  // This phone was never opened, and its provider is found through an id that only an open phone
  // can ask for.
  EXPECT_FALSE(m_connection->GetPhone(1)->GetProviderEntry(&providerId, &file));

  m_provider->AddPhone("Second desk phone");
  ASSERT_TRUE(Has("phone create 2"));
  EXPECT_EQ(m_connection->PhoneByDeviceId(2), m_connection->GetPhone(2));
  m_provider->RemovePhone(0);
  ASSERT_TRUE(Has("phone remove 0"));
  EXPECT_FALSE(m_connection->GetPhone(0)->IsValid());
  EXPECT_EQ(m_connection->GetPhoneCount(), 3);
  // As with lines, the array keeps the removed phone while the device count drops: 3 objects, 2
  // devices. Shutdown empties the array, flagged entries included.
  EXPECT_EQ(m_connection->PhoneDeviceCount(), 2u);
  EXPECT_EQ(m_connection->Shutdown(), 0);
  EXPECT_EQ(m_connection->GetPhoneCount(), 0);
}


// A provider that offers a few of the functions no caller of the suite uses, recording what they got.
class OfferingProvider final : public SimulatedProvider {
 public:
  // Keeps the handles in the order they arrive, which lets the test see that the wrapper sorted
  // them by the calls' states.
  LONG lineSwapHold(HCALL active, HCALL held) override {
    swapped = {active, held};
    return 0;
  }
  LONG lineForwardW(HLINE, DWORD all, DWORD address, const void* list, DWORD, HCALL* consultation, const LINECALLPARAMS*) override {
    // One text for each request, such as "0 2 list" for address 2 alone. A null list is how TAPI
    // is told to cancel forwarding, so it is written as "cancel".
    forwards.push_back(std::to_string(all) + " " + std::to_string(address) + (list != nullptr ? " list" : " cancel"));
    if (consultation != nullptr) *consultation = 0;
    return 0;
  }
  LONG lineCompleteTransfer(HCALL, HCALL, HCALL* conference, DWORD) override {
    // A null pointer here means that the wrapper expects no conference. The 999 is a handle the
    // provider never announced, so a call object with it can only come from this result.
    conferenceAsked = conference != nullptr;
    if (conference != nullptr) *conference = 999;
    return 0;
  }
  LONG lineParkW(HCALL, DWORD, const char16_t*, VARSTRING* address) override {
    const char parked[] = "4711";
    // The array's size includes the closing zero, so 5 bytes are needed behind the fixed part. The
    // caller has to offer that much room at once, since this function does not tell it the size it
    // wants.
    if (address->dwTotalSize < sizeof(VARSTRING) + sizeof parked) return LINEERR_STRUCTURETOOSMALL;
    std::memcpy(reinterpret_cast<std::uint8_t*>(address) + sizeof(VARSTRING), parked, sizeof parked);
    // Offsets in TAPI's structures count from the start of the structure, and the text lies
    // directly behind the fixed part.
    address->dwStringOffset = sizeof(VARSTRING);
    address->dwStringSize = sizeof parked;
    address->dwNeededSize = address->dwUsedSize = sizeof(VARSTRING) + sizeof parked;
    return 0;
  }
  LONG lineSetLineDevStatus(HLINE, DWORD, DWORD on) override {
    lastOn = on;
    return 0;
  }
  LONG lineSetAgentGroup(HLINE, DWORD, const void* list) override {
    const auto* base = static_cast<const std::uint8_t*>(list);
    const auto* head = static_cast<const LINEAGENTGROUPLIST*>(list);
    groupListSize = head->dwTotalSize;
    for (DWORD i = 0; i < head->dwNumEntries; ++i) {
      // Copied out of the bytes before use, so an entry need not be aligned. Entries follow one
      // another at a fixed distance from dwListOffset, while each name lies at an offset counted
      // from the start of the whole list and ends with a zero.
      LINEAGENTGROUPENTRY entry{};
      std::memcpy(&entry, base + head->dwListOffset + i * sizeof entry, sizeof entry);
      groupNames.emplace_back(reinterpret_cast<const char16_t*>(base + entry.dwNameOffset));
    }
    return 0;
  }
  // The agent is in group 7, "Sales", and ready (state 4).
  LONG lineGetAgentStatusW(HLINE, DWORD, VarHeader* status) override {
    const char16_t name[] = u"Sales";
    const DWORD needed = sizeof(LINEAGENTSTATUS) + sizeof(LINEAGENTGROUPENTRY) + sizeof name;
    auto* agent = reinterpret_cast<LINEAGENTSTATUS*>(status);
    agent->dwNeededSize = needed;
    // Too small a buffer is no error here: only dwNeededSize is set and 0 returned. The caller has
    // to compare the sizes and ask again with a larger buffer, which exercises the growing read
    // once more.
    if (agent->dwTotalSize < needed) return 0;
    agent->dwUsedSize = needed;
    agent->dwNumEntries = 1;
    agent->dwGroupListSize = sizeof(LINEAGENTGROUPENTRY);
    agent->dwGroupListOffset = sizeof(LINEAGENTSTATUS);
    agent->dwState = 0x4;
    // The id 7, then the name's size with its closing zero, 12 bytes for "Sales", and its place:
    // first the fixed part, then this one entry, then the name.
    const LINEAGENTGROUPENTRY entry{7, 0, 0, 0, sizeof name, sizeof(LINEAGENTSTATUS) + sizeof(LINEAGENTGROUPENTRY)};
    auto* base = reinterpret_cast<std::uint8_t*>(status);
    std::memcpy(base + sizeof(LINEAGENTSTATUS), &entry, sizeof entry);
    std::memcpy(base + entry.dwNameOffset, name, sizeof name);
    return 0;
  }
  // The functions of an address or a call: what they got, each answering a request id (or 0
  // for the synchronous ones); a pickup and an unpark hand over call 77 and 78.
  LONG lineDevSpecific(HLINE, DWORD address, HCALL call, void*, DWORD) override {
    return Asked("lineDevSpecific address=" + std::to_string(address) + " call=" + std::to_string(call), 601);
  }
  LONG lineSetTerminal(HLINE, DWORD address, HCALL call, DWORD select, DWORD, DWORD, DWORD) override {
    return Asked("lineSetTerminal address=" + std::to_string(address) + " call=" + std::to_string(call) +
                     " select=" + std::to_string(select),
                 602);
  }
  LONG lineSetMediaControl(HLINE, DWORD address, HCALL call, DWORD select, const void*, DWORD, const void*, DWORD, const void*, DWORD,
                           const void*, DWORD) override {
    return Asked("lineSetMediaControl address=" + std::to_string(address) + " call=" + std::to_string(call) +
                     " select=" + std::to_string(select),
                 0);
  }
  LONG lineSetAgentActivity(HLINE, DWORD address, DWORD activity) override {
    return Asked("lineSetAgentActivity address=" + std::to_string(address) + " activity=" + std::to_string(activity), 603);
  }
  LONG lineSetAgentState(HLINE, DWORD address, DWORD state, DWORD next) override {
    return Asked("lineSetAgentState address=" + std::to_string(address) + " state=" + std::to_string(state) +
                     " next=" + std::to_string(next),
                 604);
  }
  LONG lineGetNumRings(HLINE, DWORD address, DWORD* rings) override {
    *rings = 3;
    return Asked("lineGetNumRings address=" + std::to_string(address), 0);
  }
  LONG lineSetNumRings(HLINE, DWORD address, DWORD rings) override {
    return Asked("lineSetNumRings address=" + std::to_string(address) + " rings=" + std::to_string(rings), 0);
  }
  LONG linePickupW(HLINE, DWORD address, HCALL* call, const char16_t*, const char16_t*) override {
    *call = 77;
    return Asked("linePickupW address=" + std::to_string(address), 0);
  }
  LONG lineUnparkW(HLINE, DWORD address, HCALL* call, const char16_t*) override {
    *call = 78;
    return Asked("lineUnparkW address=" + std::to_string(address), 0);
  }
  LONG lineGetAddressIDW(HLINE, DWORD* address, DWORD mode, const char16_t* dialable, DWORD) override {
    // Knows a single number: "202" belongs to address 2. The mode is checked first, so the text is
    // read only when it is a dialable address.
    if (mode != LINEADDRESSMODE_DIALABLEADDR || std::u16string(dialable) != u"202") return LINEERR_INVALPARAM;
    *address = 2;
    return 0;
  }
  // Notes the request and hands back the result chosen by the caller. A positive result makes the
  // wrapper track a pending request, while 0 counts as done. No reply follows, so the tracked ones
  // stay pending until they are discarded.
  LONG Asked(const std::string& what, LONG result) {
    std::lock_guard<std::mutex> guard(askedLock);
    asked.push_back(what);
    return result;
  }
  std::mutex askedLock;
  std::vector<std::string> asked;
  DWORD groupListSize = 0;
  std::vector<std::u16string> groupNames;
  std::pair<HCALL, HCALL> swapped{};
  std::vector<std::string> forwards;
  bool conferenceAsked = false;
  // Starts at a value that is neither 0 nor all bits set, so both results the test expects differ
  // from "never called".
  DWORD lastOn = 5;
};

// A connection with one line of three addresses on the offering provider.
class TapiLayerFamily : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(installation.Installed());
    provider->AddLine("Desk IP Phone 1", 3);
    // The line is added beforehand, so it exists as soon as Init returns and no test has to wait
    // for it. No factories are given, so the connection makes its own plain objects and nothing
    // goes into g_events.
    ASSERT_EQ(connection->Init(u"Family test", {}, 0x20002), 0);
    line = connection->GetLine(0);
    ASSERT_NE(line, nullptr);
  }
  void TearDown() override { connection->Shutdown(); }

  const std::shared_ptr<OfferingProvider> provider = std::make_shared<OfferingProvider>();
  ProviderInstallation installation{provider};
  const std::shared_ptr<CTapiConnection> connection = std::make_shared<CTapiConnection>();
  std::shared_ptr<CTapiLine> line;
};

TEST_F(TapiLayerFamily, TheWrappersWithMoreToThemPassWhatTheirFunctionsExpect) {
  ASSERT_EQ(line->Open(LINECALLPRIVILEGE_OWNER, LINEMEDIAMODE_INTERACTIVEVOICE), 0);
  const HCALL active = provider->NewCall(0, LINECALLORIGIN_INBOUND, "Ann", "1", LINECALLSTATE_CONNECTED);
  const HCALL held = provider->NewCall(0, LINECALLORIGIN_INBOUND, "Bo", "2", LINECALLSTATE_ONHOLD);
  // Waits for the states and not just for the objects: SwapHold and the search by state depend on
  // them, and an object exists before its state has reached it.
  ASSERT_TRUE(WaitUntil([&] {
    const auto a = line->FindCall(active), h = line->FindCall(held);
    return a && h && a->GetCallState() == LINECALLSTATE_CONNECTED && h->GetCallState() == LINECALLSTATE_ONHOLD;
  }));
  const auto activeCall = line->FindCall(active);
  const auto heldCall = line->FindCall(held);

  EXPECT_EQ(line->FindCallByState(LINECALLSTATE_ONHOLD), heldCall);
  // The argument is a set of state bits. Neither call is in one of these two states, so nothing is
  // found.
  EXPECT_EQ(line->FindCallByState(LINECALLSTATE_OFFERING | LINECALLSTATE_IDLE), nullptr);

  // Whichever order they come in, the held call goes as the held one.
  EXPECT_EQ(line->SwapHold(*heldCall, *activeCall), 0);
  EXPECT_EQ(provider->swapped, std::make_pair(active, held));
  EXPECT_EQ(line->SwapHold(*activeCall, *heldCall), 0);
  EXPECT_EQ(provider->swapped, std::make_pair(active, held));

  // The provider only looks at whether a list was given, so its contents do not matter.
  const char list[4] = {};
  EXPECT_EQ(line->Forward(0xFFFFFFFF, list, 3, nullptr, nullptr), 0);
  EXPECT_EQ(line->Forward(2, list, 3, nullptr, nullptr), 0);
  EXPECT_EQ(line->CancelForward(1), 0);
  // 0xFFFFFFFF means all addresses and becomes "1 0", the flag set and the address 0. Address 2
  // becomes "0 2" with the flag clear, and cancelling for address 1 passes no list.
  EXPECT_EQ(provider->forwards, (std::vector<std::string>{"1 0 list", "0 2 list", "0 1 cancel"}));

  std::shared_ptr<CTapiCall> conference;
  EXPECT_EQ(activeCall->CompleteTransfer(*heldCall, 0x1, &conference), 0);
  // With mode 0x1 the wrapper passes no place for a conference handle although its caller gave
  // one, and leaves the caller's pointer empty. With 0x2 below it does pass one.
  EXPECT_FALSE(provider->conferenceAsked);
  EXPECT_EQ(conference, nullptr);
  EXPECT_EQ(activeCall->CompleteTransfer(*heldCall, 0x2, &conference), 0);
  EXPECT_TRUE(provider->conferenceAsked);
  ASSERT_NE(conference, nullptr);
  EXPECT_EQ(conference->Handle(), 999u);
  // The handle that came back was made into a call of this line, so later messages for it find the
  // same object.
  EXPECT_EQ(line->FindCall(999), conference);

  // Room for the four digits and the closing zero. The wrapper gets a structure from TAPI and
  // copies only the text here.
  char parked[8] = {};
  EXPECT_EQ(activeCall->Park(0, u"", parked, sizeof parked), 0);
  EXPECT_STREQ(parked, "4711");
  EXPECT_EQ(line->SetLineDevStatus(0x20, true), 0);
  // "On" goes out as all bits set and not as 1, and "off" as 0.
  EXPECT_EQ(provider->lastOn, 0xFFFFFFFFu);
  EXPECT_EQ(line->SetLineDevStatus(0x20, false), 0);
  EXPECT_EQ(provider->lastOn, 0u);

  // The provider and device classes of the line; a line without a phone answers none.
  DWORD providerId = 0;
  std::u16string file;
  ASSERT_TRUE(line->GetProviderEntry(&providerId, &file));
  EXPECT_EQ(providerId, 1u);
  EXPECT_EQ(file, u"simtel.tsp");
  EXPECT_EQ(line->GetDeviceClasses(), (std::vector<std::u16string>{u"tapi/line", u"tapi/phone", u"wave/in", u"wave/out"}));
  EXPECT_EQ(line->GetPhoneId(), 0xFFFFFFFFu);
  EXPECT_EQ(activeCall->GetDeviceId(u"wave/in"), 0u);
  EXPECT_EQ(activeCall->GetCommName(), u"");
  EXPECT_EQ(activeCall->GetAddress(), line->GetAddress(0));

  // An address's agent: groups set as a list of fixed-size entries, the current groups and state.
  CTapiAddress* address = line->GetAddress(1);
  ASSERT_NE(address, nullptr);
  CTapiAddress::AgentGroup sales, support;
  sales.id[0] = 7;
  sales.name = u"Sales";
  support.id[0] = 8;
  support.name = u"Support";
  EXPECT_EQ(address->SetAgentGroup({sales, support}), 0);
  // A head of 24 bytes and 536 for each group make 1096 in all. "Sales" and "Support" differ in
  // length, so the space for a group does not depend on its name.
  EXPECT_EQ(provider->groupListSize, 24u + 2 * 536u);
  EXPECT_EQ(provider->groupNames, (std::vector<std::u16string>{u"Sales", u"Support"}));
  std::vector<CTapiAddress::AgentGroup> groups;
  ASSERT_EQ(address->GetCurrentAgentGroups(&groups), 0);
  // The provider's fixed answer and not the two groups just set: it reports group 7 alone,
  // whatever was sent to it.
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].id[0], 7u);
  EXPECT_EQ(groups[0].name, u"Sales");
  EXPECT_EQ(address->GetCurrentAgentState(), 0x4u);
  EXPECT_TRUE(address->IsAgentSupported());
}

TEST_F(TapiLayerFamily, AnAddressAndACallAskTheirLineWithTheirOwnIds) {
  // The provider would know this number, so the null comes from the line being closed. The same
  // question finds the address after the line is opened.
  EXPECT_EQ(line->GetAddressByDialable(u"202"), nullptr);  // only while open
  ASSERT_EQ(line->Open(LINECALLPRIVILEGE_OWNER, LINEMEDIAMODE_INTERACTIVEVOICE), 0);
  const HCALL handle = provider->NewCall(0, LINECALLORIGIN_INBOUND, "Ann", "1", LINECALLSTATE_CONNECTED);
  ASSERT_TRUE(WaitUntil([&] { return line->FindCall(handle) != nullptr; }));
  const auto call = line->FindCall(handle);
  // Address 2 and not 0, so that an id forgotten on the way shows up as a wrong number in the
  // recorded requests.
  CTapiAddress* address = line->GetAddress(2);
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(line->GetAddressByDialable(u"202"), address);
  EXPECT_EQ(line->GetAddressByDialable(u"999"), nullptr);

  // The asynchronous ones are tracked as requests.
  EXPECT_EQ(address->DevSpecific(nullptr, 0), 601);
  EXPECT_EQ(address->SetTerminal(1, 2, 1), 602);
  EXPECT_EQ(address->SetAgentActivity(5), 603);
  EXPECT_EQ(address->SetAgentState(4, 8), 604);
  // The four positive results 601 to 604. The synchronous calls that follow answer 0 and add
  // nothing.
  EXPECT_EQ(connection->GetPendingRequestCount(), 4);
  // The call's own requests below come back with 601 and 602 again. Without discarding, the old
  // records would still be pending and the later count would be 4 instead of 2.
  connection->DiscardRequests();
  EXPECT_EQ(address->SetMediaControl(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0), 0);
  DWORD rings = 0;
  EXPECT_EQ(address->GetNumRings(&rings), 0);
  EXPECT_EQ(rings, 3u);
  EXPECT_EQ(address->SetNumRings(6), 0);
  // The call a pickup or an unpark hands over becomes one of the line's calls.
  std::shared_ptr<CTapiCall> picked, unparked;
  EXPECT_EQ(address->Pickup(u"201", u"", &picked), 0);
  ASSERT_NE(picked, nullptr);
  EXPECT_EQ(picked->Handle(), 77u);
  // The provider sent no message about call 77, so the line knows it only because the pickup added
  // the returned handle.
  EXPECT_EQ(line->FindCall(77), picked);
  EXPECT_EQ(address->Unpark(u"4711", &unparked), 0);
  ASSERT_NE(unparked, nullptr);
  EXPECT_EQ(line->FindCall(78), unparked);
  // A call passes its handle, and its own address id to the device-specific function.
  EXPECT_EQ(call->DevSpecific(nullptr, 0), 601);
  EXPECT_EQ(call->SetTerminal(1, 2, 0), 602);
  EXPECT_EQ(call->SetMediaControl(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(connection->GetPendingRequestCount(), 2);
  const std::string h = std::to_string(handle);
  {
    std::lock_guard<std::mutex> guard(provider->askedLock);
    // The complete list in its order. An address asks with its id, call 0 and select 2; the call
    // asks with its handle, select 4 and address 0. The lookups by number are absent because
    // lineGetAddressIDW does not record itself.
    EXPECT_EQ(provider->asked, (std::vector<std::string>{
                                   "lineDevSpecific address=2 call=0",
                                   "lineSetTerminal address=2 call=0 select=2",
                                   "lineSetAgentActivity address=2 activity=5",
                                   "lineSetAgentState address=2 state=4 next=8",
                                   "lineSetMediaControl address=2 call=0 select=2",
                                   "lineGetNumRings address=2",
                                   "lineSetNumRings address=2 rings=6",
                                   "linePickupW address=2",
                                   "lineUnparkW address=2",
                                   "lineDevSpecific address=0 call=" + h,
                                   "lineSetTerminal address=0 call=" + h + " select=4",
                                   "lineSetMediaControl address=0 call=" + h + " select=4",
                               }));
  }
  // Ids of the line, of an address and of a call.
  const Snapshot lineId = line->GetID(u"tapi/line");
  ASSERT_NE(As<VARSTRING>(lineId), nullptr);
  // Binary because the answer is a device number and not a text, so a reader must take the bytes
  // as a DWORD.
  EXPECT_EQ(As<VARSTRING>(lineId)->dwStringFormat, STRINGFORMAT_BINARY);
  EXPECT_NE(line->GetID(u"tapi/line", LINECALLSELECT_ADDRESS, 2), nullptr);
  EXPECT_EQ(line->GetID(u"wave/in"), nullptr);
  const Snapshot callId = call->GetID(u"tapi/line");
  ASSERT_NE(As<VARSTRING>(callId), nullptr);
  EXPECT_EQ(As<VARSTRING>(callId)->dwStringSize, sizeof(DWORD));
  EXPECT_EQ(call->GetID(u"wave/in"), nullptr);
  // GetDeviceId gives 0 even where GetID has nothing: for "wave/in" on a call GetID is null here,
  // while the test above got 0 as its device id. A 0 alone does not show that the device exists.
  EXPECT_EQ(call->GetDeviceId(u"wave/out"), 0u);
  connection->DiscardRequests();
}

}  // namespace
