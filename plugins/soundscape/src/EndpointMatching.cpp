/*
 * Decides whether a playback endpoint and a headset's HID interface sit on the same USB device by
 * comparing their places in sysfs. matchWASAPIDevice turns the headset's device path into a node,
 * findCommonParent collects both parent chains through findParents, and the nearest shared node
 * must carry the ids found in the HID node's name. DeviceTree keeps only the root path and asks
 * the file system afresh at each call. A lookup that fails yields an empty text or chain, which
 * ends as "no match".
 */
#include "soundscape/EndpointMatching.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>

#include "foundation/Log.h"
#include "platform/Text.h"

namespace AudioPlayer {

namespace {

using Velmora::kLogExtra;

constexpr const char* kDevicesRoot = "/devices";
// sysfs trees are a few dozen levels deep; a longer walk means a loop in a broken tree.
constexpr int kMaxDepth = 256;

// realpath also fails for a path that does not exist, so an empty result covers missing files as
// well as broken links.
std::string Canonical(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return {};
  return resolved;
}

bool IsFolder(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// A file or folder name that stays where it is put.
bool IsPlainName(const std::string& name) {
  // A zero byte would end the path early in the C calls, which would then look at another file
  // than the one named.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// "/devices" or "/devices/<plain>/<plain>...".
bool IsWellFormedId(const std::string& id) {
  if (id == kDevicesRoot) return true;
  const std::string prefix = std::string(kDevicesRoot) + "/";
  if (id.compare(0, prefix.size(), prefix) != 0) return false;
  std::size_t start = prefix.size();
  // The "<=" lets the loop see an empty last part: for "/devices/" start and size are both 9, the
  // part is "" and the id is refused.
  while (start <= id.size()) {
    const std::size_t end = std::min(id.find('/', start), id.size());
    if (!IsPlainName(id.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

std::string ParentFolder(const std::string& id) { return id.substr(0, id.rfind('/')); }

std::string Lower(std::string text) {
  // The parameter is unsigned char because tolower is undefined for negative char values other
  // than EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

DeviceTree::DeviceTree(std::string root) : m_root(std::move(root)) {
  while (m_root.size() > 1 && m_root.back() == '/') m_root.pop_back();
  // Ids begin with a slash and are appended to the root as they are, so the root "/" has to become
  // empty.
  if (m_root == "/") m_root.clear();
}

std::string DeviceTree::InstanceIdOf(const std::string& folder) const {
  const std::string resolved = Canonical(folder);
  // The root is resolved too, since the prefix comparison below would fail if the root itself were
  // reached through a link.
  const std::string base = Canonical(m_root.empty() ? "/" : m_root);
  if (resolved.empty() || base.empty()) return {};
  const std::string devices = (base == "/" ? std::string() : base) + kDevicesRoot;
  // The slash after the prefix keeps a sibling such as "/sys/devices2" from passing as part of
  // "/sys/devices".
  if (resolved != devices && resolved.compare(0, devices.size() + 1, devices + "/") != 0) return {};
  // With the root "/sys" the prefix has 12 characters and "/devices" 8, so the cut is at 4 and
  // "/sys/devices/pci0" gives "/devices/pci0".
  return resolved.substr(devices.size() - std::string(kDevicesRoot).size());
}

int DeviceTree::Locate(const std::string& instanceId) const {
  // The form is checked before the disk is touched, so an id with ".." or an empty part never
  // becomes a path.
  if (!IsWellFormedId(instanceId)) return kNoSuchNode;
  const std::string folder = m_root + instanceId;
  if (!IsFolder(folder)) return kNoSuchNode;
  if (instanceId != kDevicesRoot && !IsFile(folder + "/uevent")) return kNoSuchNode;
  // A node reached through a link is known by its own place in the tree, not by the link.
  return InstanceIdOf(folder) == instanceId ? 0 : kNoSuchNode;
}

int DeviceTree::Parent(const std::string& instanceId, std::string& parent) const {
  // Locate has shown that the id lies below "/devices", so the upward walk that follows is bound
  // to reach the root and stop.
  if (Locate(instanceId) != 0 || instanceId == kDevicesRoot) return kNoParent;
  // Folders between two nodes ("hidraw", "sound") group a node's children; they are no nodes.
  std::string candidate = ParentFolder(instanceId);
  while (candidate != kDevicesRoot && !IsFile(m_root + candidate + "/uevent")) candidate = ParentFolder(candidate);
  parent = candidate;
  return 0;
}

std::string DeviceTree::Attribute(const std::string& instanceId, const std::string& name) const {
  if (!IsPlainName(name) || Locate(instanceId) != 0) return {};
  std::ifstream file(m_root + instanceId + "/" + name, std::ios::binary);
  if (!file) return {};
  // At most 256 bytes are read. A shorter file puts the stream in a failed state, but gcount still
  // tells how much arrived.
  std::string value(256, '\0');
  file.read(value.data(), static_cast<std::streamsize>(value.size()));
  value.resize(static_cast<std::size_t>(file.gcount()));
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  return value;
}

std::string DeviceTree::NodeOfPath(const std::string& path) const {
  std::string folder;
  static const std::string kDev = "/dev/";
  static const std::string kSys = "/sys/";
  if (path.compare(0, kSys.size(), kSys) == 0) {
    // The slash after "/sys" is kept: with the root "/tmp/t", "/sys/devices/x" becomes
    // "/tmp/t/devices/x".
    folder = m_root + path.substr(kSys.size() - 1);
  } else if (path.compare(0, kDev.size(), kDev) == 0) {
    // Device files name their node by class and name: /dev/hidraw3 is /sys/class/hidraw/hidraw3,
    // /dev/usb/hiddev0 is /sys/class/usbmisc/hiddev0.
    const std::string name = path.substr(path.rfind('/') + 1);
    if (!IsPlainName(name)) return {};
    std::string kind = name;
    while (!kind.empty() && std::isdigit(static_cast<unsigned char>(kind.back()))) kind.pop_back();
    if (kind == "hiddev") kind = "usbmisc";
    // A name made only of digits leaves no class to look in.
    if (kind.empty()) return {};
    folder = m_root + "/class/" + kind + "/" + name;
  } else {
    return {};
  }
  const std::string id = InstanceIdOf(folder);
  // The class entry is a link that InstanceIdOf has followed into "/devices"; Locate then makes
  // sure that the target is a node and not just a folder.
  return !id.empty() && Locate(id) == 0 ? id : std::string();
}

std::string DeviceTree::SoundCardNode(int card) const {
  if (card < 0) return {};
  const std::string id = InstanceIdOf(m_root + "/class/sound/card" + std::to_string(card));
  return !id.empty() && Locate(id) == 0 ? id : std::string();
}

bool HidVendorProduct(const std::string& instanceId, std::string& vendor, std::string& product) {
  // A HID node is named bus:vendor:product.instance in hexadecimal, e.g. 0003:1F4B:A101.0005.
  static const std::regex kHidNode("([0-9A-Fa-f]{4}):([0-9A-Fa-f]{4}):([0-9A-Fa-f]{4})\\.[0-9A-Fa-f]+");
  std::size_t end = instanceId.size();
  // The search runs from the last component upwards, so the HID node closest to the device wins.
  // Without a match both outputs stay as they were.
  while (end > 0) {
    const std::size_t slash = instanceId.rfind('/', end - 1);
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::smatch match;
    const std::string component = instanceId.substr(start, end - start);
    // The whole component has to match, so a USB interface such as "1-2:1.3" is passed over.
    if (std::regex_match(component, match, kHidNode)) {
      vendor = Lower(match[2].str());
      product = Lower(match[3].str());
      return true;
    }
    if (slash == std::string::npos) break;
    end = slash;
  }
  return false;
}

std::string trilloPathToInstanceId(const DeviceTree& tree, const std::u16string& devicePath) {
  static const char* const kFunction = "trilloPathToInstanceId";
  Velmora::FunctionTracer tracer(kFunction);
  const std::string path = Velmora::Platform::ToUtf8(devicePath);
  const std::string id = tree.NodeOfPath(path);
  if (id.empty()) {
    Velmora::LogError(("Invalid device path: " + path).c_str(), kFunction, kLogExtra);
    return {};
  }
  Velmora::LogError(("Converted device path: " + path + " to instance id: " + id).c_str(), kFunction, kLogExtra);
  return id;
}

void findParents(const DeviceTree& tree, const std::string& instanceId, std::vector<std::string>& chain) {
  static const char* const kFunction = "findParents";
  Velmora::FunctionTracer tracer(kFunction);
  std::string current = instanceId;
  // If the depth limit is reached, the chain keeps the parents found so far.
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    const int located = tree.Locate(current);
    // An empty or unknown id stops here on the first pass and leaves the chain as it was.
    if (located != 0) {
      Velmora::LogError(("CM_Locate_DevNodeW error: " + std::to_string(located)).c_str(), kFunction, kLogExtra);
      return;
    }
    std::string parent;
    const int parentResult = tree.Parent(current, parent);
    // A complete walk ends here as well: the root is pushed as the last entry, becomes the current
    // node and has no parent.
    if (parentResult != 0) {
      Velmora::LogError(("CM_Get_Parent error: " + std::to_string(parentResult)).c_str(), kFunction, kLogExtra);
      return;
    }
    chain.push_back(parent);
    Velmora::LogDebug(("Parent device instance id: " + parent).c_str(), kFunction, kLogExtra);
    current = parent;
  }
}

bool findCommonParent(const DeviceTree& tree, const std::string& audioInstanceId, const std::string& headsetInstanceId) {
  static const char* const kFunction = "findCommonParent";
  Velmora::FunctionTracer tracer(kFunction);
  std::vector<std::string> audioChain;
  std::vector<std::string> headsetChain;
  // The chains hold ancestors only, not the two nodes themselves.
  findParents(tree, audioInstanceId, audioChain);
  findParents(tree, headsetInstanceId, headsetChain);

  // The audio chain runs nearest first, so the first hit is the nearest shared ancestor. A card
  // below 1-2/1-2:1.0 and a HID node below 1-2/1-2:1.3 meet at 1-2.
  const auto common = std::find_if(audioChain.begin(), audioChain.end(), [&headsetChain](const std::string& id) {
    return std::find(headsetChain.begin(), headsetChain.end(), id) != headsetChain.end();
  });
  const std::string pair = audioInstanceId + " and " + headsetInstanceId;
  if (common == audioChain.end()) {
    Velmora::LogDebug(("Did not find common parent for " + pair).c_str(), kFunction, kLogExtra);
    return false;
  }
  // Only the nearest common ancestor counts: farther up, every two devices of a machine meet.
  std::string vendor;
  std::string product;
  // The ids must be found before they are compared: an ancestor without an idVendor file reads as
  // "", which would equal a vendor left empty. Lower case on both sides lets "1F4B" in the node
  // name match "1f4b" in the attribute.
  const bool carriesHeadset = HidVendorProduct(headsetInstanceId, vendor, product) &&
                              Lower(tree.Attribute(*common, "idVendor")) == vendor &&
                              Lower(tree.Attribute(*common, "idProduct")) == product;
  if (carriesHeadset) {
    Velmora::LogDebug(("Found correct common parent for " + pair + ": " + *common).c_str(), kFunction, kLogExtra);
    return true;
  }
  Velmora::LogInfo(("Did not find common parent for " + pair + "; First common parent is invalid: " + *common).c_str(),
                   kFunction, kLogExtra);
  return false;
}

bool matchWASAPIDevice(const DeviceTree& tree, const std::string& endpointNode, const std::u16string& devicePath) {
  static const char* const kFunction = "matchWASAPIDevice";
  Velmora::FunctionTracer tracer(kFunction);
  Velmora::LogDebug((" audioDeviceId=" + endpointNode).c_str(), kFunction, kLogExtra);
  const std::string headsetId = trilloPathToInstanceId(tree, devicePath);
  Velmora::LogDebug((" trilloDeviceId=" + headsetId).c_str(), kFunction, kLogExtra);
  // An empty id on either side gives an empty chain, so an endpoint without a tree node or a
  // device path that leads nowhere yields false.
  return findCommonParent(tree, endpointNode, headsetId);
}

}  // namespace AudioPlayer
