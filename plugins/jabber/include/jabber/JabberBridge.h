// The bridge between the runtime and the add-in of a Cisco client over a pipe of JabberPipeRecord:
// the runtime's call states, hook and device events and dial requests go to the add-in; the
// add-in's call events become ICallCommand calls; it can ask for the active device, choose it, and
// restart the pipe.
//
// The Jabber plug-ins and the Webex Teams plug-in are the same bridge with three differences, held
// by a flavour: the pipe and its record size, whether devices are named by path or by serial
// number, and the softphone's name in log texts.
#pragma once

#include <cwctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Strings.h"
#include "framework/CallValues.h"
#include "framework/DeviceTexts.h"
#include "framework/PluginLog.h"
#include "framework/RecordPipeStub.h"
#include "framework/RecordText.h"
#include "framework/TrilloPlugin.h"
#include "jabber/JabberPipeRecord.h"

namespace Velmora {

// The Jabber flavour: devices named by their path.
struct JabberFlavour {
  static constexpr const char16_t* kPipeName = kJabberPipeName;
  static constexpr std::size_t kRecordSize = kJabberRecordSize;
  static constexpr const char* kSoftphone = "Jabber";
  static constexpr const char* kBridgeTemplate = "CJabberBridge";
  static constexpr const char* kStubTemplate = "CJabberStub";
  static constexpr const char* kHandler = "HandleJabberCommand";
  static constexpr bool kDevicesBySerial = false;
};

// "CJabberBridge<class CJabberBridgePlugin>" from the template's and the plug-in class's names.
inline std::string BridgeClassName(const char* templateName, const char* className) {
  return std::string(templateName) + "<class " + className + ">";
}

// The bridge's end of the pipe. T names its class in kClassName and has the observer operation
// the flavour names, handed over as `handler`.
template <typename T, typename Flavour>
class BridgeStub : public RecordPipeStub<T, JabberPipeRecord> {
 public:
  using Handler = typename RecordPipeStub<T, JabberPipeRecord>::Handler;

  BridgeStub(Handler handler, PipeTimings timings)
      : RecordPipeStub<T, JabberPipeRecord>(Flavour::kPipeName, Flavour::kRecordSize, handler,
                                             BridgeClassName(Flavour::kStubTemplate, T::kClassName), timings),
        m_traceSendMute(BridgeClassName(Flavour::kStubTemplate, T::kClassName) + "::SendMute") {}

  // A record with an empty contact name.
  void Send(std::int32_t kind, std::int32_t command, std::int32_t parameter, std::int32_t callId,
            const std::u16string& device, const std::u16string& number, const std::string& propertyName,
            const std::string& propertyValue) {
    JabberPipeRecord record{};
    record.kind = kind;
    record.command = command;
    record.parameter = parameter;
    record.callId = callId;
    SetFieldText(record.device, device);
    SetFieldText(record.number, number);
    SetFieldText(record.propertyName, propertyName);
    SetFieldText(record.propertyValue, propertyValue);
    this->Write(record);
  }

  // A call command (kind 0) with an empty number and no properties.
  void SendMute(std::int32_t command, std::int32_t callId, const std::u16string& device) {
    FunctionTracer trace(m_traceSendMute.c_str());
    Send(JabberKind_Call, command, 0, callId, device, u"", "", "");
  }

 private:
  std::string m_traceSendMute;
};

template <typename T>
using CJabberStub = BridgeStub<T, JabberFlavour>;

template <typename T, typename Flavour>
class PipeBridge : public TrilloPlugin<T> {
 public:
  // The stub and its pipe exist from here on (not started); names, id and the subscription come
  // with Configure.
  PipeBridge(typename BridgeStub<T, Flavour>::Handler handler, PipeTimings timings)
      : stub(std::make_unique<BridgeStub<T, Flavour>>(handler, timings)),
        m_className(BridgeClassName(Flavour::kBridgeTemplate, T::kClassName)),
        m_fnActiveDevice(m_className + "::OnActiveDeviceChanged"),
        m_fnTrilloState(m_className + "::OnTrilloCallStateChanged"),
        m_fnSessionState(m_className + "::OnSessionCallStateChanged"),
        m_fnCallRequest(m_className + "::OnSessionCallRequested"),
        m_fnHandler(m_className + "::" + Flavour::kHandler) {}

