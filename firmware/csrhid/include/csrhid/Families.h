// The device families of the CSR HID handler libraries, each a CsrHidDFU with a few operations of
// its own: KeldorDFU (KeldorDfu), MyrixDFU (MyrixDfu), and ZanthDFU, EbrinDFU, TolanDFU and
// VeskDFU (ZanthDfu, which chooses among them by the product id of the device).
#pragma once

#include "csrhid/CsrHidDFU.h"
#include "foundation/Products.h"

namespace Velmora::Dfu::CsrHid {

// A family whose device is found again after its resets by the product id of the update.
class TargetFamily : public CsrHidDFU {
 public:
  using CsrHidDFU::CsrHidDFU;
  bool wait_for_any_target_device(std::uint32_t* ids) override;

 protected:
  // The family's class name, for the trace.
  virtual const char* FamilyName() const = 0;
};

class KeldorDFU : public TargetFamily {
 public:
  KeldorDFU(const char16_t* devicePath, const char16_t* updateFile, IDeviceManager* deviceManager,
            IDfuActivityNotifier* activityNotifier, const DfuDeviceInfo* info);
  ~KeldorDFU() override;
  void DFUFileDescriptorFilter(std::vector<FileDescriptor>& files, const std::vector<DfuParameter>& params) override;
  bool is_update_acceptable(IDevice* device, std::int32_t languageId, std::u16string versionText) override;

 protected:
  const char* FamilyName() const override { return "KeldorDFU"; }
};

class MyrixDFU : public TargetFamily {
 public:
  MyrixDFU(const char16_t* devicePath, const char16_t* updateFile, IDeviceManager* deviceManager,
           IDfuActivityNotifier* activityNotifier, const DfuDeviceInfo* info);
  ~MyrixDFU() override;

 protected:
  const char* FamilyName() const override { return "MyrixDFU"; }
};

class ZanthDFU : public TargetFamily {
 public:
  using TargetFamily::TargetFamily;
  ~ZanthDFU() override;
  void DFUFileDescriptorFilter(std::vector<FileDescriptor>& files, const std::vector<DfuParameter>& params) override;
  bool is_update_acceptable(IDevice* device, std::int32_t languageId, std::u16string versionText) override;

 protected:
  const char* FamilyName() const override { return "ZanthDFU"; }

 private:
  IDevice* filterDevice = nullptr;  // found by the file filter; released with the handler
};

// A family that accepts exactly the products of one group.
class GroupFamily : public TargetFamily {
 public:
  using TargetFamily::TargetFamily;
  bool is_update_acceptable(IDevice* device, std::int32_t languageId, std::u16string versionText) override;

 protected:
  virtual ProductGroup Group() const = 0;
};

// Ebrin and Tolan switch to driverless DFU mode with their own usage.
class AltSwitchFamily : public GroupFamily {
 public:
  using GroupFamily::GroupFamily;
  void DFUFileDescriptorFilter(std::vector<FileDescriptor>& files, const std::vector<DfuParameter>& params) override;
  bool switch_to_driverless_dfu(IDevice* device) override;
};

class EbrinDFU : public AltSwitchFamily {
 public:
  using AltSwitchFamily::AltSwitchFamily;

 protected:
  const char* FamilyName() const override { return "EbrinDFU"; }
  ProductGroup Group() const override { return ProductGroup::EbrinFamily; }
};

class TolanDFU : public AltSwitchFamily {
 public:
  using AltSwitchFamily::AltSwitchFamily;

 protected:
  const char* FamilyName() const override { return "TolanDFU"; }
  ProductGroup Group() const override { return ProductGroup::TolanFamily; }
};

class VeskDFU : public GroupFamily {
 public:
  using GroupFamily::GroupFamily;
  void DFUFileDescriptorFilter(std::vector<FileDescriptor>& files, const std::vector<DfuParameter>& params) override;

 protected:
  const char* FamilyName() const override { return "VeskDFU"; }
  ProductGroup Group() const override { return ProductGroup::VeskFamily; }
};

// ZanthDfu's choice: a handler of the family whose group holds the product, or null.
IFWUpdate* MakeZanthFamilyHandler(IDeviceManager* deviceManager, IDfuActivityNotifier* activityNotifier,
                                  const char16_t* devicePath, const char16_t* updateFile, const DfuDeviceInfo* info);

}  // namespace Velmora::Dfu::CsrHid
