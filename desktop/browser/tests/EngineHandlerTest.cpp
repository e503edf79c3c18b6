// The engine commands, with scripted file dialogs, clipboard and log maker.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "BrowserTestSupport.h"
#include "ZipWriter.h"
#include "foundation/JsonDeSerializer.h"
#include "foundation/Paths.h"
#include "foundation/Strings.h"

using namespace BrowserTest;
using Velmora::Platform::FileDialogMode;
using Outcome = Velmora::Platform::HeadlessReply::Outcome;

namespace {

// Replies are compared character by character, including the blank after the brace; the text is 22
// characters long. It answers both a cancelled dialog and commands that have nothing to report.
const std::string kCanceled = "{ \"status\":\"canceled\"}";

// A body that is not JSON is reported together with its text, and the test goes on with whatever
// the value holds. ASSERT is not possible here, as it needs a function that returns void.
Json::Value ParseReply(const Velmora::Platform::HeadlessReply& reply) {
  Json::Value value;
  EXPECT_TRUE(Velmora::ParseJson(reply.body, value)) << reply.body;
  return value;
}

// lstat looks at the name itself and does not follow a link, so a symbolic link counts as present
// even if its target is gone.
bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// A file that cannot be opened reads as an empty string, so comparing with text that is not empty
// also proves that the file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Tests send a command with Engine and compare the reply and its side effects. The choice for a
// dialog is normally queued before the command that opens it, and an empty string means that the
// user cancelled.
class EngineHandlerTest : public BrowserFixture {
 protected:
  // A folder of the test's own for files the user "chooses".
  std::string UserFolder() {
    std::string folder;
    EXPECT_TRUE(Velmora::CreateUniqueTempFolder(folder));
    return folder;
  }
};

TEST_F(EngineHandlerTest, LanguageIsAJsonAnswer) {
  const auto reply = Engine("language");
  ASSERT_TRUE(reply.Answered());
  EXPECT_EQ(ParseReply(reply)["language"].asString(), "en-US");
  // The object holds the language and no other member.
  EXPECT_EQ(ParseReply(reply).size(), 1u);
}

TEST_F(EngineHandlerTest, CommandsWithoutAnswerReplyCanceled) {
  for (const std::string command : {"uiIsReady", "bringtofront"}) {
    SCOPED_TRACE(command);
    const auto reply = Engine(command);
    ASSERT_TRUE(reply.Answered());
    EXPECT_EQ(reply.body, kCanceled);
    EXPECT_EQ(reply.body.size(), 22u);
  }
  // uiIsReady runs the ready action once and posts no window message; the single message below
  // comes from bringtofront.
  EXPECT_EQ(m_uiReady.load(), 1);
  std::lock_guard<std::mutex> lock(m_mutex);
  ASSERT_EQ(m_windowMessages.size(), 1u);
  EXPECT_EQ(m_windowMessages[0].message, kBringToFrontMessage);
}

TEST_F(EngineHandlerTest, BringProcessToFrontCarriesItsOwnTitle) {
  // The doubled backslash sends the JSON escape itself to the handler. The parser turns it into
  // one character, which arrives as the two UTF-8 bytes C3 A9 checked below.
  EXPECT_EQ(Engine("bringprocesstofront", std::string("{\"data\":\"Softphone \\u00e9\"}")).body, kCanceled);
  EXPECT_EQ(Engine("bringprocesstofront", std::string("{\"data\":\"Second\"}")).body, kCanceled);
  // An array has no data member. The reply is the same as before, but no message is posted, so the
  // count stays at 2.
  EXPECT_EQ(Engine("bringprocesstofront", std::string("[1]")).body, kCanceled);
  std::lock_guard<std::mutex> lock(m_mutex);
  ASSERT_EQ(m_windowMessages.size(), 2u);
  EXPECT_EQ(m_windowMessages[0].message, kBringProcessToFrontMessage);
  // Each message keeps its own copy: the later command did not change the first.
  EXPECT_EQ(m_windowMessages[0].text, "Softphone \xC3\xA9");
  EXPECT_EQ(m_windowMessages[1].text, "Second");
}

TEST_F(EngineHandlerTest, ShutdownClosesEveryBrowser) {
  // The page that asked goes away with its browser: whether it still reads the answer ("canceled")
  // depends on which comes first.
  const auto reply = Engine("shutdown");
  if (reply.Answered()) {
    EXPECT_EQ(reply.body, kCanceled);
  }
  ASSERT_TRUE(m_backend->WaitIdle());
  EXPECT_TRUE(m_client->IsClosing());
  EXPECT_TRUE(m_backend->BrowserIds().empty());
  std::lock_guard<std::mutex> lock(m_mutex);
  // Only the main browser was open, so the loop ends after a single close.
  EXPECT_EQ(m_quitAfterCloses, (std::vector<int>{1}));
}

TEST_F(EngineHandlerTest, CopyToClipboard) {
  const auto reply = Engine("copyToClipboard", std::string("{\"data\":\"Serial \\u00fc 42\"}"));
  EXPECT_EQ(reply.body, "{ \"status\" : \"OK\" }");
  EXPECT_EQ(m_clipboard->GetText(), "Serial \xC3\xBC 42");
}

TEST_F(EngineHandlerTest, CopyToClipboardRefusesBadBodies) {
  // One body to be refused and the message it must leave in the log. An empty optional stands for
  // a request without a body.
  struct BadBody {
    std::optional<std::string> body;
    std::string logged;
  };
  const std::vector<BadBody> cases{
      {std::string("{\"data\": 5}"), "Bad post data. Memeber not found or not string type."},
      {std::string("[\"data\"]"), "Bad post data. Memeber not found or not string type."},
      {std::string("5"), "Bad post data. Memeber not found or not string type."},
      {std::string("not json"), "Bad post data. Memeber not found or not string type."},
      {std::nullopt, "Too many post elements. Expected one."},
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.body.value_or("(no body)"));
    // Several cases expect the same message. Without this count, a case that logged nothing would
    // pass on the line left by the case before it.
    const std::size_t before = m_rest->LogLines().size();
    EXPECT_EQ(Engine("copyToClipboard", bad.body.value_or("")).body, "{ \"status\" : \"failed\" }");
    // The line above sent an empty body for this case; here the request has none at all. Both must
    // fail, and the log line checked below comes from this second call.
    if (!bad.body) {
      EXPECT_EQ(Engine("copyToClipboard").body, "{ \"status\" : \"failed\" }");
    }
    const auto lines = m_rest->LogLines();
    ASSERT_GT(lines.size(), before);
    // The log entry travels as form fields, so its message is escaped. %3C%3E is an escaped <>,
    // which takes the place of the file name and the line.
    EXPECT_EQ(lines.back(), "message=" + Velmora::UrlEscape(bad.logged) + "&filename=%3C%3E&line=%3C%3E&severity=error");
  }
  // None of the refused bodies reached the clipboard.
  EXPECT_EQ(m_clipboard->GetText(), "");
}

