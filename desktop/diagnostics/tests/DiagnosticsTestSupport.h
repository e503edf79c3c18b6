// Test helpers of the diagnostics: small stand-ins for the runtime's objects, a scratch
// environment in which every folder of the program lies in a private scratch folder, and a reader
// of zip archives.
#pragma once

#include <minizip/unzip.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../../../platform/tests/ScratchFolder.h"
#include "trillo/Device.h"
#include "trillo/Managers.h"
#include "trillo/Session.h"

namespace Velmora::Testing {

// The fake machine: two USB devices (the maker's composite headset and a USB stick), a root hub,
// an ATA disk, a loop device, two sound cards (the maker's first), known identity files.
inline std::string FixtureMachine() { return std::string(VLM_DIAGNOSTICS_FIXTURES) + "/machine"; }

// Any file already at the path is emptied first, and binary mode keeps line ends and odd bytes as
// given. The stream is a temporary, so the file is flushed and closed by the time the function
// returns and the code under test can read it at once.
inline void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Reads through stream buffer iterators, which keep white space and line ends. A missing file
// gives an empty string, the same as an empty file, so a test that cares about the difference has
// to check for existence itself.
inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Every folder of the program moved into a scratch folder, the machine root on the fixture.
class DiagnosticsEnvironment {
 public:
  // The settings are process-wide environment variables, so the object has to exist before the
  // code under test looks up any of its folders.
  DiagnosticsEnvironment() {
    environment.Set("XDG_DATA_HOME", scratch / "local");
    environment.Set("VLM_COMMON_APPDATA", scratch / "common");
    environment.Set("VLM_EXECUTABLE_DIR", scratch / "bin");
    environment.Set("VLM_RUN_DIR", scratch / "run");
    environment.Set("VLM_SYSTEM_ROOT", FixtureMachine());
    // Only the program's own folder is made here. The log and configuration folders appear when
    // WriteFile or the code under test creates them, so a test can also start without them.
    std::filesystem::create_directories(scratch / "bin");
  }

  // These three paths repeat the layout below the roots set in the constructor; a change of the
  // program's folder layout has to be made here too, or the tests write where nobody looks.
  std::string LogFolder() const { return scratch / "local/Velmora/logs"; }
  std::string UserConfig() const { return scratch / "local/Velmora/TrilloUser.config"; }
  std::string DefaultConfig() const { return scratch / "common/Velmora/Trillo3G/Trillo.config"; }

