/*
 * Checks the text that describes a machine's USB devices, USB disks, SD cards, volumes and disk
 * drives. The lists are read from the tree named by VLM_SYSTEM_ROOT and written with identifiers
 * in the Windows style. WriteUsbTopology gives the complete snapshot with its headers,
 * WriteDeviceList the entries of one kind without a header. Most tests compare the output with a
 * literal text, for the prepared fixture or for a few files written into a scratch folder; the
 * last one looks only at the shape of the real machine's snapshot.
 */
#include "diagnostics/UsbTopology.h"

#include <gtest/gtest.h>

#include <sstream>

#include "DiagnosticsTestSupport.h"

namespace Velmora {
namespace {

using Testing::FixtureMachine;
using Testing::ScopedEnvironment;
using Testing::ScratchFolder;
using Testing::WriteFile;

// A machine tree of the test's own, empty until the test writes into it.
class UsbTopologyScratchTest : public ::testing::Test {
 protected:
  // The root is set before the test body runs, so a test only has to write its files before it
  // asks for output.
  void SetUp() override { environment.Set("VLM_SYSTEM_ROOT", scratch.Path()); }

  ScratchFolder scratch;
  ScopedEnvironment environment;
};

// The root is not an argument: the caller sets VLM_SYSTEM_ROOT first, and the snapshot describes
// that tree.
std::string Snapshot() {
  std::ostringstream out;
  WriteUsbTopology(out);
  return out.str();
}

// Entries follow the order of their location names: 1-1, its interfaces 1-1:1.0 and 1-1:1.3, then
// 1-2 and usb1. A whole device ends its identifier with its serial, an interface with its
// location. Interface 03 shows the name of the headset itself, while interface 00 has one of its
// own. Lines without a value are left out, as the volumes show, and a section without entries
// keeps its header. The ATA disk has no manufacturer line, and its friendly name leaves "ATA" out,
// while the USB disk's includes SanDisk.
const char* const kFixtureSnapshot =
    "-------------------------\n"
    " -USB Topology Snapshot- \n"
    "-------------------------\n"
    "---------------\n"
    " -USB devices- \n"
    "---------------\n"
    "USB\\VID_1F4B&PID_A101\\A1B2C3D4\n"
    "    Device Description: USB Composite Device\n"
    "    Hardware IDs:\n"
    "        USB\\VID_1F4B&PID_A101&REV_0112\n"
    "        USB\\VID_1F4B&PID_A101\n"
    "    Bus Reported Device Description: Velmora Corvin 100 Mono\n"
    "    Device Manufacturer: Velmora\n"
    "    Device Location Info: 1-1\n"
    "    vid: VID_1F4B\n"
    "    pid: PID_A101\n"
    "USB\\VID_1F4B&PID_A101&MI_00\\1-1:1.0\n"
    "    Device Description: USB Audio Device\n"
    "    Hardware IDs:\n"
    "        USB\\VID_1F4B&PID_A101&REV_0112&MI_00\n"
    "        USB\\VID_1F4B&PID_A101&MI_00\n"
    "    Bus Reported Device Description: Corvin Audio\n"
    "    Device Manufacturer: Velmora\n"
    "    Device Location Info: 1-1:1.0\n"
    "    vid: VID_1F4B\n"
    "    pid: PID_A101\n"
    "    mi: MI_00\n"
    "USB\\VID_1F4B&PID_A101&MI_03\\1-1:1.3\n"
    "    Device Description: USB Input Device\n"
    "    Hardware IDs:\n"
    "        USB\\VID_1F4B&PID_A101&REV_0112&MI_03\n"
    "        USB\\VID_1F4B&PID_A101&MI_03\n"
    "    Bus Reported Device Description: Velmora Corvin 100 Mono\n"
    "    Device Manufacturer: Velmora\n"
    "    Device Location Info: 1-1:1.3\n"
    "    vid: VID_1F4B\n"
    "    pid: PID_A101\n"
    "    mi: MI_03\n"
    "USB\\VID_0781&PID_5581\\4C530001\n"
    "    Device Description: USB Mass Storage Device\n"
    "    Hardware IDs:\n"
    "        USB\\VID_0781&PID_5581&REV_0100\n"
    "        USB\\VID_0781&PID_5581\n"
    "    Bus Reported Device Description: Ultra\n"
    "    Device Manufacturer: SanDisk\n"
    "    Device Location Info: 1-2\n"
    "    vid: VID_0781\n"
    "    pid: PID_5581\n"
    "USB\\VID_1D6B&PID_0002\\0000:00:14.0\n"
    "    Device Description: USB Root Hub\n"
    "    Hardware IDs:\n"
    "        USB\\VID_1D6B&PID_0002&REV_0601\n"
    "        USB\\VID_1D6B&PID_0002\n"
    "    Bus Reported Device Description: xHCI Host Controller\n"
    "    Device Manufacturer: Linux 6.1.0-18-amd64 xhci-hcd\n"
    "    Device Location Info: usb1\n"
    "    vid: VID_1D6B\n"
    "    pid: PID_0002\n"
    "-------------------\n"
    " -USBSTOR devices- \n"
    "-------------------\n"
    "USBSTOR\\Disk&Ven_SanDisk&Prod_Ultra&Rev_1.00\\sdb\n"
    "    Device Description: Disk drive\n"
    "    Hardware IDs:\n"
    "        USBSTOR\\DiskSanDisk_Ultra_1.00\n"
    "        GenDisk\n"
    "    Bus Reported Device Description: Ultra\n"
    "    Device Manufacturer: SanDisk\n"
    "    Device Friendly Name: SanDisk Ultra USB Device\n"
    "    Device Location Info: Bus Number 0, Target Id 0, LUN 0\n"
    "--------------\n"
    " -SD devices- \n"
    "--------------\n"
    "-----------\n"
    " -Volumes- \n"
    "-----------\n"
    "STORAGE\\VOLUME\\sda1\n"
    "    Device Description: Volume\n"
    "    Hardware IDs:\n"
    "        STORAGE\\Volume\n"
    "STORAGE\\VOLUME\\sda2\n"
    "    Device Description: Volume\n"
    "    Hardware IDs:\n"
    "        STORAGE\\Volume\n"
    "STORAGE\\VOLUME\\sdb1\n"
    "    Device Description: Volume\n"
    "    Hardware IDs:\n"
    "        STORAGE\\Volume\n"
    "----------------------------\n"
    " -devices with disk drives- \n"
    "----------------------------\n"
    "SCSI\\Disk&Ven_ATA&Prod_Samsung_SSD_860&Rev_2B6Q\\sda\n"
    "    Device Description: Disk drive\n"
    "    Hardware IDs:\n"
    "        SCSI\\DiskATA_Samsung_SSD_860_2B6Q\n"
    "        GenDisk\n"
    "    Bus Reported Device Description: Samsung SSD 860\n"
    "    Device Friendly Name: Samsung SSD 860\n"
    "    Device Location Info: Bus Number 0, Target Id 0, LUN 0\n"
    "USBSTOR\\Disk&Ven_SanDisk&Prod_Ultra&Rev_1.00\\sdb\n"
    "    Device Description: Disk drive\n"
    "    Hardware IDs:\n"
    "        USBSTOR\\DiskSanDisk_Ultra_1.00\n"
    "        GenDisk\n"
    "    Bus Reported Device Description: Ultra\n"
    "    Device Manufacturer: SanDisk\n"
    "    Device Friendly Name: SanDisk Ultra USB Device\n"
    "    Device Location Info: Bus Number 0, Target Id 0, LUN 0\n";

// The fixture machine line by line: every section, the composite headset's interfaces with their
// mi lines, the USB stick in both the USBSTOR and the disk list, no loop device, no SD card.
TEST(UsbTopologyTest, FixtureMachineLineByLine) {
  ScopedEnvironment environment;
  environment.Set("VLM_SYSTEM_ROOT", FixtureMachine());
  std::istringstream actual(Snapshot());
  std::istringstream expected(kFixtureSnapshot);
  std::string actualLine, expectedLine;
  int line = 0;
  while (std::getline(expected, expectedLine)) {
    ++line;
    // A missing line stops the test, since all later ones would be missing too. A line that merely
    // differs is reported and the comparison goes on, so one run shows all differences.
    ASSERT_TRUE(std::getline(actual, actualLine)) << "missing line " << line << ": " << expectedLine;
    EXPECT_EQ(actualLine, expectedLine) << "line " << line;
  }
  // The expected text is used up here, so a further line in the snapshot is one too many.
  EXPECT_FALSE(std::getline(actual, actualLine)) << "extra line: " << actualLine;
}

// A machine with nothing attached (or no sysfs at all) still gives the six headers.
TEST_F(UsbTopologyScratchTest, EmptyMachineHasHeadersOnly) {
  // The rules above and below a title are as long as the title line with its spaces and dashes: "
  // -Volumes- " has 7 + 4 = 11 characters and gets 11 dashes. The space at the end of a title line
  // belongs to the text.
  EXPECT_EQ(Snapshot(),
            "-------------------------\n -USB Topology Snapshot- \n-------------------------\n"
            "---------------\n -USB devices- \n---------------\n"
            "-------------------\n -USBSTOR devices- \n-------------------\n"
            "--------------\n -SD devices- \n--------------\n"
            "-----------\n -Volumes- \n-----------\n"
            "----------------------------\n -devices with disk drives- \n----------------------------\n");
}

TEST_F(UsbTopologyScratchTest, SdCard) {
  // The folder's name is the card's address on its bus and comes back as the location info.
  const std::string card = scratch / "sys/bus/mmc/devices/mmc0:0001/";
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"type", "SD"}, {"manfid", "0x000003"}, {"oemid", "0x5344"}, {"name", "SC32G"},
           {"hwrev", "0x8"}, {"fwrev", "0x0"}, {"serial", "0x1234abcd"}}) {
    WriteFile(card + name, value + "\n");
  }
  std::ostringstream out;
  WriteDeviceList(out, DeviceListKind::Sd);
  // The raw values are reshaped for the identifier: manfid 0x000003 becomes the two digits 03,
  // oemid loses its 0x, hwrev 0x8 and fwrev 0x0 make REV_8.0, and the serial is written as
  // upper-case 1234ABCD. The card's name serves as its product id. The second hardware id is the
  // first without the revision, for matching any revision of the card.
  EXPECT_EQ(out.str(),
            "SD\\VID_03&OID_5344&PID_SC32G&REV_8.0\\1234ABCD\n"
            "    Device Description: SD Memory Card\n"
            "    Hardware IDs:\n"
            "        SD\\VID_03&OID_5344&PID_SC32G&REV_8.0\n"
            "        SD\\VID_03&OID_5344&PID_SC32G\n"
            "    Bus Reported Device Description: SC32G\n"
            "    Device Location Info: mmc0:0001\n"
            "    vid: VID_03\n"
            "    pid: PID_SC32G\n");
}

