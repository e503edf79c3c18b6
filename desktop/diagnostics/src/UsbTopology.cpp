/*
 * Writes a plain-text snapshot of USB devices, USB storage, SD cards, volumes and disks, as found
 * in sysfs. WriteUsbTopology prints a header for each list and calls WriteDeviceList, which picks
 * the writer for that kind. The writers walk a sysfs folder, build identifiers such as
 * USB\VID_1234&PID_00AB from the attributes and fill a DeviceBlock for each entry. WriteBlock is
 * the single place where blocks become text, and it reduces their values to printable ASCII.
 * Attributes are read as optional values, and an entry that lacks the ids it needs is left out.
 */
#include "diagnostics/UsbTopology.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "diagnostics/MachineRoot.h"

namespace Velmora {

namespace {

// One device as the snapshot lists it; absent values leave out their line.
struct DeviceBlock {
  std::string id;
  std::optional<std::string> description;
  std::vector<std::string> hardwareIds;
  std::optional<std::string> busReportedDescription;
  std::optional<std::string> manufacturer;
  std::optional<std::string> friendlyName;
  std::optional<std::string> locationInfo;
};

void WriteLine(std::ostream& out, const std::string& label, const std::optional<std::string>& value) {
  if (value && !value->empty()) out << label << ToAsciiText(*value) << '\n';
}

void WriteBlock(std::ostream& out, const DeviceBlock& block) {
  const std::string id = ToAsciiText(block.id);
  out << id << '\n';
  WriteLine(out, "    Device Description: ", block.description);
  if (!block.hardwareIds.empty()) {
    out << "    Hardware IDs:\n";
    for (const std::string& hardwareId : block.hardwareIds) out << "        " << ToAsciiText(hardwareId) << '\n';
  }
  WriteLine(out, "    Bus Reported Device Description: ", block.busReportedDescription);
  WriteLine(out, "    Device Manufacturer: ", block.manufacturer);
  WriteLine(out, "    Device Friendly Name: ", block.friendlyName);
  WriteLine(out, "    Device Location Info: ", block.locationInfo);
  // Cuts the identifier at each '\', '#' and '&' and repeats the known pieces on lines of their
  // own. USB\VID_1234&PID_00AB&MI_01\1-2:1.1 gives a vid, a pid and an mi line; the first and last
  // pieces match nothing.
  std::size_t start = 0;
  while (start <= id.size()) {
    // find_first_of returns npos for the last piece; min turns that into the end of the string,
    // and start then moves past it and ends the loop.
    const std::size_t end = std::min(id.find_first_of("\\#&", start), id.size());
    const std::string piece = id.substr(start, end - start);
    if (piece.rfind("VID_", 0) == 0) out << "    vid: " << piece << '\n';
    if (piece.rfind("PID_", 0) == 0) out << "    pid: " << piece << '\n';
    if (piece.rfind("MI_", 0) == 0) out << "    mi: " << piece << '\n';
    start = end + 1;
  }
}

std::optional<std::string> Attribute(const std::string& folder, const char* name) {
  return ReadAttribute(folder + "/" + name);
}

std::optional<unsigned long> HexAttribute(const std::string& folder, const char* name) {
  const std::optional<std::string> text = Attribute(folder, name);
  if (!text) return std::nullopt;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text->c_str(), &end, 16);
  // The whole text must be a number. Something like "12 rpm" gives no value rather than 0x12.
  if (end == text->c_str() || *end != '\0') return std::nullopt;
  return value;
}

// digits is a minimum width: 0xAB with 4 gives "00AB", and a longer number is not cut.
std::string Hex(unsigned long value, int digits) {
  char text[32];
  std::snprintf(text, sizeof(text), "%0*lX", digits, value);
  return text;
}

// A value that goes into an identifier: blanks become "_", and the identifier's own separators
// cannot occur, so no piece can be forged by a device's texts.
std::string IdPart(const std::string& value) {
  std::string part;
  for (char c : ToAsciiText(value)) part += (c == ' ' || c == '\\' || c == '#' || c == '&') ? '_' : c;
  return part;
}

// ---- USB ----

const char* UsbClassDescription(unsigned long usbClass) {
  switch (usbClass) {
    case 0x01: return "USB Audio Device";
    case 0x02: return "USB Communications Device";
    case 0x03: return "USB Input Device";
    case 0x06: return "USB Imaging Device";
    case 0x07: return "USB Printing Support";
    case 0x08: return "USB Mass Storage Device";
    case 0x09: return "Generic USB Hub";
    case 0x0A: return "USB CDC Data Device";
    case 0x0B: return "USB Smart Card Reader";
    case 0x0E: return "USB Video Device";
    case 0xE0: return "USB Wireless Controller";
    case 0xFE: return "USB Application Specific Device";
    case 0xFF: return "USB Vendor Specific Device";
    default: return "USB Device";
  }
}

// Writes a block for each device that has both ids, followed by one for each of its interfaces if
// it is composite. Folder names carry the structure: "usb1" is a root hub, "1-2" a device on a
// port, "1-2:1.0" an interface of that device.
void WriteUsbDevices(std::ostream& out) {
  const std::string bus = MachinePath("/sys/bus/usb/devices");
  const std::vector<std::string> names = ListFolder(bus);
  for (const std::string& name : names) {
    if (name.find(':') != std::string::npos) continue;  // an interface: listed with its device
    const std::string folder = bus + "/" + name;
    const std::optional<unsigned long> vendor = HexAttribute(folder, "idVendor");
    const std::optional<unsigned long> product = HexAttribute(folder, "idProduct");
    if (!vendor || !product) continue;
    const std::string ids = "VID_" + Hex(*vendor, 4) + "&PID_" + Hex(*product, 4);
    const std::optional<unsigned long> revision = HexAttribute(folder, "bcdDevice");
    const std::string revisionPart = revision ? "&REV_" + Hex(*revision, 4) : std::string();
    const std::optional<std::string> productName = Attribute(folder, "product");
    const std::optional<std::string> manufacturer = Attribute(folder, "manufacturer");
    const std::optional<std::string> serial = Attribute(folder, "serial");

    std::vector<std::string> interfaces;
    for (const std::string& other : names) {
      // The colon belongs to the prefix, so that "1-1" collects "1-1:1.0" but not "1-10:1.0" or
      // "1-1.2:1.0".
      if (other.rfind(name + ":", 0) == 0) interfaces.push_back(other);
    }
    const unsigned long interfaceCount =
        std::strtoul(Attribute(folder, "bNumInterfaces").value_or("0").c_str(), nullptr, 10);
    const unsigned long deviceClass = HexAttribute(folder, "bDeviceClass").value_or(0);
    // A hub is not treated as composite however many interfaces it has, so no interface blocks
    // follow it.
    const bool composite = interfaceCount > 1 && deviceClass != 0x09;

    DeviceBlock device;
    // Without a serial number the port name takes its place, which keeps two devices of the same
    // type apart.
    device.id = "USB\\" + ids + "\\" + IdPart(serial ? *serial : name);
    if (deviceClass == 0x09) {
      device.description = name.rfind("usb", 0) == 0 ? "USB Root Hub" : "Generic USB Hub";
    } else if (composite) {
      device.description = "USB Composite Device";
    } else {
      unsigned long usbClass = deviceClass;
      // A device class of 0x00 leaves the class to the interfaces and 0xEF is a catch-all, so the
      // first interface gives the more telling description.
      if ((usbClass == 0x00 || usbClass == 0xEF) && !interfaces.empty()) {
        usbClass = HexAttribute(bus + "/" + interfaces.front(), "bInterfaceClass").value_or(0);
      }
      device.description = UsbClassDescription(usbClass);
    }
    // The identifier with the revision comes before the general one, here and for interfaces and
    // SD cards.
    if (revision) device.hardwareIds.push_back("USB\\" + ids + revisionPart);
    device.hardwareIds.push_back("USB\\" + ids);
    device.busReportedDescription = productName;
    device.manufacturer = manufacturer;
    device.locationInfo = name;
    WriteBlock(out, device);
    // The device's own block is already written, so a simple device is finished here.
    if (!composite) continue;

    for (const std::string& interfaceName : interfaces) {
      const std::string interfaceFolder = bus + "/" + interfaceName;
      const std::optional<unsigned long> number = HexAttribute(interfaceFolder, "bInterfaceNumber");
      if (!number) continue;
      // The number has two digits and follows the ids: interface 1 of port 1-2 gets
      // USB\VID_1234&PID_00AB&MI_01\1-2:1.1.
      const std::string mi = "&MI_" + Hex(*number, 2);
      DeviceBlock child;
      child.id = "USB\\" + ids + mi + "\\" + IdPart(interfaceName);
      child.description = UsbClassDescription(HexAttribute(interfaceFolder, "bInterfaceClass").value_or(0));
      if (revision) child.hardwareIds.push_back("USB\\" + ids + revisionPart + mi);
      child.hardwareIds.push_back("USB\\" + ids + mi);
      child.busReportedDescription = Attribute(interfaceFolder, "interface");
      // An interface without a text of its own borrows the product name of its device.
      if (!child.busReportedDescription) child.busReportedDescription = productName;
      child.manufacturer = manufacturer;
      child.locationInfo = interfaceName;
      WriteBlock(out, child);
    }
  }
}

// ---- disks ----

std::optional<std::string> CanonicalPath(const std::string& path) {
  char resolved[PATH_MAX];
  // realpath fails for a path that does not exist, so callers also learn that the entry is
  // missing.
  if (realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

// The USB device (the folder with an idVendor) that a sysfs device hangs under, if any.
std::optional<std::string> UsbAncestor(const std::string& canonicalPath) {
  const std::string root = MachineRoot();
  std::string folder = canonicalPath;
  // Climbs one folder at a time, beginning with the parent, until one has an idVendor. From
  // .../1-2/1-2:1.0/host6/target6:0:0/6:0:0:0/block/sdb it ends at .../1-2. The path has to be
  // canonical, because entries in /sys/block are links and their parents there say nothing about
  // the hardware. The length test stops the climb at the machine root.
  while (folder.size() > root.size() + 1) {
    const std::size_t slash = folder.rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    folder.resize(slash);
    if (ReadAttribute(folder + "/idVendor")) return folder;
  }
  return std::nullopt;
}

struct Disk {
  std::string name;
  std::string deviceFolder;        // <disk>/device
  // The sysfs folder of the USB device the disk hangs under; absent for a disk on any other bus.
  std::optional<std::string> usbDevice;
  bool sd = false;
  bool nvme = false;
};

std::vector<Disk> Disks() {
  std::vector<Disk> disks;
  const std::string block = MachinePath("/sys/block");
  for (const std::string& name : ListFolder(block)) {
    const std::optional<std::string> canonical = CanonicalPath(block + "/" + name);
    // Loop, RAM and similar devices have no hardware behind them and resolve to a folder under
    // /devices/virtual/.
    if (!canonical || canonical->find("/devices/virtual/") != std::string::npos) continue;
    Disk disk;
    disk.name = name;
    disk.deviceFolder = block + "/" + name + "/device";
    disk.usbDevice = UsbAncestor(*canonical);
    disk.sd = name.rfind("mmcblk", 0) == 0;
    disk.nvme = name.rfind("nvme", 0) == 0;
    disks.push_back(disk);
  }
  return disks;
}

// A SCSI disk's device folder is named host:channel:target:lun.
std::optional<std::array<unsigned, 4>> ScsiAddress(const std::string& deviceFolder) {
  const std::optional<std::string> canonical = CanonicalPath(deviceFolder);
  if (!canonical) return std::nullopt;
  const std::string leaf = canonical->substr(canonical->rfind('/') + 1);
  std::array<unsigned, 4> address{};
  char rest = 0;
  // The final %c is there to catch trailing text: "6:0:0:0" converts four items, "6:0:0:0x"
  // converts five and is rejected.
  if (std::sscanf(leaf.c_str(), "%u:%u:%u:%u%c", &address[0], &address[1], &address[2], &address[3], &rest) != 4) {
    return std::nullopt;
  }
  return address;
}

DeviceBlock DiskBlock(const Disk& disk) {
  const std::optional<std::array<unsigned, 4>> scsi = ScsiAddress(disk.deviceFolder);
  std::optional<std::string> vendor, model, revision;
  // The kinds are tested in this order because each keeps its texts under different attribute
  // names. A disk that fits none of them gets an identifier without vendor, model or revision.
  if (scsi) {
    vendor = Attribute(disk.deviceFolder, "vendor");
    model = Attribute(disk.deviceFolder, "model");
    revision = Attribute(disk.deviceFolder, "rev");
  } else if (disk.nvme) {
    vendor = "NVMe";
    model = Attribute(disk.deviceFolder, "model");
    revision = Attribute(disk.deviceFolder, "firmware_rev");
  } else if (disk.sd) {
    model = Attribute(disk.deviceFolder, "name");
  } else if (disk.name.rfind("vd", 0) == 0) {
    model = "VirtIO";  // its device folder names the transport's vendor number, not a maker
  }
  // USB takes precedence over the disk's own kind. NVMe and virtio disks that are not on USB are
  // listed under SCSI.
  const char* bus = disk.usbDevice ? "USBSTOR" : (disk.sd ? "SD" : "SCSI");

  DeviceBlock block;
  block.id = std::string(bus) + "\\Disk";
  // Each known part adds a piece and an unknown one adds none: vendor ATA, model "X 1" and
  // revision 2 on sda give SCSI\Disk&Ven_ATA&Prod_X_1&Rev_2\sda.
  if (vendor) block.id += "&Ven_" + IdPart(*vendor);
  if (model) block.id += "&Prod_" + IdPart(*model);
  if (revision) block.id += "&Rev_" + IdPart(*revision);
  block.id += "\\" + IdPart(disk.name);
  block.description = "Disk drive";
  // Unlike in the id above, missing parts keep their underscores here: the same disk gives
  // SCSI\DiskATA_X_1_2, and one with no texts gives SCSI\Disk__.
  block.hardwareIds = {std::string(bus) + "\\Disk" + IdPart(vendor.value_or("")) + "_" + IdPart(model.value_or("")) +
                           "_" + IdPart(revision.value_or("")),
                       "GenDisk"};
  // "ATA" is the translation layer's vendor and "NVMe" the bus, neither the drive's maker.
  const bool namedVendor = scsi && vendor && *vendor != "ATA";
  std::string friendly = namedVendor ? *vendor : std::string();
  if (model) friendly += (friendly.empty() ? "" : " ") + *model;
  // Vendor "Maker" and model "Stick" on USB give "Maker Stick USB Device". With neither of them
  // the line is left out, so the suffix cannot stand alone.
  if (!friendly.empty()) block.friendlyName = friendly + (disk.usbDevice ? " USB Device" : "");
  if (disk.usbDevice) {
    // For a USB disk both texts come from the USB device above it, not from the disk's own
    // attributes.
    block.busReportedDescription = Attribute(*disk.usbDevice, "product");
    block.manufacturer = Attribute(*disk.usbDevice, "manufacturer");
  } else {
    block.busReportedDescription = model;
    if (namedVendor) block.manufacturer = vendor;
  }
  if (scsi) {
    // The first number, the host adapter, is not written: 6:0:1:2 gives "Bus Number 0, Target Id
    // 1, LUN 2".
    block.locationInfo = "Bus Number " + std::to_string((*scsi)[1]) + ", Target Id " + std::to_string((*scsi)[2]) +
                         ", LUN " + std::to_string((*scsi)[3]);
  }
  return block;
}

// Serves two lists: a USB disk appears in both the USBSTOR list and the list of all disks, other
// disks only in the latter.
void WriteDisks(std::ostream& out, bool usbOnly) {
  for (const Disk& disk : Disks()) {
    if (!usbOnly || disk.usbDevice) WriteBlock(out, DiskBlock(disk));
  }
}

void WriteVolumes(std::ostream& out) {
  const std::string classBlock = MachinePath("/sys/class/block");
  for (const std::string& name : ListFolder(classBlock)) {
    // The folder holds whole disks as well as partitions, and only a partition has this attribute.
    if (!Attribute(classBlock + "/" + name, "partition")) continue;
    DeviceBlock volume;
    volume.id = "STORAGE\\VOLUME\\" + IdPart(name);
    volume.description = "Volume";
    volume.hardwareIds = {"STORAGE\\Volume"};
    WriteBlock(out, volume);
  }
}

// ---- SD ----

void WriteSdCards(std::ostream& out) {
  const std::string bus = MachinePath("/sys/bus/mmc/devices");
  for (const std::string& name : ListFolder(bus)) {
    const std::string folder = bus + "/" + name;
    const std::string type = Attribute(folder, "type").value_or("");
    std::string ids;
    // SDIO functions carry numeric vendor and device ids; memory cards are known by manufacturer,
    // OEM and a product name, so the two need different attributes and a different identifier.
    if (type == "SDIO") {
      const auto vendor = HexAttribute(folder, "vendor");
      const auto device = HexAttribute(folder, "device");
      if (!vendor || !device) continue;
      ids = "VID_" + Hex(*vendor, 4) + "&PID_" + Hex(*device, 4);
    } else {
      const auto manufacturer = HexAttribute(folder, "manfid");
      const auto oem = HexAttribute(folder, "oemid");
      const auto product = Attribute(folder, "name");
      if (!manufacturer || !oem || !product) continue;
      // Manufacturer 0x3, OEM 0x1234 and name AB12 give VID_03&OID_1234&PID_AB12.
      ids = "VID_" + Hex(*manufacturer, 2) + "&OID_" + Hex(*oem, 4) + "&PID_" + IdPart(*product);
    }
    const auto hardware = HexAttribute(folder, "hwrev");
    const auto firmware = HexAttribute(folder, "fwrev");
    // Both numbers are needed. They are read as hexadecimal but written in decimal, so 0xA and 0x1
    // give "&REV_10.1".
    const std::string revision =
        hardware && firmware ? "&REV_" + std::to_string(*hardware) + "." + std::to_string(*firmware) : std::string();
    const auto serial = HexAttribute(folder, "serial");

    DeviceBlock card;
    // A serial number is padded to eight digits, 0x1A2B becoming 00001A2B; without one the card's
    // folder name is used.
    card.id = "SD\\" + ids + revision + "\\" + (serial ? Hex(*serial, 8) : IdPart(name));
    card.description = type == "SDIO" ? "SDIO Device" : (type == "MMC" ? "MMC Memory Card" : "SD Memory Card");
    if (!revision.empty()) card.hardwareIds.push_back("SD\\" + ids + revision);
    card.hardwareIds.push_back("SD\\" + ids);
    card.busReportedDescription = Attribute(folder, "name");
    card.locationInfo = name;
    WriteBlock(out, card);
  }
}

void WriteHeader(std::ostream& out, const std::string& title) {
  const std::string rule(title.size(), '-');
  out << rule << '\n' << title << '\n' << rule << '\n';
}

}  // namespace

// Drops control characters and all bytes from 0x7F up, so an accented letter in UTF-8 vanishes
// with both its bytes. Line ends go as well, which keeps a text supplied by a device from starting
// a new line in the snapshot.
std::string ToAsciiText(const std::string& text) {
  std::string ascii;
  ascii.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) ascii += c;
  }
  return ascii;
}

