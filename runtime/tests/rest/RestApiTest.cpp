// The request object of the user interface (getTrilloRestAPI): every path the pages send, with the
// shape of its reply, how the world's changes show in the replies and the change flags, the
// long operations (firmware updates, special settings) driven step by step, and bad input.
#include <json/reader.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "RuntimeFixture.h"
#include "foundation/Paths.h"
#include "ScratchFolders.h"
#include "firmware/FirmwareTestSupport.h"
#include "foundation/Products.h"
#include "platform/Folders.h"

namespace TrilloSim::Testing {
namespace {

// Lives for the whole process, so its folders are shared by all tests here rather than made anew
// for each. A test that plants a file which the runtime would read later, such as Trillo.config or
// ScheduledUpdates.json under common/Velmora/Trillo3G, therefore has to remove it before it ends.
const ScratchFolders g_scratch;

using Velmora::Platform::ToUtf16;
using Velmora::Platform::ToUtf8;

// Counted in char16_t units, not bytes, and the terminator takes one of them: a reply of 16383
// units is the longest that fits. Raw uses it unless a test passes a capacity of its own.
constexpr int kCapacity = 16384;

// Percent-escapes every byte but the unreserved ones, as the desktop program escapes a device path.
std::string Escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // The cast matters: a byte of a UTF-8 sequence is negative where char is signed, and
    // std::isalnum is undefined for negative values other than EOF.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      // Room for the percent sign, two digits and the terminator. A slash (0x2F) comes out as %2F
      // and a brace as %7B, so an escaped path can hold neither a query separator nor one of the
      // {name} marks that the path table below replaces.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      out += hex;
    }
  }
  return out;
}

// Spells a product id as the replies do, in lower case with the 0x prefix and no padding: 0xA105
// gives "0xa105" and 1 gives "0x1". Sixteen characters are ample, as an int needs at most eight
// hexadecimal digits.
std::string Hex(int productId) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(productId));
  return text;
}

// A request body as the desktop program hands it over: a list of byte elements.
class PostData : public ITrilloPostData {
 public:
  // Takes the pieces by value and keeps them, so the elements stay valid for as long as this
  // object does. The caller has to keep the object alive over the whole request.
  explicit PostData(std::vector<std::string> elements) : m_elements(std::move(elements)) {}
  int getElementCount() override { return static_cast<int>(m_elements.size()); }
  // The length goes both ways: on entry the room in the buffer, on return the bytes copied. A null
  // pointer, no room or an index outside the list gives false and leaves buffer and length
  // untouched.
  bool getElement(int index, int* length, char* buffer) override {
    if (buffer == nullptr || length == nullptr || *length <= 0 || index < 0 ||
        index >= static_cast<int>(m_elements.size())) {
      return false;
    }
    const std::string& element = m_elements[static_cast<std::size_t>(index)];
    // A long element is cut to the room given and the result is still true. An element of 200023
    // bytes read with room for 4096 returns 4096, so a full buffer is the one hint that more may
    // follow. There is no read position: another call starts from the element's first byte again.
    // An empty element gives true with length 0.
    const int copied = std::min(*length, static_cast<int>(element.size()));
    std::copy(element.begin(), element.begin() + copied, buffer);
    *length = copied;
    return true;
  }

 private:
  std::vector<std::string> m_elements;
};

// The factory hands over a raw pointer that the caller owns, hence the unique_ptr. The parser's
// messages are dropped; callers print the reply text itself when this returns false.
bool ParseJson(const std::string& text, Json::Value* value) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), value, &errors);
}

// The helpers stand on each other: Raw makes the call and checks the terminator, Request adds the
// checks for result 0 and valid JSON, and Get and Post only choose the body. A test that expects
// another result, needs a different capacity or wants the unparsed text goes to Raw or to api
// directly.
class RestApiTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // Asked for after the base class has set up, because getTrilloRestAPI returns null while no
    // runtime is running. The assertion stops the set-up there, so no helper works with a null
    // pointer.
    api = getTrilloRestAPI();
    ASSERT_NE(api, nullptr);
    // The long operations move only when a test says so.
    ASSERT_TRUE(control->SetProgressPace(0).ok);
    // Reading the change flags also resets them, so this drops whatever the start-up raised and a
    // test begins with all flags down.
    Get("/trilloapi/changes/modules");
  }

  // The base class comes last because the steps before it still send requests and use the control
  // object. The list is a copy held for the duration of the loop, so withdrawing an offer does not
  // disturb the iteration.
  void TearDown() override {
    for (const auto& update : Get("/trilloapi/updates/getupdates")) control->WithdrawUpdate(update["id"].asString());
    // Stops steps that run by themselves, which matters after the test that sets the pace to 1.
    control->SetProgressPace(0);
    RuntimeTest::TearDown();
  }

  // The reply text and the request's result.
  std::string Raw(const std::string& uri, ITrilloPostData* body, int* result, int capacity = kCapacity) {
    // The buffer is filled with '#' because a fresh vector would be all zeros, and a reply written
    // without its terminator would then look properly ended. With the fill, a missing terminator
    // leaves end at reply.end() and the expectation below fails.
    std::vector<char16_t> reply(static_cast<std::size_t>(capacity), u'#');
    *result = api->request(ToUtf16(uri).c_str(), body, reply.data(), capacity);
    const auto end = std::find(reply.begin(), reply.end(), u'\0');
    EXPECT_NE(end, reply.end()) << uri << ": the reply is not terminated within the buffer";
    // Reached also when no terminator was found, as the expectation does not stop the helper. The
    // whole buffer is then converted, fill included, which shows in the failure text of the
    // caller.
    return ToUtf8(std::u16string(reply.begin(), end));
  }

  // Result 0 means that a complete reply was delivered, not that the request was granted. A
  // refused request also returns 0 and carries its sentence in the member "error", which is why
  // ErrorOf can be fed from Get and Post.
  Json::Value Request(const std::string& uri, ITrilloPostData* body) {
    // Starts at a value that is not success, so a result that is never set cannot pass the check
    // for 0.
    int result = -1;
    const std::string text = Raw(uri, body, &result);
    EXPECT_EQ(result, 0) << uri << " -> " << text;
    Json::Value value;
    EXPECT_TRUE(ParseJson(text, &value)) << uri << " -> " << text;
    return value;
  }

  // A null body is what makes a request a plain GET here; the arguments then stand in the query of
  // the path.
  Json::Value Get(const std::string& uri) { return Request(uri, nullptr); }

  // The body travels as one element. Tests that need several elements or one that fails to be read
  // build their own object and call Request.
  Json::Value Post(const std::string& uri, const std::string& body) {
    PostData data({body});
    return Request(uri, &data);
  }

  // The error sentence of a reply that must be an error.
  std::string ErrorOf(const Json::Value& reply) {
    // The order of the two conditions matters: looking up a member by name is an error in JsonCpp
    // when the value is an array, and some paths answer with arrays. The return repeats the object
    // check because a failed expectation does not leave the function.
    EXPECT_TRUE(reply.isObject() && reply["error"].isString()) << reply.toStyledString();
    return reply.isObject() ? reply["error"].asString() : std::string();
  }

  // The number the requests give the device with that serial number.
  int Number(const std::string& serial) {
    // Device numbers are given out by the runtime, so tests know their devices by the serial
    // number passed to Attach and ask for the number when they need it. Of several records with
    // the same serial number the first one wins, so tests that reuse a serial detach the old
    // device before.
    for (const auto& record : Get("/trilloapi/devices/getlist")) {
      if (record["serialnumber"].asString() == serial) return record["id"].asInt();
    }
    // The test goes on with -1, which the device paths refuse as not being a whole number, so a
    // missing device cannot be mistaken for an existing one.
    ADD_FAILURE() << "no device with the serial number " << serial;
    return -1;
  }

  // Each call reports what happened since the call before and puts the flags down again. Where one
  // action raises several flags, keep the reply in a variable, since a second call would find them
  // false. A call whose reply is ignored clears the flags before the step under test.
  Json::Value Changes() { return Get("/trilloapi/changes/modules"); }

  std::string Id(int number) { return std::to_string(number); }

  // Advances until the update's status is "completed"; the statuses seen on the way.
  std::vector<Json::Value> RunToEnd(const std::string& id, int limit = 100) {
    // The status is read before each step, so the first entry is the state before anything was
    // advanced and the last one is the completed state. Tests rely on both ends: front() for where
    // a run begins, back() for its reason.
    std::vector<Json::Value> seen;
    // The limit turns an update that never finishes into a failure rather than an endless loop.
    // The list is still returned and holds at least one status, so back() remains valid for the
    // caller.
    for (int i = 0; i < limit; ++i) {
      seen.push_back(Get("/trilloapi/updates/status?id=" + id));
      if (seen.back()["status"] == "completed") return seen;
      EXPECT_TRUE(control->AdvanceProgress(1).ok);
    }
    ADD_FAILURE() << "the update " << id << " did not complete";
    return seen;
  }

  // Belongs to the runtime and is not released by the tests. It stays usable over a shutdown and a
  // new start: one test restarts the runtime and goes on with this same pointer.
  ITrilloRestAPI* api = nullptr;
};

// ---- every path and its reply ----

enum class Shape { kObject, kArray };

struct PathCase {
  std::string uri;   // {usb}, {base}, {bt}, {headset} name device numbers, {pid} the USB product id
  std::string body;  // empty: GET
  // Says whether the top level of the reply is a list or an object. The pages treat the two
  // differently, so an empty list must still arrive as a list.
  Shape shape;
  // Checked for presence only, whatever their values. Empty for lists and for objects whose
  // members do not matter here; the values themselves are the business of the tests further down.
  std::vector<std::string> keys;
};