TEST_F(EngineHandlerTest, LocalizedStringsFillTheTableOnlyFromAnObject) {
  // The last two are valid JSON but not objects. The reply is OK in every case, so it does not
  // tell whether the table was filled; IsFilled does.
  for (const std::string body : {"not json", "[1,2]", "\"text\""}) {
    EXPECT_EQ(Engine("localizedstrings", body).body, "{ \"status\" : \"OK\" }");
  }
  EXPECT_FALSE(m_strings->IsFilled());
  EXPECT_EQ(Engine("localizedstrings", std::string("{\"menuQuitApp\":\"Beenden\"}")).body, "{ \"status\" : \"OK\" }");
  EXPECT_TRUE(m_strings->IsFilled());
  // With a wait of zero, the text has to be in the table already when the command has replied.
  EXPECT_EQ(m_strings->Get("menuQuitApp", std::chrono::milliseconds(0)), u"Beenden");
}

TEST_F(EngineHandlerTest, BrowseLocalCancelled) {
  m_dialogs->Queue("");
  EXPECT_EQ(Engine("browseLocal").body, kCanceled);
  const auto shown = m_dialogs->Shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].mode, FileDialogMode::Open);
  EXPECT_EQ(shown[0].filterPattern, u"*.zip");
  EXPECT_EQ(shown[0].filterDescription, u"Archive (*.zip)");
  // The pages have not posted their texts: the dialog does not wait for them.
  EXPECT_EQ(shown[0].title, u"Select update archive");
  // The quit item is disabled while the dialog is open and enabled again afterwards, also when the
  // user cancels.
  EXPECT_EQ(QuitItem(), (std::vector<bool>{false, true}));
}

