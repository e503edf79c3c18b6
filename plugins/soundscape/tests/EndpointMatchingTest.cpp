/*
 * Checks how a headset's HID path is tied to the sound card of the same USB device, using a device
 * tree built in a scratch folder. The tests follow the matching in its steps: path to node, node
 * to its chain of parents, then the nearest common parent of headset and card, whose ids must
 * agree with the headset's. Log texts are checked too, since they show which step decided the
 * result.
 */
#include "soundscape/EndpointMatching.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace AudioPlayer {
namespace {

using SoundscapeTesting::DeviceTreeFixture;
using SoundscapeTesting::LogRecorder;
using SoundscapeTesting::ScratchFolder;

// The order of the members matters: the scratch folder must exist before the fixture and the tree
// are constructed with its path.
class EndpointMatchingTest : public ::testing::Test {
 protected:
  ScratchFolder m_scratch;
  DeviceTreeFixture m_fixture{m_scratch.Path()};
  DeviceTree m_tree{m_scratch.Path()};
  LogRecorder m_log;
};

TEST_F(EndpointMatchingTest, DevicePathsLeadToTheHidNode) {
  EXPECT_EQ(trilloPathToInstanceId(m_tree, u"/dev/hidraw3"), DeviceTreeFixture::kHeadsetHid);
  EXPECT_EQ(trilloPathToInstanceId(m_tree, u"/sys/class/hidraw/hidraw3"), DeviceTreeFixture::kHeadsetHid);
  // A path below /sys/devices needs no lookup by hidraw number; its node is the path without the
  // leading /sys.
  EXPECT_EQ(trilloPathToInstanceId(m_tree, u"/sys/devices/pci0000:00"), "/devices/pci0000:00");
  EXPECT_TRUE(m_log.Has("Converted device path: /dev/hidraw3 to instance id: " + DeviceTreeFixture::kHeadsetHid));
  // An unknown number, a path outside /dev and /sys, an empty one, two that climb with "..", and a
  // bare name all give an empty id.
  for (const char16_t* path : {u"/dev/hidraw9", u"/sim/hid/vid_1f4b&pid_a101/1", u"", u"/dev/../etc/passwd",
                               u"/sys/class/hidraw/../../../etc", u"hidraw3"}) {
    EXPECT_EQ(trilloPathToInstanceId(m_tree, path), "");
  }
  EXPECT_TRUE(m_log.Has("Invalid device path: /dev/hidraw9"));
}

TEST_F(EndpointMatchingTest, ParentChainsSkipGroupingFoldersAndEndAtTheRoot) {
  std::vector<std::string> chain;
  // The chain leaves out the starting node and runs from the nearest parent upwards, the order
  // needed to find the first common one.
  findParents(m_tree, DeviceTreeFixture::kHeadsetHid, chain);
  const std::vector<std::string> expected{DeviceTreeFixture::kHeadset + "/1-2:1.3/0003:1F4B:A101.0005",
                                          DeviceTreeFixture::kHeadset + "/1-2:1.3",
                                          DeviceTreeFixture::kHeadset,
                                          DeviceTreeFixture::kHub,
                                          "/devices/pci0000:00/0000:00:14.0",
                                          "/devices/pci0000:00",
                                          "/devices"};
  EXPECT_EQ(chain, expected);
  // A complete walk ends where the root has no parent.
  EXPECT_TRUE(m_log.Has("CM_Get_Parent error: 13"));

  // Cleared so that the check for an empty chain speaks for the second walk alone.
  chain.clear();
  findParents(m_tree, "/devices/nowhere", chain);
  EXPECT_TRUE(chain.empty());
  EXPECT_TRUE(m_log.Has("CM_Locate_DevNodeW error: 13"));
}

TEST_F(EndpointMatchingTest, OnlyTheEndpointBelowTheHeadsetsUsbDeviceMatches) {
  struct Case {
    std::string endpointNode;
    bool matches;
  };
  const Case cases[] = {
      {DeviceTreeFixture::kHeadsetCard, true},
      // Another USB device on the same hub: the nearest common ancestor is the root hub.
      {DeviceTreeFixture::kOtherCard, false},
      // The built-in sound card meets the headset only at the PCI root.
      {DeviceTreeFixture::kBuiltInCard, false},
      {"/devices/pci0000:00/0000:00:1f.3/sound/card7", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchWASAPIDevice(m_tree, c.endpointNode, u"/dev/hidraw3"), c.matches) << c.endpointNode;
  }
  // The two messages show both outcomes: headset and own card meet at the headset's USB device,
  // while the other card meets it at the hub, which is rejected as the first common parent.
  EXPECT_TRUE(m_log.Has("Found correct common parent for " + DeviceTreeFixture::kHeadsetCard + " and " +
                        DeviceTreeFixture::kHeadsetHid + ": " + DeviceTreeFixture::kHeadset));
  EXPECT_TRUE(m_log.Has("First common parent is invalid: " + DeviceTreeFixture::kHub));
  // A headset path that leads nowhere matches no endpoint.
  EXPECT_FALSE(matchWASAPIDevice(m_tree, DeviceTreeFixture::kHeadsetCard, u"/dev/hidraw9"));
}

TEST_F(EndpointMatchingTest, TheIdsOfTheCommonParentMustBeTheHeadsets) {
  // The same composite device, but its ids say it is some other product.
  m_fixture.Node(DeviceTreeFixture::kHeadset, {{"idVendor", "1f4b"}, {"idProduct", "a102"}});
  EXPECT_FALSE(matchWASAPIDevice(m_tree, DeviceTreeFixture::kHeadsetCard, u"/dev/hidraw3"));

  std::string vendor, product;
  // The ids come from the node's path, where the HID folder reads 0003:1F4B:A101.0005. They are
  // expected in lower case, the form in which the idVendor and idProduct attributes hold them.
  ASSERT_TRUE(HidVendorProduct(DeviceTreeFixture::kHeadsetHid, vendor, product));
  EXPECT_EQ(vendor, "1f4b");
  EXPECT_EQ(product, "a101");
  EXPECT_FALSE(HidVendorProduct(DeviceTreeFixture::kHeadsetCard, vendor, product));
}

TEST_F(EndpointMatchingTest, SoundCardsAndAttributes) {
  EXPECT_EQ(m_tree.SoundCardNode(1), DeviceTreeFixture::kHeadsetCard);
  EXPECT_EQ(m_tree.SoundCardNode(5), "");
  EXPECT_EQ(m_tree.SoundCardNode(-1), "");
  EXPECT_EQ(m_tree.Attribute(DeviceTreeFixture::kHeadset, "idVendor"), "1f4b");
  // Neither an attribute name nor a node may climb out with "..": both lookups give an empty
  // string, the same answer as for a card number that does not exist.
  EXPECT_EQ(m_tree.Attribute(DeviceTreeFixture::kHeadset, "../1-4/idVendor"), "");
  EXPECT_EQ(m_tree.Attribute("/devices/../etc", "passwd"), "");
}

}  // namespace
}  // namespace AudioPlayer