TEST_F(RestApiTest, EveryPathAnswersWithTheShapeThePagesRead) {
  // The USB path is kept because one row asks by path. The other devices are named through their
  // numbers alone.
  const std::string usbPath = Attach(DeviceKind::UsbHeadset, 0xA105, 0, "USB-1");
  Attach(DeviceKind::BaseHeadset, 0xA211, 0, "BASE-1");
  Attach(DeviceKind::BluetoothAdapter, 0xA401, 0xA308, "BT-1");
  // Numbers are looked up after all three devices are attached. The headset behind the adapter has
  // a serial number that was not passed to Attach, and this is how its record is found.
  const std::map<std::string, std::string> names{
      {"{usb}", Id(Number("USB-1"))}, {"{base}", Id(Number("BASE-1"))}, {"{bt}", Id(Number("BT-1"))},
      {"{headset}", Id(Number("VLMH00000001"))}, {"{pid}", "0xa105"}, {"{path}", Escape(usbPath)}};
  const auto expand = [&names](std::string text) {
    for (const auto& [name, value] : names) {
      // Replaces until the name no longer occurs, and this ends because no value contains a brace:
      // they are numbers, a product id and an escaped path. If BASE-1 has the number 2,
      // "devices/getdevice?id={base}" becomes "devices/getdevice?id=2".
      for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) text.replace(at, name.size(), value);
    }
    return text;
  };
  // The members that both getactive and getdevice must carry for the devices attached here.
  // Members that depend on the device family, such as mobileConnected, are left out because their
  // absence is correct for some devices.
  const std::vector<std::string> deviceKeys{
      "id", "pid", "productname", "manufacturer", "supported", "active", "canactivate", "parentDevice", "childDevice",
      "headsetName", "headsettypename", "headsetproductname", "hidversion", "serialnumber", "serialnumber_headset",
      "buildCode", "buildCodeHeadset", "isCorded", "isDfuLanguage", "wearingsensor", "doffGuardSensor", "invalid"};
  // A JSON body can hold {base} among its own braces because expand replaces the exact names of
  // its table and nothing else.
  const std::string settings = R"({"deviceid":{base},"settings":{"twa":{"value":"off","locked":false,"isConstant":false,"isWireless":false}}})";
  // The rows run from top to bottom against one runtime, so earlier requests shape what later ones
  // meet: gethcisettings starts the read whose state getHCIprogress then reports. The rows
  // therefore ask for members and not for outcomes. An unknown update id, for one, is answered
  // with a status and an error code and not with the member "error". Product ids appear both with
  // and without 0x, as both forms are accepted.
  const std::vector<PathCase> cases{
      // configuration/
      {"configuration/getuserpreferences", "", Shape::kObject, {"preferences"}},
      {"configuration/setuserpreferences", "vpip=true", Shape::kObject, {}},
      {"configuration/getclientmode", "", Shape::kObject, {"clientMode"}},
      {"configuration/isLocalDFULocked", "", Shape::kObject, {"locked"}},
      {"configuration/getthemes", "", Shape::kArray, {}},
      // devices/
      {"devices/getlist", "", Shape::kArray, {}},
      {"devices/getactive", "", Shape::kObject, deviceKeys},
      {"devices/setactive?id={usb}", "", Shape::kObject, {}},
      {"devices/getdevice?id={base}", "", Shape::kObject, deviceKeys},
      {"devices/getheadset?id={bt}", "", Shape::kObject, {"name", "pid", "productname", "headsetsInConference"}},
      {"devices/getdeviceidfrompidandpath?pid={pid}", "", Shape::kObject, {"id"}},
      {"devices/getfirmwareversions?id={base}", "", Shape::kObject, {"usb", "base", "headset", "bluetooth", "tuning"}},
      {"devices/getsettings", settings, Shape::kObject, {"deviceid", "settings"}},
      {"devices/setsettings", R"({"deviceid":{base},"settings":{"twa":{"value":"85db"}}})", Shape::kObject, {"shouldRestart"}},
      {"devices/getsettingbyid?id={base}&setID=twa", "", Shape::kObject, {"setting"}},
      {"devices/getdefaultsetting", "id={base}&settingname=twa", Shape::kObject, {"settingId", "settingValue"}},
      {"devices/filterOptions?deviceid={base}&settingId=language&settingIndex=3&values[0][value]=en-US", "",
       Shape::kObject, {"settingId", "settingIndex", "values"}},
      {"devices/restoredefaults", "id={base}", Shape::kObject, {}},
      {"devices/clearDeviceList", "id={bt}", Shape::kObject, {}},
      {"devices/playtone", "id={base}&name=ringToneVoip&val=sound2&volume=off", Shape::kObject, {}},
      {"devices/getplaying", "", Shape::kObject, {"toneplaying"}},
      {"devices/gethcisettings", R"({"pid":"0xa211","settings":{"language":{"value":"en-US"}}})", Shape::kObject,
       {"success", "ErrorType", "ErrorCode"}},
      {"devices/getHCIprogress", "", Shape::kObject,
       {"completed", "inprogress", "success", "psmapnotfound", "settings", "ErrorType", "ErrorCode"}},
      {"devices/sethcisettings", R"({"deviceid":{base},"settings":{"language":{"value":"de-DE"}}})", Shape::kObject,
       {"success", "ErrorType", "ErrorCode"}},
      {"devices/getnoupdatelist", "", Shape::kArray, {}},
      {"devices/enablelanguagedropdownonui?pid=0xa211", "", Shape::kObject, {"deviceHasLanguageChangeSupport"}},
      {"devices/getisdevicepluggedin?pid={pid}", "", Shape::kObject, {"plugged"}},
      {"devices/isdfuallowed?pid={pid}", "", Shape::kObject, {"allowed"}},
      {"devices/isdevicesupportedforotarepair?pid=a105", "", Shape::kObject, {"isSupported", "isAvailable"}},
      {"devices/correctheadsetname?pid=0xa203", "", Shape::kObject, {"productNameWithM"}},
      {"devices/htopstate?activeHeadset={base}", "", Shape::kObject, {"hTopAttached"}},
      {"devices/isdevicefortabview?pid=0xa308", "", Shape::kObject, {"value"}},
      {"devices/isDeviceWithHTop?pid=0xa214", "", Shape::kObject, {"value"}},
      {"devices/status", "", Shape::kObject, {"plugged", "unplugged", "sessionrestarted"}},
      {"devices/battery?id={base}", "", Shape::kObject,
       {"status", "fromInfo", "batteryPercent", "talkTimeH", "talkTimeMin", "batteryLevel", "batteryLevelSpecific",
        "isCharging"}},
      {"devices/getcorrupteddevcheckneeded", "", Shape::kObject, {"checkneeded"}},
      {"devices/baseevent", "", Shape::kObject, {"baseEventReceived"}},
      {"devices/getallsettings?path={path}", "", Shape::kObject, {"path", "settings"}},
      // plugins/
      {"plugins/getsoftphonelist", "", Shape::kArray, {}},
      {"plugins/setpluginstate", "", Shape::kObject, {}},
      {"plugins/GetThirdPartyAppPluginName", "", Shape::kArray, {}},
      // trillo/
      {"trillo/info", "", Shape::kObject, {"version", "build"}},
      {"trillo/connectioninfo", "", Shape::kObject,
       {"clientMode", "tenantid", "authenticationUrl", "networkShare", "clientUsername", "clientHostname",
        "groupMemberships", "lastPollSuccessUpdtFound", "lastPollSuccess", "lastPollAttempt", "nextPollAttempt",
        "formatString"}},
      {"trillo/serverresponse", "", Shape::kObject, {}},
      {"trillo/log", "severity=info&message=initializeUI&filename=index.html", Shape::kObject, {}},
      {"trillo/clearLogs", "x=1", Shape::kObject, {}},
      {"trillo/getCloudValidationOverallResult", "", Shape::kObject, {"hasError"}},
      {"trillo/createCSVTempFile", "", Shape::kObject, {"TempCSVFilePath"}},
      // changes/
      {"changes/modules", "", Shape::kObject, {"activeDeviceChanged", "cloudValidationFinished"}},
      // updates/
      {"updates/candoupdate", "", Shape::kObject, {"candoupdate"}},
      {"updates/getupdates", "", Shape::kArray, {}},
      {"updates/getupdate?pid={pid}", "", Shape::kObject,
       {"id", "isUpdateValid", "path", "updateType", "objId", "ErrorType", "ErrorCode"}},
      {"updates/checkPrerequisites?pid=a105", "", Shape::kObject, {"status", "ErrorType", "ErrorCode"}},
      {"updates/start?id=nothing&path=&next=0&pid=&maxDuration=0", "", Shape::kObject, {"status", "ErrorType", "ErrorCode"}},
      {"updates/status?id=nothing", "", Shape::kObject,
       {"status", "percentage", "reason", "ErrorType", "ErrorCode", "maxDuration"}},
      {"updates/toxicapps?pid={pid}", "", Shape::kObject, {"result"}},
      {"updates/getcorrupted", "", Shape::kObject, {"devices"}},
      {"updates/checkforupdates", "", Shape::kObject, {}},
      {"updates/checkforupdateswithPID?pid=a105", "", Shape::kObject, {}},
      {"updates/isPowerReplugNeeded?pid=0xa211", "", Shape::kObject, {"value"}},
      {"updates/downloadhciarchive?id=SET-A211&pid=0xa211", "", Shape::kObject, {"status"}},
      {"updates/downloadauvoratheme?id=AUVORA_1&theme=ocean.wav", "", Shape::kObject, {"status"}},
      {"updates/isAuvoraThemeDownloaded?theme=ocean.wav", "", Shape::kObject, {"result"}},
  };
  for (const auto& c : cases) {
    const std::string uri = "/trilloapi/" + expand(c.uri);
    // An empty body selects GET, so a row for a POST needs some text even where the path takes no
    // argument; "x=1" serves for that.
    const Json::Value reply = c.body.empty() ? Get(uri) : Post(uri, expand(c.body));
    // The member is looked for only in objects, because asking a JSON list for a member by name is
    // an error. The next check then compares the shape in both directions: a list where an object
    // is due fails just as the reverse does.
    EXPECT_FALSE(reply.isObject() && reply.isMember("error")) << uri << " -> " << reply.toStyledString();
    EXPECT_EQ(c.shape == Shape::kArray, reply.isArray()) << uri;
    for (const auto& key : c.keys) EXPECT_TRUE(reply.isObject() && reply.isMember(key)) << uri << " lacks " << key;
  }
  // The one path that needs the server's client mode.
  ASSERT_TRUE(control->SetConfiguration("clientMode", "pro").ok);
  EXPECT_FALSE(Post("/trilloapi/trillo/validation", "x=1").isMember("error"));
  ASSERT_TRUE(control->SetConfiguration("clientMode", "lite").ok);
  // The retry of the updates page, once an update was interrupted.
  ASSERT_TRUE(control->FailUpdate("retry", 0, 2).ok);
  // Retry needs something to resume. The failure armed above strikes the first step after the
  // start, so a single advance leaves this update interrupted. Without one, retry would reply with
  // an error, as a later test shows.
  ASSERT_EQ(Get("/trilloapi/updates/start?id=LANG-A308&pid=0xa308")["status"], "success");
  ASSERT_TRUE(control->AdvanceProgress(1).ok);
  EXPECT_FALSE(Post("/trilloapi/updates/retry", "x=1").isMember("error"));

  // The model tests, each {value} for the product ids of its model.
  ASSERT_EQ(Velmora::ModelTests().size(), 37u);
  for (const auto& test : Velmora::ModelTests()) {
    // Asserted before front() is called, which is undefined on an empty vector.
    ASSERT_FALSE(test.productIds.empty()) << test.path;
    const int member = test.productIds.front();
    EXPECT_EQ(Get("/trilloapi/devices/" + test.path + "?pid=" + Hex(member))["value"], true) << test.path;
    // Searches upwards from 1 for an id that is not in the list: a list starting 1, 2, 5 would
    // give 3. The binary search is valid only for a sorted list, so the product ids of a model
    // test must be kept in ascending order.
    int outsider = 0x0001;
    while (std::binary_search(test.productIds.begin(), test.productIds.end(), outsider)) ++outsider;
    EXPECT_EQ(Get("/trilloapi/devices/" + test.path + "?pid=" + Hex(outsider))["value"], false) << test.path;
  }
}

// ---- devices ----

TEST_F(RestApiTest, DeviceRecordsDescribeTheAttachedDevices) {
  const std::string usb = Attach(DeviceKind::UsbHeadset, 0xA105, 0, "USB-1");
  Attach(DeviceKind::BaseHeadset, 0xA211, 0, "BASE-1");
  Attach(DeviceKind::BluetoothAdapter, 0xA401, 0xA308, "BT-1");
  const Json::Value list = Get("/trilloapi/devices/getlist");
  // Three calls of Attach give four records: the adapter 0xA401 and the headset 0xA308 that it
  // carries are counted separately.
  ASSERT_EQ(list.size(), 4u);  // the adapter's headset is a device of its own

  const Json::Value corded = Get("/trilloapi/devices/getdevice?id=" + Id(Number("USB-1")));
  EXPECT_EQ(corded["pid"], "0xa105");
  EXPECT_EQ(corded["productname"], "Corvin 300 UC");
  // Nothing has been chosen yet, and the device attached first is expected to be the primary one.
  // The base below was attached second and is not active.
  EXPECT_EQ(corded["active"], true);
  EXPECT_EQ(corded["isCorded"], true);
  EXPECT_EQ(corded["hidversion"]["usb"], "1.12");
  // Some members are left out for devices they do not concern instead of being sent as false or 0.
  // The base and the carried headset below do have them.
  EXPECT_FALSE(corded.isMember("mobileConnected"));
  EXPECT_FALSE(corded.isMember("headsetsInConference"));

  const Json::Value base = Get("/trilloapi/devices/getdevice?id=" + Id(Number("BASE-1")));
  EXPECT_EQ(base["active"], false);
  EXPECT_EQ(base["isCorded"], false);
  EXPECT_EQ(base["language"], "en-US");
  EXPECT_EQ(base["headsetsInConference"], 0);
  EXPECT_EQ(base["hidversion"]["base"], "3.08");

  const int adapter = Number("BT-1");
  const Json::Value carrier = Get("/trilloapi/devices/getdevice?id=" + Id(adapter));
  const int headset = carrier["childDevice"].asInt();
  // Child and parent are linked by device numbers, and 0 stands for no child, as after a headset
  // has disconnected. The number is asserted first because the checks that follow use it to fetch
  // the headset's own record.
  ASSERT_NE(headset, 0);
  const Json::Value carried = Get("/trilloapi/devices/getdevice?id=" + Id(headset));
  EXPECT_EQ(carried["parentDevice"], adapter);
  EXPECT_EQ(carried["pid"], "0xa308");
  // This is the same rule that refuses the request at the end of the test: a headset behind an
  // adapter cannot be made the primary device.
  EXPECT_EQ(carried["canactivate"], false);
  EXPECT_EQ(carried["mobileConnected"], false);
  EXPECT_EQ(carrier["headsetName"], "Tarnok 60");
  EXPECT_EQ(Get("/trilloapi/devices/getheadset?id=" + Id(adapter))["name"], "Tarnok 60");
  // A corded headset is asked for a base version. The member is still present and carries "ff.ff",
  // so the pages can read it without checking for it first.
  EXPECT_EQ(Get("/trilloapi/devices/getfirmwareversions?id=" + Id(Number("USB-1")))["base"], "ff.ff");

  // A headset behind an adapter cannot be updated here.
  const Json::Value noUpdate = Get("/trilloapi/devices/getnoupdatelist");
  ASSERT_EQ(noUpdate.size(), 1u);
  EXPECT_EQ(noUpdate[0]["pid"], "0xa308");
  // The carried headset has a record but does not count as plugged in; its adapter does. The
  // second request spells the product id in upper case, which must make no difference.
  EXPECT_EQ(Get("/trilloapi/devices/getisdevicepluggedin?pid=0xa308")["plugged"], false);
  EXPECT_EQ(Get("/trilloapi/devices/getisdevicepluggedin?pid=0xA401")["plugged"], true);
  EXPECT_EQ(Get("/trilloapi/devices/getdeviceidfrompidandpath?pid=0xa105&path=" + Escape(usb))["id"], Number("USB-1"));
  // No match gives the id 0 and not an error, in keeping with 0 meaning no device elsewhere.
  EXPECT_EQ(Get("/trilloapi/devices/getdeviceidfrompidandpath?pid=0xa999")["id"], 0);

  // Texts outside ASCII reach the caller as UTF-16.
  Changes();
  ASSERT_TRUE(control->SetDeviceName(usb, "Büro \u20ac").ok);
  int result = -1;
  // Raw is used because the parser would hide the point: a JSON escape and the character itself
  // give the same value once parsed. The check wants the characters themselves in the reply text,
  // the euro sign as the single unit 0x20AC.
  const std::string text = Raw("/trilloapi/devices/getdevice?id=" + Id(Number("USB-1")), nullptr, &result);
  EXPECT_NE(ToUtf16(text).find(u"\"productname\":\"B\u00fcro \u20ac\""), std::u16string::npos) << text;
  EXPECT_EQ(Changes()["headsetStateChanged"], true);

  // An unknown number is an invalid record, not an error.
  const Json::Value missing = Get("/trilloapi/devices/getdevice?id=99999");
  // The record repeats the number that was asked for, so a page can tell which of its devices has
  // gone.
  EXPECT_EQ(missing["invalid"], true);
  EXPECT_EQ(missing["id"], 99999);

  // The primary device, chosen by the pages.
  EXPECT_EQ(Get("/trilloapi/devices/setactive?id=" + Id(Number("BASE-1"))).isMember("error"), false);
  EXPECT_EQ(Get("/trilloapi/devices/getactive")["serialnumber"], "BASE-1");
  EXPECT_EQ(Changes()["activeDeviceChanged"], true);
  EXPECT_NE(ErrorOf(Get("/trilloapi/devices/setactive?id=" + Id(headset))).find("cannot be the primary"),
            std::string::npos);
}

// The list of what was already reported is kept by the runtime between the polls, so a poll
// changes state. Each one answers with the difference from the poll before and becomes the new
// starting point.
TEST_F(RestApiTest, StatusPollReportsOnlyWhatChangedSinceTheLastPoll) {
  const std::string first = Attach(DeviceKind::UsbHeadset, 0xA101, 0, "A");
  // The first poll of a new user interface lists every device.
  Json::Value status = Get("/trilloapi/devices/status");
  EXPECT_EQ(status["sessionrestarted"], true);
  ASSERT_EQ(status["plugged"].size(), 1u);
  EXPECT_EQ(status["plugged"][0]["serialnumber"], "A");

  status = Get("/trilloapi/devices/status");
  EXPECT_EQ(status["sessionrestarted"], false);
  EXPECT_EQ(status["plugged"].size(), 0u);
  EXPECT_EQ(status["unplugged"].size(), 0u);

  Attach(DeviceKind::BaseHeadset, 0xA201, 0, "B");
  // One device arrives and another leaves between two polls, and a single reply must name both: B
  // under plugged and A under unplugged.
  ASSERT_TRUE(control->DetachDevice(first).ok);
  status = Get("/trilloapi/devices/status");
  ASSERT_EQ(status["plugged"].size(), 1u);
  EXPECT_EQ(status["plugged"][0]["serialnumber"], "B");
  ASSERT_EQ(status["unplugged"].size(), 1u);
  EXPECT_EQ(status["unplugged"][0]["serialnumber"], "A");

  // The desktop program starts a new user interface: it gets the whole list again.
  ASSERT_EQ(sessionManager->setClientState(2, 1), 0);
  status = Get("/trilloapi/devices/status");
  EXPECT_EQ(status["sessionrestarted"], true);
  // The fresh list holds what is attached now. A, which left earlier, is neither in it nor
  // reported as unplugged a second time.
  EXPECT_EQ(status["plugged"].size(), 1u);
}