  ~PipeBridge() override {
    stub->Pipe().Stop();
    if (m_subscriber != nullptr) stub->cancel_subscription(m_subscriber);
    stub.reset();
  }

  // Stores the plug-in's names, id and flag and subscribes it to its stub. A repeated call with the
  // same values changes nothing (the runtime may call getPlugin while the plug-in runs).
  virtual void Configure(std::vector<std::u16string> processNames, std::u16string name, std::int32_t id,
                         bool watchDevice) {
    if (this->executables != processNames) this->executables = std::move(processNames);
    if (this->pluginName != name) this->pluginName = std::move(name);
    if (this->pluginId != id) this->pluginId = id;
    if (this->watchActiveDevice != watchDevice) this->watchActiveDevice = watchDevice;
    m_subscriber = static_cast<T*>(this);
    stub->subscribe(m_subscriber);
  }

  // ---- runtime events (worker) ----

  void OnTrilloCallStateChanged(const CallStateEventArgs& args) override {
    const std::u16string path = FieldText(args.devicePath);
    const std::u16string device = DeviceText(path);
    if (args.callState == CallState_DeviceChange) {
      stub->Send(JabberKind_Call, JabberCommand_DeviceChange, 0, -1, device, u"", "deviceName",
                 ToAsciiString(ProductNameOfPath(path)));
      Log(m_fnTrilloState) << "Device changed event sent to " << Flavour::kSoftphone << "... ";
      return;
    }
    std::int32_t command = 0;
    const char* text = nullptr;
    switch (args.callState) {
      case CallState_Hook: command = JabberCommand_Hook, text = "Hook sent to "; break;
      case CallState_HookIdle: command = JabberCommand_HookIdle, text = "Hook idle sent to "; break;
      case CallState_HookDocked: command = JabberCommand_HookDocked, text = "Hook docked sent to "; break;
      case CallState_HookUndocked: command = JabberCommand_HookUndocked, text = "Hook undocked sent to "; break;
      case CallState_BaseEvent: command = JabberCommand_BaseEvent, text = "Base event sent to "; break;
      default: return;
    }
    // Hook and base events go only to the softphone the user chose as default.
    if (!this->IsDefaultSoftphone()) return;
    stub->Send(JabberKind_Call, command, 0, -1, device, u"", "", "");
    Log(m_fnTrilloState) << text << Flavour::kSoftphone << "... ";
  }

  void OnSessionCallStateChanged(const CallStateEventArgs& args) override {
    const std::u16string device = DeviceText(FieldText(args.devicePath));
    const std::int32_t id = args.callId;
    std::int32_t command = 0;
    const char* text = nullptr;
    switch (args.callState) {
      case CallState_CallIdle: command = JabberCommand_CallIdle, text = "Call idle sent to "; break;
      case CallState_AcceptCall: command = JabberCommand_AcceptCall, text = "Accept call sent to "; break;
      case CallState_TerminateCall: command = JabberCommand_TerminateCall, text = "Terminate call sent to "; break;
      case CallState_CallEnded: command = JabberCommand_CallEnded, text = "Call ended sent to "; break;
      case CallState_HoldCall: command = JabberCommand_HoldCall, text = "Hold call sent to "; break;
      case CallState_ResumeCall: command = JabberCommand_ResumeCall, text = "Resume call sent to "; break;
      case CallState_MuteOn: command = JabberCommand_MuteOn, text = "Mute ON sent to "; break;
      case CallState_MuteOff: command = JabberCommand_MuteOff, text = "Mute OFF sent to "; break;
      case CallState_DtmfKey: command = JabberCommand_DtmfKey, text = "DTMF sent to "; break;
      case CallState_RejectCall: command = JabberCommand_RejectCall, text = "Reject call sent to "; break;
      default: return;
    }
    if (command == JabberCommand_MuteOn || command == JabberCommand_MuteOff) {
      stub->SendMute(command, id, device);
    } else if (command == JabberCommand_DtmfKey) {
      stub->Send(JabberKind_Call, command, 0, id, device, u"", FieldText(args.properties[0].name),
                 FieldText(args.properties[0].value));
    } else {
      stub->Send(JabberKind_Call, command, 0, id, device, u"", "", "");
    }
    Log(m_fnSessionState) << text << Flavour::kSoftphone << "... line:" << id;
  }

