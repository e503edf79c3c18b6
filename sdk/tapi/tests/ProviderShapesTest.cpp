// The simulated provider against the telephony API as it is published, not as our class layer
// reads it: the values of the codes that pass between a provider and its applications, and the
// fields of each message an application takes from lineGetMessage, where the API puts them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tapi_sim/SimulatedProvider.h"

namespace {

using namespace Velmora::Platform::Tapi;
using TapiSim::SimulatedProvider;

TEST(TelephonyProviderShapes, TheCodesHaveTheApisValues) {
  struct Code {
    const char* name;
    std::int64_t ours;
    std::int64_t published;
  };
  const auto code = [](LONG value) { return static_cast<std::int64_t>(static_cast<DWORD>(value)); };
  for (const Code& each : std::vector<Code>{
           {"LINE_ADDRESSSTATE", LINE_ADDRESSSTATE, 0}, {"LINE_CALLINFO", LINE_CALLINFO, 1},
           {"LINE_CALLSTATE", LINE_CALLSTATE, 2}, {"LINE_CLOSE", LINE_CLOSE, 3}, {"LINE_REPLY", LINE_REPLY, 12},
           {"LINE_CREATE", LINE_CREATE, 19}, {"PHONE_CREATE", PHONE_CREATE, 20}, {"LINE_APPNEWCALL", LINE_APPNEWCALL, 23},
           {"LINE_REMOVE", LINE_REMOVE, 25}, {"PHONE_REMOVE", PHONE_REMOVE, 26},
           {"LINECALLPRIVILEGE_MONITOR", LINECALLPRIVILEGE_MONITOR, 0x2}, {"LINECALLPRIVILEGE_OWNER", LINECALLPRIVILEGE_OWNER, 0x4},
           {"LINECALLSTATE_IDLE", LINECALLSTATE_IDLE, 0x1}, {"LINECALLSTATE_OFFERING", LINECALLSTATE_OFFERING, 0x2},
           {"LINECALLSTATE_ACCEPTED", LINECALLSTATE_ACCEPTED, 0x4}, {"LINECALLSTATE_DIALING", LINECALLSTATE_DIALING, 0x10},
           {"LINECALLSTATE_RINGBACK", LINECALLSTATE_RINGBACK, 0x20}, {"LINECALLSTATE_CONNECTED", LINECALLSTATE_CONNECTED, 0x100},
           {"LINECALLSTATE_ONHOLD", LINECALLSTATE_ONHOLD, 0x400}, {"LINECALLSTATE_CONFERENCED", LINECALLSTATE_CONFERENCED, 0x800},
           {"LINECALLSTATE_ONHOLDPENDTRANSFER", LINECALLSTATE_ONHOLDPENDTRANSFER, 0x2000},
           {"LINECALLSTATE_DISCONNECTED", LINECALLSTATE_DISCONNECTED, 0x4000},
           {"LINECALLORIGIN_OUTBOUND", LINECALLORIGIN_OUTBOUND, 0x1}, {"LINECALLORIGIN_UNKNOWN", LINECALLORIGIN_UNKNOWN, 0x10},
           {"LINECALLORIGIN_CONFERENCE", LINECALLORIGIN_CONFERENCE, 0x40}, {"LINECALLORIGIN_INBOUND", LINECALLORIGIN_INBOUND, 0x80},
           {"LINECALLPARTYID_NAME", LINECALLPARTYID_NAME, 0x4}, {"LINECALLPARTYID_ADDRESS", LINECALLPARTYID_ADDRESS, 0x8},
           {"LINEERR_BADDEVICEID", code(LINEERR_BADDEVICEID), 0x80000002},
           {"LINEERR_INCOMPATIBLEAPIVERSION", code(LINEERR_INCOMPATIBLEAPIVERSION), 0x8000000C},
           {"LINEERR_INVALAPPHANDLE", code(LINEERR_INVALAPPHANDLE), 0x80000014},
           {"LINEERR_INVALCALLHANDLE", code(LINEERR_INVALCALLHANDLE), 0x80000018},
           {"LINEERR_INVALCALLSTATE", code(LINEERR_INVALCALLSTATE), 0x8000001C},
           {"LINEERR_INVALLINEHANDLE", code(LINEERR_INVALLINEHANDLE), 0x8000002B},
           {"LINEERR_INVALPARAM", code(LINEERR_INVALPARAM), 0x80000032},
           {"LINEERR_INVALPOINTER", code(LINEERR_INVALPOINTER), 0x80000035},
           {"LINEERR_LINEMAPPERFAILED", code(LINEERR_LINEMAPPERFAILED), 0x80000040},
           {"LINEERR_NODEVICE", code(LINEERR_NODEVICE), 0x80000042}, {"LINEERR_NODRIVER", code(LINEERR_NODRIVER), 0x80000043},
           {"LINEERR_NOMEM", code(LINEERR_NOMEM), 0x80000044},
           {"LINEERR_OPERATIONFAILED", code(LINEERR_OPERATIONFAILED), 0x80000048},
           {"LINEERR_OPERATIONUNAVAIL", code(LINEERR_OPERATIONUNAVAIL), 0x80000049},
           {"LINEERR_STRUCTURETOOSMALL", code(LINEERR_STRUCTURETOOSMALL), 0x8000004D},
           {"LINEERR_REINIT", code(LINEERR_REINIT), 0x80000052},
           {"LINEERR_NOMULTIPLEINSTANCE", code(LINEERR_NOMULTIPLEINSTANCE), 0x80000056},
           {"LINEERR_INVALAGENTGROUP", code(LINEERR_INVALAGENTGROUP), 0x80000058},
           {"PHONEERR_BADDEVICEID", code(PHONEERR_BADDEVICEID), 0x90000002},
           {"PHONEERR_INVALAPPHANDLE", code(PHONEERR_INVALAPPHANDLE), 0x90000007},
           {"PHONEERR_INVALPARAM", code(PHONEERR_INVALPARAM), 0x90000012},
           {"PHONEERR_INVALPHONEHANDLE", code(PHONEERR_INVALPHONEHANDLE), 0x90000013},
           {"PHONEERR_NODRIVER", code(PHONEERR_NODRIVER), 0x90000019}, {"PHONEERR_NOMEM", code(PHONEERR_NOMEM), 0x9000001A},
           {"PHONEERR_OPERATIONFAILED", code(PHONEERR_OPERATIONFAILED), 0x9000001C},
           {"PHONEERR_OPERATIONUNAVAIL", code(PHONEERR_OPERATIONUNAVAIL), 0x9000001D},
           {"PHONEERR_REINIT", code(PHONEERR_REINIT), 0x90000023}}) {
    EXPECT_EQ(each.ours, each.published) << each.name;
  }
}

// An application with the line open as owner, reading its queue as against any provider.
class ProviderShapesTest : public ::testing::Test {
 protected:
  static constexpr std::uintptr_t kInstance = 0x5EED;

