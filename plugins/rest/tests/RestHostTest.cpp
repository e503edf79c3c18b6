// The built libRestBridge.so: its exports, and the service in the built trillohost.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "HostHarness.h"
#include "TestClient.h"
#include "rest/ConfigSafeServerHost.h"
#include "rest/LocalCertificate.h"
#include "rest/PluginInterface.h"
#include "trillo/PluginExports.h"

namespace Velmora::Rest {
namespace {

using Testing::Fetch;
using Testing::Fetched;
using Testing::RawExchange;
using Testing::ReadFile;
using Testing::ScopedVariable;

// Walks the exports in the order a caller needs them: look up the functions, read the properties,
// get the object, configure it without starting it, and release it.
TEST(RestBridgeExports, DescribeOnePluginAndItsSettingsFace) {
  void* library = dlopen(VLM_PLUGIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  const auto count = reinterpret_cast<GetPluginCountFunction>(dlsym(library, kGetPluginCountName));
  const auto properties = reinterpret_cast<GetPluginPropertiesFunction>(dlsym(library, kGetPluginPropertiesName));
  const auto get = reinterpret_cast<GetPluginFunction>(dlsym(library, kGetPluginName));
  const auto release = reinterpret_cast<ReleasePluginFunction>(dlsym(library, kReleasePluginName));
  const auto settings = reinterpret_cast<GetConfigSafeServerHostFunction>(dlsym(library, kGetConfigSafeServerHostName));
  // dlsym gives null for a name the library does not export. The test stops here in that case,
  // before a call through a null pointer.
  ASSERT_TRUE(count && properties && get && release && settings);

  EXPECT_EQ(count(), 1);
  PluginProperties record;
  // The record starts as 0xAB bytes, so a field the library left unwritten cannot pass for an
  // empty text or a zero flag.
  std::memset(&record, 0xAB, sizeof record);
  ASSERT_EQ(properties(&record, 7), &record) << "the index is not read";
  EXPECT_EQ(record.pluginId, 2700);
  EXPECT_EQ(std::u16string(record.displayName), u"Rest");
  EXPECT_EQ(std::u16string(record.key), u"Rest");
  EXPECT_EQ(std::u16string(record.category), u"Service");
  EXPECT_EQ(std::u16string(record.versionDigit), u"2");
  EXPECT_EQ(std::u16string(record.processName), u"");
  EXPECT_EQ(std::vector<int>(record.flags, record.flags + 4), (std::vector<int>{1, 0, 1, 0}));

  IPlugin* plugin = nullptr;
  ASSERT_EQ(get(u"anything", &plugin), 0);
  ASSERT_NE(plugin, nullptr);
  char16_t name[8];
  EXPECT_EQ(plugin->getPluginName(name, 8), 0);
  EXPECT_EQ(std::u16string(name), u"Rest");

  IConfigSafeServerHost* face = nullptr;
  ASSERT_EQ(settings(&face), 0);
  ASSERT_NE(face, nullptr);
  // The cross-cast gives null unless the object behind the settings face is an IPlugin too.
  // Equality therefore shows one object with two faces, not two objects.
  EXPECT_EQ(dynamic_cast<IPlugin*>(face), plugin) << "both faces belong to the one object";
  char16_t path[16], ip[16], port[16];
  EXPECT_EQ(face->getSettings(path, ip, port, 16, 16, 16, kRestServiceHttp), 2) << "no listener yet";
  EXPECT_EQ(face->setSettings(u"/Trillo", u"0.0.0.0", u"32017", kRestServiceHttp), 1);

  EXPECT_EQ(release(), 0);
  // A second release with nothing held still returns 0. The plugin and face pointers from before
  // are not used again; get fills plugin anew below, this time with a null name.
  EXPECT_EQ(release(), 0) << "nothing left to release";
  ASSERT_EQ(get(nullptr, &plugin), 0);
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(release(), 0);
  // The library is closed last, because the function pointers above point into it.
  dlclose(library);
}

// trillohost with the library in a plug-in folder of its own, every folder and port moved.
class RestHostTest : public ::testing::Test {
 protected:
  // The links, the start and the reading of the ports depend on each other in this order. The
  // ports file is written by the running host, so it can be read only after Start has succeeded.
  void SetUp() override {
    const std::string plugins = folders.root + "/plugins";
    std::filesystem::create_directories(plugins);
    std::filesystem::create_symlink(VLM_PLUGIN_LIBRARY, plugins + "/libRestBridge.so");
    host = std::make_unique<HostTesting::Host>(VLM_TRILLOHOST, plugins);
    ASSERT_TRUE(host->Start());
    const std::string ports = ReadFile(folders.RunFolder() + "/" + kPortsFileName);
    // sscanf returns the number of values it stored. Anything but 2 means that a line is missing
    // or that the lines are not in the order http, https.
    ASSERT_EQ(std::sscanf(ports.c_str(), "http=%hu\nhttps=%hu\n", &http, &https), 2) << ports;
  }

  // The scheme follows from the port: the HTTPS port gives https, another number gives http. It
  // therefore needs the ports that SetUp reads.
  std::string Url(std::uint16_t port, const std::string& pathAndQuery) const {
    return (port == https ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port) + pathAndQuery;
  }
  // Gives libcurl the generated certificate as its authority file, so the request succeeds only if
  // the listener presents a matching one. The temporary string may go at once, since libcurl
  // copies string options.
  Fetched Secure(const std::string& pathAndQuery) const {
    return Fetch(Url(https, pathAndQuery),
                 [this](CURL* curl) { curl_easy_setopt(curl, CURLOPT_CAINFO, Certificate().c_str()); });
  }
  std::string Certificate() const { return folders.root + "/keys/vlmlocalcert.pem"; }

  // Declared first because the certificate variable below is built from its root. Members are
  // destroyed in reverse order, so the host goes before the variables and the folders it was
  // started with.
  HostTesting::ScratchFolders folders;
  ScopedVariable certificate{kCertificatePathVariable, (folders.root + "/keys/vlmlocalcert.pem").c_str()};
  // Port 0 lets the system choose a free port, which keeps test runs from colliding. The real
  // numbers come from the ports file.
  ScopedVariable httpPort{kHttpPortVariable, "0"};
  ScopedVariable httpsPort{kHttpsPortVariable, "0"};
  HostTesting::Ctl ctl;
  std::unique_ptr<HostTesting::Host> host;
  std::uint16_t http = 0;
  std::uint16_t https = 0;
};

TEST_F(RestHostTest, ServesBothListenersAndLeavesCleanly) {
  EXPECT_EQ(Fetch(Url(http, "/Trillo/SessionManager/Register?name=web")).body,
            "{\"Description\":\"Register Plugin\",\"Result\":true,\"Type\":2,\"Type_Name\":\"Bool\",\"isError\":false}\n");
  const Fetched list = Secure("/Trillo/SessionManager/PluginList");
  EXPECT_EQ(list.code, CURLE_OK);
  EXPECT_EQ(list.body,
            "{\"Description\":\"List of registered plugins\",\"Result\":[\"web\"],\"Type\":12,\"Type_Name\":"
            "\"StringArray\",\"isError\":false}\n");
  // The request reaches the loopback port, but its Host header names a foreign host, and that
  // alone makes the answer 403.
  EXPECT_EQ(Fetch(Url(http, "/Trillo/SessionManager/PluginList"), {}, {"Host: attacker.example"}).status, 403);

  Json::Value plugins;
  std::istringstream(ctl.Ok({"plugins"})) >> plugins;
  // Without this flag the loop would pass when the plug-in is missing from the list altogether.
  bool found = false;
  for (const auto& plugin : plugins) {
    if (plugin["pluginId"].asInt() != 2700) continue;
    found = true;
    EXPECT_EQ(plugin["status"].asInt(), 2);
  }
  EXPECT_TRUE(found) << plugins;
  EXPECT_NE(ctl.Ok({"sessions"}).find("\"web\""), std::string::npos);

  EXPECT_EQ(host->Stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(folders.RunFolder() + "/" + kPortsFileName));
  // The http member still holds the old port number, so this asks the port that answered before
  // the stop.
  EXPECT_EQ(Fetch(Url(http, "/Trillo/SessionManager/PluginList")).code, CURLE_COULDNT_CONNECT);
}

// The whole loop from the headset's button, with a web client that carries out its session's
// requests by itself: the client reports a ringing call, the talk button answers through the
// runtime and the plug-in, the client answers and the runtime shows the call active; the button
// ends it, the client ends it and the runtime has no call left.
TEST_F(RestHostTest, TheHeadsetsTalkButtonAnswersAndEndsACallTheWebClientConfirmsByItself) {
  const std::string calls = Url(http, "/Trillo/CallServices/");
  ASSERT_NE(Fetch(Url(http, "/Trillo/SessionManager/Register?name=web")).body.find("\"Result\":true"), std::string::npos);
  ctl.Ok({"attach", "usb"});
  Testing::FollowingWebClient client(calls, "web");
  // The call id is itself a JSON object. Its braces and quotes must be percent-encoded to travel
  // as one query value.
  const std::string callId = Testing::Encode(R"({"Id":"5","ConferenceId":"0","InConference":"false"})");
  ASSERT_NE(Fetch(calls + "IncomingCall?name=web&route=ToHeadset&tones=Unknown&callID=" + callId +
                  "&contact=" + Testing::Encode(R"({"Name":"Ida","Phone":"0123"})"))
                .body.find("\"Result\":true"),
            std::string::npos);
  // The journal shows call 5, the Id from inside the JSON text. The button is pressed only after
  // the runtime knows the call, or there would be nothing to answer.
  ASSERT_TRUE(ctl.WaitJournal("call-command web IncomingCall call=5"));

  ctl.Ok({"press", "-", "talk"});
  // The same button answers a ringing call and ends an active one, so the second press has to wait
  // until the answer has reached the runtime.
  ASSERT_TRUE(ctl.WaitJournal("call-command web AnsweredCall call=5")) << ctl.Ok({"journal"});
  EXPECT_NE(ctl.Ok({"calls"}).find(R"("state":"active")"), std::string::npos) << ctl.Ok({"calls"});
  ctl.Ok({"press", "-", "talk"});
  ASSERT_TRUE(ctl.WaitJournal("call-command web TerminateCall call=5")) << ctl.Ok({"journal"});
  EXPECT_EQ(ctl.Ok({"calls"}), "[]");
  // The client keeps its own record, which may lag behind the runtime's journal, so the test waits
  // for two entries before it compares their order and results.
  ASSERT_TRUE(HostTesting::WaitUntil([&] { return client.Done().size() >= 2; }));
  EXPECT_EQ(client.Done(), (std::vector<std::string>{"AnswerCall 5 true", "TerminateCall 5 true"}));
  EXPECT_EQ(host->Stop(), 0);
}

// Four clients register and unregister without pause and a fifth leaves its request unfinished, so
// the host is stopped with work in several stages.
TEST_F(RestHostTest, StopsWhileRequestsAreInFlight) {
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while the threads run. The shared
    // flag and counter are captured by reference and must outlive the threads.
    clients.emplace_back([&, i] {
      const std::string name = "c" + std::to_string(i);
      for (int n = 0; !stop; ++n) {
        const std::string resource = n % 2 == 0 ? "Register?name=" + name : "UnRegister?name=" + name;
        const auto reply = RawExchange(http, "GET /Trillo/SessionManager/" + resource +
                                                 " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        if (reply.data.find("200 OK") != std::string::npos) ++answered;
      }
    });
  }
  // The blank line that ends the headers is never sent, so this connection is still waiting for
  // the rest of its request when the host stops.
  clients.emplace_back([&] { RawExchange(http, "GET /Trillo/SessionManager/PluginList HTTP/1.1\r\n"); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answered < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Twenty answers prove that the service was really working before the stop. The deadline turns a
  // silent service into a failure here and not into an endless wait.
  EXPECT_GE(answered, 20);

  EXPECT_EQ(host->Stop(), 0) << "the host ends cleanly with requests in flight";
  // Set only after the host has ended, so the clients keep sending through the whole shutdown.
  // They are joined before the locals they refer to go.
  stop = true;
  for (auto& client : clients) client.join();
}

}  // namespace
}  // namespace Velmora::Rest
