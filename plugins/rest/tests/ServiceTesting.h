// Tests of the services through HTTP: the plug-in object of the test's process started on a
// runtime (the simulated one, or a fake), every folder, the certificate and the ports moved into
// a scratch folder, and the reply texts the services answer.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <sstream>
#include <string>

#include "HostHarness.h"
#include "TestClient.h"
#include "rest/LocalCertificate.h"
#include "rest/PluginInterface.h"
#include "trillo/Trillo.h"
#include "trillo_sim/Control.h"

namespace Velmora::Rest::ServiceTesting {

inline Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream stream(text);
  EXPECT_TRUE(Json::parseFromStream(builder, stream, &value, &errors)) << text;
  return value;
}

inline std::string ErrorBody(int type, const std::string& description, int code) {
  return R"({"Description":"","Err":{"Description":")" + description + R"(","Error_Code":)" + std::to_string(code) +
         R"(,"Type":)" + std::to_string(type) + R"(},"Type":1,"Type_Name":"Error","isError":true})" + "\n";
}

inline std::string BoolBody(bool value, const std::string& description) {
  return R"({"Description":")" + description + R"(","Result":)" + (value ? "true" : "false") +
         R"(,"Type":2,"Type_Name":"Bool","isError":false})" + "\n";
}

inline std::string TextBody(const std::string& text, const std::string& description) {
  return R"({"Description":")" + description + R"(","Result":")" + text + R"(","Type":8,"Type_Name":"String","isError":false})" +
         "\n";
}

// The plug-in object of this process; every test gets a fresh one and leaves none behind.
class ServiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (CPluginInterface* plugin = CPluginInterface::Detach()) {
      plugin->exit();
      delete plugin;
    }
  }

  CPluginInterface& Plugin() { return *CPluginInterface::getInstance(); }

  void StartPlugin(ISessionManager* sessionManager, ISessionManagerInt* host) {
    ASSERT_EQ(Plugin().init(sessionManager, host), 0);
    ASSERT_NE(Plugin().listenerPort(kRestServiceHttp), 0);
  }

  Testing::Fetched Get(const std::string& pathAndQuery) {
    return Testing::Fetch("http://127.0.0.1:" + std::to_string(Plugin().listenerPort(kRestServiceHttp)) + pathAndQuery);
  }
  std::string Body(const std::string& pathAndQuery) { return Get(pathAndQuery).body; }
  Json::Value Reply(const std::string& pathAndQuery) { return ParseJson(Body(pathAndQuery)); }

  HostTesting::ScratchFolders folders;
  Testing::ScopedVariable certificate{kCertificatePathVariable, (folders.root + "/keys/vlmlocalcert.pem").c_str()};
  Testing::ScopedVariable httpPort{kHttpPortVariable, "0"};
  Testing::ScopedVariable httpsPort{kHttpsPortVariable, "0"};
};

// The plug-in started in the simulated runtime of this process.
class SimulatedServiceTest : public ServiceTest {
 protected:
  static constexpr int kWaitMs = 10000;

  void SetUp() override {
    control = TrilloSimControl();
    ASSERT_EQ(InitTrilloRuntime(), 0);
    ASSERT_EQ(getSessionManager(&sessionManager), 0);
    ASSERT_EQ(getSessionManagerInt(&host), 0);
    control->ClearJournal();
    StartPlugin(sessionManager, host);
  }

  void TearDown() override {
    ServiceTest::TearDown();
    ShutDownTrilloRuntime();
    for (const auto& device : control->Devices()) control->DetachDevice(device.path);
  }

  void Settle() { ASSERT_TRUE(control->WaitForEvents(kWaitMs)); }
  bool Journal(const std::string& text) { return control->WaitForJournal(text, kWaitMs); }
  // Journal lines that contain `text`.
  int JournalCount(const std::string& text) {
    int count = 0;
    for (const auto& line : control->Journal()) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }

  TrilloSim::Control* control = nullptr;
  ISessionManager* sessionManager = nullptr;
  ISessionManagerInt* host = nullptr;
};

}  // namespace Velmora::Rest::ServiceTesting