  void SetUp() override {
    m_device = m_provider.AddLine("Desk IP Phone 201");
    LINEINITIALIZEEXPARAMS params;
    params.dwTotalSize = sizeof params;
    params.dwOptions = LINEINITIALIZEEXOPTION_USEEVENT;
    DWORD devices = 0;
    DWORD version = 0x20000;
    ASSERT_EQ(m_provider.lineInitializeExW(&m_app, u"shapes", &devices, &version, &params), 0);
    ASSERT_EQ(devices, 1u);
    ASSERT_EQ(m_provider.lineOpenW(m_app, static_cast<DWORD>(m_device), &m_line, version, 0, kInstance,
                                   LINECALLPRIVILEGE_OWNER, LINEMEDIAMODE_INTERACTIVEVOICE, nullptr),
              0);
  }
  void TearDown() override { m_provider.lineShutdown(m_app); }

  // The next message; a failed expectation when none is queued.
  LINEMESSAGE Next() {
    LINEMESSAGE message;
    EXPECT_EQ(m_provider.lineGetMessage(m_app, &message, 0), 0) << "no message queued";
    return message;
  }
  void ExpectNext(DWORD id, DWORD device, std::uintptr_t instance, std::uintptr_t p1, std::uintptr_t p2, std::uintptr_t p3,
                  const std::string& what) {
    const LINEMESSAGE message = Next();
    EXPECT_EQ(message.dwMessageID, id) << what;
    EXPECT_EQ(message.hDevice, device) << what;
    EXPECT_EQ(message.dwCallbackInstance, instance) << what;
    EXPECT_EQ(message.dwParam1, p1) << what;
    EXPECT_EQ(message.dwParam2, p2) << what;
    EXPECT_EQ(message.dwParam3, p3) << what;
  }