  void OnSessionCallRequested(const CallRequestEventArgs& args) override {
    stub->Send(JabberKind_DialOut, kJabberOperationCommand, 0, args.id, u"", FieldText(args.phone), "", "");
    Log(m_fnCallRequest) << "Dial out sent to " << Flavour::kSoftphone << "...";
  }

  void OnActiveDeviceChanged(const DeviceStateEventArgs& args) override {
    if (args.state != DeviceState_Added && args.state != DeviceState_Removed) return;
    const bool added = args.state == DeviceState_Added;
    stub->Send(JabberKind_Device, kJabberOperationCommand, added ? JabberDevice_Added : JabberDevice_Removed, 0,
               DeviceText(FieldText(args.devicePath)), u"", "", "");
    Log(m_fnActiveDevice) << (added ? "Device added sent to " : "Device removed sent to ") << Flavour::kSoftphone << "... ";
  }

  bool OnSoftphoneAttach(int* retryMs) override {
    stub->Pipe().Start();
    return true;
  }

  void OnSoftphoneDetach() override { stub->Pipe().Stop(); }

 protected:
  // A record from the add-in (the pipe's dispatcher thread).
  void HandleCommand(const JabberPipeRecord& record) {
    if (record.kind == JabberKind_Device) {
      if (record.parameter == JabberDevice_ActiveRequest) AnswerActiveDevice();
      if (record.parameter == JabberDevice_SetActive) SetActiveDevice(record);
      return;
    }
    if (record.kind == JabberKind_Restart) {
      stub->Pipe().RestartConnect();
      return;
    }
    HandleCallEvent(record);
  }

  std::unique_ptr<BridgeStub<T, Flavour>> stub;

 private:
  LogLine Log(const std::string& function) const { return LogLine(kLogDebug, function.c_str()); }

  void HandleCallEvent(const JabberPipeRecord& record) {
    ICallCommand* command = this->callCommand;
    if (command == nullptr) {
      LogLine(kLogWarning, m_fnHandler.c_str()) << "Record from " << Flavour::kSoftphone << " without a session dropped";
      return;
    }
    CallID call(record.callId);
    const std::u16string name = FieldText(record.contactName);
    IContact* contact = new Contact();
    contact->setName(name.c_str());
    contact->setFriendlyName(name.c_str());
    contact->setPhone(FieldText(record.number).c_str());
    const char* text = nullptr;
    switch (record.command) {
      case JabberEvent_Terminate:
        text = "Terminate call; signal from ";
        command->TerminateCall(&call);
        break;
      case JabberEvent_Hold:
        text = "Hold call; signal from ";
        command->HoldCall(&call);
        break;
      case JabberEvent_Resume:
        text = "Resume call; signal from ";
        command->ResumeCall(&call);
        break;
      case JabberEvent_MuteOn:
        text = "Mute on; signal from ";
        command->MuteCall(true);
        break;
      case JabberEvent_MuteOff:
        text = "Mute off; signal from ";
        command->MuteCall(false);
        break;
      case JabberEvent_Incoming:
        Log(m_fnHandler) << "Incoming call from " << Flavour::kSoftphone << " - Contact Name: " << ToAsciiString(name);
        command->IncomingCall(&call, contact, 0, 0);
        break;
      case JabberEvent_Outgoing:
        text = "Outgoing call; signal from ";
        command->OutgoingCall(&call, contact, 0);
        break;
      case JabberEvent_Answered:
        text = "Answerd call; signal from ";
        command->AnsweredCall(&call);
        break;
      case JabberEvent_Insert:
        text = "Insert call; signal from ";
        command->InsertCall(&call, contact);
        break;
      default: break;
    }
    if (text != nullptr) Log(m_fnHandler) << text << Flavour::kSoftphone << " " << record.command;
    delete contact;
  }