TEST_F(EngineHandlerTest, BrowseLocalDescribesAValidArchive) {
  // The quotes in the name have to be escaped in the JSON reply, or it could not be parsed.
  const std::string archive = UserFolder() + "/update \"v2\".zip";
  ASSERT_TRUE(WriteZip(archive, {{"rules.json",
                                  R"({"version":"2.1","releaseNotes":"http://example.com/n","type":"firmware",
                                      "components":[{"type":"usb","pid":"0xA100","maxDuration":12}]})"},
                                 {"firmware.bin", "\x01\x02"}}));
  m_dialogs->Queue(archive);
  const Json::Value first = ParseReply(Engine("browseLocal"));
  EXPECT_EQ(first["status"].asString(), "success");
  EXPECT_EQ(first["mode"].asString(), "dmLocal");
  EXPECT_EQ(first["updateType"].asString(), "utFirmware");
  EXPECT_EQ(first["currentVersion"].asString(), "-");
  EXPECT_EQ(first["updateVersion"].asString(), "2.1");
  EXPECT_EQ(first["releaseNotesURL"].asString(), "http://example.com/n");
  EXPECT_EQ(first["pid"].asString(), "0xA100");
  // The longest duration in the package is 12, which is rounded up to the next multiple of 5.
  EXPECT_EQ(first["maxDuration"].asInt(), 15);
  EXPECT_EQ(first["productname"].asString(), "Device");
  EXPECT_EQ(first["notes"].asString(), "Local File");
  // The path exactly as chosen, quotes and all.
  EXPECT_EQ(first["path"].asString(), archive);
  EXPECT_EQ(first["notesPath"].asString(), archive);

  m_dialogs->Queue(archive);
  const Json::Value second = ParseReply(Engine("browseLocal"));
  // Each described archive gets a new id, counting down by one even for the same file. The first
  // id is only bounded, so the test does not depend on how many were handed out before.
  EXPECT_EQ(second["id"].asInt(), first["id"].asInt() - 1);
  EXPECT_LE(first["id"].asInt(), -10001);
}