  SimulatedProvider m_provider;
  int m_device = 0;
  HLINEAPP m_app = 0;
  HLINE m_line = 0;
};

TEST_F(ProviderShapesTest, EachMessageCarriesItsFieldsWhereTheApiPutsThem) {
  // A new call: LINE_APPNEWCALL on the line (address id, call handle, the application's
  // privilege), then LINE_CALLSTATE on the call (state, mode, privilege).
  const HCALL call = m_provider.NewCall(m_device, LINECALLORIGIN_INBOUND, "Ada L", "5551234");
  ExpectNext(LINE_APPNEWCALL, m_line, kInstance, 0, call, LINECALLPRIVILEGE_OWNER, "new call");
  ExpectNext(LINE_CALLSTATE, call, kInstance, LINECALLSTATE_OFFERING, 0, LINECALLPRIVILEGE_OWNER, "offering");

  // What the call information tells of it: the caller's name and number, flagged as such.
  std::vector<std::uint8_t> buffer(4096);
  auto* info = reinterpret_cast<LINECALLINFO*>(buffer.data());
  info->dwTotalSize = static_cast<DWORD>(buffer.size());
  ASSERT_EQ(m_provider.lineGetCallInfoW(call, info), 0);
  EXPECT_EQ(info->dwOrigin, LINECALLORIGIN_INBOUND);
  EXPECT_EQ(info->dwCallerIDFlags, LINECALLPARTYID_NAME | LINECALLPARTYID_ADDRESS);
  EXPECT_EQ(info->dwCalledIDFlags, 0u);
  const auto text = [&](DWORD size, DWORD offset) {
    return std::u16string(reinterpret_cast<const char16_t*>(buffer.data() + offset), size / 2 - 1);
  };
  EXPECT_EQ(text(info->dwCallerIDNameSize, info->dwCallerIDNameOffset), u"Ada L");
  EXPECT_EQ(text(info->dwCallerIDSize, info->dwCallerIDOffset), u"5551234");

  // An origin that changes: LINE_CALLINFO on the call with the origin's info state.
  m_provider.SetCallOrigin(call, LINECALLORIGIN_CONFERENCE);
  ExpectNext(LINE_CALLINFO, call, kInstance, 0x100 /* LINECALLINFOSTATE_ORIGIN */, 0, 0, "origin");

  // An asynchronous request answers its positive id; LINE_REPLY carries the id and the result.
  const LONG answer = m_provider.lineAnswer(call, nullptr, 0);
  ASSERT_GT(answer, 0);
  ExpectNext(LINE_REPLY, 0, 0, static_cast<std::uintptr_t>(answer), 0, 0, "answer's reply");
  ExpectNext(LINE_CALLSTATE, call, kInstance, LINECALLSTATE_CONNECTED, 0, LINECALLPRIVILEGE_OWNER, "connected");
  // A request the call's state does not allow fails in its reply.
  const LONG again = m_provider.lineAnswer(call, nullptr, 0);
  ASSERT_GT(again, 0);
  ExpectNext(LINE_REPLY, 0, 0, static_cast<std::uintptr_t>(again), static_cast<DWORD>(LINEERR_INVALCALLSTATE), 0,
             "refused answer's reply");
  const LONG drop = m_provider.lineDrop(call, nullptr, 0);
  ASSERT_GT(drop, 0);
  ExpectNext(LINE_REPLY, 0, 0, static_cast<std::uintptr_t>(drop), 0, 0, "drop's reply");
  ExpectNext(LINE_CALLSTATE, call, kInstance, LINECALLSTATE_DISCONNECTED, 0x1 /* LINEDISCONNECTMODE_NORMAL */,
             LINECALLPRIVILEGE_OWNER, "disconnected");
  ExpectNext(LINE_CALLSTATE, call, kInstance, LINECALLSTATE_IDLE, 0, LINECALLPRIVILEGE_OWNER, "idle");

  // Devices that come and go: LINE_CREATE and LINE_REMOVE carry the device id, LINE_CLOSE names
  // the open line and its callback instance.
  const int second = m_provider.AddLine("Desk IP Phone 202");
  ExpectNext(LINE_CREATE, 0, 0, static_cast<std::uintptr_t>(second), 0, 0, "line created");
  m_provider.RemoveLine(second);
  ExpectNext(LINE_REMOVE, 0, 0, static_cast<std::uintptr_t>(second), 0, 0, "line removed");
  m_provider.CloseLine(m_device);
  ExpectNext(LINE_CLOSE, m_line, kInstance, 0, 0, 0, "line closed");
  LINEMESSAGE none;
  EXPECT_NE(m_provider.lineGetMessage(m_app, &none, 0), 0) << "a message too many: " << none.dwMessageID;
}

}  // namespace
