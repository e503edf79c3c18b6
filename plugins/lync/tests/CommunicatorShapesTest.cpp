// The communicator's automation interface as LyncBridge declares it against the same interface as
// the communicator's double declares it from the communicator's documentation: identities, every
// member and event the plug-in uses with its DISPID, kind and argument types in order, and the
// argument the plug-in reads of each event, taken from arguments laid out as IDispatch lays them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messenger/MessengerApi.h"
#include "messenger_double/CommunicatorInterface.h"

namespace {

using namespace Velmora::Com;

std::string Shape(const DispMember& member) {
  std::string text = std::to_string(member.id) + " " + member.name + " kind=" + std::to_string(member.kind) +
                     " result=" + std::to_string(member.result) + " (";
  for (const DispParam& param : member.params) text += std::to_string(param.type) + " ";
  return text + ")";
}

const DispMember* Member(const DispInterface& description, DISPID id, std::uint16_t kind) {
  for (const DispMember& member : description.members) {
    if (member.id == id && member.kind == kind) return &member;
  }
  return nullptr;
}

TEST(CommunicatorShapesTest, ThePluginsDeclarationsAgreeWithTheCommunicatorsInterface) {
  EXPECT_EQ(Messenger::CLSID_Messenger, CommunicatorInterface::kMessengerClsid);
  EXPECT_EQ(Messenger::MSGR_E_NOT_LOGGED_ON, CommunicatorInterface::MSGR_E_NOT_LOGGED_ON);
  const std::vector<std::pair<const DispInterface*, const DispInterface*>> pairs{
      {&Messenger::MessengerDescription(), &CommunicatorInterface::Messenger()},
      {&Messenger::ContactDescription(), &CommunicatorInterface::Contact()},
      {&Messenger::ContactsDescription(), &CommunicatorInterface::Contacts()},
      {&Messenger::WindowDescription(), &CommunicatorInterface::ConversationWnd()},
      {&Messenger::EventsDescription(), &CommunicatorInterface::Events()},
  };
  for (const auto& [plugin, communicator] : pairs) {
    SCOPED_TRACE(plugin->name);
    EXPECT_EQ(plugin->name, communicator->name);
    EXPECT_EQ(plugin->iid, communicator->iid);
    EXPECT_EQ(plugin->library, communicator->library);  // the bus names the interface after both
    for (const DispMember& used : plugin->members) {
      const DispMember* served = Member(*communicator, used.id, used.kind);
      ASSERT_NE(served, nullptr) << Shape(used);
      // Names matter on the bus; types and order in every call and event.
      EXPECT_EQ(Shape(used), Shape(*served));
    }
  }
  // The IM window faces and the user's contact face the plug-in asks for.
  EXPECT_EQ(Messenger::IMessengerConversationWnd::kIid, CommunicatorInterface::kConversationWndIid);
  EXPECT_EQ(Messenger::IMessengerConversationWndClosed::kIid, CommunicatorInterface::kConversationWndClosedIid);
  EXPECT_EQ(Messenger::IMessengerContactAdvanced::kIid, CommunicatorInterface::kContactAdvancedIid);
  EXPECT_EQ(Messenger::IMessengerWindow::kIid, CommunicatorInterface::kWindowIid);
}

TEST(CommunicatorShapesTest, EachEventArgumentThePluginReadsIsTheOneTheCommunicatorSends) {
  for (const Messenger::EventArgument& read : Messenger::EventArguments()) {
    const DispMember* event = Member(CommunicatorInterface::Events(), read.event, DISPATCH_METHOD);
    ASSERT_NE(event, nullptr) << read.event;
    ASSERT_LT(read.position, event->params.size()) << read.event;
    // rgvarg[position] is the declared parameter counted from the end.
    const DispParam& sent = event->params[event->params.size() - 1 - read.position];
    EXPECT_EQ(sent.type, read.type) << event->name << " " << sent.name;
  }
  // The status event as the communicator fires it: OnMyStatusChange(S_OK, away), reversed.
  std::vector<Variant> reversed{Variant::Int32(CommunicatorInterface::MISTATUS_AWAY), Variant::Int32(S_OK)};
  DISPPARAMS params{reversed.data(), nullptr, 2, 0};
  const VARIANT* status = Messenger::EventArgumentOf(Messenger::DISPID_OnMyStatusChange, &params);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->lVal, CommunicatorInterface::MISTATUS_AWAY);
  // Too few arguments, or one of another type, give nothing to read.
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXPECT_EQ(Messenger::EventArgumentOf(Messenger::DISPID_OnMyStatusChange, &none), nullptr);
  std::vector<Variant> text{Variant::Text(u"away")};
  DISPPARAMS wrong{text.data(), nullptr, 1, 0};
  EXPECT_EQ(Messenger::EventArgumentOf(Messenger::DISPID_OnMyStatusChange, &wrong), nullptr);
  EXPECT_EQ(Messenger::EventArgumentOf(Messenger::DISPID_OnIMWindowCreated, &wrong), nullptr);
}

}  // namespace