// Each step follows the same path: the control object changes the simulated world, a change flag
// goes up, and the matching request shows the new value. The calls of Changes between the steps
// also clear the flags, so no step can pass on what an earlier one raised.
TEST_F(RestApiTest, ControlChangesShowInTheRepliesAndTheChangeFlags) {
  const std::string path = Attach(DeviceKind::BluetoothAdapter, 0xA401, 0xA301, "BT-1");
  const int adapter = Number("BT-1");
  Changes();

  ASSERT_TRUE(control->DisconnectHeadset(path).ok);
  Json::Value changes = Changes();
  EXPECT_EQ(changes["headsetStateChanged"], true);
  // The adapter stays attached when its headset disconnects; only its link to the child drops to
  // 0.
  EXPECT_EQ(Get("/trilloapi/devices/getdevice?id=" + Id(adapter))["childDevice"], 0);
  // Reported once: the next poll is quiet.
  EXPECT_EQ(Changes()["headsetStateChanged"], false);

  ASSERT_TRUE(control->SetFirmwareVersion(path, FirmwareVersion_Usb, "9.99").ok);
  EXPECT_EQ(Changes()["firmwareVersionChanged"], true);
  EXPECT_EQ(Get("/trilloapi/devices/getfirmwareversions?id=" + Id(adapter))["usb"], "9.99");

  ASSERT_TRUE(control->SetSetting(path, 28, "85db").ok);  // twa
  EXPECT_EQ(Changes()["deviceSettingChanged"], true);
  EXPECT_EQ(Get("/trilloapi/devices/getsettingbyid?id=" + Id(adapter) + "&setID=twa")["setting"]["value"], "85db");

  // Takes the opposite of the current value, so the write is a real change whatever the preference
  // starts with. Writing a fixed value could leave the test with nothing to observe.
  const std::string vpip =
      Get("/trilloapi/configuration/getuserpreferences")["preferences"]["vpip"]["value"] == "true" ? "false" : "true";
  ASSERT_TRUE(control->SetUserPreference("vpip", vpip).ok);
  EXPECT_EQ(Changes()["userConfigChanged"], true);
  EXPECT_EQ(Get("/trilloapi/configuration/getuserpreferences")["preferences"]["vpip"]["value"], vpip);

  // The base event is not one of the change flags: it has its own request, and reading it there
  // clears it, as the second of the two reads shows.
  ASSERT_TRUE(control->SetBaseState(path, 18).ok);
  EXPECT_EQ(Get("/trilloapi/devices/baseevent")["baseEventReceived"], true);
  EXPECT_EQ(Get("/trilloapi/devices/baseevent")["baseEventReceived"], false);

  ASSERT_TRUE(control->SoundscapeThemeDownload(2).ok);
  EXPECT_EQ(Changes()["auvoraThemeDownloadFailed"], true);

  // Every flag the pages listen for, raised by name.
  const Json::Value names = Changes();
  ASSERT_EQ(names.size(), 17u);
  // The names come from the reply itself, so a new flag is tried without being listed here; only
  // the count above has to follow. For each name exactly that flag must be up, which also catches
  // a name wired to the wrong flag or to two of them.
  for (const auto& name : names.getMemberNames()) {
    ASSERT_TRUE(control->RaiseChange(name).ok) << name;
    const Json::Value raised = Changes();
    for (const auto& other : raised.getMemberNames()) EXPECT_EQ(raised[other].asBool(), other == name) << name << " " << other;
  }
  // An unknown name is refused, so a misspelt flag in a test or at the keyboard does not pass
  // unnoticed.
  EXPECT_FALSE(control->RaiseChange("somethingChanged").ok);
}

// trilloctl, as a person at the keyboard drives the runtime; exit code 0 for OK.
std::string Ctl(const std::string& arguments) {
  // The error stream is joined to the output so that a failing command shows its message in the
  // test's failure text.
  const std::string command = std::string(VLM_TRILLOCTL) + " " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  // The output is read to its end before pclose waits for the program. A line longer than 511
  // characters comes in several pieces, which the appending puts together again.
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = ::pclose(pipe);
  // Both conditions are needed: the exit code means something only when the program ended by
  // itself, and a program killed by a signal must fail here too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << arguments << " -> " << output;
  return output;
}

TEST_F(RestApiTest, WhatTrilloctlDoesShowsInTheReplies) {
  // Uses up the first poll, which lists everything and reports a restarted session. The next poll
  // then contains just the device that the command attached.
  Get("/trilloapi/devices/status");
  Ctl("attach base pid=0xA211 serial=CTL-1");
  const Json::Value status = Get("/trilloapi/devices/status");
  ASSERT_EQ(status["plugged"].size(), 1u);
  EXPECT_EQ(status["plugged"][0]["serialnumber"], "CTL-1");
  const std::string id = Id(Number("CTL-1"));

  // The dash stands where a device path would go, and one device is attached. The 95 minutes of
  // talk time must come back split up as 1 hour and 35 minutes.
  Ctl("battery - 2 talktime=95");
  const Json::Value battery = Get("/trilloapi/devices/battery?id=" + id);
  EXPECT_EQ(battery["batteryLevel"], 2);
  EXPECT_EQ(battery["talkTimeH"], 1);
  EXPECT_EQ(battery["talkTimeMin"], 35);

  Changes();
  Ctl("setting - 28 80db");
  EXPECT_EQ(Changes()["deviceSettingChanged"], true);
  EXPECT_EQ(Get("/trilloapi/devices/getsettingbyid?id=" + id + "&setID=twa")["setting"]["value"], "80db");
  Ctl("settingstate - twa locked on");
  EXPECT_EQ(Get("/trilloapi/devices/getsettingbyid?id=" + id + "&setID=twa")["setting"]["locked"], true);

  // An update offered, started by the page, failed and retried from the keyboard.
  const std::string offered = Ctl("offer firmware version=5.0");
  // rfind with position 0 is a test for the beginning of the text. The id follows "OK " and runs
  // to the end of the line: for "OK abc" and a line break at index 6 the length is 6 - 3 = 3,
  // which gives "abc". The assertion comes first because the cut would be meaningless in other
  // output.
  ASSERT_EQ(offered.rfind("OK ", 0), 0u) << offered;
  const std::string update = offered.substr(3, offered.find('\n') - 3);
  EXPECT_EQ(Changes()["updateListChanged"], true);
  ASSERT_EQ(Get("/trilloapi/updates/start?id=" + update)["status"], "success");
  EXPECT_EQ(Changes()["updateExecutingChanged"], true);
  Ctl("advance 3");
  // The failure is armed while the update is under way and strikes with the next step, so the
  // advance that follows ends the run as failed. The retry then gets 20 steps, enough to reach the
  // end.
  Ctl("updatefail failed 0 8");
  Ctl("advance");
  EXPECT_EQ(Get("/trilloapi/updates/status?id=" + update)["reason"], "failed");
  Post("/trilloapi/updates/retry", "x=1");
  Ctl("advance 20");
  EXPECT_EQ(Get("/trilloapi/updates/status?id=" + update)["reason"], "succeeded");
  EXPECT_EQ(Get("/trilloapi/devices/getdevice?id=" + id)["hidversion"]["usb"], "5.0");

  Ctl("property - damaged true");
  EXPECT_EQ(Get("/trilloapi/devices/getcorrupteddevcheckneeded")["checkneeded"], true);
  Ctl("change deviceReconnectRequired");
  EXPECT_EQ(Changes()["deviceReconnectRequired"], true);
  Ctl("detach -");
  EXPECT_EQ(Get("/trilloapi/devices/status")["unplugged"].size(), 1u);
}

TEST_F(RestApiTest, BatteryRepliesFollowEachFamilysReading) {
  // One row for each way a device can report its battery. Which fields of the battery matter
  // depends on the product, so the same numbers mean different charges on different devices.
  struct Case {
    const char* what;
    DeviceKind kind;
    int productId;
    BatterySpec battery;
    std::string status;
    bool fromInfo;
    int percent;       // batteryPercent
    int level;         // batteryLevel
    int specific;      // batteryLevelSpecific
    bool charging;
  };
  BatterySpec talkTime;
  // Level 3 is expected as 60 percent. The 125 minutes must be split into 2 hours and 5 minutes,
  // and charge state 4 must show as charging.
  talkTime.level = 3;
  talkTime.talkTimeMinutes = 125;
  talkTime.hasTalkTime = true;
  talkTime.chargeState = 4;
  BatterySpec index;
  // Index 2 is half full on product 0xA321, while on the three-level product below index 1 is
  // already half. The scale belongs to the product and cannot be told from the index.
  index.levelIndex = 2;
  BatterySpec threeLevels;
  threeLevels.levelIndex = 1;
  BatterySpec steps;
  // Step 2 of 5 is expected as 50 percent, which fits steps counted from 0: 2 / (5 - 1).
  steps.step = 2;
  steps.stepCount = 5;
  BatterySpec oneStep;
  // With one step that division would have the divisor 0. The reply must then give 0 for the
  // percentage and still have the status success.
  oneStep.stepCount = 1;
  BatterySpec percent;
  percent.percent = 64;
  const std::vector<Case> cases{
      {"talk time", DeviceKind::BaseHeadset, 0xA201, talkTime, "success", true, 60, 3, 0, true},
      {"level index", DeviceKind::UsbHeadset, 0xA321, index, "success", false, 50, 2, 50, false},
      {"three levels", DeviceKind::UsbHeadset, 0xA311, threeLevels, "success", false, 50, 1, 50, false},
      {"steps", DeviceKind::UsbHeadset, 0xA301, steps, "success", false, 50, 2, 50, false},
      {"one step: no percentage", DeviceKind::UsbHeadset, 0xA301, oneStep, "success", false, 0, 0, 0, false},
      {"percentage of the carried headset", DeviceKind::BluetoothAdapter, 0xA401, percent, "success", false, 64, 64, 64, false},
  };
  for (const auto& c : cases) {
    // Only an adapter carries another product, so the others pass 0 for it. The serial number S
    // can be used in each round because the device is detached at the end of the round.
    const std::string path = Attach(c.kind, c.productId, c.kind == DeviceKind::BluetoothAdapter ? 0xA301 : 0, "S");
    ASSERT_TRUE(control->SetBattery(path, c.battery).ok) << c.what;
    const Json::Value reply = Get("/trilloapi/devices/battery?id=" + Id(Number("S")));
    EXPECT_EQ(reply["status"], c.status) << c.what;
    EXPECT_EQ(reply["fromInfo"], c.fromInfo) << c.what;
    EXPECT_EQ(reply["batteryPercent"], c.percent) << c.what;
    EXPECT_EQ(reply["batteryLevel"], c.level) << c.what;
    // The row for the talk time also holds a number for this member, but it is not compared: the
    // specific level is checked just for the readings that do not come from the device's
    // information. Hours and minutes are checked the other way round.
    if (!c.fromInfo) {
      EXPECT_EQ(reply["batteryLevelSpecific"], c.specific) << c.what;
    }
    EXPECT_EQ(reply["isCharging"], c.charging) << c.what;
    if (c.fromInfo) {
      EXPECT_EQ(reply["talkTimeH"], 2) << c.what;
      EXPECT_EQ(reply["talkTimeMin"], 5) << c.what;
    }
    ASSERT_TRUE(control->DetachDevice(path).ok);
  }

  Attach(DeviceKind::UsbHeadset, 0xA101, 0, "CORDED");
  // Three replies that are easily confused: "nobattery" for a device that has none, "unknown" for
  // an adapter that carries no headset at the moment, and "nodevice" for a number that belongs to
  // nothing. None of them is an error reply.
  EXPECT_EQ(Get("/trilloapi/devices/battery?id=" + Id(Number("CORDED")))["status"], "nobattery");
  Attach(DeviceKind::BluetoothAdapter, 0xA401, 0, "EMPTY");
  EXPECT_EQ(Get("/trilloapi/devices/battery?id=" + Id(Number("EMPTY")))["status"], "unknown");
  EXPECT_EQ(Get("/trilloapi/devices/battery?id=123456")["status"], "nodevice");
}

// ---- settings ----

TEST_F(RestApiTest, SettingsAreReadByProfileIdsWithTheirNamesAndDependencies) {
  const std::string path = Attach(DeviceKind::BaseHeadset, 0xA211, 0, "BASE");
  const int id = Number("BASE");
  // The values in this body are not what comes back. The pages send their profile entries as they
  // stand, and the reply puts in what the device holds: muteReminderFrequency goes out as 15 and
  // returns as 30.
  const std::string request = R"({"deviceid":)" + Id(id) + R"(,"settings":{
      "wearingSensorEnabled":{"value":"true"}, "activeCallAudioOnDoff":{"value":"doNothing"},
      "autoAnswerOnDon2":{"value":"true"}, "twa":{"value":"off"}, "twaPeriodSDR":{"value":"off"},
      "muteAlertMode":{"value":"timed"}, "muteAlert":{"value":"off"}, "muteReminderFrequency":{"value":"15"},
      "vMuteAlertInternalParent":{"value":"timed"}, "vMuteAlertInternalValue":{"value":"15"},
      "notificationTonesMode":{"value":"all"}, "dectDensity":{"value":"enterpriseMode"},
      "noSuchSetting":{"value":"x"}}})";
  const Json::Value reply = Post("/trilloapi/devices/getsettings", request);
  EXPECT_EQ(reply["deviceid"], id);
  const Json::Value& settings = reply["settings"];
  EXPECT_FALSE(settings.isMember("noSuchSetting"));  // the device does not report it
  // The reply is keyed by the id that the page sent, while "name" holds the device's own name for
  // the setting. The two can differ, as here and for twaPeriodSDR, which is named twaPeriod.
  EXPECT_EQ(settings["wearingSensorEnabled"]["name"], "wearingStateSensorEnabled");
  EXPECT_EQ(settings["wearingSensorEnabled"]["value"], "true");
  Json::Value children = settings["wearingSensorEnabled"]["children"];
  std::vector<std::string> childIds;
  for (const auto& child : children) childIds.push_back(child.asString());
  // Sorted before comparing, so the test does not depend on the order in which the children are
  // listed.
  std::sort(childIds.begin(), childIds.end());
  EXPECT_EQ(childIds, (std::vector<std::string>{"activeCallAudioOnDoff", "autoAnswerOnDon2"}));
  EXPECT_EQ(settings["autoAnswerOnDon2"]["parent"], "wearingSensorEnabled");
  EXPECT_EQ(settings["twaPeriodSDR"]["parent"], "twa");
  EXPECT_EQ(settings["twaPeriodSDR"]["name"], "twaPeriod");
  EXPECT_EQ(settings["muteAlert"]["parent"], "muteAlertMode");
  // Dependencies can form a chain: muteReminderFrequency depends on muteAlert, which depends on
  // muteAlertMode. Each entry names just its direct parent.
  EXPECT_EQ(settings["muteReminderFrequency"]["parent"], "muteAlert");
  EXPECT_EQ(settings["muteReminderFrequency"]["value"], "30");
  EXPECT_EQ(settings["vMuteAlertInternalValue"]["parent"], "vMuteAlertInternalParent");
  EXPECT_EQ(settings["notificationTonesMode"]["value"], "all");
  EXPECT_EQ(settings["dectDensity"]["isWireless"], true);
  EXPECT_EQ(settings["twa"]["isWireless"], false);
  for (const auto& name : settings.getMemberNames()) {
    // The eight members must be there for each setting, including a setting without parent or
    // children, so that a page can read them without testing for them.
    for (const char* key : {"value", "locked", "isConstant", "isWireless", "hidden", "name", "parent", "children"}) {
      EXPECT_TRUE(settings[name].isMember(key)) << name << " lacks " << key;
    }
  }

  // Locked, hidden and constant marks set by the simulated administrator.
  ASSERT_TRUE(control->SetSettingState(path, "twa", "locked", true).ok);
  ASSERT_TRUE(control->SetSettingState(path, "twaPeriodSDR", "hidden", true).ok);
  ASSERT_TRUE(control->SetSettingState(path, "dectDensity", "constant", true).ok);
  EXPECT_FALSE(control->SetSettingState(path, "noSuchSetting", "locked", true).ok);
  // The same request is sent again, so nothing but the marks set in between can account for the
  // differences.
  const Json::Value marked = Post("/trilloapi/devices/getsettings", request)["settings"];
  EXPECT_EQ(marked["twa"]["locked"], true);
  // This setting was not in the request. Looking up an absent member of a constant value gives
  // null, so the check confirms that the reply adds nothing unasked.
  EXPECT_EQ(marked["dailyNoiseExposureLimiting"].isNull(), true);
  EXPECT_EQ(marked["twaPeriodSDR"]["hidden"], true);
  EXPECT_EQ(marked["dectDensity"]["isConstant"], true);
  EXPECT_EQ(Get("/trilloapi/devices/getsettingbyid?id=" + Id(id) + "&setID=twa")["setting"]["locked"], true);
}