// A device's own texts cannot add lines or identifier pieces: line ends and other control
// characters, bytes beyond ASCII and the identifier's separators are not carried over.
TEST_F(UsbTopologyScratchTest, DeviceTextsCannotForgeLines) {
  const std::string device = scratch / "sys/bus/usb/devices/3-1/";
  WriteFile(device + "idVendor", "1234\n");
  WriteFile(device + "idProduct", "5678\n");
  // The value starts with a space, which must not keep it from being read. With a single interface
  // the device is described as "USB Device" and not as a composite one.
  WriteFile(device + "bNumInterfaces", " 1\n");
  // The text tries to start a line of its own that looks like a vendor id. Without its line end it
  // stays inside the description.
  WriteFile(device + "product", "Ger\xC3\xA4t\n    vid: VID_FFFF\tX\n");
  // The ampersand, the backslash and the hash sign separate the pieces of an identifier; each
  // becomes an underscore here, so the serial stays one piece.
  WriteFile(device + "serial", "SN&PID_FFFF\\MI_09#1\n");
  std::ostringstream out;
  WriteDeviceList(out, DeviceListKind::Usb);
  // Both bytes of the umlaut, the line end and the tab vanish without a replacement, while the
  // four spaces stay: "Gert    vid: VID_FFFFX". The real vid and pid lines come from idVendor and
  // idProduct. No revision or manufacturer file was written, so there is one hardware id and no
  // manufacturer line.
  EXPECT_EQ(out.str(),
            "USB\\VID_1234&PID_5678\\SN_PID_FFFF_MI_09_1\n"
            "    Device Description: USB Device\n"
            "    Hardware IDs:\n"
            "        USB\\VID_1234&PID_5678\n"
            "    Bus Reported Device Description: Gert    vid: VID_FFFFX\n"
            "    Device Location Info: 3-1\n"
            "    vid: VID_1234\n"
            "    pid: PID_5678\n");
}

