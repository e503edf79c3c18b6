// The device object (the COM face of one runtime device, with its five event sources) and the
// device listener object (the line, hold, ring, mute and audio state of a device with a base, with
// its listener events). Runtime device callbacks are fired on the runtime thread that reports
// them, to every advised sink.
#pragma once

#include <memory>
#include <string>

#include "ObjectSupport.h"
#include "Server.h"
#include "trillo/Device.h"

namespace Velmora::ComBridge {

// A counted reference to a runtime device, released when the last holder lets it go. The device
// object adopts the reference its session took, and the host command objects it hands out share
// it, so no object uses a device the runtime has freed.
using DeviceHold = std::shared_ptr<IDevice>;
DeviceHold AdoptDevice(IDevice* device);

// The device's path as the device answers it (200 units; a failed read gives the empty path).
std::u16string DevicePathOf(IDevice* device);

// A device looked up afresh by its path through the plug-in's session manager, released at the
// end of the scope; null when there is no session manager or the runtime does not know the path.
class DeviceLookup {
 public:
  explicit DeviceLookup(const std::u16string& path);
  ~DeviceLookup();
  DeviceLookup(const DeviceLookup&) = delete;
  DeviceLookup& operator=(const DeviceLookup&) = delete;
  IDevice* Get() const { return m_device; }

 private:
  IDevice* m_device = nullptr;
};

class CCOMDevice final
    : public Com::ComObject<CCOMDevice, Com::DispatchImpl<CCOMDevice, ICOMDevice>, Com::ConnectionPointContainerImpl<CCOMDevice>>,
      public IDeviceCallback,
      public IDeviceEventsCallback,
      public IDeviceEventsExtCallback,
      public IBaseEventsCallback,
      public IMobilePresenceEventsCallback,
      public IAudioIntelligenceEventsCallback {
 public:
  CCOMDevice();
  ~CCOMDevice() override;

  // Keeps the device, reads its path and registers the runtime callbacks on the device the session
  // manager knows by that path. Once only.
  void Bind(DeviceHold device);

  HRESULT get_ProductId(std::uint16_t* value) override;
  HRESULT get_VendorId(std::uint16_t* value) override;
  HRESULT get_VersionNumber(std::uint16_t* value) override;
  HRESULT get_InternalName(BSTR* value) override;
  HRESULT get_ProductName(BSTR* value) override;
  HRESULT get_ManufacturerName(BSTR* value) override;
  HRESULT get_SerialNumber(BSTR* value) override;
  HRESULT get_HostCommand(IDispatch** value) override;
  HRESULT get_DeviceListener(IDispatch** value) override;

  // Runtime callbacks (runtime threads).
  int onDataReceived(const DeviceDataReport& report) override;
  void onTalkButtonPressed(const DeviceEventArgs& args) override;
  void onButtonPressed(const DeviceEventArgs& args) override;
  void onMuteStateChanged(const DeviceEventArgs& args) override;
  void onAudioStateChanged(const DeviceEventArgs& args) override;
  void onFlashButtonPressed(const DeviceEventArgs& args) override;
  void onSmartButtonPressed(const DeviceEventArgs& args) override;
  void onBatteryLevelChanged(int level) override;
  void onHeadsetStateChanged(const HeadsetStateEventArgs& args) override;
  void onBaseEventReceived(const BaseEventArgs& args) override;
  void onPresenceChanged(const MobilePresenceEventArgs& args) override;
  void onAALAcousticIncidentReportRecieved(const AALAcousticIncidentReport& report) override;
  void onAALTWAReportRecieved(const AALTWAReport& report) override;
  void onConversationDynamicsReportRecieved(const ConversationDynamicsReport& report) override;

  static const Com::DispInterface& Description();
  static const Com::DispatchMap<CCOMDevice>& Handlers();

 private:
  // Registers (true) or unregisters every runtime callback of `self` on the device known by `path`.
  static void Connect(const std::u16string& path, CCOMDevice* self, bool on);
  HRESULT ReadText(int (IDevice::*getter)(char16_t*, int), BSTR* out);
  template <class Args, class Record>
  void FireArgs(Com::ConnectionPoint& point, Com::DISPID event, const char* name, const Record& record);

  DeviceHold m_device;
  std::u16string m_path;
  std::shared_ptr<RuntimeSink> m_sinks;  // the callbacks on the device, taken off once
  Com::ConnectionPoint* m_presenceEvents = nullptr;
  Com::ConnectionPoint* m_eventsExt = nullptr;
  Com::ConnectionPoint* m_events = nullptr;
  Com::ConnectionPoint* m_baseEvents = nullptr;
  Com::ConnectionPoint* m_audioEvents = nullptr;
};

class CCOMDeviceListener final
    : public Com::ComObject<CCOMDeviceListener, Com::DispatchImpl<CCOMDeviceListener, ICOMDeviceListener>,
                            Com::ConnectionPointContainerImpl<CCOMDeviceListener>>,
      public IDeviceListenerCallback {
 public:
  CCOMDeviceListener();
  ~CCOMDeviceListener() override;

  // Reads the device's path and registers the listener callback on the listener of the device
  // the session manager knows by that path. The device itself is not kept.
  void Bind(IDevice* device);

  HRESULT Ring(VARIANT_BOOL enable) override;
  HRESULT get_AudioState(LONG* value) override;
  HRESULT put_AudioState(LONG value) override;
  HRESULT get_Mute(VARIANT_BOOL* value) override;
  HRESULT put_Mute(VARIANT_BOOL value) override;
  HRESULT get_Cradix(VARIANT_BOOL* value) override;
  HRESULT put_Cradix(VARIANT_BOOL value) override;
  HRESULT get_AudioMixerState(LONG* value) override;
  HRESULT put_AudioMixerState(LONG value) override;
  HRESULT get_DefaultLine(LONG* value) override;
  HRESULT put_DefaultLine(LONG value) override;
  HRESULT InCall(VARIANT_BOOL on) override;
  HRESULT SetActiveLink(LONG lineType, VARIANT_BOOL active) override;
  HRESULT IsLineActive(LONG lineType, VARIANT_BOOL* active) override;
  HRESULT Hold(LONG lineType, VARIANT_BOOL hold) override;
  HRESULT GetHoldState(LONG lineType, VARIANT_BOOL* held) override;
  HRESULT get_AudioLinkState(LONG* value) override;
  HRESULT get_AudioLocation(LONG* value) override;

  void onHeadsetButtonPressed(const DeviceListenerEventArgs& args) override;
  void onHeadsetStateChanged(const DeviceListenerEventArgs& args) override;
  void onBaseButtonPressed(const DeviceListenerEventArgs& args) override;
  void onBaseStateChanged(const DeviceListenerEventArgs& args) override;
  void onATDStateChanged(const DeviceListenerEventArgs& args) override;

  static const Com::DispInterface& Description();
  static const Com::DispatchMap<CCOMDeviceListener>& Handlers();

 private:
  // Runs `call` on the runtime listener found afresh; E_FAIL when there is none.
  template <class Call>
  HRESULT WithListener(Call&& call);
  template <class Out, class Raw, class Read, class Convert>
  HRESULT ReadValue(Out* out, Raw preset, Read read, Convert convert);
  void Fire(Com::DISPID event, const char* name, const DeviceListenerEventArgs& args);

  std::u16string m_path;
  bool m_bound = false;
  std::shared_ptr<RuntimeSink> m_sink;  // the callback on the device's listener, taken off once
  Com::ConnectionPoint* m_events = nullptr;
};

}  // namespace Velmora::ComBridge