TEST_F(RestApiTest, SettingsAreWrittenWholeOrNotAtAll) {
  const std::string path = Attach(DeviceKind::BaseHeadset, 0xA211, 0, "BASE");
  const std::string id = Id(Number("BASE"));
  // Reads the setting from the runtime at each call and keeps nothing, so it can be used before
  // and after a write.
  const auto value = [&](const std::string& setting) {
    return Get("/trilloapi/devices/getsettingbyid?id=" + id + "&setID=" + setting)["setting"]["value"].asString();
  };
  Changes();

  // Writes under the profile id ringToneVoip2 and reads back ringToneVoip: both lead to the same
  // device setting, and the journal names it in the second form.
  Json::Value reply = Post("/trilloapi/devices/setsettings",
                           R"({"deviceid":)" + id + R"(,"settings":{"ringToneVoip2":{"value":"sound3"},"vAntiStartle":{"value":"enhanced"}}})");
  EXPECT_EQ(reply["shouldRestart"], false);
  EXPECT_EQ(value("ringToneVoip"), "sound3");
  EXPECT_EQ(value("vAntiStartle"), "enhanced");
  EXPECT_EQ(Changes()["deviceSettingChanged"], true);
  // A wait of 0 allows no delay. The write must be in the journal by the time the request has
  // returned.
  EXPECT_TRUE(control->WaitForJournal("device-setting " + path + " ringToneVoip sound3", 0));

  // A setting the device takes only after a restart says so.
  reply = Post("/trilloapi/devices/setsettings", R"({"deviceid":)" + id + R"(,"settings":{"dectDensity":{"value":"homeMode"}}})");
  EXPECT_EQ(reply["shouldRestart"], true);

  // One bad value refuses the whole request.
  const struct {
    // Each body begins with a good value for twa beside the bad entry. That is what gives the
    // check in the loop its meaning: twa must still be "off", so no part of a refused request may
    // have been applied.
    std::string settings;
    std::string inError;
  } bad[] = {
      {R"({"twa":{"value":"80db"},"ringToneVoip":{"value":"loud"}})", "takes one of"},
      {R"({"twa":{"value":"80db"},"language":{"value":"xx-XX"}})", "language"},
      {R"({"twa":{"value":"80db"},"muteReminderFrequency":{"value":"7"}})", "takes one of"},
      {R"({"twa":{"value":"80db"},"nothing":{"value":"1"}})", "no device setting \"nothing\""},
      {R"({"twa":{"value":"80db"},"wearingSensorEnabled":{}})", "has no value"},
  };
  for (const auto& c : bad) {
    const std::string error =
        ErrorOf(Post("/trilloapi/devices/setsettings", R"({"deviceid":)" + id + R"(,"settings":)" + c.settings + "}"));
    EXPECT_NE(error.find(c.inError), std::string::npos) << error;
    EXPECT_EQ(value("twa"), "off") << c.settings;
  }
  // A locked setting is never written.
  ASSERT_TRUE(control->SetSettingState(path, "twa", "locked", true).ok);
  EXPECT_NE(ErrorOf(Post("/trilloapi/devices/setsettings", R"({"deviceid":)" + id + R"(,"settings":{"twa":{"value":"80db"}}})"))
                .find("locked"),
            std::string::npos);
  EXPECT_EQ(value("twa"), "off");

  // The language may come beside the settings.
  Post("/trilloapi/devices/setsettings", R"({"deviceid":)" + id + R"(,"settings":{},"language":"de-DE"})");
  EXPECT_EQ(value("language"), "de-DE");

  // Defaults, and restoring them (a locked setting keeps its value).
  EXPECT_EQ(Post("/trilloapi/devices/getdefaultsetting", "id=" + id + "&settingname=ringToneVoip2")["settingValue"], "sound1");
  EXPECT_EQ(Post("/trilloapi/devices/getdefaultsetting", "id=" + id + "&settingname=unknownOne")["settingValue"], "");
  // The control object can change twa although it is locked; the lock holds against the pages and
  // against restoring. Its value is now different from the default "off", so finding 85db after
  // the restore proves that the locked setting was passed over.
  ASSERT_TRUE(control->SetSetting(path, 28, "85db").ok);
  Post("/trilloapi/devices/restoredefaults", "id=" + id);
  EXPECT_EQ(value("ringToneVoip"), "sound1");
  EXPECT_EQ(value("vAntiStartle"), "off");
  EXPECT_EQ(value("language"), "en-US");
  EXPECT_EQ(value("twa"), "85db");
}

TEST_F(RestApiTest, OptionsAreFilteredToWhatTheDeviceSupports) {
  Attach(DeviceKind::BaseHeadset, 0xA211, 0, "BASE");
  Attach(DeviceKind::UsbHeadset, 0xA301, 0, "BT");
  // Brackets in a query build nested values: values[0][value] and values[0][name] become two
  // members of the first element of a list. The same query goes to two devices so that only the
  // device decides about the result.
  const std::string query = "&settingId=language&settingIndex=4&values[0][value]=en-US&values[0][name]=lang.en-US"
                            "&values[1][value]=ko-KR&values[1][name]=lang.ko-KR";
  Json::Value reply = Get("/trilloapi/devices/filterOptions?deviceid=" + Id(Number("BASE")) + query);
  EXPECT_EQ(reply["settingId"], "language");
  // Comes back as text, because values in a query have no type and this one is returned as it was
  // sent.
  EXPECT_EQ(reply["settingIndex"], "4");
  ASSERT_EQ(reply["values"].size(), 2u);
  EXPECT_EQ(reply["values"][1]["name"], "lang.ko-KR");  // the options come back as they were sent
  reply = Get("/trilloapi/devices/filterOptions?deviceid=" + Id(Number("BT")) + query);
  // The second device does not offer Korean, so that option is dropped and the list gets shorter.
  // An option is removed, not marked.
  ASSERT_EQ(reply["values"].size(), 1u);
  EXPECT_EQ(reply["values"][0]["value"], "en-US");
  reply = Get("/trilloapi/devices/filterOptions?deviceid=" + Id(Number("BASE")) +
              "&settingId=dectDensity&settingIndex=1&values[0][value]=homeMode&values[1][value]=fantasyMode");
  ASSERT_EQ(reply["values"].size(), 1u);
  EXPECT_EQ(reply["values"][0]["value"], "homeMode");
}

// The settings archive the special-settings page downloads brings key maps: they are installed
// where the Bluetooth handler reads them.
TEST_F(RestApiTest, TheSettingsArchiveInstallsTheKeyMapsItCarries) {
  DfuScratch dfu(g_scratch.root);
  Attach(DeviceKind::BaseHeadset, 0xA211, 0, "BASE");
  const std::string maps = Velmora::Platform::UserDataFolder() + "/FWUpgrade";
  // Runs one download from the configuration to its last status. The archive is named through the
  // configuration, since the request itself carries no location.
  const auto download = [this](const std::string& archive) {
    EXPECT_TRUE(control->SetConfiguration("settingsArchive", archive).ok);
    // The id contains the length of the archive's path, so it differs between archives whose paths
    // differ in length. A path of 40 characters gives "SET-A211-40".
    const std::string id = "SET-A211-" + std::to_string(archive.size());
    EXPECT_EQ(Get("/trilloapi/updates/downloadhciarchive?id=" + id + "&pid=0xa211")["status"], "success");
    // The download is followed under the requested id with a 1 added: "SET-A211-40" is asked for
    // as "SET-A211-401". With the plain id the status would be that of a different update.
    return RunToEnd(id + "1").back();
  };
  struct Case {
    std::string archive;
    const char* reason;
    std::vector<std::string> installed;
  };
  // Only the files named like key maps are installed; notes and readme files are left behind. In
  // the fourth row a good key map stands beside a member that points out of the folder. The
  // archive is refused as a whole, so the good one must not be installed either.
  const std::vector<Case> cases{
      {dfu.Folder({{"psmap_a355_211.xml", "<m211/>"}, {"psmap_a355_300.xml", "<m300/>"}, {"notes.txt", "n"}}, "{}"),
       "succeeded", {"psmap_a355_211.xml", "psmap_a355_300.xml"}},
      {dfu.Zip({{"psmap_a356_211.xml", "<m/>"}, {"readme.txt", "r"}}), "succeeded", {"psmap_a356_211.xml"}},
      {dfu.Folder({{"notes.txt", "n"}}, "{}"), "failed", {}},                                 // no key map
      {dfu.Zip({{"psmap_a357_211.xml", "<m/>"}, {"../psmap_a357_300.xml", "x"}}), "failed", {}},  // unsafe member
      {g_scratch.root + "/no-such-archive", "failed", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    // The folder and the journal are emptied before each case, so that what is found afterwards
    // can only come from this archive.
    std::filesystem::remove_all(maps);
    control->ClearJournal();
    const Json::Value end = download(c.archive);
    EXPECT_EQ(end["reason"], c.reason);
    EXPECT_EQ(end["ErrorCode"], std::string(c.reason) == "failed" ? 9 : 0);
    std::vector<std::string> present;
    // The folder does not exist when nothing was installed, and a directory iterator throws on a
    // missing folder. The list then stays empty, which is what the failing cases expect.
    if (std::filesystem::exists(maps)) {
      for (const auto& entry : std::filesystem::directory_iterator(maps)) present.push_back(entry.path().filename().string());
    }
    // Directory entries come in no particular order, while the expected names are written in
    // ascending order.
    std::sort(present.begin(), present.end());
    EXPECT_EQ(present, c.installed);
    for (const auto& name : c.installed) EXPECT_TRUE(control->WaitForJournal("keymap-installed " + name, kWaitMs));
  }
  // Takes the archive out of the configuration again. The last case left it naming a path that
  // does not exist.
  EXPECT_TRUE(control->SetConfiguration("settingsArchive", "").ok);
}

TEST_F(RestApiTest, SpecialSettingsAreReadAndWrittenWithProgress) {
  const std::string path = Attach(DeviceKind::BaseHeadset, 0xA211, 0, "BASE");
  const std::string id = Id(Number("BASE"));
  // Names the device by its product id, whereas the write further down uses the device number. The
  // values are those of the page's profile and are replaced in the reply.
  const std::string read = R"({"pid":"0xa211","settings":{"vMuteAlertInternalParent":{"value":"timed"},
                              "vMuteAlertInternalValue":{"value":"15"},"muteOffVPHCI":{"value":"true"}}})";

  // The device's settings map is missing: the read asks for the archive first.
  ASSERT_TRUE(control->SetDeviceProperty(path, "hciarchive", "false").ok);
  // Success here says that the read was accepted and has begun. What it found is told by
  // getHCIprogress once enough steps have passed.
  EXPECT_EQ(Post("/trilloapi/devices/gethcisettings", read)["success"], true);
  Json::Value progress = Get("/trilloapi/devices/getHCIprogress");
  EXPECT_EQ(progress["inprogress"], true);
  EXPECT_EQ(progress["completed"], false);
  // A second read while one runs is refused.
  EXPECT_EQ(Post("/trilloapi/devices/gethcisettings", read)["success"], false);
  ASSERT_TRUE(control->AdvanceProgress(5).ok);
  progress = Get("/trilloapi/devices/getHCIprogress");
  EXPECT_EQ(progress["completed"], true);
  EXPECT_EQ(progress["success"], true);
  // A missing map is not a failure: the read is completed and successful, and this member alone
  // tells the page to fetch the archive first. Checking success without it would take the settings
  // for complete.
  EXPECT_EQ(progress["psmapnotfound"], true);

  const Json::Value offered = Get("/trilloapi/updates/getupdate?pid=0xa211");
  const std::string archive = offered["id"].asString();
  ASSERT_FALSE(archive.empty());
  EXPECT_EQ(offered["updateType"], "utDeviceSettings");
  EXPECT_EQ(Get("/trilloapi/updates/downloadhciarchive?id=" + archive + "&pid=0xa211")["status"], "success");
  // As with other settings archives, the status is kept under the id with a 1 added.
  const std::vector<Json::Value> seen = RunToEnd(archive + "1");
  EXPECT_EQ(seen.front()["status"], "downloading");
  EXPECT_EQ(seen.back()["reason"], "succeeded");
  // A product that is not known is turned down at once with the status "fail"; there is no run to
  // follow.
  EXPECT_EQ(Get("/trilloapi/updates/downloadhciarchive?id=x&pid=0xa999")["status"], "fail");

  EXPECT_EQ(Post("/trilloapi/devices/gethcisettings", read)["success"], true);
  ASSERT_TRUE(control->AdvanceProgress(5).ok);
  // The same request as before, now with the map in place. It delivers the device's value 30 and
  // not the 15 that was sent.
  progress = Get("/trilloapi/devices/getHCIprogress");
  EXPECT_EQ(progress["psmapnotfound"], false);
  EXPECT_EQ(progress["settings"]["vMuteAlertInternalValue"]["value"], "30");
  EXPECT_EQ(progress["settings"]["vMuteAlertInternalValue"]["parent"], "vMuteAlertInternalParent");

  // A write applies its values when it completes.
  Changes();
  EXPECT_EQ(Post("/trilloapi/devices/sethcisettings",
                 R"({"deviceid":)" + id + R"(,"settings":{"vMuteAlertInternalValue":{"value":"60"}}})")["success"],
            true);
  // Read between the start and the steps: the device must still hold the old value, so a page may
  // not show the new one before the progress says completed.
  EXPECT_EQ(Get("/trilloapi/devices/getsettingbyid?id=" + id + "&setID=vMuteAlertInternalValue")["setting"]["value"], "30");
  ASSERT_TRUE(control->AdvanceProgress(5).ok);
  EXPECT_EQ(Get("/trilloapi/devices/getHCIprogress")["success"], true);
  EXPECT_EQ(Get("/trilloapi/devices/getsettingbyid?id=" + id + "&setID=vMuteAlertInternalValue")["setting"]["value"], "60");
  EXPECT_EQ(Changes()["deviceSettingChanged"], true);
  // A bad value is refused before anything starts.
  EXPECT_NE(ErrorOf(Post("/trilloapi/devices/sethcisettings",
                         R"({"deviceid":)" + id + R"(,"settings":{"vMuteAlertInternalValue":{"value":"7"}}})"))
                .find("takes one of"),
            std::string::npos);

  // The device leaves during a read: the read fails with the read error.
  EXPECT_EQ(Post("/trilloapi/devices/gethcisettings", read)["success"], true);
  // The device goes away while the read is under way. The read must still come to an end,
  // completed but without success, or a page that polls would wait forever.
  ASSERT_TRUE(control->DetachDevice(path).ok);
  ASSERT_TRUE(control->AdvanceProgress(5).ok);
  progress = Get("/trilloapi/devices/getHCIprogress");
  EXPECT_EQ(progress["completed"], true);
  EXPECT_EQ(progress["success"], false);
  EXPECT_EQ(progress["ErrorType"], 3);
}

TEST_F(RestApiTest, TonesPlayForAWhile) {
  Attach(DeviceKind::BaseHeadset, 0xA211, 0, "BASE");
  Changes();
  EXPECT_EQ(Get("/trilloapi/devices/getplaying")["toneplaying"], false);
  Post("/trilloapi/devices/playtone", "id=" + Id(Number("BASE")) + "&name=ringToneVoip&val=sound2&volume=standard");
  EXPECT_EQ(Get("/trilloapi/devices/getplaying")["toneplaying"], true);
  EXPECT_EQ(Changes()["tonePlayingChanged"], true);
  // Three steps are enough for the tone to run out by itself. The flag goes up at the start and
  // again at the end, so it means that the state changed and the page has to ask which way.
  ASSERT_TRUE(control->AdvanceProgress(3).ok);
  EXPECT_EQ(Get("/trilloapi/devices/getplaying")["toneplaying"], false);
  EXPECT_EQ(Changes()["tonePlayingChanged"], true);
  EXPECT_NE(ErrorOf(Post("/trilloapi/devices/playtone", "id=" + Id(Number("BASE")) + "&name=ringToneFax&val=x&volume=off"))
                .find("tone name"),
            std::string::npos);
}