TEST(UsbTopologyTest, AsciiText) {
  // The literal is split because b and c are hex digits and would otherwise be read as part of the
  // escapes before them. 7F, the delete character, is dropped like the line ends.
  EXPECT_EQ(ToAsciiText("a\xC3\xA9" "b\r\n\x7F" "c"), "abc");
  EXPECT_EQ(ToAsciiText(""), "");
}

// The running machine is described without failing, whatever it has attached.
TEST(UsbTopologyTest, RunningMachine) {
  ScopedEnvironment environment;
  environment.Set("VLM_SYSTEM_ROOT", std::nullopt);
  const std::string snapshot = Snapshot();
  // A backward search that may start only at position 0 tests whether the text begins with this
  // title.
  EXPECT_EQ(snapshot.rfind("-------------------------\n -USB Topology Snapshot- \n", 0), 0u);
  // This is the header of the last section, so finding it shows that the writer got past all the
  // others.
  EXPECT_NE(snapshot.find(" -devices with disk drives- \n"), std::string::npos);
  // The set holds the line end and the printable ASCII characters from space to tilde. Finding
  // nothing outside it shows that no tab, other control character or byte beyond ASCII came
  // through from a real device's texts.
  EXPECT_EQ(snapshot.find_first_not_of("\n\x20\x21\x22\x23\x24\x25\x26\x27\x28\x29\x2a\x2b\x2c\x2d\x2e\x2f"
                                       "0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
                                       "abcdefghijklmnopqrstuvwxyz{|}~"),
            std::string::npos);
}

}  // namespace
}  // namespace Velmora
