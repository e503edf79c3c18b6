// The USB topology snapshot: the machine's USB devices, USB disks, SD cards, volumes and disk
// drives as plain text, one block per device, for support staff to see how the maker's devices
// and other hardware are attached. Read from sysfs below MachineRoot(), in place of SetupAPI.
//
// Each block: the device identifier, then the lines that can be filled among
//   "    Device Description: ", "    Hardware IDs:" with one line per identifier indented by eight
//   blanks, "    Bus Reported Device Description: ", "    Device Manufacturer: ",
//   "    Device Friendly Name: ", "    Device Location Info: ",
// and, for every "VID_", "PID_" or "MI_" piece of the identifier (split at "\", "#" and "&"), a
// "    vid: ", "    pid: " or "    mi: " line with the piece.
//
// Identifiers are built in the form support staff know, so those lines keep their meaning:
//   USB device     USB\VID_1F4B&PID_0123\<serial, else the sysfs name>
//   USB interface  USB\VID_1F4B&PID_0123&MI_03\<sysfs name>   (composite devices only)
//   USB disk       USBSTOR\Disk&Ven_<vendor>&Prod_<model>&Rev_<revision>\<block name>
//   SD card        SD\VID_03&OID_5344&PID_<name>&REV_<hw>.<fw>\<serial>
//   volume         STORAGE\VOLUME\<block name>
//   other disk     SCSI\Disk&Ven_<vendor>&Prod_<model>&Rev_<revision>\<block name>
// Texts are written as 7-bit ASCII: other bytes and control characters are dropped.
#pragma once

#include <ostream>
#include <string>

namespace Velmora {

enum class DeviceListKind {
  Usb,         // every device on the USB buses, and the interfaces of composite devices
  UsbStorage,  // disks attached through USB
  Sd,          // cards on the SD/MMC buses
  Volumes,     // partitions
  DiskDrives,  // every disk that is not virtual (USB disks again among them)
};

// The six sections: a banner and the five lists, each under three header lines.
void WriteUsbTopology(std::ostream& out);

// The blocks of one list (no header).
void WriteDeviceList(std::ostream& out, DeviceListKind kind);

// Only printable 7-bit characters of `text`.
std::string ToAsciiText(const std::string& text);

}  // namespace Velmora