// ---- updates ----

TEST_F(RestApiTest, AFirmwareUpdateRunsThroughItsStatesToCompletion) {
  // Registered by address, so the object has to outlive the registration; that is why the listener
  // is removed in the last line of the test.
  UpdateEvents events;
  INotificationManager* notifications = nullptr;
  ASSERT_EQ(getNotificationManager(&notifications), 0);
  ASSERT_EQ(notifications->addListener(&events), 0);
  // A second view of the same updates. The checks below hold it against candoupdate to make sure
  // that both agree on whether something is running.
  IUpdateRequester* requester = nullptr;
  ASSERT_EQ(getUpdateRequester(&requester), 0);

  const std::string path = Attach(DeviceKind::BaseHeadset, 0xA211, 0, "BASE");
  UpdateOffer offer;
  // The offer names a device and no product id. The product is derived from the device, which the
  // list shows as objId, here as a number and not as the hexadecimal text used for pid.
  offer.device = path;
  offer.version = "4.10";
  offer.notesPath = "https://example.invalid/notes";
  std::string id;
  ASSERT_TRUE(control->OfferUpdate(offer, &id).ok);
  EXPECT_EQ(Changes()["updateListChanged"], true);

  const Json::Value list = Get("/trilloapi/updates/getupdates");
  ASSERT_EQ(list.size(), 1u);
  for (const char* key : {"id", "mode", "updateType", "objId", "productName", "updateVersion", "notesPath", "instructions",
                          "description", "notificationInterval", "path", "maxDuration"}) {
    EXPECT_TRUE(list[0].isMember(key)) << key;
  }
  EXPECT_EQ(list[0]["objId"], 0xA211);
  EXPECT_EQ(list[0]["mode"], "dmAdvertise");
  // An offer comes with a fixed duration. The start request passes 40, and from then on the status
  // must repeat 40, so the value belongs to the run and not to the offer.
  EXPECT_EQ(list[0]["maxDuration"], Velmora::kFixedUpdateDuration);
  const Json::Value update = Get("/trilloapi/updates/getupdate?pid=0xa211");
  EXPECT_EQ(update["id"], id);
  EXPECT_EQ(update["isUpdateValid"], true);
  EXPECT_EQ(Get("/trilloapi/updates/checkPrerequisites?pid=A211")["status"], "ok");
  // The reply is not looked at; the effect is read from the list in the next line.
  Get("/trilloapi/updates/setnotifyinterval?updateid=" + id + "&interval=60");
  EXPECT_EQ(Get("/trilloapi/updates/getupdates")[0]["notificationInterval"], 60);

  const Json::Value started =
      Get("/trilloapi/updates/start?path=" + list[0]["path"].asString() + "&id=" + id + "&next=0&pid=&maxDuration=40");
  EXPECT_EQ(started["status"], "success");
  EXPECT_TRUE(requester->isAnyUpdateRunning());
  EXPECT_EQ(Get("/trilloapi/updates/candoupdate")["candoupdate"], false);
  EXPECT_EQ(Changes()["updateExecutingChanged"], true);

  const std::vector<Json::Value> seen = RunToEnd(id);
  // notstarted, then downloading and installing with growing percentages, then completed.
  EXPECT_EQ(seen.front()["status"], "notstarted");
  std::vector<std::string> phases;
  // Condenses the statuses into the order of the phases by adding one only when it differs from
  // the last. Downloading, downloading, inprogress becomes downloading, inprogress, so the number
  // of steps per phase may change without breaking the test.
  for (const auto& status : seen) {
    const std::string phase = status["status"].asString();
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    EXPECT_EQ(status["maxDuration"], 40);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"notstarted", "downloading", "inprogress", "completed"}));
  for (std::size_t i = 1; i < seen.size(); ++i) {
    // Percentages are compared only within one phase, as the count may start afresh when
    // downloading gives way to installing. Within a phase each step must bring a real gain.
    if (seen[i]["status"] == seen[i - 1]["status"]) {
      EXPECT_GT(seen[i]["percentage"].asInt(), seen[i - 1]["percentage"].asInt());
    }
  }
  EXPECT_EQ(seen.back()["reason"], "succeeded");
  EXPECT_EQ(seen.back()["percentage"], 100);

  EXPECT_FALSE(requester->isAnyUpdateRunning());
  EXPECT_EQ(Get("/trilloapi/devices/getfirmwareversions?id=" + Id(Number("BASE")))["usb"], "4.10");
  EXPECT_EQ(Get("/trilloapi/updates/getupdates").size(), 0u);
  // Kept in a variable because three flags are checked and a second read would find them down.
  const Json::Value changes = Changes();
  EXPECT_EQ(changes["firmwareVersionChanged"], true);
  EXPECT_EQ(changes["updateListChanged"], true);
  EXPECT_EQ(changes["updateExecutingChanged"], true);
  // The events are waited for and not read at once, so the test does not depend on when they are
  // delivered to the listener.
  EXPECT_TRUE(events.log.WaitFor("starting"));
  EXPECT_TRUE(events.log.WaitFor("ended"));
  notifications->removeListener(&events);
}

TEST_F(RestApiTest, AnUpdateOfferedWithAPackageRunsThroughTheProductsHandler) {
  DfuScratch dfu(g_scratch.root);
  UpdateEvents events;
  INotificationManager* notifications = nullptr;
  ASSERT_EQ(getNotificationManager(&notifications), 0);
  ASSERT_EQ(notifications->addListener(&events), 0);
  const std::string device = Attach(DeviceKind::UsbHeadset, kDfuTestProduct, 0, "DFU");
  // One row for each way the handler can end. The content of the image tells the test handler how
  // to behave, so the file in the package is the switch for the whole case.
  struct Case {
    const char* content;
    const char* timeLimitMs;  // the configuration's limit for a handler
    const char* reason;
    int errorCode;
    int percentage;
  };
  // A handler that writes nothing ends the update as nothing to do: no new version.
  for (const Case& c : {Case{"ok", "0", "succeeded", 0, 100}, Case{"fail", "0", "failed", 9, 50},
                        Case{"hang", "300", "failed", 9, 0}, Case{"nowrite", "0", "nothingtodo", 0, 100}}) {
    SCOPED_TRACE(c.content);
    // The log is shared by all rounds and later has to hold exactly two lines, so the lines of the
    // round before must go first.
    events.log.Clear();
    // Set in each round. The hanging handler gets 300, after which the run is ended as failed with
    // code 9 at 0 percent; the others run with 0.
    ASSERT_TRUE(control->SetConfiguration("dfuTimeLimitMs", c.timeLimitMs).ok);
    UpdateOffer offer;
    offer.productId = kDfuTestProduct;
    offer.version = std::string("3.") + c.content;
    offer.package = dfu.Folder({{"image.bin", c.content}});
    std::string id;
    ASSERT_TRUE(control->OfferUpdate(offer, &id).ok);
    ASSERT_EQ(Get("/trilloapi/updates/start?id=" + id + "&pid=" + Hex(kDfuTestProduct))["status"], "success");
    // The handler moves the update on by itself (the simulated steps are held).
    ASSERT_TRUE(control->WaitForJournal("update-end " + id, kWaitMs));
    const Json::Value status = Get("/trilloapi/updates/status?id=" + id);
    EXPECT_EQ(status["status"], "completed");
    EXPECT_EQ(status["reason"], c.reason);
    EXPECT_EQ(status["ErrorCode"], c.errorCode);
    EXPECT_EQ(status["percentage"], c.percentage);
    const std::string installed = Get("/trilloapi/devices/getfirmwareversions?id=" + Id(Number("DFU")))["usb"].asString();
    // Holds in both directions: the new version must be there after a success, and it must not be
    // there after a failure or when nothing was written.
    EXPECT_EQ(installed == offer.version, std::string(c.reason) == "succeeded") << installed;
    EXPECT_EQ(Get("/trilloapi/updates/getupdates").size(), std::string(c.reason) == "succeeded" ? 0u : 1u)
        << "the offer stays until it is installed";
    // The tray saw one update start and end; the run went through the handler library.
    ASSERT_TRUE(control->WaitForEvents(kWaitMs));
    // An exact comparison, made after waiting for the pending events, so a doubled or a missing
    // event fails. Each run gives one start and one end however it turns out.
    EXPECT_EQ(events.log.Lines(), (std::vector<std::string>{"starting", "ended"}));
    EXPECT_TRUE(control->WaitForJournal("dfu-unloaded TiChipDfu", kWaitMs));
    // The next round waits for the same unload line, and one left over from this round would
    // satisfy that wait too early.
    control->ClearJournal();
    // Offers that were not installed remain and would be counted in the next round. After a
    // success the offer is gone already, which is why the result is not checked.
    control->WithdrawUpdate(id);
  }
  control->SetConfiguration("dfuTimeLimitMs", "0");
  notifications->removeListener(&events);
}

// A suite update installed from the Updates page leaves the update service its installation
// request: this user, "silent" for a silent offer ("normal" otherwise), the installer; written whole
// and changed by nobody else. Other updates leave none.
TEST_F(RestApiTest, ASuiteUpdateLeavesTheUpdateServiceItsInstallationRequest) {
  const std::string folder = g_scratch.root + "/common/Velmora/Trillo3G";
  std::filesystem::create_directories(folder);
  const std::string request = folder + "/MajorUpgrade.config";
  // The effective user is the one whose name the request must carry. getpwuid returns a pointer to
  // storage of the library, so it is used and never freed.
  const passwd* me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  // Maps the mode of the offer to the word in the file: "silent" stays as it is, and "advertise"
  // is written as "normal".
  for (const auto& [mode, written] : {std::pair{"silent", "silent"}, std::pair{"advertise", "normal"}}) {
    UpdateOffer offer;
    offer.type = "software";
    offer.mode = mode;
    offer.version = "3.3";
    offer.package = folder + "/Downloads/TrilloSetup.run";
    std::string id;
    ASSERT_TRUE(control->OfferUpdate(offer, &id).ok);
    ASSERT_EQ(Get("/trilloapi/updates/start?id=" + id + "&next=0&pid=")["status"], "success");
    EXPECT_EQ(RunToEnd(id).back()["reason"], "succeeded");
    std::ifstream file(request);
    // The whole content is one line without a line break, three fields divided by bars: the user,
    // the word for the mode and the installer's path. Reading the complete file makes anything
    // extra fail too.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), std::string(me->pw_name) + "|" + written + "|" + offer.package);
    struct stat info {};
    ASSERT_EQ(stat(request.c_str(), &info), 0);
    // The mask removes the file type from the mode and leaves the permission bits: the owner may
    // write, all others may only read.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    // Removed in each round so that the second request cannot be the first one left over, and so
    // that the check for its absence at the end means something.
    std::filesystem::remove(request);
  }
  // The same kind of update but without a package. It runs to its end like the others, yet there
  // is no installer to name and so no file may appear.
  UpdateOffer simulated;
  simulated.type = "software";
  std::string id;
  ASSERT_TRUE(control->OfferUpdate(simulated, &id).ok);
  ASSERT_EQ(Get("/trilloapi/updates/start?id=" + id + "&next=0&pid=")["status"], "success");
  EXPECT_EQ(RunToEnd(id).back()["reason"], "succeeded");
  EXPECT_FALSE(std::filesystem::exists(request)) << "an update without an installer asks the service for nothing";
}

// Scheduling an offered update keeps its window in the schedule file the update service reads:
// written whole and 0644, one entry per update (scheduling again moves its window), what else the
// file holds stays, and unscheduling takes the entry out. Bad windows change nothing.
TEST_F(RestApiTest, ScheduledUpdatesAreKeptInTheUpdateServicesScheduleFile) {
  const std::string folder = g_scratch.root + "/common/Velmora/Trillo3G";
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/ScheduledUpdates.json";
  {
    // The block closes the stream, which brings the text into the file before the runtime first
    // reads it. The planted entry and the extra member stand for what others keep in the file and
    // must survive all the writes that follow.
    std::ofstream planted(path);
    planted << R"({"serviceExited": true, "updates": [{"updateID": "other", "startDate": "2026-01-01"}]})";
  }
  // Opens the file anew at each call, so it shows the state on disk at that moment.
  const auto read = [&path] {
    std::ifstream file(path);
    Json::Value value;
    EXPECT_TRUE(ParseJson(std::string(std::istreambuf_iterator<char>(file), {}), &value));
    return value;
  };
  UpdateOffer offer;
  offer.type = "firmware";
  offer.package = g_scratch.root + "/package.zip";
  std::string id;
  Attach(DeviceKind::UsbHeadset, 0xA105, 0, "USB-1");
  ASSERT_TRUE(control->OfferUpdate(offer, &id).ok);
  const std::string schedule = "/trilloapi/updates/schedule?updateid=" + id + "&clientId=page";
  // Each line has a single fault: month 13, hour 24, a time without seconds, a year of two digits,
  // and no end time. Everything else in the request is valid, so the fault alone causes the
  // refusal.
  for (const char* bad : {"&startDate=2026-13-01&startTime=22:00:00&endTime=02:00:00",
                          "&startDate=2026-12-17&startTime=24:00:00&endTime=02:00:00",
                          "&startDate=2026-12-17&startTime=22:00&endTime=02:00:00",
                          "&startDate=26-12-17&startTime=22:00:00&endTime=02:00:00",
                          "&startDate=2026-12-17&startTime=22:00:00"}) {
    EXPECT_FALSE(ErrorOf(Get(schedule + bad)).empty()) << bad;
  }
  EXPECT_EQ(ErrorOf(Get("/trilloapi/updates/schedule?updateid=none&startDate=2026-12-17&startTime=22:00:00&endTime=02:00:00")),
            "no update with that id is offered");
  EXPECT_EQ(read()["updates"].size(), 1u) << "a refused schedule leaves the file as it was";

  // The window from 22:00 to 02:00 passes midnight and is accepted, so an end earlier than the
  // start is no fault.
  EXPECT_FALSE(Get(schedule + "&startDate=2026-12-17&startTime=22:00:00&endTime=02:00:00").isMember("error"));
  EXPECT_FALSE(Get(schedule + "&startDate=2026-12-18&startTime=01:00:00&endTime=03:30:00").isMember("error"));
  Json::Value written = read();
  EXPECT_EQ(written["serviceExited"], true);
  // Two entries after three: the planted one and a single one for this update. The second request
  // has replaced the window of the first, which the dates checked below confirm.
  ASSERT_EQ(written["updates"].size(), 2u);
  EXPECT_EQ(written["updates"][0]["updateID"], "other");
  const Json::Value& entry = written["updates"][1];
  // The texts are wrapped in std::string because the elements of the list must all have one type,
  // and the pair with id already holds a std::string. The archive path was not in the request; it
  // comes from the offer.
  for (const auto& [member, value] : {std::pair{"updateID", id}, std::pair{"clientId", std::string("page")},
                                      std::pair{"archivePath", offer.package}, std::pair{"startDate", std::string("2026-12-18")},
                                      std::pair{"startTime", std::string("01:00:00")}, std::pair{"endTime", std::string("03:30:00")}}) {
    EXPECT_EQ(entry[member], value) << member;
  }
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  EXPECT_FALSE(Get("/trilloapi/updates/unschedule?updateid=" + id).isMember("error"));
  // Assigning here ends the use of entry, which refers into the old value.
  written = read();
  ASSERT_EQ(written["updates"].size(), 1u);
  EXPECT_EQ(written["updates"][0]["updateID"], "other");
  // Taking out an entry that is already gone is an error and not a silent success.
  EXPECT_EQ(ErrorOf(Get("/trilloapi/updates/unschedule?updateid=" + id)), "no update with that id is scheduled");
  std::filesystem::remove(path);
}