TEST_F(EngineHandlerTest, BrowseLocalCannotBeSteeredByTheArchive) {
  const std::string archive = UserFolder() + "/crafted.zip";
  // In the raw string, \" is a JSON escape, so the version decodes to a text that contains quotes
  // and looks like a further path member. The reply must escape it again, so that it stays one
  // string value.
  ASSERT_TRUE(WriteZip(archive, {{"rules.json",
                                  R"({"version":"1\",\"path\":\"/etc/passwd","releaseNotes":"x\",\"pid\":\"0xBAD",
                                      "type":"firmware","components":[{"type":"usb","pid":"0xA100","maxDuration":5}]})"}}));
  m_dialogs->Queue(archive);
  const Json::Value reply = ParseReply(Engine("browseLocal"));
  EXPECT_EQ(reply["path"].asString(), archive);
  EXPECT_EQ(reply["pid"].asString(), "0xA100");
  EXPECT_EQ(reply["updateVersion"].asString(), "1\",\"path\":\"/etc/passwd");
  // The list is exact: a value that broke out of its string and added a member of its own would
  // show up here.
  EXPECT_EQ(reply.getMemberNames(),
            (std::vector<std::string>{"currentVersion", "id", "maxDuration", "mode", "notes", "notesPath", "path",
                                      "pid", "productname", "releaseNotesURL", "status", "updateType",
                                      "updateVersion"}));
}

TEST_F(EngineHandlerTest, BrowseLocalRefusesWhatIsNoPackage) {
  const std::string folder = UserFolder();
  const std::string notZip = folder + "/notes.zip";
  // The unnamed stream closes at the end of the statement, so the text is on disk before the
  // command reads the file.
  std::ofstream(notZip) << "plain text";
  const std::string noRules = folder + "/norules.zip";
  // A rules.json in a subfolder does not count; the descriptor has to lie at the top of the
  // archive.
  ASSERT_TRUE(WriteZip(noRules, {{"sub/rules.json", "{}"}}));
  for (const auto& [path, reason] : std::vector<std::pair<std::string, std::string>>{
           {notZip, "The file is not a zip archive."}, {noRules, "The archive holds no rules.json."}}) {
    SCOPED_TRACE(path);
    m_dialogs->Queue(path);
    const Json::Value reply = ParseReply(Engine("browseLocal"));
    // A refused file still gets a full reply: a dash for unknown texts, 0 for the pid and the
    // duration, the chosen path and a reason. The pages can read the same members as on success.
    EXPECT_EQ(reply["status"].asString(), "fail");
    EXPECT_EQ(reply["updateVersion"].asString(), "-");
    EXPECT_EQ(reply["releaseNotesURL"].asString(), "-");
    EXPECT_EQ(reply["pid"].asString(), "0");
    EXPECT_EQ(reply["maxDuration"].asInt(), 0);
    EXPECT_EQ(reply["path"].asString(), path);
    EXPECT_EQ(reply["reason"].asString(), reason);
  }
}

TEST_F(EngineHandlerTest, BrowseLocalPlayGreeting) {
  // Quotes, a percent sequence and a backslash have to come back unchanged, so the path is escaped
  // for JSON but never percent-decoded. The test does not create the file: the choice alone
  // decides the reply.
  const std::string chosen = "/home/user/My Sounds/greeting \"new\" %20\\.wav";
  m_dialogs->Queue(chosen);
  const Json::Value reply = ParseReply(Engine("browseLocalPlayGreeting"));
  EXPECT_EQ(reply["status"].asString(), "success");
  EXPECT_EQ(reply["path"].asString(), chosen);
  EXPECT_EQ(m_dialogs->Shown().back().filterPattern, u"*.wav");
  m_dialogs->Queue("");
  EXPECT_EQ(Engine("browseLocalPlayGreeting").body, kCanceled);
}

// The command takes over a results file from the private temporary folder: whether the user saves
// or cancels, the file and its folder are gone afterwards. A path that does not qualify is left
// alone.
class CloudValidationTest : public EngineHandlerTest {
 protected:
  // A results file as the runtime makes it: in a private temporary folder of its own.
  std::string MakeResults(const std::string& name = "results file.csv") {
    std::string folder;
    EXPECT_TRUE(Velmora::CreateUniqueTempFolder(folder));
    const std::string path = folder + "/" + name;
    std::ofstream(path) << "a,b\n1,2\n";
    return path;
  }
  static std::string FormField(const std::string& path) {
    // UrlEscape writes a blank as %20, which the loop below turns into a plus sign. The handler
    // therefore has to decode both the plus signs and the percent sequences to find the file.
    std::string encoded = Velmora::UrlEscape(path);
    // Blanks as a form sends them.
    for (std::size_t at = 0; (at = encoded.find("%20", at)) != std::string::npos;) encoded.replace(at, 3, "+");
    return "TempCSVFilePath=" + encoded;
  }
  // The parent folder of a path, without the slash at its end. The path must contain a slash.
  static std::string Folder(const std::string& path) { return path.substr(0, path.rfind('/')); }
};

TEST_F(CloudValidationTest, ChosenFileReceivesTheResults) {
  const std::string results = MakeResults();
  // The %41 belongs to the file name. If the chosen path were decoded, the results would end up in
  // a file with an A in its place.
  const std::string target = UserFolder() + "/my results %41.csv";
  m_dialogs->Queue(target);
  // The reply is canceled even though the file was saved, so the outcome can only be read from the
  // disk.
  EXPECT_EQ(Engine("saveCloudValidationResults", FormField(results)).body, kCanceled);
  EXPECT_EQ(ReadFile(target), "a,b\n1,2\n");
  EXPECT_FALSE(Exists(results));
  EXPECT_FALSE(Exists(Folder(results)));
  const auto shown = m_dialogs->Shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].mode, FileDialogMode::Save);
  EXPECT_EQ(shown[0].filterPattern, u"*.csv");
}