  void AnswerActiveDevice() {
    ISession* current = this->session;
    IDevice* active = nullptr;
    if (current == nullptr || current->getActiveDevice(&active) != 0 || active == nullptr) return;
    OwnedDeviceDecorator device(active);
    const std::u16string text = Flavour::kDevicesBySerial
                                    ? ReadDeviceText(active, &IDevice::getSerialNumber, kActiveDeviceCapacity)
                                    : ReadDeviceText(active, &IDevice::getDevicePath, kActiveDeviceCapacity);
    if (text.empty()) return;
    stub->Send(JabberKind_Device, kJabberOperationCommand, JabberDevice_Added, 0, text, u"", "", "");
    Log(m_fnHandler) << "Active device sent to " << Flavour::kSoftphone << "...";
  }

  void SetActiveDevice(const JabberPipeRecord& record) {
    ISessionManagerInt* host = this->host;
    if (host == nullptr) return;
    if (!Flavour::kDevicesBySerial) {
      host->setActiveDevice(record.deviceId);
      return;
    }
    const std::string serial = ToAsciiString(FieldText(record.device));
    const std::optional<int> productId = ProductIdOfSerial(serial);
    if (!productId) {
      // The add-in named no device the runtime knows: choosing an arbitrary one would be worse.
      LogLine(kLogWarning, m_fnHandler.c_str()) << "No device with the serial number " << serial
                                                 << "; the active device stays";
      return;
    }
    host->setActiveDevice(*productId);
  }

  // The text that names the event's device in records: its path, or its serial number.
  std::u16string DeviceText(const std::u16string& path) {
    if (!Flavour::kDevicesBySerial) return path;
    std::u16string serial;
    const std::u16string wanted = UpperCase(path);
    VisitDevices(this->host, [&](OwnedDeviceDecorator& device) {
      if (UpperCase(ReadDeviceText(device.device(), &IDevice::getDevicePath, kLookupCapacity)) != wanted) return false;
      serial = ToWideString(ToAsciiString(ReadDeviceText(device.device(), &IDevice::getSerialNumber, kLookupCapacity)));
      return true;
    });
    return serial;
  }

  // The product name of the device with exactly this path; empty when none has it.
  std::u16string ProductNameOfPath(const std::u16string& path) {
    std::u16string name;
    VisitDevices(this->host, [&](OwnedDeviceDecorator& device) {
      if (device.getDevicePath() != path) return false;
      name = device.getProductName();
      return true;
    });
    return name;
  }

  std::optional<int> ProductIdOfSerial(const std::string& serial) {
    std::optional<int> productId;
    const std::u16string wanted = UpperCase(ToWideString(serial));
    VisitDevices(this->host, [&](OwnedDeviceDecorator& device) {
      if (UpperCase(ReadDeviceText(device.device(), &IDevice::getSerialNumber, kLookupCapacity)) != wanted) return false;
      productId = device.device()->getProductId();
      return true;
    });
    return productId;
  }

  static std::u16string UpperCase(std::u16string text) {
    for (auto& unit : text) {
      if (unit < 0xD800 || unit > 0xDFFF) unit = static_cast<char16_t>(std::towupper(static_cast<wint_t>(unit)));
    }
    return text;
  }

  static constexpr int kActiveDeviceCapacity = 128;
  static constexpr int kLookupCapacity = 1024;

  T* m_subscriber = nullptr;  // kept for the destructor, where the plug-in's own part is gone
  std::string m_className;
  std::string m_fnActiveDevice;
  std::string m_fnTrilloState;
  std::string m_fnSessionState;
  std::string m_fnCallRequest;
  std::string m_fnHandler;
};

// The Jabber plug-ins' class template.
template <typename T>
class CJabberBridge : public PipeBridge<T, JabberFlavour> {
 public:
  explicit CJabberBridge(PipeTimings timings) : PipeBridge<T, JabberFlavour>(&T::HandleJabberCommand, timings) {}

  // The observer operation the stub fires for each record from the add-in.
  void HandleJabberCommand(const JabberPipeRecord& record) { this->HandleCommand(record); }
};

}  // namespace Velmora