TEST_F(RestApiTest, AnArchiveChosenOnDiskIsInstalledThroughTheProductsHandler) {
  DfuScratch dfu(g_scratch.root);
  Attach(DeviceKind::UsbHeadset, kDfuTestProduct, 0, "DFU");
  // The archive carries its own rules beside the image, since no offer exists to say what the
  // package contains.
  const std::string archive = dfu.Zip({{"rules.json", RulesFor({{"image.bin", "ok"}})}, {"image.bin", "ok"}});
  // The id local1 is the caller's choice and was not offered before. With a path in the request
  // that is enough for a start, while an unknown id without a path is refused. The path is escaped
  // because it travels in the query.
  ASSERT_EQ(Get("/trilloapi/updates/start?id=local1&next=0&pid=" + Hex(kDfuTestProduct) + "&path=" + Escape(archive))["status"],
            "success");
  ASSERT_TRUE(control->WaitForJournal("update-end local1", kWaitMs));
  EXPECT_EQ(Get("/trilloapi/updates/status?id=local1")["reason"], "succeeded");
  EXPECT_TRUE(control->WaitForJournal(" for local1", kWaitMs)) << "the run serves the update";
  EXPECT_TRUE(control->WaitForJournal("dfu-unloaded TiChipDfu", kWaitMs));
}

// The page's language and recovery choices reach the handler as its parameters; the device's
// language follows the language pack that was written, and its version the image.
TEST_F(RestApiTest, ThePagesChoicesReachTheHandlerAndOnlyWhatWasWrittenIsRecorded) {
  DfuScratch dfu(g_scratch.root);
  const std::string path = Attach(DeviceKind::UsbHeadset, kDfuTestProduct, 0, "DFU");
  ASSERT_TRUE(control->SetDeviceProperty(path, "dfulanguage", "true").ok);  // its language comes with its firmware
  struct Case {
    // The contents "ok" and "skip" tell the test handler whether to write a file or to leave it
    // out, separately for the image and for the language pack.
    const char* image;     // what the handler does with the image
    const char* pack;      // and with the language pack
    int packLanguage;
    const char* chosen;    // the page's language
    const char* reason;
    bool newVersion;
    const char* deviceLanguage;
  };
  // The version follows the image and the language follows the pack. When the pack is skipped the
  // device keeps en-US although the page chose fr-FR; when the image is skipped the language
  // changes and the version does not. All three runs still count as succeeded. The numbers are the
  // Windows language ids: 1036 for fr-FR and 1031 for de-DE.
  const Case cases[] = {
      {"ok", "skip", 1036, "fr-FR", "succeeded", true, "en-US"},  // the filter dropped the pack: the language stays
      {"ok", "ok", 1036, "fr-FR", "succeeded", true, "fr-FR"},
      {"skip", "ok", 1031, "de-DE", "succeeded", false, "de-DE"},  // only the pack: no new version
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " " + c.pack);
    control->ClearJournal();
    // Drops the 0x, since the rules give product ids as bare hexadecimal digits.
    const std::string pid = Hex(kDfuTestProduct).substr(2);
    // The package brings a language parameter of its own, 0x8001. It must not reach the handler,
    // because the page's choice takes its place; the parameter line checked below would differ
    // otherwise.
    const std::string rules =
        R"({"type":"firmware","parameters":{"dfuparamLang":"0x8001"},"components":[)"
        R"({"type":"usb","pid":")" + pid + R"(","file":"image.bin","version":"3"},)"
        R"({"type":"lang","pid":")" + pid + R"(","file":"pack.bin","language":)" + std::to_string(c.packLanguage) +
        R"(,"version":"2"}]})";
    UpdateOffer offer;
    offer.productId = kDfuTestProduct;
    offer.version = std::string("4.") + c.image + c.pack;
    offer.package = dfu.Folder({{"image.bin", c.image}, {"pack.bin", c.pack}}, rules);
    std::string id;
    ASSERT_TRUE(control->OfferUpdate(offer, &id).ok);
    ASSERT_EQ(Get("/trilloapi/updates/start?id=" + id + "&pid=" + Hex(kDfuTestProduct) + "&dfuparamLang=" + c.chosen +
                  "&dfuparamRecovery=true")["status"],
              "success");
    ASSERT_TRUE(control->WaitForJournal("update-end " + id, kWaitMs));
    EXPECT_EQ(Get("/trilloapi/updates/status?id=" + id)["reason"], c.reason);
    // The run's handler was given the page's choices in place of the package's language.
    std::string run;
    for (const auto& line : control->Journal()) {
      // Finds the run that belongs to this update. The prefix "dfu-run " has 8 characters and the
      // run's name goes up to the next blank: in "dfu-run 17 ..." that blank is at 10, and 10 - 8
      // = 2 characters give "17". If several lines match, the last one is used.
      if (line.rfind("dfu-run ", 0) == 0 && line.find(" for " + id) != std::string::npos) run = line.substr(8, line.find(' ', 8) - 8);
    }
    FirmwareRunInfo info;
    ASSERT_TRUE(control->FollowFirmwareUpdate(run, 0, 0, &info).ok) << run;
    // The page sends a language tag and the handler gets the number: fr-FR arrives as 1036. The
    // whole record is compared, so a parameter too many would be noticed as well.
    const std::string expected = "TestDfu::DFUFileDescriptorFilter: parameters dfuparamLang=" +
                                 std::to_string(c.packLanguage) + " dfuparamRecovery=true";
    bool given = false;
    for (const auto& record : info.records) given = given || record.text == expected;
    EXPECT_TRUE(given) << expected;
    const Json::Value versions = Get("/trilloapi/devices/getfirmwareversions?id=" + Id(Number("DFU")));
    EXPECT_EQ(versions["usb"].asString() == offer.version, c.newVersion) << versions["usb"].asString();
    EXPECT_EQ(Get("/trilloapi/devices/getdevice?id=" + Id(Number("DFU")))["language"].asString(), c.deviceLanguage);
    // Waits until the handler library has been let go before the next round clears the journal and
    // starts another run with it.
    EXPECT_TRUE(control->WaitForJournal("dfu-unloaded TiChipDfu", kWaitMs));
  }
}

TEST_F(RestApiTest, AFailedUpdateIsRetriedAndAnInterruptedOneGoesOn) {
  Attach(DeviceKind::UsbHeadset, 0xA301, 0, "BT");
  UpdateOffer offer;
  offer.productId = 0xA301;
  offer.version = "2.0";
  std::string id;
  ASSERT_TRUE(control->OfferUpdate(offer, &id).ok);
  ASSERT_EQ(Get("/trilloapi/updates/start?id=" + id + "&pid=0xa301")["status"], "success");
  ASSERT_TRUE(control->AdvanceProgress(3).ok);
  // Progress has to have been made before the failure; only then does the retry show that a failed
  // update really starts over.
  const int reached = Get("/trilloapi/updates/status?id=" + id)["percentage"].asInt();
  EXPECT_GT(reached, 0);

  // The transfer fails.
  ASSERT_TRUE(control->FailUpdate("failed", 0, 9).ok);
  // The arguments of FailUpdate are the reason, the error type and the error code, and they come
  // back in the status as they were armed. The failure takes effect with this step and not at the
  // moment it is armed.
  ASSERT_TRUE(control->AdvanceProgress(1).ok);
  Json::Value status = Get("/trilloapi/updates/status?id=" + id);
  EXPECT_EQ(status["status"], "completed");
  EXPECT_EQ(status["reason"], "failed");
  EXPECT_EQ(status["ErrorType"], 0);
  EXPECT_EQ(status["ErrorCode"], 9);
  EXPECT_EQ(Get("/trilloapi/updates/candoupdate")["candoupdate"], true);
  EXPECT_EQ(Get("/trilloapi/updates/getupdates").size(), 1u);  // still offered

  // Retried, it starts from the beginning and completes.
  EXPECT_FALSE(Post("/trilloapi/updates/retry", "x=1").isMember("error"));
  std::vector<Json::Value> seen = RunToEnd(id);
  // After the reason "failed" nothing is kept, and the run begins again with notstarted. The error
  // code of the first attempt must be gone at the end.
  EXPECT_EQ(seen.front()["status"], "notstarted");
  EXPECT_EQ(seen.back()["reason"], "succeeded");
  EXPECT_EQ(seen.back()["ErrorCode"], 0);

  // An update interrupted with a replug error goes on installing after the retry.
  ASSERT_TRUE(control->OfferUpdate(offer, &id).ok);
  ASSERT_TRUE(control->FailUpdate("retry", 0, 2).ok);  // armed before the start: strikes its first step
  ASSERT_EQ(Get("/trilloapi/updates/start?id=" + id + "&pid=0xa301")["status"], "success");
  ASSERT_TRUE(control->AdvanceProgress(1).ok);
  status = Get("/trilloapi/updates/status?id=" + id);
  EXPECT_EQ(status["reason"], "retry");
  EXPECT_EQ(status["ErrorCode"], 2);
  EXPECT_EQ(Get("/trilloapi/updates/isPowerReplugNeeded?pid=0xa301")["value"], false);
  Post("/trilloapi/updates/retry", "x=1");
  seen = RunToEnd(id);
  // After the reason "retry" the run resumes with the installation at 0 percent. It passes through
  // neither notstarted nor downloading, which is the whole difference from retrying a failed
  // update.
  EXPECT_EQ(seen.front()["status"], "inprogress");
  EXPECT_EQ(seen.front()["percentage"], 0);
  EXPECT_EQ(seen.back()["reason"], "succeeded");

  // Nothing left to retry.
  EXPECT_NE(ErrorOf(Post("/trilloapi/updates/retry", "x=1")).find("no interrupted update"), std::string::npos);
}

TEST_F(RestApiTest, UpdatesAreRefusedWhenTheyCannotRun) {
  const std::string path = Attach(DeviceKind::BaseHeadset, 0xA211, 0, "BASE");
  UpdateOffer offer;
  offer.device = path;
  std::string id;
  ASSERT_TRUE(control->OfferUpdate(offer, &id).ok);

  // The error codes checked in this test tell the refusals apart: 3 for no such device, 5 for too
  // little battery, 1 for two devices of the same product, 10 for an unknown update and 7 while
  // another update runs.
  const auto prerequisite = [this](const std::string& pid) { return Get("/trilloapi/updates/checkPrerequisites?pid=" + pid); };
  EXPECT_EQ(prerequisite("a999")["ErrorCode"], 3);  // no device
  BatterySpec low;
  // Level 1 with 10 minutes of talk time is too little to update. The same battery is sent again
  // below with charge state 4, and that alone lifts the refusal.
  low.level = 1;
  low.hasTalkTime = true;
  low.talkTimeMinutes = 10;
  ASSERT_TRUE(control->SetBattery(path, low).ok);
  EXPECT_EQ(prerequisite("a211")["status"], "failed");
  EXPECT_EQ(prerequisite("a211")["ErrorCode"], 5);
  // The start makes its own check and does not rely on the page having asked first. Its code for
  // the battery is 105, where the check before it gives 5.
  EXPECT_EQ(Get("/trilloapi/updates/start?id=" + id + "&dfuparamIsWireless=true")["ErrorCode"], 105);
  low.chargeState = 4;  // charging
  ASSERT_TRUE(control->SetBattery(path, low).ok);
  EXPECT_EQ(prerequisite("a211")["status"], "ok");

  const std::string second = Attach(DeviceKind::BaseHeadset, 0xA211, 0, "BASE2");
  EXPECT_EQ(prerequisite("a211")["ErrorCode"], 1);  // two of them
  // Removed again because the request goes by product id, and with two matching devices the starts
  // below could not be judged by themselves.
  ASSERT_TRUE(control->DetachDevice(second).ok);

  EXPECT_EQ(Get("/trilloapi/updates/start?id=unknown")["ErrorCode"], 10);
  ASSERT_EQ(Get("/trilloapi/updates/start?id=" + id)["status"], "success");
  const Json::Value busy = Get("/trilloapi/updates/start?id=" + id);
  EXPECT_EQ(busy["status"], "failed");
  EXPECT_EQ(busy["ErrorCode"], 7);
  // Lets the running update finish, so that none is under way for the rest of the test.
  RunToEnd(id);

  // Programs that hold the headset.
  EXPECT_EQ(Get("/trilloapi/updates/toxicapps?pid=0xa211")["result"], 0);
  // Starts a process with the name of a program that can hold the headset. The reply changes from
  // 0 to 1 through the process name alone; nothing else differs between the two requests.
  StartProcess("Lync");
  EXPECT_EQ(Get("/trilloapi/updates/toxicapps?pid=0xa211")["result"], 1);
}

