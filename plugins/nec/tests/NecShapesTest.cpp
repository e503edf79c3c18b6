// NecBridge's declarations of the SP350 softphone's interface against the same interface as the
// softphone's double declares it from the softphone's interface description: the identities, each
// method the plug-in calls in the place of its DISPID with the same arguments, and the events the
// plug-in sinks. Either side changed alone fails here.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "InterfaceShapes.h"
#include "NecSinkMap.h"
#include "nec_sp350/NecSp350Api.h"
#include "nec_sp350_double/Sp30Interface.h"

namespace {

namespace Softphone = NecSp350::Softphone;

TEST(NecShapesTest, TheIdentitiesAndEventIdsThePluginUsesAreTheSoftphones) {
  EXPECT_EQ(NecSp350::kClsid, Softphone::kClsid);
  EXPECT_EQ(NecSp350::ISp30Interface::kIid, Softphone::ISp30Interface::kIid);
  EXPECT_EQ(NecSp350::kEventsIid, Softphone::kEventsIid);
  // The plug-in tells its events apart by these.
  const std::vector<std::pair<Velmora::Com::DISPID, Velmora::Com::DISPID>> events{
      {NecSp350::kOnLineStatusChange, Softphone::kOnLineStatusChange},
      {NecSp350::kOnCommandResponse, Softphone::kOnCommandResponse},
      {NecSp350::kOnInitResponse, Softphone::kOnInitResponse},
      {NecSp350::kOnCidNotify, Softphone::kOnCidNotify},
      {NecSp350::kOnEndNotify, Softphone::kOnEndNotify},
      {NecSp350::kOnCommandResponseString, Softphone::kOnCommandResponseString},
  };
  for (const auto& [plugin, softphone] : events) EXPECT_EQ(plugin, softphone);
}

// A call through the plug-in's declaration runs the softphone's method in the same vtable place:
// each method the plug-in calls sits where the softphone's method of that DISPID does (after
// IDispatch's, in DISPID order) and takes the same arguments.
TEST(NecShapesTest, ThePluginCallsEachMethodInTheSoftphonesPlaceWithItsArguments) {
#define BOTH(name) VLM_INTERFACE_SHAPES(NecSp350::ISp30Interface, Softphone::ISp30Interface, name)
  const std::vector<std::pair<Velmora::Com::DISPID, std::pair<InterfaceShapes::Method, InterfaceShapes::Method>>> called{
      {Softphone::kStart, BOTH(Start)},
      {Softphone::kEnd, BOTH(End)},
      {Softphone::kInitialize, BOTH(Initialize)},
      {Softphone::kDialCall, BOTH(DialCall)},
      {Softphone::kDropCall, BOTH(DropCall)},
      {Softphone::kHoldCall, BOTH(HoldCall)},
      {Softphone::kRetrieveCall, BOTH(RetrieveCall)},
      {Softphone::kSendDigits, BOTH(SendDigits)},
      {Softphone::kPushVariableFuncBtn, BOTH(PushVariableFuncBtn)},
      {Softphone::kGetCallerInfo, BOTH(GetCallerInfo)},
      {Softphone::kGetLineStatus, BOTH(GetLineStatus)},
      {Softphone::kSetSendVolume, BOTH(SetSendVolume)},
  };
#undef BOTH
  const long afterDispatch = InterfaceShapes::Of("Invoke", &Velmora::Com::IDispatch::Invoke).slot + 1;
  for (const auto& [dispid, shapes] : called) {
    const auto& [plugin, softphone] = shapes;
    EXPECT_EQ(InterfaceShapes::Text(plugin), InterfaceShapes::Text(softphone));
    EXPECT_EQ(plugin.slot, afterDispatch + dispid - 1) << plugin.name << " is DISPID " << dispid;
  }
}

// The events the plug-in sinks, as it declares them, against the softphone's events as its double
// declares them from the softphone's interface description: the same DISPIDs, the source first,
// then the same argument types in the same order.
TEST(NecShapesTest, ThePluginsSinkMapAgreesWithTheSoftphonesEvents) {
  for (const Velmora::SinkEntry& sunk : Nec::kSinkMap) {
    const NecSp350::Softphone::EventShape* fired = nullptr;
    for (const auto& shape : NecSp350::Softphone::kEvents) {
      if (shape.id == sunk.id) fired = &shape;
    }
    ASSERT_NE(fired, nullptr) << sunk.id;
    ASSERT_EQ(fired->count, sunk.count + 1) << fired->name;
    EXPECT_EQ(fired->params[0], Velmora::Com::VT_DISPATCH) << fired->name;
    for (std::size_t i = 0; i < sunk.count; ++i) EXPECT_EQ(fired->params[i + 1], sunk.types[i]) << fired->name << " " << i;
  }
}

}  // namespace