TEST_F(CloudValidationTest, CancelledSaveDeletesTheResults) {
  const std::string results = MakeResults();
  m_dialogs->Queue("");
  // Cancelling gives the same reply as saving. The results are deleted all the same, together with
  // the folder made for them.
  EXPECT_EQ(Engine("saveCloudValidationResults", FormField(results)).body, kCanceled);
  EXPECT_FALSE(Exists(results));
  EXPECT_FALSE(Exists(Folder(results)));
}

TEST_F(CloudValidationTest, FilesThePageNamesAreNeitherMovedNorDeleted) {
  // mkdtemp writes the final name into this array, so it has to be writable. The folder lies
  // outside the private temporary folders the command may take files from.
  char pattern[] = "/tmp/vlm-browser-user-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string mine = pattern;
  const std::string outside = mine + "/precious.csv";
  std::ofstream(outside) << "keep";
  const std::string results = MakeResults();
  // The link has the right folder and the right extension, but it leads to the file outside.
  const std::string link = Folder(results) + "/link.csv";
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  const std::string notCsv = MakeResults("results.txt");
  // Each name breaks a rule of its own: wrong folder, a link, a path with .., wrong extension, a
  // relative path and an empty one.
  for (const std::string& named : {outside, link, Folder(results) + "/../" + results.substr(results.rfind('/') + 1),
                                   notCsv, std::string("relative.csv"), std::string()}) {
    SCOPED_TRACE(named);
    EXPECT_EQ(Engine("saveCloudValidationResults", FormField(named)).body, kCanceled);
  }
  // The names are turned down before the user is asked, so no dialog was shown for them.
  EXPECT_TRUE(m_dialogs->Shown().empty());
  EXPECT_EQ(ReadFile(outside), "keep");
  EXPECT_TRUE(Exists(link));
  EXPECT_TRUE(Exists(results));
  EXPECT_TRUE(Exists(notCsv));
  std::system(("rm -rf '" + mine + "'").c_str());
}

TEST_F(EngineHandlerTest, CollectLogRunsTheLogMakerWithThePathAsChosen) {
  // The percent sequences are part of the name and must reach the log maker undecoded.
  const std::string chosen = "/home/user/logs %2F..%2F/Velmora log.zip";
  m_dialogs->Queue(chosen);
  // Success means that the log maker has started. The archive is made later, when RunJob is called
  // below.
  EXPECT_EQ(Engine("collectlog", std::string("full=true")).body, "{ \"status\":\"success\"}");
  ASSERT_EQ(m_logMaker->starts.size(), 1u);
  EXPECT_EQ(m_logMaker->starts[0], std::make_pair(chosen, true));
  EXPECT_EQ(m_dialogs->Shown().back().title, u"Save log file");
  EXPECT_EQ(m_dialogs->Shown().back().mode, FileDialogMode::Save);

  // While the archive is made, a second request fails at once, without a dialog.
  EXPECT_EQ(Engine("collectlog", std::string("full=false")).body, "{ \"status\":\"fail\"}");
  EXPECT_EQ(m_dialogs->Shown().size(), 1u);

  m_logMaker->RunJob();
  // The two page commands run as scripts on the UI thread, so the list is complete only once the
  // backend is idle.
  ASSERT_TRUE(m_backend->WaitIdle());
  EXPECT_EQ(ScriptsRun(), (std::vector<std::string>{"EngineAPI.fireCommand(\"logMakerStarted\");",
                                                    "EngineAPI.fireCommand(\"logMakerEnded\");"}));
  for (const auto& script : m_backend->Scripts()) {
    EXPECT_EQ(script.browserId, m_mainId);
    EXPECT_EQ(script.scriptUrl, "about:blank");
    EXPECT_EQ(script.startLine, 0);
  }
  // Disabled for the dialog, then for the job.
  EXPECT_EQ(QuitItem(), (std::vector<bool>{false, true, false, true}));
}