TEST_F(RestApiTest, DamagedFirmwareIsReportedOnceAndRecovered) {
  const std::string path = Attach(DeviceKind::UsbHeadset, 0xA301, 0, "BT");
  EXPECT_EQ(Get("/trilloapi/devices/getcorrupteddevcheckneeded")["checkneeded"], false);
  ASSERT_TRUE(control->SetDeviceProperty(path, "damaged", "true").ok);
  // The first read reports the damage and clears the report, so the second says false although the
  // device is still damaged. The list from getcorrupted is not cleared by reading and keeps the
  // device until it is repaired.
  EXPECT_EQ(Get("/trilloapi/devices/getcorrupteddevcheckneeded")["checkneeded"], true);
  EXPECT_EQ(Get("/trilloapi/devices/getcorrupteddevcheckneeded")["checkneeded"], false);

  const Json::Value devices = Get("/trilloapi/updates/getcorrupted")["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["pid"], 0xA301);
  EXPECT_EQ(devices[0]["productname"], "Tarnok 20");
  EXPECT_EQ(devices[0]["langId"], "en-US");
  EXPECT_EQ(devices[0]["ErrorType"], 2);
  EXPECT_EQ(devices[0]["ErrorCode"], 3);

  // The id and the file of the recovery come from the list itself. No update was offered in this
  // test, so the page has no other source for them.
  const std::string id = devices[0]["updateid"].asString();
  ASSERT_EQ(Get("/trilloapi/updates/start?id=" + id + "&pid=0xa301&path=" + devices[0]["filepath"].asString() +
                "&next=0&dfuparamRecovery=true&dfuparamLang=en-US")["status"],
            "success");
  EXPECT_EQ(RunToEnd(id).back()["reason"], "succeeded");
  EXPECT_EQ(Get("/trilloapi/updates/getcorrupted")["devices"].size(), 0u);
}

TEST_F(RestApiTest, ALanguageChangeInstallsALanguagePack) {
  Attach(DeviceKind::UsbHeadset, 0xA301, 0, "BT");
  const Json::Value pack = Get("/trilloapi/updates/getupdate?pid=0xa301");
  ASSERT_FALSE(pack["id"].asString().empty());
  // An id can be present while the update is not valid. A page that wants to install firmware has
  // to look at this member and not just at the id.
  EXPECT_EQ(pack["isUpdateValid"], false);  // no firmware update is offered, only the language
  const std::string id = pack["id"].asString();
  // The chosen language goes with the start, since the id names the language pack for the product
  // and not a particular language.
  ASSERT_EQ(Get("/trilloapi/updates/start?id=" + id + "&next=0&dfuparamLang=fr-FR")["status"], "success");
  RunToEnd(id);
  EXPECT_EQ(Get("/trilloapi/devices/getdevice?id=" + Id(Number("BT")))["language"], "fr-FR");
  // A corded headset has no language and no update to offer.
  Attach(DeviceKind::UsbHeadset, 0xA101, 0, "USB");
  const Json::Value none = Get("/trilloapi/updates/getupdate?pid=0xa101");
  EXPECT_EQ(none["id"], "");
  // The same code as for an unknown update id: there is nothing to install for this product.
  EXPECT_EQ(none["ErrorCode"], 10);
}

TEST_F(RestApiTest, AtItsOwnPaceAnUpdateCompletesWithoutHelp) {
  Attach(DeviceKind::UsbHeadset, 0xA105, 0, "USB");
  UpdateOffer offer;
  offer.productId = 0xA105;
  std::string id;
  ASSERT_TRUE(control->OfferUpdate(offer, &id).ok);
  // With a pace other than 0 the runtime takes the steps itself. This test never calls
  // AdvanceProgress, so completion can come only from there.
  ASSERT_TRUE(control->SetProgressPace(1).ok);
  ASSERT_EQ(Get("/trilloapi/updates/start?id=" + id)["status"], "success");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  Json::Value status;
  // The status is read at least once, so it is never empty after the loop. If the ten seconds run
  // out, the last status is not completed and the check of the reason fails instead of the test
  // hanging.
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    status = Get("/trilloapi/updates/status?id=" + id);
  } while (status["status"] != "completed" && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(status["reason"], "succeeded");
}

TEST_F(RestApiTest, ThemesAreDownloadedOnDemand) {
  EXPECT_EQ(Get("/trilloapi/configuration/getthemes")[0], "ocean.wav");
  // This path answers with the texts "true" and "false" and not with JSON booleans, so a page must
  // compare the text: the string "false" counts as true in a script.
  EXPECT_EQ(Get("/trilloapi/updates/isAuvoraThemeDownloaded?theme=forest.flac")["result"], "false");
  // The status tells four cases apart: the download has begun, the theme is here already, and a
  // name that leaves the folder is not acceptable. How a download ended is not in the reply but in
  // the two change flags.
  EXPECT_EQ(Get("/trilloapi/updates/downloadauvoratheme?id=AUVORA_1&theme=forest.flac")["status"], "inProgress");
  ASSERT_TRUE(control->AdvanceProgress(4).ok);
  EXPECT_EQ(Changes()["auvoraThemeDownloadDone"], true);
  EXPECT_EQ(Get("/trilloapi/updates/isAuvoraThemeDownloaded?theme=forest.flac")["result"], "true");
  EXPECT_EQ(Get("/trilloapi/updates/downloadauvoratheme?id=AUVORA_2&theme=forest.flac")["status"], "themeCached");
  EXPECT_EQ(Get("/trilloapi/updates/downloadauvoratheme?id=AUVORA_3&theme=../x")["status"], "invalidConfig");

  // Without the server a download fails.
  ASSERT_TRUE(control->SetConfiguration("serverReachable", "false").ok);
  // The start looks the same with and without the server. The failure shows only after the steps,
  // through the flag.
  EXPECT_EQ(Get("/trilloapi/updates/downloadauvoratheme?id=AUVORA_4&theme=rain.flac")["status"], "inProgress");
  ASSERT_TRUE(control->AdvanceProgress(4).ok);
  EXPECT_EQ(Changes()["auvoraThemeDownloadFailed"], true);
  ASSERT_TRUE(control->SetConfiguration("serverReachable", "true").ok);
}

// ---- configuration, server, plug-ins ----

TEST_F(RestApiTest, PreferencesAreReadAndWrittenWholeOrNotAtAll) {
  Json::Value preferences = Get("/trilloapi/configuration/getuserpreferences")["preferences"];
  for (const char* key : {"keepLinkUp", "logLevel", "callControl", "doffGuard", "enableSoundscaping"}) {
    ASSERT_TRUE(preferences.isMember(key)) << key;
    // The mark for wireless devices is called "wireless" here, whereas device settings name it
    // "isWireless".
    for (const char* field : {"value", "locked", "isConstant", "wireless"}) EXPECT_TRUE(preferences[key].isMember(field));
  }
  EXPECT_EQ(preferences["enableSoundscaping"]["isConstant"], true);
  EXPECT_EQ(preferences["doffGuard"]["wireless"], true);

  Changes();
  Post("/trilloapi/configuration/setuserpreferences", "mediaPlayerActionCallIncoming=DoNothing&mediaPlayerActionCallEnded=DoNothing");
  preferences = Get("/trilloapi/configuration/getuserpreferences")["preferences"];
  EXPECT_EQ(preferences["mediaPlayerActionCallEnded"]["value"], "DoNothing");
  EXPECT_EQ(Changes()["userConfigChanged"], true);

  const std::string error =
      ErrorOf(Post("/trilloapi/configuration/setuserpreferences", "keepLinkUp=true&logLevel=loudest"));
  EXPECT_NE(error.find("logLevel"), std::string::npos);
  // keepLinkUp had a good value and stood first in the body. It must still be false, so all the
  // values are checked before the first one is stored.
  EXPECT_EQ(Get("/trilloapi/configuration/getuserpreferences")["preferences"]["keepLinkUp"]["value"], "false");
  // The preference is marked as constant, and writing it is refused even though the value itself
  // would be acceptable.
  EXPECT_FALSE(ErrorOf(Post("/trilloapi/configuration/setuserpreferences", "enableSoundscaping=false")).empty());
}

TEST_F(RestApiTest, AnAdministratorsLockShowsInThePreferences) {
  namespace fs = std::filesystem;
  const fs::path common = fs::path(g_scratch.root) / "common" / "Velmora" / "Trillo3G";
  fs::create_directories(common);
  // The stream is a temporary that is destroyed at the end of this statement. The file is
  // therefore complete and closed before the runtime starts again.
  std::ofstream(common / "Trillo.config") << R"({"preferences":{"doffGuard":"true"},"locked":["doffGuard"]})";
  // The restart makes the runtime take in the administrator's file. The pointer in api is not
  // fetched again and serves both before and after.
  ShutDownTrilloRuntime();
  ASSERT_EQ(InitTrilloRuntime(), 0);
  const Json::Value entry = Get("/trilloapi/configuration/getuserpreferences")["preferences"]["doffGuard"];
  EXPECT_EQ(entry["locked"], true);
  EXPECT_EQ(entry["value"], "true");
  EXPECT_NE(ErrorOf(Post("/trilloapi/configuration/setuserpreferences", "doffGuard=false")).find("locked"),
            std::string::npos);
  // Without removing the file and restarting once more, the lock would stay in force and other
  // tests could not write this preference.
  fs::remove(common / "Trillo.config");
  ShutDownTrilloRuntime();
  ASSERT_EQ(InitTrilloRuntime(), 0);
  EXPECT_EQ(Get("/trilloapi/configuration/getuserpreferences")["preferences"]["doffGuard"]["locked"], false);
}

TEST_F(RestApiTest, ClientModeAndServerConnection) {
  EXPECT_EQ(Get("/trilloapi/configuration/getclientmode")["clientMode"], "normal");
  // This path reports how the program was started, for example "massdfu" for run mode 2. It is not
  // the client mode of the server connection, which connectioninfo gives further down as "pro"
  // under the same member name.
  ASSERT_TRUE(control->SetRunMode(2).ok);
  EXPECT_EQ(Get("/trilloapi/configuration/getclientmode")["clientMode"], "massdfu");
  ASSERT_TRUE(control->SetRunMode(0).ok);
  EXPECT_EQ(Get("/trilloapi/configuration/isLocalDFULocked")["locked"], false);
  ASSERT_TRUE(control->SetConfiguration("localDfuLocked", "true").ok);
  EXPECT_EQ(Get("/trilloapi/configuration/isLocalDFULocked")["locked"], true);
  ASSERT_TRUE(control->SetConfiguration("localDfuLocked", "false").ok);

  ASSERT_TRUE(control->SetConfiguration("clientMode", "pro").ok);
  ASSERT_TRUE(control->SetConfiguration("tenantId", "tenant-7").ok);
  // Both flags are taken from one reply, because they were raised by the two configuration changes
  // above and a second read would find them down.
  Json::Value changes = Changes();
  EXPECT_EQ(changes["cloudValidationInitialized"], true);
  EXPECT_EQ(changes["connectionInfoChanged"], true);

  // A check of the server: no answer yet, then the answer and the poll times.
  Get("/trilloapi/updates/checkforupdates");
  // While no answer has come the member is missing altogether. Afterwards it is "1" for success
  // and the empty text for a failure, so a page has three cases to handle and not two.
  EXPECT_FALSE(Get("/trilloapi/trillo/serverresponse").isMember("authenticationSucceeded"));
  ASSERT_TRUE(control->AdvanceProgress(1).ok);
  EXPECT_EQ(Get("/trilloapi/trillo/serverresponse")["authenticationSucceeded"], "1");
  EXPECT_EQ(Changes()["connectionInfoChanged"], true);
  Json::Value info = Get("/trilloapi/trillo/connectioninfo");
  EXPECT_EQ(info["clientMode"], "pro");
  EXPECT_EQ(info["tenantid"], "tenant-7");
  EXPECT_EQ(info["authenticationSucceeded"], "1");
  EXPECT_GT(info["lastPollAttempt"].asInt64(), 0);
  // Equal because the latest attempt was the successful one. The next attempt lies later than
  // both.
  EXPECT_EQ(info["lastPollSuccess"], info["lastPollAttempt"]);
  EXPECT_GT(info["nextPollAttempt"].asInt64(), info["lastPollAttempt"].asInt64());

  ASSERT_TRUE(control->SetConfiguration("serverReachable", "false").ok);
  Get("/trilloapi/updates/checkforupdates");
  ASSERT_TRUE(control->AdvanceProgress(1).ok);
  EXPECT_EQ(Get("/trilloapi/trillo/serverresponse")["authenticationSucceeded"], "");

  // The environment test, and its results file.
  Post("/trilloapi/trillo/validation", "x=1");
  ASSERT_TRUE(control->AdvanceProgress(3).ok);
  EXPECT_EQ(Changes()["cloudValidationFinished"], true);
  // The server was made unreachable above and still is, so the environment test has something to
  // report.
  EXPECT_EQ(Get("/trilloapi/trillo/getCloudValidationOverallResult")["hasError"], true);
  const std::string csv = Get("/trilloapi/trillo/createCSVTempFile")["TempCSVFilePath"].asString();
  std::ifstream file(csv);
  std::string header;
  std::getline(file, header);
  // The lines of the file end with a carriage return and a line feed. getline takes away only the
  // line feed, so the carriage return is still part of the header.
  EXPECT_EQ(header, "Test,Result\r");
  EXPECT_EQ(std::filesystem::status(csv).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);
  // Where the program's save command takes temporary files from.
  std::string temporary;
  ASSERT_TRUE(Velmora::GetTempFolder(temporary));
  // The file lies one folder below VelmoraPivra and not directly in it, hence the parent of its
  // parent. Others may not read it, as checked before.
  EXPECT_EQ(std::filesystem::path(csv).parent_path().parent_path(), std::filesystem::path(temporary + "VelmoraPivra"));

  ASSERT_TRUE(control->SetConfiguration("serverReachable", "true").ok);
  ASSERT_TRUE(control->SetConfiguration("clientMode", "lite").ok);
  EXPECT_EQ(Changes()["cloudValidationExited"], true);
  // The environment test belongs to the mode "pro" and is refused after the change to "lite". The
  // last line shows that an unknown mode is not accepted in the first place.
  EXPECT_NE(ErrorOf(Post("/trilloapi/trillo/validation", "x=1")).find("pro"), std::string::npos);
  EXPECT_FALSE(control->SetConfiguration("clientMode", "enterprise").ok);
}

TEST_F(RestApiTest, PageLogLinesReachTheRuntimeLog) {
  // The form DeskConsole composes for its own log lines.
  EXPECT_FALSE(Post("/trilloapi/trillo/log", "message=a%20b&filename=%3C%3E&line=%3C%3E&severity=error").isMember("error"));
  // A severity that is not known and a missing message are refused, each with the name of the
  // member in its sentence, so a page can see which of them was wrong.
  EXPECT_NE(ErrorOf(Post("/trilloapi/trillo/log", "message=x&severity=loud")).find("severity"), std::string::npos);
  EXPECT_NE(ErrorOf(Post("/trilloapi/trillo/log", "severity=info")).find("message"), std::string::npos);
}

TEST_F(RestApiTest, SoftphonePluginsAreListedAndSwitched) {
  EXPECT_EQ(Get("/trilloapi/plugins/getsoftphonelist").size(), 0u);
  // The test softphone plug-in, loaded from a folder of its own.
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(g_scratch.root) / "softphones";
  fs::create_directories(folder);
  // The scratch folder outlives a single test, so a copy from an earlier run of this test may be
  // there; without the option copy_file would then report an error.
  fs::copy_file(VLM_SIM_TEST_PLUGIN, folder / "libSimTestPlugin.so", fs::copy_options::overwrite_existing);
  std::vector<std::u16string> folders{ToUtf16(folder.string())};
  ASSERT_EQ(host->loadPlugins(folders), 0);

  Json::Value list = Get("/trilloapi/plugins/getsoftphonelist");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], 9100);
  EXPECT_EQ(list[0]["enabled"], true);
  EXPECT_EQ(list[0]["locked"], false);
  EXPECT_EQ(list[0]["version"], "3");
  EXPECT_EQ(list[0]["canbedefault"], true);
  // Enabled and active are different things: enabled is the user's choice and is switched below,
  // while active follows the status that is reported for the plug-in.
  ASSERT_EQ(sessionManager->setPluginStatus(9100, 2), 0);
  EXPECT_EQ(Get("/trilloapi/plugins/getsoftphonelist")[0]["active"], true);

  Changes();
  // Each member of the query is a plug-in id with its new state. The member "_" with its number is
  // passed over and not taken for a plug-in.
  EXPECT_FALSE(Get("/trilloapi/plugins/setpluginstate?9100=false&_=1700000000").isMember("error"));
  EXPECT_EQ(Get("/trilloapi/plugins/getsoftphonelist")[0]["enabled"], false);
  EXPECT_EQ(Changes()["pluginConfigChanged"], true);
  EXPECT_TRUE(control->WaitForJournal("plugin-enabled 9100 false", 0));
  // Unknown plug-ins and other words refuse the whole request.
  EXPECT_NE(ErrorOf(Get("/trilloapi/plugins/setpluginstate?9100=true&2900=true")).find("no plug-in \"2900\""),
            std::string::npos);
  EXPECT_NE(ErrorOf(Get("/trilloapi/plugins/setpluginstate?9100=maybe")).find("true or false"), std::string::npos);
  // The refused request named 9100=true first, which would have been valid. The plug-in must still
  // be off, so the request is judged as a whole before anything is switched.
  EXPECT_EQ(Get("/trilloapi/plugins/getsoftphonelist")[0]["enabled"], false);
}

TEST_F(RestApiTest, PluginsOfOtherApplicationsAreListed) {
  Changes();
  ISession* session = nullptr;
  ASSERT_EQ(sessionManager->registerSession(u"Meeting App", &session), 0);
  EXPECT_EQ(Changes()["thirdPartyAppPluginStateChanged"], true);
  const Json::Value apps = Get("/trilloapi/plugins/GetThirdPartyAppPluginName");
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0]["name"], "Meeting App");
  ASSERT_EQ(sessionManager->unregisterSession(session), 0);
  // Unregistering takes the session off the list; the release gives back the reference that
  // registerSession handed out. Both are needed, and the pointer is not used afterwards.
  session->release();
  EXPECT_EQ(Get("/trilloapi/plugins/GetThirdPartyAppPluginName").size(), 0u);
}

// ---- bad input ----

