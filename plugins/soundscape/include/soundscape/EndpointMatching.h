// Which playback endpoint belongs to the headset: the one whose device shares its nearest common
// ancestor in the device tree with the headset's HID interface, when that ancestor is the USB
// device carrying the headset's vendor and product id.
//
// The device tree is sysfs (in place of the Plug and Play configuration manager). A node's
// instance id is its canonical path below the sysfs root, e.g.
//   /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.3/0003:1F4B:A101.0005/hidraw/hidraw3
// A node is a folder with a "uevent" file; the parent of a node is the nearest folder above it
// that is one, and "/devices" is the root, which has no parent.
#pragma once

#include <string>
#include <vector>

namespace AudioPlayer {

class DeviceTree {
 public:
  // Error codes, in place of the configuration manager's.
  static constexpr int kNoSuchNode = 13;
  static constexpr int kNoParent = 13;

  // `root` is where sysfs is mounted; tests give a fixture folder.
  explicit DeviceTree(std::string root = "/sys");

  // 0 when `instanceId` names a node of the tree, else kNoSuchNode.
  int Locate(const std::string& instanceId) const;
  // 0 and the parent's instance id, or kNoParent (the root, or a node that is not in the tree).
  int Parent(const std::string& instanceId, std::string& parent) const;
  // A node's attribute file, without the trailing line break; "" when there is none.
  std::string Attribute(const std::string& instanceId, const std::string& name) const;
  // The node a device file or sysfs path stands for: "/dev/hidrawN" and the like through
  // /sys/class/<kind>/<name>, "/sys/..." directly. "" when it is not in the tree.
  std::string NodeOfPath(const std::string& path) const;
  // The node of ALSA sound card `card`, "" when there is none.
  std::string SoundCardNode(int card) const;

  const std::string& Root() const { return m_root; }

 private:
  // The instance id of a folder below the root after resolving links, "" when it leaves /devices.
  std::string InstanceIdOf(const std::string& folder) const;

  std::string m_root;
};

// The instance id of the runtime's device path (the headset's HID interface), or "" when the path
// does not lead to a node; both logged.
std::string trilloPathToInstanceId(const DeviceTree& tree, const std::u16string& devicePath);
// Appends the parent chain of `instanceId`, nearest parent first, up to the root.
void findParents(const DeviceTree& tree, const std::string& instanceId, std::vector<std::string>& chain);
// Whether the first common ancestor of the two nodes is the USB device with the headset's vendor
// and product id (read from its HID node's name, bus:vendor:product.instance).
bool findCommonParent(const DeviceTree& tree, const std::string& audioInstanceId, const std::string& headsetInstanceId);
// Whether the endpoint whose device is `endpointNode` belongs to the headset at `devicePath`.
bool matchWASAPIDevice(const DeviceTree& tree, const std::string& endpointNode, const std::u16string& devicePath);

// The vendor and product id ("1f4b", "a101": lower case) of the HID node in an instance id,
// false when it has none.
bool HidVendorProduct(const std::string& instanceId, std::string& vendor, std::string& product);

}  // namespace AudioPlayer