TEST_F(EngineHandlerTest, CollectLogFullOnlyForExactlyTrue) {
  // Near misses: other case, another value, another name and an empty body. Each still starts the
  // log maker, but without the full log.
  for (const std::string body : {"full=TRUE", "full=1", "other=true", ""}) {
    m_dialogs->Queue("/tmp/x.zip");
    EXPECT_EQ(Engine("collectlog", body).body, "{ \"status\":\"success\"}");
    // The scripted log maker counts as running after a start. Without this reset the next request
    // would fail at once and show no dialog.
    m_logMaker->running = false;
  }
  for (const auto& start : m_logMaker->starts) EXPECT_FALSE(start.second);
}

TEST_F(EngineHandlerTest, CollectLogCancelledOrRefused) {
  m_dialogs->Queue("");
  EXPECT_EQ(Engine("collectlog", std::string("full=true")).body, kCanceled);
  EXPECT_TRUE(m_logMaker->starts.empty());
  // The user chooses a file, but the log maker refuses to start. That is a fail, unlike the
  // cancelled dialog above.
  m_logMaker->accept = false;
  m_dialogs->Queue("/tmp/x.zip");
  EXPECT_EQ(Engine("collectlog", std::string("full=true")).body, "{ \"status\":\"fail\"}");
}

TEST_F(EngineHandlerTest, OtherRequestsAreAnsweredWhileADialogIsOpen) {
  // The dialog stays open: its request waits, the pages' other requests do not.
  Velmora::Platform::HeadlessReply pending;
  // Engine returns only when the reply is there, so the call needs a thread of its own. The test
  // reads pending after the join, and therefore needs no lock for it.
  std::thread page([&] { pending = Engine("browseLocalPlayGreeting"); });
  // Waits up to about a second, 1000 times 1 ms, for the dialog to open. No answer was queued, so
  // it stays open until Answer is called below.
  for (int attempt = 0; attempt < 1000 && m_dialogs->Shown().empty(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(Engine("language").Answered());
  EXPECT_TRUE(Get(kApi + "trilloapi/devices/status").Answered());
  ASSERT_TRUE(m_dialogs->Answer("/tmp/greeting.wav"));
  page.join();
  EXPECT_EQ(ParseReply(pending)["path"].asString(), "/tmp/greeting.wav");
}

TEST_F(EngineHandlerTest, FormParametersAreReadUndecoded) {
  Velmora::Platform::Request request;
  // The body is one posted element. The value a%20b stays as sent, and flag, which has no equals
  // sign, gets an empty value.
  request.postData = std::vector<Velmora::Platform::PostDataElement>{
      Velmora::Platform::PostDataElement::FromBytes("full=true&path=a%20b&flag&x=1=2")};
  TrilloPostData postData(request);
  const auto parameters = CEngineHandler::GetPostParameters(postData);
  EXPECT_EQ(parameters.at(u"full"), u"true");
  EXPECT_EQ(parameters.at(u"path"), u"a%20b");
  EXPECT_EQ(parameters.at(u"flag"), u"");
  // With a second element the result is empty: the parameters are neither merged nor taken from
  // the first element.
  request.postData->push_back(Velmora::Platform::PostDataElement::FromBytes("y=2"));
  TrilloPostData twoElements(request);
  EXPECT_TRUE(CEngineHandler::GetPostParameters(twoElements).empty());
  // Decoding is a separate step: + and %20 become blanks, %2B becomes a plus sign, and %zz stays
  // as it is because it is no valid sequence.
  EXPECT_EQ(FormDecode("a+b%2Bc%20d%zz"), "a b+c d%zz");
}

}  // namespace