  // Declared before `environment`, so it is ready when the constructor body takes paths from it,
  // and it is destroyed after the variables that point into it.
  ScratchFolder scratch;
  ScopedEnvironment environment;
};

// ---- archive reading ----

struct ZipEntry {
  std::string name;
  std::string content;
  // The numeric fields start at values the archive tests do not expect (method 8, attributes 0,
  // extra field 0), so an entry that was never filled in cannot pass.
  int method = -1;
  // Packed DOS form, the date in the high 16 bits and the time in the low 16. For 0x00200000 the
  // date half is 0x0020: year bits 0 (1980), month bits 1, day bits 0.
  unsigned long dosDate = 1;
  unsigned long externalAttributes = 1;
  unsigned long extraFieldSize = 1;
};

// The archive's entries in order; `ok` is false when it cannot be read whole.
inline std::vector<ZipEntry> ReadZip(const std::string& path, bool* ok = nullptr) {
  std::vector<ZipEntry> entries;
  // Stays false when the archive cannot be opened, which tells that case from an archive that
  // opens and has no entries; both return an empty list.
  bool good = false;
  if (unzFile zip = unzOpen64(path.c_str())) {
    good = true;
    for (int status = unzGoToFirstFile(zip); status == UNZ_OK; status = unzGoToNextFile(zip)) {
      unz_file_info64 info{};
      char name[512] = {};
      // The null and zero pairs leave out the extra field and the comment; only the size of the
      // extra field is kept, from the info record. When an entry cannot be opened the loop stops,
      // and the entries read so far are still returned.
      if (unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK ||
          unzOpenCurrentFile(zip) != UNZ_OK) {
        good = false;
        break;
      }
      ZipEntry entry;
      entry.name = name;
      entry.method = static_cast<int>(info.compression_method);
      entry.dosDate = info.dosDate;
      entry.externalAttributes = info.external_fa;
      entry.extraFieldSize = info.size_file_extra;
      char block[65536];
      // Above zero is the number of bytes unpacked into the block, zero is the end of the entry,
      // and below zero is an error.
      int count = 0;
      while ((count = unzReadCurrentFile(zip, block, sizeof(block))) > 0) entry.content.append(block, count);
      // The checksum is compared on closing, once the entry has been read to its end, so a damaged
      // entry may show up only here. Its content is still added to the list, which is why callers
      // check `ok` before they trust the entries.
      if (count < 0 || unzCloseCurrentFile(zip) != UNZ_OK) good = false;  // UNZ_CRCERROR included
      entries.push_back(entry);
    }
    unzClose(zip);
  }
  if (ok != nullptr) *ok = good;
  return entries;
}

// Keeps archive order and duplicates: a full collection can hold FullSystemInfo.txt twice, from
// two folders, and the tests compare the whole list.
inline std::vector<std::string> EntryNames(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> names;
  for (const ZipEntry& entry : entries) names.push_back(entry.name);
  return names;
}

// ---- runtime stand-ins ----

inline void CopyText(const std::u16string& text, char16_t* buffer, int length) {
  // `length` counts char16_t units including the terminator and must be at least 1. With "Corvin
  // 100 Mono" (15 units) and a length of 8, min(15, 7) copies "Corvin " and the terminator goes to
  // index 7.
  const std::size_t count = std::min(text.size(), static_cast<std::size_t>(length - 1));
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(count), buffer);
  buffer[count] = u'\0';
}

// A host command without the extension face, answering the firmware versions it is given.
class PlainHostCommand : public IHostCommand {
 public:
  // Null here leaves dynamic_cast as the way to the extension face, also for FakeHostCommand,
  // which inherits this answer.
  IHostCommandInterfaces* getInterfaces() override { return nullptr; }
  int setRing(bool) override { return 0; }
  int getAudioState(int*) override { return 0; }
  int setAudioState(int) override { return 0; }
  int getMute(bool*) override { return 0; }
  int RegisterCommand(int) override { return 0; }
  int getFirmwareVersion(int kind, char16_t* buffer, int length) override {
    auto it = versions.find(kind);
    // A kind without a table entry is refused and the buffer stays untouched, so callers must look
    // at the result before the text.
    if (it == versions.end()) return kTrilloNotSupported;
    CopyText(it->second, buffer, length);
    return 0;
  }

  std::map<int, std::u16string> versions;
};

// A host command with the extension face (found by dynamic_cast); with `hasBattery` it reports
// the battery values.
class FakeHostCommand : public PlainHostCommand, public IHostCommandExt {
 public:
  int getBatteryLevel(int* level) override {
    // The output is not written on refusal, so a caller that ignores the result is left with
    // whatever its variable held.
    if (!hasBattery) return kTrilloNotSupported;
    *level = batteryLevel;
    return 0;
  }
  int getHeadsetsInConference(int*) override { return kTrilloNotSupported; }
  int setMuteHeadset(bool) override { return 0; }
  int getHeadsetType(int*) override { return kTrilloNotSupported; }
  int requestHeadsetType() override { return 0; }
  int getHeadsetProductName(char16_t*, int) override { return kTrilloNotSupported; }
  // Status, life and charge are separate from `batteryLevel`; nothing derives one from another, so
  // a test sets each value it wants to see.
  int getBatteryInfo(int* status, int* life, int* charge) override {
    if (!hasBattery) return kTrilloNotSupported;
    *status = batteryStatus;
    *life = batteryLife;
    *charge = batteryCharge;
    return 0;
  }
  int requestSerialNumber(int) override { return 0; }
  int getSerialNumber(int, std::uint8_t*, int) override { return kTrilloNotSupported; }
  int requestProximity() override { return 0; }
  int enableProximity(bool) override { return 0; }

