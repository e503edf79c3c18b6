// AvayaOneXBridge's declarations of the one-X client's interface against the same interface as the
// client's double declares it from the client's interface description: the identities, each
// method the plug-ins call in the client's vtable place with the same arguments, and the events
// the receiver sinks. Either side changed alone fails here.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "AvayaSinkMap.h"
#include "InterfaceShapes.h"
#include "onex_client/OneXClientApi.h"
#include "onex_client_double/HeadsetInterface.h"

namespace {

namespace Client = OneX::Client;

TEST(OneXShapesTest, TheIdentitiesAndEventIdsThePluginsUseAreTheClients) {
  EXPECT_EQ(OneX::kClientClsid, Client::kClsid);
  EXPECT_EQ(OneX::IAvayaHeadsetInterface::kIid, Client::IAvayaHeadsetInterface::kIid);
  EXPECT_EQ(OneX::kEventsIid, Client::kEventsIid);
  // The receiver tells its events apart by these.
  const std::vector<std::pair<Velmora::Com::DISPID, Velmora::Com::DISPID>> events{
      {OneX::kSessionCreatedEvent, Client::kSessionCreatedEvent},     {OneX::kEstablishedEvent, Client::kEstablishedEvent},
      {OneX::kIncomingSessionEvent, Client::kIncomingSessionEvent},   {OneX::kSessionEndedEvent, Client::kSessionEndedEvent},
      {OneX::kHeldEvent, Client::kHeldEvent},                         {OneX::kUnheldEvent, Client::kUnheldEvent},
      {OneX::kMuteStateEvent, Client::kMuteStateEvent},               {OneX::kSessionUpdatedEvent, Client::kSessionUpdatedEvent},
      {OneX::kSessionCreatedEventEx, Client::kSessionCreatedEventEx}, {OneX::kIncomingSessionEventEx, Client::kIncomingSessionEventEx},
  };
  for (const auto& [plugin, client] : events) EXPECT_EQ(plugin, client);
}

// A call through the plug-ins' declaration runs the client's method in the same vtable place:
// each method the plug-ins call sits where the client's does and takes the same arguments.
TEST(OneXShapesTest, ThePluginsCallEachMethodInTheClientsPlaceWithItsArguments) {
#define BOTH(name) VLM_INTERFACE_SHAPES(OneX::IAvayaHeadsetInterface, Client::IAvayaHeadsetInterface, name)
  const std::vector<std::pair<InterfaceShapes::Method, InterfaceShapes::Method>> called{
      BOTH(Register), BOTH(Unregister), BOTH(MakeCall),   BOTH(AnswerCall), BOTH(HangupCall),
      BOTH(HoldCall), BOTH(UnholdCall), BOTH(MuteCall), BOTH(UnmuteCall),
  };
#undef BOTH
  for (const auto& [plugin, client] : called) EXPECT_EQ(InterfaceShapes::Text(plugin), InterfaceShapes::Text(client));
}

// The events the receiver sinks, as the plug-ins declare them, against the client's events as its
// double declares them from the client's interface description: every DISPID both ways, and each
// argument the client sends read without loss as its declared type (a short connection id and an
// unsigned short mute value as 32-bit integers, sign and all).
TEST(OneXShapesTest, TheReceiversSinkMapReadsEveryEventTheClientSends) {
  using Velmora::Com::Variant;
  using namespace Velmora::Com;
  for (const OneX::Client::EventShape& sent : OneX::Client::kEvents) {
    const Velmora::SinkEntry* read = nullptr;
    for (const Velmora::SinkEntry& entry : OneXBridge::kSinkMap) {
      if (entry.id == sent.id) read = &entry;
    }
    ASSERT_NE(read, nullptr) << sent.name;
    ASSERT_EQ(read->count, sent.count) << sent.name;
    for (std::size_t i = 0; i < sent.count; ++i) {
      const bool widened = read->types[i] == VT_I4 && (sent.params[i] == VT_I2 || sent.params[i] == VT_UI2);
      EXPECT_TRUE(read->types[i] == sent.params[i] || widened) << sent.name << " " << i;
    }
  }
  EXPECT_EQ(std::size(OneXBridge::kSinkMap), std::size(OneX::Client::kEvents));
  // As sent: the extremes of each type.
  const std::vector<Variant> minusOne{Variant::Int16(-1), Variant::Bool(true)};
  const auto id = Velmora::DeclaredArguments(OneXBridge::kSinkMap, OneX::kSessionCreatedEventEx, minusOne, 0);
  ASSERT_EQ(id.size(), 2u);
  EXPECT_EQ(id[0].lVal, -1);
  EXPECT_NE(id[1].boolVal, VARIANT_FALSE);
  const auto mute = Velmora::DeclaredArguments(OneXBridge::kSinkMap, OneX::kMuteStateEvent, {Variant::UInt16(65535)}, 0);
  ASSERT_EQ(mute.size(), 1u);
  EXPECT_EQ(mute[0].lVal, 65535);
}

}  // namespace
