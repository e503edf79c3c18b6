// The fixture of the in-process ComBridge tests: the simulated runtime runs in this process with
// one USB headset, the plug-in is loaded as the runtime loads it and initialised with the
// runtime's session manager, and the test is a COM client calling by name through IDispatch.
// Included once per test program; it opens the anonymous namespace the test file closes.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../../../platform/tests/ScratchFolder.h"
#include "platform/Folders.h"
#include "platform/Text.h"
#include "platform/com/Runtime.h"
#include "trillo/Exports.h"
#include "trillo/PluginExports.h"
#include "trillo_sim/Control.h"

namespace {

using namespace Velmora::Com;

const CLSID kSessionManager = MakeGuid("6941A5F3-9F47-4787-9AB1-11CC72204122");
const CLSID kCall = MakeGuid("CA082AD5-8FF7-4BB4-B5C5-329E7EABC6B0");
const IID kSessionManagerEvents = MakeGuid("8B66F90B-8B79-47F9-9EDE-3E9FCBEB1639");
const IID kCallEvents = MakeGuid("9B8AA9B1-8AD6-43E9-B52A-023ED04DD0F1");
const IID kCallInfoExt = MakeGuid("6C2CE2CB-BD86-4D19-8023-402378982EF1");
const IID kCallManagerStateExt = MakeGuid("F5CBBC4B-21D4-4397-BB3E-B8C082CF88F9");
constexpr int kLimitMs = 20000;

Variant Get(IDispatch* object, std::u16string_view name, HRESULT expected = S_OK) {
  Variant value;
  EXPECT_EQ(InvokeByName(object, name, DISPATCH_PROPERTYGET, {}, &value), expected) << std::string(name.begin(), name.end());
  return value;
}

HRESULT Put(IDispatch* object, std::u16string_view name, Variant value) {
  return InvokeByName(object, name, DISPATCH_PROPERTYPUT, {std::move(value)});
}

ComPtr<IDispatch> Object(const Variant& value) { return value.vt == VT_DISPATCH ? ComPtr<IDispatch>(value.pdispVal) : nullptr; }

// An event sink that keeps what it heard: (DISPID, argument object).
class Listener {
 public:
  explicit Listener(const IID& source, std::vector<DISPID> ids = {1, 2}) : m_sink(DispatchSink::Make(source)) {
    for (DISPID id : ids) {
      m_sink->On(id, [this, id](std::vector<Variant>& args) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_heard.emplace_back(id, args.empty() ? nullptr : Object(args[0]));
        if (!args.empty()) m_values.emplace_back(args[0]);
        m_changed.notify_all();
        return S_OK;
      });
    }
  }
  IUnknown* Sink() { return static_cast<IDispatch*>(m_sink.Get()); }
  // The next event heard after the ones already taken, waiting for it.
  std::pair<DISPID, ComPtr<IDispatch>> Next() {
    std::unique_lock<std::mutex> guard(m_lock);
    const bool arrived = m_changed.wait_for(guard, std::chrono::milliseconds(kLimitMs), [&] { return m_heard.size() > m_taken; });
    if (!arrived) return {0, nullptr};
    return m_heard[m_taken++];
  }
  // The first argument of the event Next gave last.
  Variant LastValue() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_taken == 0 ? Variant() : m_values[m_taken - 1];
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_heard.size();
  }

 private:
  ComPtr<DispatchSink> m_sink;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::pair<DISPID, ComPtr<IDispatch>>> m_heard;
  std::vector<Variant> m_values;  // each event's first argument as it came
  std::size_t m_taken = 0;
};

class ComBridgeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_DATA_HOME", "VLM_COMMON_APPDATA", "VLM_RUN_DIR", "VLM_REGISTRY_ROOT", "VLM_DBUS_SERVICE_DIR"}) {
      m_environment.Set(name, m_scratch / name);
    }
    m_environment.Set("DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=") + (m_scratch / "no-bus"));
    ASSERT_EQ(InitLogger(0, 0, 0, 0, 1), 0);
    ASSERT_EQ(InitTrilloRuntime(), 0);
    control = TrilloSimControl();
    TrilloSim::DeviceSpec spec;
    spec.kind = TrilloSim::DeviceKind::UsbHeadset;
    ASSERT_TRUE(control->AttachDevice(spec, &devicePath).ok);
    ASSERT_EQ(getSessionManager(&runtimeManager), 0);
    ASSERT_EQ(getSessionManagerInt(&host), 0);
    m_library = dlopen(VLM_COMBRIDGE_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(m_library, nullptr) << dlerror();
    reinterpret_cast<GetPluginFunction>(dlsym(m_library, kGetPluginName))(nullptr, &plugin);
    ASSERT_NE(plugin, nullptr);
    ASSERT_EQ(plugin->init(runtimeManager, host), 0);
    ASSERT_EQ(Drain(), 1);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    manager = Create(kSessionManager);
    ASSERT_TRUE(manager);
  }
  void TearDown() override {
    manager.Reset();
    if (plugin != nullptr) plugin->exit();
    if (m_library != nullptr) reinterpret_cast<ReleasePluginFunction>(dlsym(m_library, kReleasePluginName))();
    CoUninitialize();
    ShutDownTrilloRuntime();
    // The simulated devices belong to the process and outlive the runtime's shutdown.
    if (control != nullptr) {
      for (const auto& device : control->Devices()) control->DetachDevice(device.path);
    }
    StopLogger();
  }

  int Drain() { return reinterpret_cast<int (*)(int)>(dlsym(m_library, "VlmComBridgeDrain"))(kLimitMs); }
  template <class F>
  F Export(const char* name) {
    return reinterpret_cast<F>(dlsym(m_library, name));
  }
  static ComPtr<IDispatch> Create(const CLSID& clsid) {
    ComPtr<IDispatch> object;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::kIid, object.PutVoid()), S_OK);
    return object;
  }
  ComPtr<IDispatch> Register(IDispatch* on, std::u16string_view name) {
    Variant session;
    session.vt = VT_BYREF | VT_VARIANT;
    Variant holder;
    session.pvarVal = &holder;
    const HRESULT hr = InvokeByName(on, u"Register", DISPATCH_METHOD, {Variant::Text(name), session});
    EXPECT_EQ(hr, S_OK);
    return Object(holder);
  }
  static ComPtr<IDispatch> NewCall(std::int32_t id) {
    ComPtr<IDispatch> call = Create(kCall);
    EXPECT_EQ(Put(call.Get(), u"Id", Variant::Int32(id)), S_OK);
    return call;
  }
  static HRESULT Command(IDispatch* command, std::u16string_view method, std::vector<Variant> args) {
    return InvokeByName(command, method, DISPATCH_METHOD, std::move(args));
  }
  bool Journaled(const std::string& line) { return control->WaitForJournal(line, kLimitMs); }
  // Whether the runtime's log has a line ending in `text`, waiting for it.
  static bool Logged(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    do {
      std::ifstream log(Velmora::Platform::UserLogFolder() + "/Trillo.log");
      for (std::string line; std::getline(log, line);) {
        if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) return true;
      }
      std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "not logged: " << text;
    return false;
  }

  TrilloSim::Control* control = nullptr;
  std::string devicePath;
  ISessionManager* runtimeManager = nullptr;
  ISessionManagerInt* host = nullptr;
  IPlugin* plugin = nullptr;
  ComPtr<IDispatch> manager;

 private:
  Velmora::Testing::ScratchFolder m_scratch;
  Velmora::Testing::ScopedEnvironment m_environment;
  void* m_library = nullptr;
};