void WriteDeviceList(std::ostream& out, DeviceListKind kind) {
  switch (kind) {
    case DeviceListKind::Usb: WriteUsbDevices(out); break;
    case DeviceListKind::UsbStorage: WriteDisks(out, true); break;
    case DeviceListKind::Sd: WriteSdCards(out); break;
    case DeviceListKind::Volumes: WriteVolumes(out); break;
    case DeviceListKind::DiskDrives: WriteDisks(out, false); break;
  }
}

// The headers are written even when a list turns out empty, so the sections and their order are
// the same in each snapshot.
void WriteUsbTopology(std::ostream& out) {
  // Each rule is as long as its title.
  WriteHeader(out, " -USB Topology Snapshot- ");
  WriteHeader(out, " -USB devices- ");
  WriteDeviceList(out, DeviceListKind::Usb);
  WriteHeader(out, " -USBSTOR devices- ");
  WriteDeviceList(out, DeviceListKind::UsbStorage);
  WriteHeader(out, " -SD devices- ");
  WriteDeviceList(out, DeviceListKind::Sd);
  WriteHeader(out, " -Volumes- ");
  WriteDeviceList(out, DeviceListKind::Volumes);
  WriteHeader(out, " -devices with disk drives- ");
  WriteDeviceList(out, DeviceListKind::DiskDrives);
}

}  // namespace Velmora
