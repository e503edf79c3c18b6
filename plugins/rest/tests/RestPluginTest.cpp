// The plug-in object in the simulated runtime of this process: start and stop, listener
// settings, web clients and their queues, device sessions and their expiry.
#include <gtest/gtest.h>
#include <json/json.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "FakeRuntime.h"
#include "TestClient.h"
#include "platform/Text.h"
#include "rest/LocalCertificate.h"
#include "rest/PluginInterface.h"
#include "rest/RestCallModel.h"
#include "rest/ServiceLimits.h"
#include "rest/SocketOwners.h"
#include "trillo/Trillo.h"
#include "trillo_sim/Control.h"

namespace Velmora::Rest {
namespace {

using Testing::Fetch;
using Testing::Fetched;
using Testing::ModeOf;
using Testing::RawExchange;
using Testing::ReadFile;
using Testing::ScopedVariable;
using Testing::ScratchFolder;

// Upper bound in milliseconds for waits on the runtime and the log. It is generous so that a slow
// machine does not fail a test.
constexpr int kWaitMs = 10000;

// Reports a parse failure without ending the test, since a function with a return value cannot use
// ASSERT. The message carries the text that could not be read.
Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream stream(text);
  EXPECT_TRUE(Json::parseFromStream(builder, stream, &value, &errors)) << text;
  return value;
}

// The exact body of an error reply, with sorted keys and a final line feed. The description goes
// in unescaped, so it must not contain quotes or backslashes. The type parameter is the one inside
// Err; the outer Type is fixed at 1.
std::string ErrorBody(int type, const std::string& description, int code) {
  return R"({"Description":"","Err":{"Description":")" + description + R"(","Error_Code":)" + std::to_string(code) +
         R"(,"Type":)" + std::to_string(type) + R"(},"Type":1,"Type_Name":"Error","isError":true})" + "\n";
}

// The exact body of a reply whose result is a bool. The same limit on the description applies as
// for ErrorBody.
std::string BoolBody(bool value, const std::string& description) {
  return R"({"Description":")" + description + R"(","Result":)" + (value ? "true" : "false") +
         R"(,"Type":2,"Type_Name":"Bool","isError":false})" + "\n";
}

// A port that was free a moment ago.
std::uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in the address is still 0, so the system picks a free one and getsockname reads it
  // back. Closing the socket frees the port for the caller.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Tells whether something listens on this loopback port. It only connects and sends nothing, so it
// leaves no request behind.
bool Accepts(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// The system's folders, the certificate and the listeners' ports moved into a scratch folder.
class ScratchEnvironment {
 public:
  // Both port variables are 0, so the system chooses the listeners' ports and a test has to ask
  // the plug-in for the real numbers.
  ScratchEnvironment()
      : data("XDG_DATA_HOME", (scratch.path() + "/local").c_str()),
        common("VLM_COMMON_APPDATA", (scratch.path() + "/common").c_str()),
        run("VLM_RUN_DIR", (scratch.path() + "/run").c_str()),
        registry("VLM_REGISTRY_ROOT", (scratch.path() + "/registry").c_str()),
        certificate(kCertificatePathVariable, (scratch.path() + "/keys/vlmlocalcert.pem").c_str()),
        httpPort(kHttpPortVariable, "0"),
        httpsPort(kHttpsPortVariable, "0") {}

  std::string CertificateFile() const { return scratch.path() + "/keys/vlmlocalcert.pem"; }
  std::string PortsFile() const { return scratch.path() + "/run/" + kPortsFileName; }

  // Must stay the first data member, because the variables below are built from its path. In
  // destruction it comes last, after the variables that point into it.
  ScratchFolder scratch{"rest-plugin"};
  ScopedVariable data, common, run, registry, certificate, httpPort, httpsPort;
};

// The plug-in object of this process; every test gets a fresh one and leaves none behind.
class PluginTestBase : public ::testing::Test {
 protected:
  // Detach hands the object over, or gives null if the test made none. exit has to run before
  // delete, so that listeners and sessions end while the object still exists. Some tests have
  // called exit already, so a second call must do no harm.
  void TearDown() override {
    if (CPluginInterface* plugin = CPluginInterface::Detach()) {
      plugin->exit();
      delete plugin;
    }
  }

  CPluginInterface& Plugin() { return *CPluginInterface::getInstance(); }

  // The sessions' clock, moved by the test: milliseconds after the test's start.
  std::atomic<std::int64_t>& ControlClock() {
    const auto start = std::chrono::steady_clock::now();
    // The clock is the fixed start plus the offset, so it stands still until the test moves it.
    // The offset is atomic because the plug-in's timer reads the clock on its own. The callback
    // refers to the fixture, which outlives the plug-in because TearDown deletes that first. The
    // tests install the clock before Start, so sessions are measured with it from the beginning.
    Plugin().setSessionClock([this, start] { return start + std::chrono::milliseconds(m_offsetMs.load()); });
    return m_offsetMs;
  }
  std::atomic<std::int64_t> m_offsetMs{0};

  std::string Url(const std::string& pathAndQuery, std::int32_t protocol = kRestServiceHttp) {
    const std::string scheme = protocol == kRestServiceHttps ? "https" : "http";
    // The port is asked for on each call, because new settings can move a listener in the middle
    // of a test.
    return scheme + "://127.0.0.1:" + std::to_string(Plugin().listenerPort(protocol)) + pathAndQuery;
  }
  Fetched Get(const std::string& pathAndQuery) { return Fetch(Url(pathAndQuery)); }
  std::string Body(const std::string& pathAndQuery) { return Get(pathAndQuery).body; }

  std::set<std::string> RegisteredNames() {
    const Json::Value reply = ParseJson(Body("/Trillo/SessionManager/PluginList"));
    std::set<std::string> names;
    // An empty list arrives as an empty string. Iterating over that gives no elements, so the
    // result is an empty set. The set also drops the order, which the tests do not rely on.
    for (const auto& name : reply["Result"]) names.insert(name.asString());
    return names;
  }

  // Built before a test first asks for the plug-in and destroyed after TearDown has deleted it, so
  // the plug-in sees the scratch folders for its whole life.
  ScratchEnvironment environment;
};

// The plug-in started in the simulated runtime.
class RestPluginTest : public PluginTestBase {
 protected:
  // The runtime starts after the environment variables are set, because the fixture's base is
  // built first. The journal is cleared at the end, so a test finds only the lines it caused.
  void SetUp() override {
    control = TrilloSimControl();
    ASSERT_EQ(InitTrilloRuntime(), 0);
    ASSERT_EQ(getSessionManager(&sessionManager), 0);
    ASSERT_EQ(getSessionManagerInt(&host), 0);
    control->ClearJournal();
  }

  void TearDown() override {
    // The plug-in goes first because its sessions belong to the runtime. The devices are detached
    // at the end, so the next test begins without any.
    PluginTestBase::TearDown();
    ShutDownTrilloRuntime();
    for (const auto& device : control->Devices()) control->DetachDevice(device.path);
  }

  void Start() {
    ASSERT_EQ(Plugin().init(sessionManager, host), 0);
    // Port 0 means that a listener is not running. init can return 0 with a port in use, so its
    // result alone does not show that both are up.
    ASSERT_NE(Plugin().listenerPort(kRestServiceHttp), 0);
    ASSERT_NE(Plugin().listenerPort(kRestServiceHttps), 0);
  }

  std::string AttachDevice() {
    std::string path;
    const TrilloSim::ControlResult result = control->AttachDevice(TrilloSim::DeviceSpec{}, &path);
    EXPECT_TRUE(result.ok) << result.error;
    // Waits until the arrival has been delivered, so the caller can rely on the plug-in knowing
    // the device. The path returned is what DetachDevice needs.
    EXPECT_TRUE(control->WaitForEvents(kWaitMs));
    return path;
  }

  // Waits for a line that may come later. JournalCount below looks only at what is there now, so
  // it suits lines that must exist already.
  bool Journal(const std::string& line) { return control->WaitForJournal(line, kWaitMs); }
  int JournalCount(const std::string& line) {
    const auto lines = control->Journal();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }

  TrilloSim::Control* control = nullptr;
  ISessionManager* sessionManager = nullptr;
  ISessionManagerInt* host = nullptr;
};

TEST_F(RestPluginTest, InitServesBothListenersAndExitEndsEverything) {
  Start();
  EXPECT_TRUE(Journal("session-registered Rest 2700"));
  EXPECT_TRUE(Journal("plugin-status 2700 2"));

  // Both numbers are kept for the checks after exit, when the listeners are gone.
  const std::uint16_t http = Plugin().listenerPort(kRestServiceHttp);
  const std::uint16_t https = Plugin().listenerPort(kRestServiceHttps);
  EXPECT_EQ(ReadFile(environment.PortsFile()),
            "http=" + std::to_string(http) + "\nhttps=" + std::to_string(https) + "\n");

  // The certificate was made for this installation, private to the user, and serves HTTPS.
  EXPECT_EQ(ModeOf(environment.CertificateFile()), 0600u);
  const Fetched secure = Fetch(Url("/Trillo/SessionManager/PluginList", kRestServiceHttps), [&](CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, environment.CertificateFile().c_str());
  });
  EXPECT_EQ(secure.code, CURLE_OK);
  EXPECT_EQ(secure.status, 200);
  EXPECT_EQ(Get("/Trillo/SessionManager/Register?name=a").body, BoolBody(true, "Register Plugin"));

  // The client a is still registered here. exit must end its runtime session as well as the
  // plug-in's own, and report status 5.
  EXPECT_EQ(Plugin().exit(), 0);
  EXPECT_TRUE(Journal("session-unregistered a"));
  EXPECT_TRUE(Journal("plugin-status 2700 5"));
  EXPECT_TRUE(Journal("session-unregistered Rest"));
  EXPECT_FALSE(Accepts(http));
  EXPECT_FALSE(Accepts(https));
  EXPECT_EQ(ReadFile(environment.PortsFile()), "");
  // The settings stay known after the listeners went.
  char16_t path[16], ip[16], port[16];
  EXPECT_EQ(Plugin().getSettings(path, ip, port, 16, 16, 16, kRestServiceHttp), 0);
  EXPECT_EQ(std::u16string(path), u"/Trillo");
  // The stored port is the real one the system chose, not the 0 that was asked for.
  EXPECT_EQ(std::u16string(port), Platform::ToUtf16(std::to_string(http)));
}

TEST_F(RestPluginTest, ExitBeforeInitAndPluginName) {
  // exit on an object that was never started is a success with nothing to do.
  EXPECT_EQ(Plugin().exit(), 0);

  struct Case {
    int length;
    int result;
    std::u16string text;
  };
  // "Rest" needs five places with its terminator, so 5 is enough and 4 is refused. Length 32 is
  // more than the real buffer has, so only the text and its terminator may be written, with no
  // padding up to the stated length.
  for (const Case& c : {Case{5, 0, u"Rest"}, Case{32, 0, u"Rest"}, Case{4, 1, u"xxxxxxx"}, Case{0, 1, u"xxxxxxx"},
                        Case{-1, 1, u"xxxxxxx"}}) {
    // Filled with x so that a refused call can be seen to have written nothing.
    char16_t buffer[8] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', 0};
    EXPECT_EQ(Plugin().getPluginName(buffer, c.length), c.result) << c.length;
    EXPECT_EQ(std::u16string(buffer), c.text) << c.length;
  }
  EXPECT_EQ(Plugin().getPluginName(nullptr, 5), 1);
}

TEST_F(RestPluginTest, BadSettingsChangeNothing) {
  Start();
  const std::uint16_t before = Plugin().listenerPort(kRestServiceHttp);
  struct Case {
    std::u16string ip;
    std::u16string port;
    int result;
  };
  const Case cases[] = {
      {u"127.0.0.1", u"0", 2},           {u"127.0.0.1", u"abc", 2},        {u"127.0.0.1", u"", 2},
      {u"127.0.0.1", u"70000", 2},       {u"127.0.0.1", u"-80", 2},        {u"127.0.0.1", u"80x", 2},
      {u"0.0.0.0", u"32999", 1},         {u"192.168.1.20", u"32999", 1},   {u"::", u"32999", 1},
      {u"localhost", u"32999", 1},       {u"127.0.0.1.1", u"32999", 1},    {u"127.000.000.0001", u"32999", 1},
  };
  for (const Case& c : cases) {
    const std::string label = Platform::ToUtf8(c.ip) + ":" + Platform::ToUtf8(c.port);
    EXPECT_EQ(Plugin().setSettings(u"/Else", c.ip.c_str(), c.port.c_str(), kRestServiceHttp), c.result) << label;
    // The port is unchanged after each refusal, so the input is checked before the running
    // listener is touched.
    EXPECT_EQ(Plugin().listenerPort(kRestServiceHttp), before) << label;
  }
  EXPECT_EQ(Plugin().setSettings(nullptr, nullptr, nullptr, kRestServiceHttp), 2);
  EXPECT_EQ(Get("/Trillo/SessionManager/PluginList").status, 200);

  // getSettings: a buffer must be longer than its text; unknown protocols and null buffers fail.
  char16_t path[16] = u"untouched", ip[16] = u"untouched", port[16] = u"untouched";
  EXPECT_EQ(Plugin().getSettings(path, ip, port, 7, 16, 16, kRestServiceHttp), 2);
  EXPECT_EQ(std::u16string(path), u"untouched");
  EXPECT_EQ(Plugin().getSettings(path, ip, port, 16, 9, 16, kRestServiceHttp), 2);
  EXPECT_EQ(Plugin().getSettings(path, nullptr, port, 16, 16, 16, kRestServiceHttp), 2);
  EXPECT_EQ(Plugin().getSettings(path, ip, port, 16, 16, 16, 5), 2);
  EXPECT_EQ(std::u16string(path), u"untouched");
  EXPECT_EQ(Plugin().getSettings(path, ip, port, 8, 10, 16, kRestServiceHttp), 0);
  EXPECT_EQ(std::u16string(path), u"/Trillo");
  EXPECT_EQ(std::u16string(ip), u"127.0.0.1");
}

TEST_F(RestPluginTest, SettingsMoveARunningListener) {
  Start();
  // The baseline for the handler check below. After two moves the count must be the same; handlers
  // left over from an old listener would make it larger.
  const std::size_t handlersOfTwoListeners = Plugin().handlerCount();
  const std::uint16_t old = Plugin().listenerPort(kRestServiceHttp);
  const std::uint16_t moved = FreePort();
  // The port is a real free one, because setSettings refuses 0 with result 2.
  const std::u16string portText = Platform::ToUtf16(std::to_string(moved));
  ASSERT_EQ(Plugin().setSettings(u"/Moved", u"127.0.0.1", portText.c_str(), kRestServiceHttp), 0);

  EXPECT_FALSE(Accepts(old));
  EXPECT_EQ(Plugin().listenerPort(kRestServiceHttp), moved);
  EXPECT_EQ(Get("/Moved/SessionManager/PluginList").status, 200);
  // The request goes to the new port with the old path. The path moved along with the port, so
  // nothing answers there any more.
  const Fetched oldPath = Get("/Trillo/SessionManager/PluginList");
  EXPECT_EQ(oldPath.status, 404);
  EXPECT_EQ(oldPath.body, "Not found.");
  EXPECT_EQ(oldPath.contentType, "text/html; charset=utf-8");
  char16_t path[16], ip[16], port[16];
  ASSERT_EQ(Plugin().getSettings(path, ip, port, 16, 16, 16, kRestServiceHttp), 0);
  EXPECT_EQ(std::u16string(path), u"/Moved");
  EXPECT_EQ(std::u16string(port), portText);
  EXPECT_NE(ReadFile(environment.PortsFile()).find("http=" + std::to_string(moved) + "\n"), std::string::npos);
  // The moved listener's old handlers went with the move.
  ASSERT_EQ(Plugin().setSettings(u"/Moved", u"127.0.0.1", portText.c_str(), kRestServiceHttp), 0);
  EXPECT_EQ(Plugin().handlerCount(), handlersOfTwoListeners);

  // The other listener goes on as it was.
  EXPECT_EQ(Fetch(Url("/Trillo/SessionManager/PluginList", kRestServiceHttps),
                  [&](CURL* curl) { curl_easy_setopt(curl, CURLOPT_CAINFO, environment.CertificateFile().c_str()); })
                .status,
            200);

  // A port in use: the listener being moved stays stopped, its stored settings stay.
  const std::u16string busy = Platform::ToUtf16(std::to_string(Plugin().listenerPort(kRestServiceHttps)));
  EXPECT_EQ(Plugin().setSettings(u"/Busy", u"127.0.0.1", busy.c_str(), kRestServiceHttp), 1);
  EXPECT_EQ(Plugin().listenerPort(kRestServiceHttp), 0);
  ASSERT_EQ(Plugin().getSettings(path, ip, port, 16, 16, 16, kRestServiceHttp), 0);
  // The stored settings are the last ones that worked, /Moved, while the listener itself is down
  // and reports port 0.
  EXPECT_EQ(std::u16string(path), u"/Moved");
  // The search for "http=" does not match the https line, which has an s before the equals sign.
  // The line of the stopped listener is therefore gone.
  EXPECT_EQ(ReadFile(environment.PortsFile()).find("http="), std::string::npos);
}

TEST_F(RestPluginTest, UnusableCertificateStopsInitBeforePlainHttp) {
  // The certificate's folder would have to be made inside a file.
  const std::string blocker = environment.scratch.path() + "/file";
  std::ofstream(blocker) << "x";
  // Replaces the fixture's certificate path for this test. It has to be set before init, which
  // makes the certificate.
  ScopedVariable certificate(kCertificatePathVariable, (blocker + "/vlmlocalcert.pem").c_str());
  // HTTPS comes first, and its failure ends init. Plain HTTP is not offered in its place, and
  // getSettings below finds no settings for it.
  EXPECT_EQ(Plugin().init(sessionManager, host), 1);
  EXPECT_EQ(Plugin().listenerPort(kRestServiceHttps), 0);
  EXPECT_EQ(Plugin().listenerPort(kRestServiceHttp), 0);
  char16_t path[16], ip[16], port[16];
  EXPECT_EQ(Plugin().getSettings(path, ip, port, 16, 16, 16, kRestServiceHttp), 2) << "HTTP was never tried";
  EXPECT_TRUE(Journal("plugin-status 2700 5"));
  EXPECT_TRUE(Journal("session-unregistered Rest"));
}

// Only the word true, in any mix of cases, makes a client active. Other values such as 1 or yes
// count as false and are no error.
TEST_F(RestPluginTest, IsActiveReportsTheClientToTheRuntime) {
  Start();
  ASSERT_EQ(Body("/Trillo/SessionManager/Register?name=web"), BoolBody(true, "Register Plugin"));
  ASSERT_TRUE(Journal("session-registered web 0"));
  struct Case {
    std::string active;
    bool flag;
  };
  for (const Case& c : {Case{"TRUE", true}, Case{"tRuE", true}, Case{"false", false}, Case{"1", false},
                        Case{"yes", false}}) {
    // Cleared for each value, so the count of one belongs to this request alone. The id 0 in the
    // status line is the one the runtime gave to web above.
    control->ClearJournal();
    EXPECT_EQ(Body("/Trillo/SessionManager/IsActive?name=web&active=" + c.active), BoolBody(c.flag, "Is Active"))
        << c.active;
    EXPECT_EQ(JournalCount(c.flag ? "plugin-status 0 2" : "plugin-status 0 5"), 1) << c.active;
  }

  control->ClearJournal();
  EXPECT_EQ(Body("/Trillo/SessionManager/IsActive?name=nobody&active=true"),
            ErrorBody(5, "Plugin is not registered", 0));
  EXPECT_EQ(Body("/Trillo/SessionManager/IsActive?name=web&active="), ErrorBody(5, "Name or active value is empty", 0));
  EXPECT_EQ(Body("/Trillo/SessionManager/IsActive?active=true"), ErrorBody(5, "Name or active value is empty", 0));
  // None of the three refused requests may have reached the runtime as a status change.
  for (const auto& line : control->Journal()) EXPECT_EQ(line.rfind("plugin-status", 0), std::string::npos) << line;
}

// A page that asks again and again to register the names others hold keeps nobody alive: only a
// client's own requests do.
TEST_F(RestPluginTest, RegisteringATakenNameDoesNotKeepItsHolderAlive) {
  std::atomic<std::int64_t>& offsetMs = ControlClock();
  // The timer ticks every 5 ms of real time, and a client is dead after 60000 ms on the test's
  // clock.
  Plugin().setDeadSessionPolicy(DeadSessionPolicy{5, 60000});
  Start();
  ASSERT_EQ(Body("/Trillo/SessionManager/Register?name=left"), BoolBody(true, "Register Plugin"));
  ASSERT_EQ(Body("/Trillo/SessionManager/Register?name=busy"), BoolBody(true, "Register Plugin"));
  offsetMs = 50000;
  // Both names are asked for again at 50000 ms. If that counted as a sign of life, left would be
  // only 20000 ms idle at 70000 and would stay.
  for (const char* name : {"left", "busy"}) {
    EXPECT_EQ(Body(std::string("/Trillo/SessionManager/Register?name=") + name), ErrorBody(5, "Plugin exists", 0));
  }
  // This is a request by the client itself, so busy counts as used at 50000 ms and has 20000 ms of
  // idle time at the check below.
  EXPECT_EQ(Body("/Trillo/SessionManager/IsActive?name=busy&active=true"), BoolBody(true, "Is Active"));
  offsetMs = 70000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline runs on the real clock, since the session clock stands still. Listing the clients
  // does not refresh them, so polling this way cannot keep left alive.
  while (RegisteredNames().count("left") != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(RegisteredNames(), std::set<std::string>{"busy"});
  EXPECT_EQ(Body("/Trillo/SessionManager/Register?name=left"), BoolBody(true, "Register Plugin")) << "the name is free";
}

TEST_F(RestPluginTest, RegistrationKeepsTheTableAndTheRuntimeInStep) {
  Start();
  EXPECT_EQ(Body("/Trillo/SessionManager/Register?name=a"), BoolBody(true, "Register Plugin"));
  // Names are case-sensitive: A is a second client beside a.
  EXPECT_EQ(Body("/Trillo/SessionManager/Register?name=A"), BoolBody(true, "Register Plugin"));
  EXPECT_EQ(Body("/Trillo/SessionManager/Register?name=a"), ErrorBody(5, "Plugin exists", 0));
  // A name is bytes: one that is no UTF-8 is kept as it went in, and listed as valid JSON text
  // (the bytes that make no character as U+FFFD). A NUL would cut the runtime session's name.
  EXPECT_EQ(Body("/Trillo/SessionManager/Register?name=%E9t%C3%A9"), BoolBody(true, "Register Plugin"));
  EXPECT_EQ(Body("/Trillo/SessionManager/Register?name=x%00y"), ErrorBody(5, "Invalid plugin name", 0));
  EXPECT_EQ(Body("/Trillo/SessionManager/Register?name=line%E2%80%A8break"), BoolBody(true, "Register Plugin"));
  const std::string list = Body("/Trillo/SessionManager/PluginList");
  // U+2028 is legal inside a JSON string but has been a line end in JavaScript source, so it is
  // listed as an escape and its raw bytes must not appear.
  EXPECT_NE(list.find("line\\u2028break"), std::string::npos) << list;
  EXPECT_EQ(list.find("\xE2\x80\xA8"), std::string::npos) << list;
  EXPECT_EQ(Body("/Trillo/SessionManager/UnRegister?name=line%E2%80%A8break"), BoolBody(true, "Unregister Plugin"));
  EXPECT_EQ(RegisteredNames(), (std::set<std::string>{"a", "A", "\xEF\xBF\xBDt\xC3\xA9"}));
  // The form body counts as query too.
  const Fetched form = Fetch(Url("/Trillo/SessionManager/UnRegister"), [](CURL* curl) {
    // Setting a body makes this a POST with form data. The name comes from the body, and the URL
    // has no query.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "name=A");
  });
  EXPECT_EQ(form.body, BoolBody(true, "Unregister Plugin"));
  EXPECT_TRUE(Journal("session-unregistered A"));
  EXPECT_EQ(Body("/Trillo/SessionManager/UnRegister?name=A"), ErrorBody(5, "Invalid plugin name", 0));
  EXPECT_EQ(RegisteredNames(), (std::set<std::string>{"a", "\xEF\xBF\xBDt\xC3\xA9"}));
  // The original bytes are needed to unregister. The list shows a replacement character in their
  // place, which would be a different name.
  EXPECT_EQ(Body("/Trillo/SessionManager/UnRegister?name=%E9t%C3%A9"), BoolBody(true, "Unregister Plugin"));

  // Every registered client has its own runtime session.
  std::set<std::string> sessions;
  // Compares the runtime's own sessions with the plug-in's table: a is still in both, and A has
  // left both.
  for (const auto& session : control->Sessions()) sessions.insert(session.name);
  EXPECT_EQ(sessions.count("a"), 1u);
  EXPECT_EQ(sessions.count("A"), 0u);
}

TEST_F(RestPluginTest, RegistrationsPastTheLimitAreRefused) {
  Start();
  // The logger is shared by the whole process, so the one found here is put back at the end.
  const LogCallback before = GetLogger();
  SetLogger(&FakeTrillo::LogLines::Sink);
  FakeTrillo::LogLines::Instance().Clear();
  for (std::size_t i = 0; i < kMaxWebClients; ++i) {
    ASSERT_EQ(Body("/Trillo/SessionManager/Register?name=c" + std::to_string(i)), BoolBody(true, "Register Plugin"));
  }
  // A page that keeps asking: every refusal is answered, and the burst costs two log lines.
  for (int i = 0; i < 20; ++i) {
    // Each round is refused twice, once for the limit and once for the taken name. Both kinds
    // share one counter, so 20 rounds give the 40 in the summary line.
    EXPECT_EQ(Body("/Trillo/SessionManager/Register?name=one-more"), ErrorBody(5, "Too many registered plugins", 0));
    EXPECT_EQ(Body("/Trillo/SessionManager/Register?name=c1"), ErrorBody(5, "Plugin exists", 0));
  }
  EXPECT_EQ(RegisteredNames().size(), kMaxWebClients);
  // One client leaving makes room for exactly the name that was refused before.
  EXPECT_EQ(Body("/Trillo/SessionManager/UnRegister?name=c0"), BoolBody(true, "Unregister Plugin"));
  EXPECT_EQ(Body("/Trillo/SessionManager/Register?name=one-more"), BoolBody(true, "Register Plugin"));
  const auto lines = FakeTrillo::LogLines::Instance().Lines();
  const auto count = [&lines](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  // One line for the first refusal and one with the total. Without this limit, a page asking in a
  // loop would fill the log.
  EXPECT_EQ(count("refused"), 2) << testing::PrintToString(lines);
  EXPECT_EQ(count("Web client one-more refused: 32 clients are registered; further refusals are counted"), 1);
  EXPECT_EQ(count("40 registrations were refused"), 1);
  SetLogger(before);
}

TEST_F(RestPluginTest, WebClientQueuesKeepArrivalOrderAndAreBounded) {
  Start();
  ASSERT_EQ(Plugin().addPlugin(u"q").kind, CPluginInterface::AddPluginOutcome::kAdded);
  const std::shared_ptr<CUserPlugin> client = Plugin().getPluginByName(u"q");
  ASSERT_TRUE(client);
  EXPECT_GT(client->getPluginId(), -1);

  // Two call states for q in the order 7, 6, so a queue sorted by value would show. Then come a
  // call request for q and a call state with no session name, which belongs to the session
  // manager.
  ASSERT_TRUE(control->RaiseCallState("q", 7, 11).ok);
  ASSERT_TRUE(control->RaiseCallState("q", 6, 12).ok);
  ASSERT_TRUE(control->RequestCall("q", "0123", "Ada").ok);
  ASSERT_TRUE(control->RaiseCallState("", 8, 13).ok);
  // Delivery is asynchronous. The queues may be read only after the runtime has handed over
  // everything raised so far.
  ASSERT_TRUE(control->WaitForEvents(kWaitMs));

  auto events = std::make_shared<SerializableList>();
  // The shared list is filled by the client. A null list is a separate error, tested below.
  ASSERT_EQ(client->popCallEvents(events), kPopDone);
  ASSERT_EQ(events->size(), 2u);
  const auto first = std::dynamic_pointer_cast<CRestCallState>(events->front());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Action, 7);
  EXPECT_EQ(first->CallId->Id, 11);
  EXPECT_EQ(std::dynamic_pointer_cast<CRestCallState>(events->back())->CallId->Id, 12);

  auto requests = std::make_shared<SerializableList>();
  ASSERT_EQ(client->popCallRequests(requests), kPopDone);
  ASSERT_EQ(requests->size(), 1u);
  const auto contact = std::dynamic_pointer_cast<CRestContact>(requests->front());
  EXPECT_EQ(contact->Phone, u"0123");
  EXPECT_EQ(contact->Name, u"Ada");

  // Call states of the session manager reach every client and the plug-in's own queue.
  auto states = std::make_shared<IntList>();
  ASSERT_EQ(client->popSessionManagerEvents(states), kPopDone);
  // Only the state, 8, is queued here; the call id 13 is not part of it.
  EXPECT_EQ(*states, IntList{8});
  ASSERT_EQ(Plugin().popSessionManagerEvents(states), 0);
  // The list still held an 8 from the client's queue. That it holds one 8 and not two shows that a
  // pop replaces the contents and does not append.
  EXPECT_EQ(*states, IntList{8});

  // Nothing is delivered twice; a null list leaves the queue alone.
  ASSERT_TRUE(control->RaiseCallState("q", 7, 14).ok);
  ASSERT_TRUE(control->WaitForEvents(kWaitMs));
  // The list had one request from the pop before. It comes back empty, so an empty queue also
  // clears what the caller passed in.
  EXPECT_EQ(client->popCallRequests(requests), kPopDone);
  EXPECT_TRUE(requests->empty());
  EXPECT_EQ(client->popCallEvents(nullptr), kPopNullList);
  EXPECT_EQ(Plugin().popSessionManagerEvents(nullptr), 2);
  // Call 14 is still there after the pop with a null list, so that attempt took nothing out.
  ASSERT_EQ(client->popCallEvents(events), kPopDone);
  EXPECT_EQ(events->size(), 1u);

  // A client that never polls keeps only the newest events.
  const int raised = static_cast<int>(kMaxQueuedEvents) + 5;
  for (int id = 0; id < raised; ++id) ASSERT_TRUE(control->RaiseCallState("q", 7, id).ok);
  ASSERT_TRUE(control->WaitForEvents(kWaitMs));
  ASSERT_EQ(client->popCallEvents(events), kPopDone);
  ASSERT_EQ(events->size(), kMaxQueuedEvents);
  EXPECT_EQ(std::dynamic_pointer_cast<CRestCallState>(events->front())->CallId->Id, 5);
  EXPECT_EQ(std::dynamic_pointer_cast<CRestCallState>(events->back())->CallId->Id, raised - 1);

  // Unregistered: the queues are gone, a second unregister has nothing to do.
  EXPECT_TRUE(client->unregister());
  EXPECT_FALSE(client->unregister());
  // An unregistered client answers with kPopNoQueues, which a caller can tell from an empty queue.
  // The object itself stays usable for a request that still holds it.
  EXPECT_EQ(client->popCallEvents(events), kPopNoQueues);
  EXPECT_EQ(client->setActive(true), 1);
  EXPECT_FALSE(client->getCallCommand());
}

TEST_F(RestPluginTest, ClientsGetDeviceSessionsUnderTheirNames) {
  Start();
  ASSERT_EQ(Plugin().addPlugin(u"early").kind, CPluginInterface::AddPluginOutcome::kAdded);
  EXPECT_FALSE(Plugin().getDeviceContainerBySession(u"early")) << "no device, no session";

  AttachDevice();
  ASSERT_EQ(Plugin().addPlugin(u"late").kind, CPluginInterface::AddPluginOutcome::kAdded);
  // This client registered with a device present. The test holds on to the container to see what
  // becomes of it when the client is removed.
  const auto late = Plugin().getDeviceContainerBySession(u"late");
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->isAttached());
  // A client that registered without a device gets its session on its first device request.
  EXPECT_TRUE(Plugin().getDeviceContainerBySession(u"early"));
  EXPECT_FALSE(Plugin().getDeviceContainerBySession(u"stranger"));

  // The session goes with the client.
  Plugin().removePlugin(u"late");
  // The container still exists because the test holds it, but it is detached. Its name no longer
  // leads to a session, so the release below returns false.
  EXPECT_FALSE(late->isAttached());
  EXPECT_FALSE(Plugin().internalRelease(u"late"));
}

TEST_F(RestPluginTest, GeneratedSessionIdsAreRandomAndUnique) {
  Start();
  // Failure is reported as an empty id, not as an exception or a code, so callers must test for
  // it.
  EXPECT_EQ(Plugin().internalAttach(), u"") << "no active device";
  AttachDevice();
  std::set<std::u16string> ids;
  const std::regex form("[0-9a-f]{32}");
  // Fifty sessions side by side on one device. A set of 50 different ids shows that no two were
  // given out twice.
  for (int i = 0; i < 50; ++i) {
    const std::u16string id = Plugin().internalAttach();
    EXPECT_TRUE(std::regex_match(Platform::ToUtf8(id), form)) << Platform::ToUtf8(id);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 50u);
  const std::u16string taken = *ids.begin();
  const auto container = Plugin().getDeviceContainerBySession(taken);
  // Asking for an id that is in use fails with an empty text and must not replace or reset the
  // session behind it.
  EXPECT_EQ(Plugin().internalAttach(taken), u"");
  EXPECT_EQ(Plugin().getDeviceContainerBySession(taken), container) << "the session in use is left as it was";
  EXPECT_TRUE(Plugin().internalRelease(taken));
  EXPECT_FALSE(Plugin().internalRelease(taken));
}

TEST_F(RestPluginTest, IdleSessionsAndClientsThatStoppedPollingExpire) {
  std::atomic<std::int64_t>& offsetMs = ControlClock();
  Start();
  AttachDevice();
  ASSERT_EQ(Plugin().addPlugin(u"keep").kind, CPluginInterface::AddPluginOutcome::kAdded);
  // The container is held to check later that it is the same object, and then that it was
  // detached.
  const auto kept = Plugin().getDeviceContainerBySession(u"keep");
  const std::u16string polled = Plugin().internalAttach();
  const std::u16string idle = Plugin().internalAttach();

  offsetMs = 30000;
  // updateLastAccess is what counts as use. The plain lookup on the idle session at 59999 ms does
  // not, or that session would not be dead one millisecond later.
  Plugin().getDeviceContainerBySession(polled)->updateLastAccess();
  ASSERT_TRUE(Plugin().getPluginByName(u"keep"));  // the client polls
  offsetMs = 59999;
  Plugin().TimerElapsed();
  EXPECT_TRUE(Plugin().getDeviceContainerBySession(idle));
  offsetMs = 60000;
  // At 60000 ms the idle session has been unused for exactly the limit and goes, so the limit
  // itself counts as dead. The polled one was used at 30000 and has half its time left.
  Plugin().TimerElapsed();
  EXPECT_FALSE(Plugin().getDeviceContainerBySession(idle)) << "60000 ms idle is dead";
  EXPECT_TRUE(Plugin().getDeviceContainerBySession(polled));

  offsetMs = 1000000;
  // Looking a client up by name marks it as polling. That keeps its device session too, even
  // though nobody has touched that session for a long time.
  ASSERT_TRUE(Plugin().getPluginByName(u"keep"));  // the client polls
  Plugin().TimerElapsed();
  EXPECT_FALSE(Plugin().getDeviceContainerBySession(polled));
  EXPECT_EQ(Plugin().getDeviceContainerBySession(u"keep"), kept) << "a polling client's session stays";

  // The client stops polling: it and its session end, and its name is free again.
  offsetMs = 1060000;
  // 1060000 - 1000000 is exactly 60000, the limit, since the client's last poll. The lookup of its
  // session in between did not count as a poll.
  Plugin().TimerElapsed();
  EXPECT_FALSE(Plugin().getPluginByName(u"keep"));
  EXPECT_FALSE(kept->isAttached());
  EXPECT_TRUE(Journal("session-unregistered keep"));
  EXPECT_EQ(Plugin().addPlugin(u"keep").kind, CPluginInterface::AddPluginOutcome::kAdded);
}

TEST_F(RestPluginTest, NoLimitLocksNewClientsOutForGood) {
  std::atomic<std::int64_t>& offsetMs = ControlClock();
  // The test ticks itself: a tick of the plug-in's own timer in the middle of the sessions below
  // (they take seconds on a busy machine) would mark the registered client's session as just used.
  Plugin().setDeadSessionPolicy(DeadSessionPolicy{3600000, 60000});
  Start();
  AttachDevice();
  // Names registered and never used again fill the table until they expire.
  for (std::size_t i = 0; i < kMaxWebClients; ++i) {
    ASSERT_EQ(Plugin().addPlugin(u"abandoned" + Platform::ToUtf16(std::to_string(i))).kind, CPluginInterface::AddPluginOutcome::kAdded);
  }
  // The table is full, and a registered client is not pushed out for a new one. Device sessions
  // below behave differently.
  EXPECT_EQ(Plugin().addPlugin(u"late").kind, CPluginInterface::AddPluginOutcome::kLimitReached);
  offsetMs = 60000;
  // All the abandoned clients have been idle for 60000 ms, so one tick ends them together and the
  // table is empty for late.
  Plugin().TimerElapsed();
  EXPECT_EQ(Body("/Trillo/SessionManager/Register?name=late"), BoolBody(true, "Register Plugin"));
  EXPECT_EQ(RegisteredNames(), std::set<std::string>{"late"});

  // Device sessions opened and abandoned: at the limit the idlest makes room at once.
  offsetMs = 70000;
  // Opened one millisecond before the others, which makes it the idlest of the sessions opened
  // here. At 70001 it is far from expiring, so only the limit can end it.
  const std::u16string first = Plugin().internalAttach();
  offsetMs = 70001;
  for (std::size_t i = 1; i < kMaxDeviceSessions; ++i) ASSERT_FALSE(Plugin().internalAttach().empty()) << i;
  // This lookup shows that the session was still there just before. It does not refresh it, so the
  // session remains the one to give way.
  ASSERT_TRUE(Plugin().getDeviceContainerBySession(first));
  const std::u16string newcomer = Plugin().internalAttach();
  EXPECT_FALSE(newcomer.empty());
  EXPECT_FALSE(Plugin().getDeviceContainerBySession(first)) << "the oldest idle session made room";
  EXPECT_TRUE(Plugin().getDeviceContainerBySession(newcomer));
}

TEST_F(RestPluginTest, TimerEndsIdleSessionsTickAfterTick) {
  std::atomic<std::int64_t>& offsetMs = ControlClock();
  // A tick every 5 ms of real time, so the plug-in's own timer does the work and the test does not
  // call TimerElapsed.
  Plugin().setDeadSessionPolicy(DeadSessionPolicy{5, 60000});
  Start();
  AttachDevice();
  // Asks until the session is gone or ten real seconds have passed. The lookup does not refresh
  // the session, so asking does not keep it alive.
  const auto gone = [&](const std::u16string& id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!Plugin().getDeviceContainerBySession(id)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  };
  // Each round needs a later tick than the one before: the timer re-arms itself.
  for (int round = 1; round <= 3; ++round) {
    const std::u16string id = Plugin().internalAttach();
    ASSERT_FALSE(id.empty());
    // Moves the clock 100000 ms past the moment this round's session was opened, well over the
    // limit of 60000. In round 2 the session is opened at 100000 and checked at 200000.
    offsetMs = round * 100000;
    EXPECT_TRUE(gone(id)) << "round " << round;
  }
}

TEST_F(RestPluginTest, RemovingTheActiveDeviceEndsItsSessions) {
  Start();
  // The device attached first is the active one. Sessions are opened on it, and the second device
  // is there to be removed without effect.
  const std::string active = AttachDevice();
  const std::string other = AttachDevice();
  ASSERT_EQ(Plugin().addPlugin(u"c").kind, CPluginInterface::AddPluginOutcome::kAdded);
  const std::u16string id = Plugin().internalAttach();
  const auto before = Plugin().getDeviceContainerBySession(u"c");
  ASSERT_TRUE(before);

  ASSERT_TRUE(control->DetachDevice(other).ok);
  ASSERT_TRUE(control->WaitForEvents(kWaitMs));
  EXPECT_TRUE(Plugin().getDeviceContainerBySession(id)) << "another device went";

  ASSERT_TRUE(control->DetachDevice(active).ok);
  ASSERT_TRUE(control->WaitForEvents(kWaitMs));
  // Both sessions end with the device, the generated one and the client's. The client c itself
  // stays registered.
  EXPECT_FALSE(Plugin().getDeviceContainerBySession(id));
  EXPECT_FALSE(before->isAttached());

  // The client's session comes back with the next device.
  AttachDevice();
  const auto after = Plugin().getDeviceContainerBySession(u"c");
  ASSERT_TRUE(after);
  // A new container, not the old one revived. The test still holds the old one, so its address
  // cannot have been reused and the comparison means something.
  EXPECT_NE(after, before);
}

TEST_F(RestPluginTest, ExitWhileRequestsAreInFlight) {
  Start();
  AttachDevice();
  // Saved before the threads start, because they must not ask the plug-in for ports while it is
  // shutting down.
  const std::uint16_t ports[] = {Plugin().listenerPort(kRestServiceHttp), Plugin().listenerPort(kRestServiceHttps)};
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&, i] {
      const std::string name = "t" + std::to_string(i);
      // Each client goes through registering, reporting itself active, listing and unregistering,
      // so exit can meet any of these steps.
      const std::string requests[] = {"Register?name=" + name, "IsActive?name=" + name + "&active=true",
                                      "PluginList", "UnRegister?name=" + name};
      for (int n = 0; !stop; ++n) {
        const std::string request = "GET /Trillo/SessionManager/" + requests[n % 4] +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (RawExchange(ports[0], request).data.find("200 OK") != std::string::npos) ++answered;
      }
    });
  }
  // A client that has sent half a request and waits, over TLS too.
  clients.emplace_back([&] { RawExchange(ports[0], "GET /Trillo/SessionManager/PluginList HTTP/1.1\r\nHo"); });
  // These are the first three bytes of a TLS record, whose header has five, so the handshake
  // cannot get under way.
  clients.emplace_back([&] { RawExchange(ports[1], "\x16\x03\x01"); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answered < 40 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_GE(answered, 40);

  // The clients are still sending here. The stop flag is set only after exit has returned, so
  // requests arrive before, during and after it.
  EXPECT_EQ(Plugin().exit(), 0);
  stop = true;
  for (auto& client : clients) client.join();
  EXPECT_FALSE(Accepts(ports[0]));
  EXPECT_TRUE(Journal("plugin-status 2700 5"));
  // Every client the requests made is gone from the runtime.
  for (const auto& session : control->Sessions()) EXPECT_NE(session.name.rfind("t", 0), 0u) << session.name;
}

// The plug-in against a recording runtime that can refuse sessions and counts device references.
class RestPluginFakeRuntimeTest : public PluginTestBase {
 protected:
  // TearDown deletes the plug-in before the fixture's members are destroyed, so the plug-in can
  // still use this runtime while it exits.
  FakeTrillo::FakeRuntime runtime;
};

TEST_F(RestPluginFakeRuntimeTest, APortThatAnotherProgramHoldsIsTriedAgainUntilItIsFree) {
  // Another program listens on the HTTPS port before the service starts.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address carries port 0, so the system picks one that is really free. The socket stays open
  // and listening, which is what keeps the plug-in from taking the port.
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t port = ntohs(address.sin_port);
  // Overrides the fixture's 0 for this test with the occupied port, and has to be set before init.
  ScopedVariable https(kHttpsPortVariable, std::to_string(port).c_str());
  Plugin().setListenerRetryPolicy(ListenerRetryPolicy{5, 20});

  // A port in use is no reason to fail, unlike an unusable certificate: init returns 0, HTTP runs
  // and HTTPS is left for a later attempt.
  ASSERT_EQ(Plugin().init(&runtime, &runtime), 0) << "the plug-in stays";
  EXPECT_NE(Plugin().listenerPort(kRestServiceHttp), 0);
  EXPECT_EQ(Plugin().listenerPort(kRestServiceHttps), 0);
  // The log names the port and the user who holds it. The holding socket belongs to this process,
  // so that is the test's own effective user.
  EXPECT_TRUE(FakeTrillo::LogLines::Instance().WaitFor(
      "port " + std::to_string(port) + " is in use, held by " + DescribeUser(geteuid()), kWaitMs))
      << testing::PrintToString(FakeTrillo::LogLines::Instance().Lines());

  // Frees the port. Nothing else is called on the plug-in except the port query, so a listener
  // that appears now comes from the plug-in's own retry.
  close(holder);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (Plugin().listenerPort(kRestServiceHttps) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(Plugin().listenerPort(kRestServiceHttps), port);
  EXPECT_TRUE(FakeTrillo::LogLines::Instance().WaitFor("The https listener runs after its port was free again", kWaitMs));
}

TEST_F(RestPluginFakeRuntimeTest, RegisterRefusedByTheRuntimeAnswersTheError) {
  ASSERT_EQ(Plugin().init(&runtime, &runtime), 0);
  // Set only after init, because the plug-in needs a runtime session of its own. From here on new
  // clients are refused.
  runtime.RefuseSessions(true);
  // The runtime's result, 1, appears both in the text and as the error code. The client is not
  // entered in the table, as the empty list below shows.
  EXPECT_EQ(Body("/Trillo/SessionManager/Register?name=x"),
            ErrorBody(3, "Register Plugin: Executing command returned error code: 1", 1));
  EXPECT_TRUE(RegisteredNames().empty());
  EXPECT_EQ(Body("/Trillo/SessionManager/IsActive?name=x&active=true"), ErrorBody(5, "Plugin is not registered", 0));
  // A client without a session has the id -1. A status line with that id would mean that the
  // plug-in had passed it on to the runtime.
  EXPECT_TRUE(runtime.journal.Matching("status -1").empty());

  // An unregistered client asks the runtime for nothing.
  CUserPlugin refused(u"y", &runtime, Plugin());
  EXPECT_FALSE(refused.isRegistered());
  EXPECT_EQ(refused.registrationResult(), 1);
  EXPECT_EQ(refused.getPluginId(), -1);
  EXPECT_EQ(refused.setActive(true), 1);
  auto list = std::make_shared<SerializableList>();
  EXPECT_EQ(refused.popCallEvents(list), kPopNoQueues);
  EXPECT_EQ(refused.popCallRequests(list), kPopNoQueues);
  EXPECT_EQ(refused.popSessionManagerEvents(std::make_shared<IntList>()), kPopNoQueues);
  EXPECT_FALSE(refused.unregister());
  EXPECT_TRUE(runtime.journal.Matching("status -1").empty());
}

TEST_F(RestPluginFakeRuntimeTest, DeviceReferencesAllComeBack) {
  FakeTrillo::FakeDevice& device = runtime.AddDevice(u"/dev/hidraw7", 0xAC01, u"Headset", u"S1");
  // The device has to be the active one before sessions are opened, because they are opened on the
  // active device.
  runtime.SetActiveDevice(&device);
  ASSERT_EQ(Plugin().init(&runtime, &runtime), 0);
  const std::u16string first = Plugin().internalAttach();
  const std::u16string second = Plugin().internalAttach();
  ASSERT_FALSE(first.empty());
  // Each of the two sessions has registered its own listener on the device.
  EXPECT_EQ(device.listener.registrations, 2);
  // Stands for a request that is still working with a session when the device is removed.
  const auto held = Plugin().getDeviceContainerBySession(first);

  // Another device's removal changes nothing; the active one's ends every session, while a
  // request still holding a session keeps a usable device.
  runtime.RaiseDeviceState(2, u"/dev/other");
  EXPECT_TRUE(Plugin().getDeviceContainerBySession(second));
  runtime.RaiseDeviceState(2, u"/dev/hidraw7");
  EXPECT_FALSE(Plugin().getDeviceContainerBySession(second));
  // The listeners are gone although held still exists, so they are removed when the session ends
  // and not when its last holder lets go.
  EXPECT_EQ(device.listener.registrations, 0);
  EXPECT_EQ(held->device()->getProductId(), 0xAC01);
  // The session was ended, but the device reference lives as long as the container, so the holder
  // can still read from the device.
  EXPECT_GT(device.references, 0);

  EXPECT_EQ(Plugin().exit(), 0);
  // The one reference left belongs to held. A higher number would mean that the plug-in had kept
  // one of its own.
  EXPECT_EQ(device.references, 1) << "only the request's session still holds the device";
  EXPECT_EQ(runtime.sessionReferences, 0);
}

}  // namespace
}  // namespace Velmora::Rest
