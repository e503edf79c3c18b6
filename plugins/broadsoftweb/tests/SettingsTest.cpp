/*
 * Checks what BroadsoftWebSettings::Load makes of registry values and environment variables: the
 * defaults, the values taken, and the fallback for unusable ones. VLM_REGISTRY_ROOT points the
 * registry at a fresh temporary directory for each test, and the variable has to be set before the
 * fixture creates its key there.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "BroadsoftWebSettings.h"
#include "platform/Registry.h"

namespace {

namespace Platform = Velmora::Platform;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array.
    char pattern[] = "/tmp/vlm-broadsoftweb-settings.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_root = pattern;
    ::setenv("VLM_REGISTRY_ROOT", m_root.c_str(), 1);
    ASSERT_EQ(m_key.Create(Platform::HKEY_LOCAL_MACHINE, u"Software\\Velmora\\Trillo3G\\BroadsoftWeb", Platform::KEY_ALL_ACCESS),
              Platform::RegistryStatus::Ok);
  }
  void TearDown() override {
    // Environment variables belong to the whole process and would otherwise reach the next test.
    for (const char* name : {"VLM_REGISTRY_ROOT", "VLM_BROADSOFTWEB_RETRY_MS", "VLM_BROADSOFTWEB_STALL_MS", "VLM_BROADSOFTWEB_HANDSHAKE_MS"}) {
      ::unsetenv(name);
    }
    std::filesystem::remove_all(m_root);
  }

  std::string m_root;
  Platform::RegistryKey m_key;
};

TEST_F(SettingsTest, WithoutSettingsTheClientIsOnLocalhostPort5505) {
  const BroadsoftWebSettings settings = BroadsoftWebSettings::Load();
  EXPECT_EQ(settings.BaseUrl(), "http://localhost:5505");
  EXPECT_EQ(settings.ChannelUrl(), "ws://localhost:5505/channel");
  EXPECT_EQ(settings.applicationId.size(), 36u);
  EXPECT_EQ(settings.retryMs, 5000);
  EXPECT_EQ(settings.http.stallTimeoutMs, 60000);
  EXPECT_EQ(settings.handshakeTimeoutMs, 5000);
}

// Of the three waits "25" is usable, while "x" and "-4" leave the defaults of 60000 and 5000. The
// host ::1 is put in brackets so that its colons are not read as the start of a port.
TEST_F(SettingsTest, TheMachinesSettingsAndTheEnvironmentsWaitsAreTaken) {
  ASSERT_EQ(m_key.SetValue(u"Host", Platform::RegistryValue::String(u"::1")), Platform::RegistryStatus::Ok);
  ASSERT_EQ(m_key.SetValue(u"Port", Platform::RegistryValue::Dword(40123)), Platform::RegistryStatus::Ok);
  ASSERT_EQ(m_key.SetValue(u"ApplicationId", Platform::RegistryValue::String(u"site-id")), Platform::RegistryStatus::Ok);
  ::setenv("VLM_BROADSOFTWEB_RETRY_MS", "25", 1);
  ::setenv("VLM_BROADSOFTWEB_STALL_MS", "x", 1);
  ::setenv("VLM_BROADSOFTWEB_HANDSHAKE_MS", "-4", 1);
  const BroadsoftWebSettings settings = BroadsoftWebSettings::Load();
  EXPECT_EQ(settings.BaseUrl(), "http://[::1]:40123");
  EXPECT_EQ(settings.applicationId, "site-id");
  EXPECT_EQ(settings.retryMs, 25);
  EXPECT_EQ(settings.http.stallTimeoutMs, 60000);
  EXPECT_EQ(settings.handshakeTimeoutMs, 5000);
}

TEST_F(SettingsTest, AHostThatCarriesMoreThanAHostOrAPortOutOfRangeIsIgnored) {
  for (const std::u16string host : {u"evil.example/x?", u"user@127.0.0.1", u"a b", u""}) {
    ASSERT_EQ(m_key.SetValue(u"Host", Platform::RegistryValue::String(host)), Platform::RegistryStatus::Ok);
    EXPECT_EQ(BroadsoftWebSettings::Load().host, "localhost");
  }
  // Both values lie just outside the range 1 to 65535; cut to 16 bits, 65536 would turn into 0.
  for (const std::uint32_t port : {0u, 65536u}) {
    ASSERT_EQ(m_key.SetValue(u"Port", Platform::RegistryValue::Dword(port)), Platform::RegistryStatus::Ok);
    EXPECT_EQ(BroadsoftWebSettings::Load().port, 5505);
  }
}

}  // namespace
