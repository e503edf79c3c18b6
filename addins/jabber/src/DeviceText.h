// The texts by which the Jabber add-in names devices, and the version test of its host.
#pragma once

#include <string>
#include <string_view>

namespace Velmora::Jabber {

// "VID_" and the maker's vendor id in four upper-case hex digits, then "&".
std::string MakerVendorPiece();
// "pid_" and the four lower-case hex digits of the product whose mute the add-in guards after a resume.
std::string MuteGuardProductIdText();

// Whether the client's device text `text` names one of the maker's devices: after its first "\",
// cut into pieces that each end with "&", one piece is exactly MakerVendorPiece(). Then `own` is
// true and `productIdText` the 8 characters after that piece, lower-cased ("pid_" and four hex
// digits; empty when fewer than 8 follow). Answers -1 (own false) when the text has a "\" followed by something but no such
// piece, else 0. `own` and `productIdText` start false and empty.
int MatchMakerDevice(std::string_view text, bool& own, std::string& productIdText);

// The 8 characters after the first "&" of a device text; empty when there is no "&" or fewer than
// 8 characters follow it (never a cut or wrong product id).
std::string ProductIdAfterAmpersand(std::string_view text);

// The device id in a product-id text: the hex digits of the first "pid_<lower-case hex>"; 0 when
// there is none or the number does not fit a device id.
int DeviceIdOfProductIdText(const std::string& productIdText);

// The characters below 128 of a wide text, the others dropped.
std::string NarrowAscii(std::u16string_view text);

// Whether a client of this file version ("major.minor.build.revision") lets the add-in change its
// active device: a major version above 9, or 9 with a minor version above 5. False for a text
// that is not a version.
bool HostChangesDevices(const std::string& version);

}  // namespace Velmora::Jabber