  bool hasBattery = false;
  int batteryStatus = 0, batteryLife = 0, batteryCharge = 0, batteryLevel = 0;
};

// A device whose answers come from public fields that the test fills in. It lives on the test's
// stack: release only counts, and nothing here deletes the device or the host command it points
// to, so both must outlive the code that uses them.
class FakeDevice : public IDevice {
 public:
  int release() override {
    ++releases;
    return 0;
  }
  int getProductId() override { return productId; }
  // The same vendor as the VID_1F4B headset of the fixture machine.
  int getVendorId() override { return 0x1F4B; }
  int getVersionNumber() override { return 0; }
  int getDevicePath(char16_t* buffer, int length) override { return Text(path, buffer, length); }
  int getInternalName(char16_t*, int) override { return kTrilloFailed; }
  int getProductName(char16_t* buffer, int length) override { return Text(productName, buffer, length); }
  int getManufacturerName(char16_t* buffer, int length) override { return Text(manufacturer, buffer, length); }
  int getSerialNumber(char16_t* buffer, int length) override { return Text(serial, buffer, length); }
  bool isAttached() override { return true; }
  int open() override { return 0; }
  int close() override { return 0; }
  bool hasCapability(int) override { return false; }
  int getDeviceAttributes(IDeviceAttributes**) override { return kTrilloNotSupported; }
  int getHostCommand(IHostCommand** out) override {
    *out = hostCommand;
    // The pointer is handed out even when it is null; the result tells the two cases apart.
    return hostCommand != nullptr ? 0 : kTrilloNotSupported;
  }
  int getDeviceEvents(IDeviceEvents**) override { return kTrilloNotSupported; }
  int getDeviceListener(IDeviceListener**) override { return kTrilloNotSupported; }
  bool isAvailable() override { return true; }
  IDeviceExtensionProvider* getExtensionProvider() override { return nullptr; }
  int registerCallback(IDeviceCallback*) override { return kTrilloNotSupported; }
  int unregisterCallback(IDeviceCallback*) override { return kTrilloNotSupported; }

  std::u16string path, productName, manufacturer, serial;
  int productId = 0;
  IHostCommand* hostCommand = nullptr;
  int releases = 0;

 private:
  static int Text(const std::u16string& text, char16_t* buffer, int length) {
    // An empty field stands for a text the device cannot deliver: the call fails and leaves the
    // buffer alone, instead of giving an empty string.
    if (text.empty()) return kTrilloFailed;
    CopyText(text, buffer, length);
    return 0;
  }
};

// Walks a fixed list of devices once. The position never goes back, not even on release, so a
// second walk needs a new object.
class FakeEnumerator : public IDeviceEnumerator {
 public:
  explicit FakeEnumerator(std::vector<FakeDevice*> devices) : m_devices(std::move(devices)) {}
  int release() override {
    ++releases;
    return 0;
  }
  IDevice* next() override { return m_next < m_devices.size() ? m_devices[m_next++] : nullptr; }
  bool hasNext() override { return m_next < m_devices.size(); }
  int releases = 0;

 private:
  std::vector<FakeDevice*> m_devices;
  std::size_t m_next = 0;
};

class FakeDeviceManager : public IDeviceManager {
 public:
  int getDevice(const char16_t*, IDevice**) override { return kTrilloNotAvailable; }
  int getDeviceByIds(int, int, IDevice**) override { return kTrilloNotAvailable; }
  // Notes the vendor before it can fail, so a test can check the question even when no enumerator
  // is set. Each call hands out the same enumerator, which is already used up after one full walk.
  int enumerateDevicesByVendor(int vendorId, IDeviceEnumerator** out) override {
    askedVendor = vendorId;
    if (enumerator == nullptr) return kTrilloFailed;
    *out = enumerator;
    return 0;
  }
  int enumerateDevices(IDeviceEnumerator**) override { return kTrilloNotSupported; }
  int registerCallback(IDeviceManagerCallback*) override { return 0; }
  int unregisterCallback(IDeviceManagerCallback*) override { return 0; }
  int registerGenericCallback(IGenericDeviceCallback*) override { return 0; }
  int unregisterGenericCallback(IGenericDeviceCallback*) override { return 0; }
  IDeviceBaseExt* getDeviceBaseExt(IDevice*, int) override { return nullptr; }

