// Facts about the machine and the running program for the system profile, read from the machine's
// own files below MachineRoot() in place of WMI and the registry:
//
// | operation         | primary source                                   | fallback                        |
// |-------------------|--------------------------------------------------|---------------------------------|
// | getComputerModel  | /sys/class/dmi/id sys_vendor, product_name; arch | dmi board_vendor, board_name    |
// | getOsInfo         | /etc/os-release PRETTY_NAME; kernel osrelease     | /usr/lib/os-release; ostype     |
// | getProcessorInfo  | /proc/cpuinfo, first processor                   | none                            |
// | getSoundCardInfo  | /proc/asound/cards, card<N>/usbid                | none                            |
// | getHostName       | /proc/sys/kernel/hostname                        | gethostname (running machine)   |
// | getLastRebootTime | /proc/stat btime                                 | /proc/uptime, CLOCK_BOOTTIME    |
//
// The architecture is /proc/sys/kernel/arch (uname on the running machine when it is missing).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Velmora {

class SystemInfo {
 public:
  // Each answers true when the value was obtained; outputs are left alone otherwise.

  // model = "<manufacturer>, <model>", platform = "<architecture>-based PC" (such as
  // "x86_64-based PC"). True when either is known.
  static bool getComputerModel(std::u16string& model, std::u16string& platform);
  // name = the distribution's PRETTY_NAME (or NAME and VERSION), version = the kernel release.
  static bool getOsInfo(std::u16string& name, std::u16string& version);
  // "<arch> Family <f> Model <m> Stepping <s>, <model name>, <vendor>" of the first processor;
  // parts the processor does not report are left out.
  static bool getProcessorInfo(std::u16string& text);
  // The first sound card that is not one of the maker's USB devices: its long name.
  static bool getSoundCardInfo(std::u16string& text);
  static bool getHostName(std::u16string& name);
  // The superuser, or a member of an administrators' group (sudo, wheel, admin) by the process's
  // groups or by the group file: a membership not yet in force in this login still counts.
  static bool isUserAdministrator();
  // Boot time in milliseconds since 1970-01-01 00:00 UTC; always true.
  static bool getLastRebootTime(std::int64_t& milliseconds);
  // out = the program file's version, else `defaultVersion`. True when the program file is known.
  static bool getAppVersion(std::string& out, const std::string& defaultVersion = "3.4");
  // out = `defaultVersion`: the program carries no display-version string. Always false.
  static bool getDisplayVersion(std::string& out, const std::string& defaultVersion = "");
};

// The user's language and country ("en-US") from LC_ALL, LC_MESSAGES or LANG; "en-US" when none
// names a language.
std::u16string GetUserLocaleName();

// "de_DE.UTF-8@euro" -> "de-DE", "fr" -> "fr"; "" for "C", "POSIX" and empty values.
std::string LocaleNameFromPosix(const std::string& value);

// The administrator rule of isUserAdministrator over given facts: the user id, the user's name,
// the group ids of the process and the text of /etc/group.
bool IsAdministratorAccount(unsigned userId, const std::string& userName, const std::vector<unsigned>& groupIds,
                            const std::string& groupFile);

}  // namespace Velmora