TEST_F(RestApiTest, BadRequestsGetJsonErrorReplies) {
  Attach(DeviceKind::UsbHeadset, 0xA101, 0, "USB");
  const std::string id = Id(Number("USB"));
  // All of these are answered with result 0 and an error sentence, which Get and Post check on the
  // way. A product id has at most four digits, so 0x12345 is refused. The interval 99999 is
  // refused for its size although the update id is unknown too. One query gives settings both
  // members and a plain value, and the last one nests deeper than is allowed.
  const struct {
    std::string uri;
    std::string body;  // "-" none
    std::string inError;
  } cases[] = {
      {"/trilloapi/devices/fly", "-", "unknown request path \"devices/fly\""},
      {"/trilloapi/weather/today", "-", "unknown request path"},
      {"/trilloapi/devices", "-", "unknown request path"},
      {"/trilloapi/devices/getlist/more", "-", "unknown request path"},
      {"/engineapi/language", "-", "must begin with /trilloapi/"},
      {"", "-", "must begin with /trilloapi/"},
      {"/trilloapi/devices/getdevice", "-", "\"id\" is missing"},
      {"/trilloapi/devices/getdevice?id=abc", "-", "whole number"},
      {"/trilloapi/devices/getdevice?id=-1", "-", "whole number"},
      {"/trilloapi/devices/getheadset?id=424242", "-", "no device with the id 424242"},
      {"/trilloapi/devices/isdfuallowed?pid=xyz", "-", "hexadecimal"},
      {"/trilloapi/devices/isdfuallowed?pid=0x12345", "-", "hexadecimal"},
      {"/trilloapi/devices/getsettings", "{\"deviceid\":" + id + ",\"settings\":[1,2]}", "must be an object"},
      {"/trilloapi/devices/getsettings", "{\"deviceid\":" + id + ",\"settings\":{", "not valid JSON"},
      {"/trilloapi/devices/getsettings", "{\"deviceid\":{},\"settings\":{}}", "single value"},
      {"/trilloapi/devices/setsettings", "deviceid=" + id + "&settings[twa]=x&settings=y", "conflicts"},
      {"/trilloapi/devices/playtone", "id=" + id + "&name=ringToneVoip&val=&volume=off", "tone and a volume"},
      {"/trilloapi/updates/status", "-", "\"id\" is missing"},
      {"/trilloapi/updates/setnotifyinterval?updateid=none&interval=5", "-", "no update with that id"},
      {"/trilloapi/updates/setnotifyinterval?updateid=none&interval=99999", "-", "whole number"},
      {"/trilloapi/updates/checkforupdateswithPID?pid=0001", "-", "no product"},
      {"/trilloapi/plugins/setpluginstate?abc=true", "-", "no plug-in"},
      {"/trilloapi/plugins/setpluginstate?0=true&1=false", "-", "no plug-in \"0\""},
      {"/trilloapi/devices/gethcisettings", "{\"pid\":1e300,\"settings\":{}}", "hexadecimal"},
      {"/trilloapi/devices/getdevice?a[b][c][d][e][f][g][h][i]=1&id=1", "-", "nested too deeply"},
  };
  // The dash means no body at all. Unlike in the table of paths, an empty text would here be a
  // body that happens to be empty.
  for (const auto& c : cases) {
    const Json::Value reply = c.body == "-" ? Get(c.uri) : Post(c.uri, c.body);
    const std::string error = ErrorOf(reply);
    EXPECT_NE(error.find(c.inError), std::string::npos) << c.uri << " -> " << error;
  }

  // A body element that cannot be read.
  class Unreadable : public ITrilloPostData {
   public:
    // Claims to have one element and then fails to deliver it. The request has to be refused with
    // a sentence and not carried out as if the body had been empty.
    int getElementCount() override { return 1; }
    bool getElement(int, int*, char*) override { return false; }
  } unreadable;
  EXPECT_NE(ErrorOf(Request("/trilloapi/devices/setsettings", &unreadable)).find("cannot be read"), std::string::npos);

  // Arguments the object cannot work with at all.
  char16_t reply[64];
  // A null path is reported through the result, yet the buffer is usable and so it also gets an
  // error reply.
  EXPECT_EQ(api->request(nullptr, nullptr, reply, 64), kTrilloInvalidArgument);
  Json::Value value;
  ASSERT_TRUE(ParseJson(ToUtf8(reply), &value));
  EXPECT_TRUE(value.isMember("error"));
  // Without a buffer, or with room for 0 units, nothing can be written, and the result is all that
  // tells the caller.
  EXPECT_EQ(api->request(u"/trilloapi/devices/getlist", nullptr, nullptr, 64), kTrilloInvalidArgument);
  EXPECT_EQ(api->request(u"/trilloapi/devices/getlist", nullptr, reply, 0), kTrilloInvalidArgument);
}

TEST_F(RestApiTest, ARequestWorksWithOrWithoutTheLeadingSlashAndWithALargeBody) {
  EXPECT_TRUE(Get("trilloapi/devices/getlist").isArray());
  // A body larger than the first read of its element.
  Attach(DeviceKind::UsbHeadset, 0xA101, 0, "USB");
  const std::string message(200000, 'x');
  // The elements are joined to one body before it is taken apart: the second begins in the middle
  // of the form with "&filename". The first has 200023 bytes, the eight letters, the separators
  // and the 200000 of the message together.
  PostData big({"severity=debug&message=" + message, "&filename=big.js"});
  EXPECT_FALSE(Request("/trilloapi/trillo/log", &big).isMember("error"));
  // Twice the limit. It is refused with a sentence and not cut down, because a shortened body
  // could still look like a valid one.
  PostData huge({std::string(2 * 1024 * 1024, 'y')});
  EXPECT_NE(ErrorOf(Request("/trilloapi/trillo/log", &huge)).find("larger than 1 MiB"), std::string::npos);
}

TEST_F(RestApiTest, RepliesThatDoNotFitSayHowMuchRoomTheyNeed) {
  // Six adapters with a headset each give a list of twelve records, far more than 200 units.
  for (int i = 0; i < 6; ++i) Attach(DeviceKind::BluetoothAdapter, 0xA40C, 0xA30B, "S" + std::to_string(i));
  int result = -1;
  const std::string full = Raw("/trilloapi/devices/getlist", nullptr, &result);
  ASSERT_EQ(result, 0);
  // Counted in UTF-16 units and with one added for the terminator. Counting the bytes of the UTF-8
  // text would give too much as soon as a name holds a character outside ASCII.
  const int needed = static_cast<int>(ToUtf16(full).size()) + 1;

  const std::string small = Raw("/trilloapi/devices/getlist", nullptr, &result, 200);
  EXPECT_EQ(result, kTrilloBufferTooSmall);
  Json::Value note;
  ASSERT_TRUE(ParseJson(small, &note)) << small;
  // The note names the full capacity that a repeated request needs, so the caller can allocate
  // exactly that and ask again.
  EXPECT_EQ(note["needed"], needed);
  // Just enough room, and one unit less.
  EXPECT_EQ(Raw("/trilloapi/devices/getlist", nullptr, &result, needed), full);
  EXPECT_EQ(result, 0);
  // One unit less than needed gets the note and not a shortened list. Together with the exact fit
  // before it, this pins down that the terminator is counted.
  ASSERT_TRUE(ParseJson(Raw("/trilloapi/devices/getlist", nullptr, &result, needed - 1), &note));
  EXPECT_EQ(result, kTrilloBufferTooSmall);
  EXPECT_EQ(note["needed"], needed);
  // Without room even for the note the buffer holds an empty text.
  EXPECT_EQ(Raw("/trilloapi/devices/getlist", nullptr, &result, 1), "");
  EXPECT_EQ(result, kTrilloBufferTooSmall);
}

TEST_F(RestApiTest, TheLargestPagesRepliesFitTheDesktopProgramsBuffer) {
  // Twelve devices, and the settings of a device with the largest profile (40 settings).
  for (int i = 0; i < 6; ++i) Attach(DeviceKind::BluetoothAdapter, 0xA40C, 0xA30B, "S" + std::to_string(i));
  int result = -1;
  const std::string list = Raw("/trilloapi/devices/getlist", nullptr, &result);
  EXPECT_EQ(result, 0);
  // Less than 16384 and not equal to it, because the terminator needs the last unit.
  EXPECT_LT(ToUtf16(list).size(), 16384u);

  std::string settings;
  int count = 0;
  for (const char* id : {"ringToneVoip", "ringToneMobile", "ringTonePstn", "ringToneVolumeVoip", "ringToneVolumeMobile",
                         "ringToneVolumePstn", "muteToneVolume", "systemToneVolume", "secondInboundCall", "defaultLineType",
                         "wearingSensorEnabled", "activeCallAudioOnDoff", "autoAnswerOnDon", "autoTransferCall",
                         "autoLockCallButton", "autoPauseMedia", "autoMute", "muteAlertMode", "muteAlert",
                         "muteReminderFrequency", "muteToneEnabled", "muteToneBehavior", "audioBandwidthVoip",
                         "audioBandwidthPstn", "audioBandwidthMobile", "toneControlVoip", "toneControlPstn", "twa",
                         "twaPeriod", "vAntiStartle", "G616", "dectDensity", "powerLevel", "extendedRangeMode",
                         "bluetoothEnabled", "autoConnectToMobile", "mobileVoiceCommands", "language", "callerAnnouncement",
                         "answeringCallVP"}) {
    // A comma goes before each entry but the first. The counter also serves the check after the
    // loop, which stops the test if the list of names no longer has the length it is meant to
    // have.
    settings += std::string(count++ == 0 ? "" : ",") + "\"" + id + "\":{\"value\":\"\"}";
  }
  ASSERT_EQ(count, 40);
  PostData body({"{\"deviceid\":" + Id(Number("S0")) + ",\"settings\":{" + settings + "}}"});
  const std::string text = Raw("/trilloapi/devices/getsettings", &body, &result);
  EXPECT_EQ(result, 0);
  Json::Value parsed;
  ASSERT_TRUE(ParseJson(text, &parsed));
  // All forty must come back. Settings that the device does not report are left out of a reply,
  // which would make it shorter and the measurement below too favourable.
  EXPECT_EQ(parsed["settings"].size(), 40u);
  EXPECT_LT(ToUtf16(text).size(), 16384u);
}

TEST_F(RestApiTest, RandomRequestsNeverCrashTheRuntime) {
  Attach(DeviceKind::BluetoothAdapter, 0xA401, 0xA301, "BT");
  // A fixed seed, so each run sends the same requests and the round number in a failure message is
  // enough to find the one that failed.
  std::mt19937 random(20250131);
  const std::vector<std::string> prefixes{"", "/trilloapi/", "/trilloapi/devices/", "/trilloapi/updates/start?",
                                          "/trilloapi/devices/getsettings?", "/trilloapi/devices/filterOptions?deviceid=1&",
                                          "/trilloapi/configuration/setuserpreferences?"};
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789[]{}=&%+?/\"':,. \\";
  for (int round = 0; round < 1500; ++round) {
    std::u16string uri = ToUtf16(prefixes[random() % prefixes.size()]);
    const int length = static_cast<int>(random() % 60);
    for (int i = 0; i < length; ++i) {
      // Mostly request-like characters, sometimes any unit (surrogates included).
      uri += random() % 4 == 0 ? static_cast<char16_t>(1 + random() % 0xFFFF)
                               : static_cast<char16_t>(alphabet[random() % alphabet.size()]);
    }
    std::string body;
    const int bodyLength = static_cast<int>(random() % 80);
    const bool json = random() % 2 == 0;
    // About half of the bodies begin like a real JSON body, so that they get past the first
    // characters. The bytes that follow may be anything, including 0 and invalid UTF-8.
    if (json) body = "{\"deviceid\":";
    for (int i = 0; i < bodyLength; ++i) {
      body += random() % 3 == 0 ? static_cast<char>(random() % 256) : alphabet[random() % alphabet.size()];
    }
    PostData data({body});
    // About one request in five gets room for only 1 to 64 units, which leads into the handling of
    // replies that do not fit.
    const int capacity = random() % 5 == 0 ? static_cast<int>(1 + random() % 64) : kCapacity;
    std::vector<char16_t> reply(static_cast<std::size_t>(capacity), u'#');
    // The body is left out about one time in three, so the same paths are tried as GET and as
    // POST.
    const int result = api->request(uri.c_str(), random() % 3 == 0 ? nullptr : &data, reply.data(), capacity);
    const auto end = std::find(reply.begin(), reply.end(), u'\0');
    ASSERT_NE(end, reply.end()) << "round " << round;
    // The terminator is required whatever the result, but valid JSON only for result 0: with a
    // very small buffer an empty text is a correct answer.
    if (result == 0) {
      Json::Value value;
      EXPECT_TRUE(ParseJson(ToUtf8(std::u16string(reply.begin(), end)), &value)) << "round " << round;
    }
  }
  // The runtime still answers.
  EXPECT_EQ(Get("/trilloapi/devices/getlist").size(), 2u);
}

TEST_F(RestApiTest, ConcurrentRequestsAndWorldChanges) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> answered{0};
  for (int t = 0; t < 3; ++t) {
    // The threads use stop, answered and api by reference, which is sound because all of them are
    // joined before these variables go out of scope. Each thread has a reply buffer of its own.
    readers.emplace_back([&] {
      char16_t reply[kCapacity];
      const char16_t* paths[] = {u"/trilloapi/devices/getlist", u"/trilloapi/devices/status",
                                 u"/trilloapi/changes/modules", u"/trilloapi/devices/battery?id=1",
                                 u"/trilloapi/updates/getupdates"};
      for (int i = 0; !stop; ++i) {
        // Not each answer has to be good, since devices come and go meanwhile; the count only
        // shows that the requests were served. Two of the paths also clear what they report, so
        // the threads take changes away from one another and nothing is checked about the
        // contents.
        if (api->request(paths[i % 5], nullptr, reply, kCapacity) == 0) ++answered;
      }
    });
  }
  for (int i = 0; i < 30; ++i) {
    // Each round attaches, changes and detaches a device while the readers run. The results are
    // ignored because the point is that everything gets through without a crash or a standstill.
    const std::string path = Attach(DeviceKind::BluetoothAdapter, 0xA401, 0xA301, "C");
    control->SetBattery(path, BatterySpec{});
    control->DetachDevice(path);
  }
  // Set before joining, as the readers loop until they see it.
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_GT(answered.load(), 0);
}

// Written without the fixture, because that one has the runtime running already. The test makes
// the starts and stops itself and sees the time before, during and after.
TEST(RestApiLifecycle, TheObjectExistsOnlyWhileTheRuntimeRuns) {
  EXPECT_EQ(getTrilloRestAPI(), nullptr);
  ASSERT_EQ(InitTrilloRuntime(), 0);
  ITrilloRestAPI* api = getTrilloRestAPI();
  ASSERT_NE(api, nullptr);
  ASSERT_EQ(ShutDownTrilloRuntime(), 0);
  EXPECT_EQ(getTrilloRestAPI(), nullptr);
  // A caller that kept the object gets a refusal, not a crash.
  char16_t reply[256];
  // The pointer remains valid after the shutdown, so a late caller gets a result and a proper
  // error reply. The call must not be taken for a sign that the runtime is there; the result says
  // that it is not.
  EXPECT_EQ(api->request(u"/trilloapi/devices/getlist", nullptr, reply, 256), kTrilloNotAvailable);
  Json::Value value;
  ASSERT_TRUE(ParseJson(ToUtf8(reply), &value));
  EXPECT_EQ(value["error"], "the runtime is not running");
}

}  // namespace
}  // namespace TrilloSim::Testing