  IDeviceEnumerator* enumerator = nullptr;
  int askedVendor = 0;
};

class FakeSessionManager : public ISessionManager {
 public:
  int registerSession(const char16_t*, ISession**) override { return kTrilloNotSupported; }
  int unregisterSession(ISession*) override { return 0; }
  int setPluginStatus(int, int) override { return 0; }
  int getPluginStatus(int, int*) override { return kTrilloNotSupported; }
  int setClientState(int, int) override { return 0; }
  int getClientState(int, int*) override { return kTrilloNotSupported; }
  int registerCallback(ISessionManagerEvents*) override { return 0; }
  int unregisterCallback(ISessionManagerEvents*) override { return 0; }
  int getUserPreference(IUserPreference**) override { return kTrilloNotSupported; }
  int getCallManagerState(ICallManagerState**) override { return kTrilloNotSupported; }
  // Without an active device the call fails and `out` is not written. The device is handed out as
  // it is, with no reference counted; its `releases` field shows what the caller gave back.
  int getActiveDevice(IDevice** out) override {
    if (active == nullptr) return kTrilloNotAvailable;
    *out = active;
    return 0;
  }
  int getDevice(const char16_t*, IDevice**) override { return kTrilloNotAvailable; }
  int isPluginActive(int, bool*) override { return kTrilloNotSupported; }

  FakeDevice* active = nullptr;
};

class FakeConfigurationManager : public IConfigurationManager {
 public:
  int start() override { return 0; }
  int exit() override { return 0; }
  int startCompleted() override { return 0; }
  int getRunMode() override { return 0; }
  // Fills the caller's structure and returns the same pointer. Fields not set here keep what the
  // caller put in them.
  ProfileConfiguration* getProfileConfiguration(ProfileConfiguration* out) override {
    out->salt = salt;
    out->detailLevel = detailLevel;
    return out;
  }
  PrivacyConfiguration* getPrivacyConfiguration(PrivacyConfiguration* out) override {
    out->anonymise = anonymise ? 1 : 0;
    return out;
  }
  HardwareInfoConfiguration* getHardwareInfoConfiguration(HardwareInfoConfiguration* out) override {
    out->processorInfo = processorInfo ? 1 : 0;
    return out;
  }
  bool isCallControlEnabled() override { return true; }
  int addConfigurationChangedListener(IConfigurationChangedListener*) override { return 0; }
  int removeConfigurationChangedListener(IConfigurationChangedListener*) override { return 0; }

  bool anonymise = false;
  std::string salt;
  int detailLevel = 0;
  bool processorInfo = false;
};

// Answers each URI from a table (anything else: "{}"), recording the URIs asked.
class FakeRestApi : public ITrilloRestAPI {
 public:
  int request(const char16_t* uri, ITrilloPostData* postData, char16_t* reply, int capacity) override {
    uris.push_back(uri);
    // Stays true once any request has carried post data, so one check at the end covers the whole
    // run.
    postDataSeen = postDataSeen || postData != nullptr;
    if (fillWithoutEnd) {
      // `capacity` counts char16_t units. All of them are filled, so a caller that searches for a
      // terminator must stop at the capacity by itself.
      std::fill(reply, reply + capacity, u'x');
      return 0;
    }
    // The URI must match a key exactly, query included. A reply longer than the buffer is cut by
    // CopyText and still reported as success.
    auto it = replies.find(uri);
    CopyText(it != replies.end() ? it->second : u"{}", reply, capacity);
    return 0;
  }
  std::map<std::u16string, std::u16string> replies;
  bool fillWithoutEnd = false;  // a runtime that fills the whole buffer and no terminator
  std::vector<std::u16string> uris;
  bool postDataSeen = false;
};

}  // namespace Velmora::Testing
