/*
 * Carries out the commands the pages post under "engineapi" and answers them with short JSON
 * texts. ProcessRequest reads the command from the second path segment and the parameters from the
 * body. Quick commands leave their reply in m_data and the request continues at once. Those that
 * open a dialog through ShowFileDialog return true as pending and answer later through the Finish
 * function, which ends in Complete. A request must be continued just once, by one of these two
 * ways. Moving or deleting a file named by a page depends on IsIssuedCsvTempFile.
 */
#include "browser/EngineHandler.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "browser/ClientHandler.h"
#include "browser/LocalArchive.h"
#include "browser/LocalizedStrings.h"
#include "browser/RestHandler.h"
#include "diagnostics/LogMaker.h"
#include "diagnostics/RuntimeObjects.h"
#include "foundation/JsonDeSerializer.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/Strings.h"
#include "foundation/WebConstants.h"
#include "platform/Text.h"

using namespace Velmora::Platform;

namespace {

constexpr const char kSuccessReply[] = "{ \"status\":\"success\"}";
constexpr const char kFailReply[] = "{ \"status\":\"fail\"}";
constexpr const char kOkReply[] = "{ \"status\" : \"OK\" }";
constexpr const char kFailedReply[] = "{ \"status\" : \"failed\" }";
constexpr const char kLogExtra[] = "<>";

// Ids of local archives count down from here; the first one chosen gets -10001.
std::atomic<int> g_localArchiveId{-10000};

std::string WriteJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// Each unit's low byte: the form text came in as bytes widened one by one.
std::string LowBytes(const std::u16string& text) {
  std::string bytes;
  bytes.reserve(text.size());
  // The bytes C3 A9 arrive as the units 00C3 00A9 and become C3 A9 again, one UTF-8 letter.
  for (const char16_t unit : text) bytes.push_back(static_cast<char>(unit & 0xFF));
  return bytes;
}

// The body's single element, at most kPostBufferSize bytes; false when it cannot be read.
bool ReadSingleElement(ITrilloPostData& postData, std::string& text) {
  std::vector<char> buffer(kPostBufferSize);
  int length = kPostBufferSize;
  if (!postData.getElement(0, &length, buffer.data())) return false;
  // The clamp keeps the count within the buffer whatever length the element reports. A longer body
  // is cut off.
  text.assign(buffer.data(), static_cast<std::size_t>(std::clamp(length, 0, kPostBufferSize)));
  return true;
}

// "/t/x/a.csv" gives "/t/x"; a name directly under the root, or without a slash, gives the empty
// text.
std::string ParentFolder(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// lstat does not follow a link, so a link to a folder fails. The mask 077 covers group and others:
// mode 0700 passes, 0750 leaves 050 and fails.
bool OwnPrivateFolder(const std::string& folder) {
  struct stat info {};
  return lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
         (info.st_mode & 077) == 0;
}

// Moves the results file to where the user chose, across file systems too; failures are logged.
void MoveResults(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return;
  if (errno != EXDEV) {
    VLM_LOG_WARNING("Could not move the results to " << to << ": " << std::strerror(errno));
    return;
  }
  const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Opened only once the source is open, because O_TRUNC would otherwise empty an existing file
  // with nothing to put in it.
  const int out = in < 0 ? -1 : open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = in >= 0 && out >= 0;
  char block[65536];
  // 0 is the end of the file and a negative count an error. A write shorter than the block also
  // counts as failed.
  for (ssize_t read = 0; ok && (read = ::read(in, block, sizeof(block))) != 0;) {
    ok = read > 0 && write(out, block, static_cast<std::size_t>(read)) == read;
  }
  if (in >= 0) close(in);
  // A delayed write error can show up first at close, so the source is deleted only after this has
  // succeeded.
  if (out >= 0 && close(out) != 0) ok = false;
  if (ok) {
    unlink(from.c_str());
  } else {
    VLM_LOG_WARNING("Could not copy the results to " << to);
  }
}

class DiagnosticsLogMaker : public ILogMaker {
 public:
  DiagnosticsLogMaker() : m_maker([] { return Velmora::FetchRuntimeObjects(); }) {}
  bool IsRunning() const override { return m_maker.IsRunning(); }
  bool Start(const std::string& archivePath, bool full, std::function<void()> started,
             std::function<void(bool made)> ended) override {
    return m_maker.Start(ToUtf16(archivePath), full,
                         Velmora::LogMaker::Callbacks{std::move(started), std::move(ended)});
  }

 private:
  Velmora::LogMaker m_maker;
};

}  // namespace

std::shared_ptr<ILogMaker> MakeDiagnosticsLogMaker() { return std::make_shared<DiagnosticsLogMaker>(); }

std::string FormDecode(const std::string& value) {
  std::string spaced = value;
  // Plus signs are turned first: "a+b%2Bc" becomes "a b+c". After the percent step the decoded
  // plus would be lost as a blank.
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  std::string decoded;
  decoded.reserve(spaced.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t index = 0; index < spaced.size(); ++index) {
    // Both digits must be inside the text and valid; otherwise the percent sign is kept as it is,
    // as in "100%" or "%zz".
    if (spaced[index] == '%' && index + 2 < spaced.size() && hex(spaced[index + 1]) >= 0 &&
        hex(spaced[index + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex(spaced[index + 1]) * 16 + hex(spaced[index + 2])));
      index += 2;
    } else {
      decoded.push_back(spaced[index]);
    }
  }
  return decoded;
}

// Accepts only an existing .csv file that lies in a folder directly inside VelmoraPivra in the
// temp folder, owned by this user, with both folders closed to group and others. A failed lookup
// counts as no. SaveCloudValidationResults asks this before it moves or deletes anything.
bool IsIssuedCsvTempFile(const std::string& path) {
  if (path.size() < 5 || path.front() != '/' || path.compare(path.size() - 4, 4, ".csv") != 0) return false;
  // The C calls below stop at a NUL and would check a shorter name than the one held in path.
  if (path.find('\0') != std::string::npos) return false;
  char resolved[PATH_MAX];
  // A name with links, "." or ".." steps or doubled slashes resolves to another text.
  if (realpath(path.c_str(), resolved) == nullptr || path != resolved) return false;
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) return false;
  std::string tempFolder;
  if (!Velmora::GetTempFolder(tempFolder)) return false;
  char privateParent[PATH_MAX];
  // Resolved as well, so that a temp folder reached through a link still compares equal to the
  // resolved path.
  if (realpath((tempFolder + "VelmoraPivra").c_str(), privateParent) == nullptr) return false;
  const std::string folder = ParentFolder(path);
  return !folder.empty() && ParentFolder(folder) == privateParent && OwnPrivateFolder(folder) &&
         OwnPrivateFolder(privateParent);
}

CEngineHandler::CEngineHandler(std::shared_ptr<ClientHandler> client) : m_client(std::move(client)) {}

// The body is read like the query of an address, hence the question mark in front. Each byte
// becomes one unit, which LowBytes reverses; the unsigned cast keeps 0xC3 from widening to 0xFFC3.
// A body of none or several elements gives no parameters.
std::map<std::u16string, std::u16string> CEngineHandler::GetPostParameters(ITrilloPostData& postData) {
  std::string text;
  if (postData.getElementCount() != 1 || !ReadSingleElement(postData, text)) return {};
  std::u16string query = u"?";
  for (const char byte : text) query.push_back(static_cast<char16_t>(static_cast<unsigned char>(byte)));
  return Velmora::ParseUrlQuery(query, nullptr);
}

bool CEngineHandler::GetPostedString(ITrilloPostData& postData, const char* member, std::string& text) {
  try {
    if (postData.getElementCount() != 1) {
      RuntimeLogError("Too many post elements. Expected one.", kLogExtra, kLogExtra);
      return false;
    }
    std::string body;
    ReadSingleElement(postData, body);
    Json::Value root;
    // isObject comes before isMember, which jsoncpp does not accept on an array or a plain value.
    // text is written on success alone.
    if (Velmora::ParseJson(body, root) && root.isObject() && root.isMember(member) && root[member].isString()) {
      text = root[member].asString();
      return true;
    }
    RuntimeLogError("Bad post data. Memeber not found or not string type.", kLogExtra, kLogExtra);
  } catch (const std::exception&) {
    RuntimeLogError("Error parsing JSON in CopyToClipboard.", kLogExtra, kLogExtra);
  }
  return false;
}

bool CEngineHandler::ProcessRequest(std::shared_ptr<const Request> request, std::shared_ptr<ResourceCallback> callback) {
  // Held through the whole command. When no dialog service is set and the post to the IO thread
  // fails, finish runs inside this call and Complete takes the lock again, which the recursive
  // mutex allows.
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // Only refers to the request's elements, so commands that answer later must copy what they need
  // now.
  TrilloPostData postData(*request);
  UrlParts parts;
  ParseUrl(request->url, parts);
  const std::vector<std::u16string> segments = Velmora::SplitString(ToUtf16(parts.path), u"/");
  if (segments.size() < 2 || segments[0] != u"engineapi") return false;
  const auto parameters = GetPostParameters(postData);
  {
    std::ostringstream line;
    line << Velmora::ToAsciiString(segments[0]) << "/" << Velmora::ToAsciiString(segments[1]);
    Velmora::LogStreamDebug(line, "CEngineHandler::ProcessRequest", kLogExtra);
  }

  const std::u16string& command = segments[1];
  const auto self = std::static_pointer_cast<CEngineHandler>(shared_from_this());
  // Holding self and the callback keeps both alive while a dialog is open.
  const Finish finish = [self, callback](std::string reply) { self->Complete(callback, std::move(reply)); };
  const EngineServices& services = m_client->Engine();
  bool pending = false;
  if (command == u"browseLocal") {
    pending = BrowseLocal(finish);
  } else if (command == u"browseLocalPlayGreeting") {
    pending = BrowseLocalPlayGreeting(finish);
  } else if (command == u"saveCloudValidationResults") {
    pending = SaveCloudValidationResults(parameters, finish);
  } else if (command == u"collectlog") {
    pending = CollectLog(parameters, finish);
  } else if (command == u"shutdown") {
    m_client->CloseAllBrowsers(true);
  } else if (command == u"language") {
    Json::Value reply(Json::objectValue);
    reply["language"] = services.uiLanguage;
    m_data = WriteJson(reply);
  } else if (command == u"localizedstrings") {
    LocalizedStringsCommand(postData);
  } else if (command == u"copyToClipboard") {
    CopyToClipboard(postData);
  } else if (command == u"bringtofront") {
    PostToMainWindow(kBringToFrontMessage, std::string());
  } else if (command == u"bringprocesstofront") {
    BringProcessToFront(postData);
  } else if (command == u"uiIsReady") {
    m_client->RunUiReadyAction();
  } else {
    return false;
  }
  if (pending) return true;
  // Commands without a reply of their own, such as bringtofront or shutdown, answer with this
  // text, and so does a refused save.
  if (m_data.empty()) m_data = kCanceledReply;
  callback->Continue();
  return true;
}

// An empty reply turns into the canceled text. m_data is set before Continue, since its length and
// bytes are read from then on.
void CEngineHandler::Complete(std::shared_ptr<ResourceCallback> callback, std::string reply) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_data = reply.empty() ? std::string(kCanceledReply) : std::move(reply);
  callback->Continue();
}

// kind selects the filter: 0 archive, 1 comma separated values, 2 audio. Quit is disabled while
// the dialog is open, so fileDialogs has to call done on cancelling too, with an empty path.
void CEngineHandler::ShowFileDialog(bool open, int kind, std::function<void(const std::string& path)> chosen) {
  const EngineServices& services = m_client->Engine();
  const auto enableQuit = services.enableQuitMenuItem;
  if (enableQuit) enableQuit(false);

  FileDialogOptions options;
  options.mode = open ? FileDialogMode::Open : FileDialogMode::Save;
  switch (kind) {
    case 0:
      options.filterDescription = u"Archive (*.zip)";
      options.filterPattern = u"*.zip";
      break;
    case 1:
      options.filterDescription = u"Comma Separated Values (*.csv)";
      options.filterPattern = u"*.csv";
      break;
    case 2:
      options.filterDescription = u"Audio File (*.wav)";
      options.filterPattern = u"*.wav";
      break;
    default: break;
  }
  const char* titleKey = !open ? "dialogSaveLogFile" : kind == 0 ? "dialogSelectUpdateArchive" : "dialogSelectPlayGreetingFile";
  // This thread answers the pages' requests, the text map among them: it never waits for it.
  LocalizedStringTable& strings = services.strings ? *services.strings : LocalizedStrings();
  options.title = strings.Get(titleKey, std::chrono::milliseconds(0));

  // Quit is enabled again before the choice is worked on. The work moves to the IO thread, and
  // runs right here when the post fails, so that the page's request is still answered.
  auto done = [enableQuit, chosen = std::move(chosen)](const std::string& path) {
    if (enableQuit) enableQuit(true);
    auto task = [chosen, path] { chosen(path); };
    if (!PostTask(BrowserThreadId::IO, task)) task();
  };
  if (!services.fileDialogs) {
    done(std::string());
    return;
  }
  services.fileDialogs->Show(options, done);
}

bool CEngineHandler::BrowseLocal(const Finish& finish) {
  ShowFileDialog(true, 0, [finish](const std::string& path) {
    if (path.empty()) return finish(std::string());
    Velmora::RulesFile record;
    ArchiveCheckError error = ArchiveCheckError::None;
    const bool valid = uiDecodeRulesFile(path, record, &error);
    // Each chosen file uses up an id, valid or not; the atomic counter keeps the ids of parallel
    // requests apart.
    const int id = --g_localArchiveId;
    Json::Value reply(Json::objectValue);
    reply["mode"] = "dmLocal";
    reply["updateType"] = "utFirmware";
    reply["status"] = valid ? "success" : "fail";
    reply["currentVersion"] = "-";
    reply["updateVersion"] = valid ? record.version : "-";
    reply["pid"] = valid ? record.pid : "0";
    reply["releaseNotesURL"] = valid ? record.releaseNotes : "-";
    reply["productname"] = "Device";
    reply["notes"] = "Local File";
    reply["notesPath"] = path;
    reply["id"] = id;
    reply["maxDuration"] = record.duration;
    reply["path"] = path;
    if (!valid) reply["reason"] = ArchiveCheckErrorText(error);
    finish(WriteJson(reply));
  });
  return true;
}

bool CEngineHandler::BrowseLocalPlayGreeting(const Finish& finish) {
  ShowFileDialog(true, 2, [finish](const std::string& path) {
    if (path.empty()) return finish(std::string());
    Json::Value reply(Json::objectValue);
    reply["status"] = "success";
    reply["path"] = path;
    finish(WriteJson(reply));
  });
  return true;
}

bool CEngineHandler::SaveCloudValidationResults(const std::map<std::u16string, std::u16string>& parameters,
                                                const Finish& finish) {
  Velmora::FunctionTracer trace("CEngineHandler::saveCloudValidationResults");
  const auto field = parameters.find(u"TempCSVFilePath");
  const std::string temp = FormDecode(LowBytes(field == parameters.end() ? std::u16string() : field->second));
  // The page names the file; only one the runtime made in its private folder is moved or deleted.
  if (!IsIssuedCsvTempFile(temp)) {
    VLM_LOG_WARNING("Refused to move or delete " << temp << ": not a results file of the runtime");
    // Not pending: ProcessRequest sends the canceled text at once and no dialog opens.
    return false;
  }
  ShowFileDialog(false, 1, [finish, temp](const std::string& chosen) {
    // Tested again, because the file or its folders may have changed while the dialog was open.
    if (IsIssuedCsvTempFile(temp)) {
      if (!chosen.empty()) {
        MoveResults(temp, chosen);
      } else {
        unlink(temp.c_str());
      }
      rmdir(ParentFolder(temp).c_str());  // only when nothing else is left in it
    }
    // The page receives the canceled text whether or not the file was moved.
    finish(std::string());
  });
  return true;
}

bool CEngineHandler::CollectLog(const std::map<std::u16string, std::u16string>& parameters, const Finish& finish) {
  const EngineServices& services = m_client->Engine();
  const std::shared_ptr<ILogMaker> logMaker = services.logMaker;
  if (!logMaker || logMaker->IsRunning()) {
    m_data = kFailReply;
    return false;
  }
  const auto field = parameters.find(u"full");
  const bool full = field != parameters.end() && field->second == u"true";
  // Weak, so that a log still being made does not keep the client alive; once it is gone the
  // callbacks skip the page command.
  const std::weak_ptr<ClientHandler> client = m_client;
  const auto enableQuit = services.enableQuitMenuItem;
  ShowFileDialog(false, 0, [finish, full, logMaker, client, enableQuit](const std::string& path) {
    if (path.empty()) return finish(std::string());
    auto started = [client, enableQuit] {
      // The end of the dialog has enabled Quit again, so it is disabled anew until the log is
      // finished.
      if (enableQuit) enableQuit(false);
      if (const auto handler = client.lock()) handler->FirePageCommand(Velmora::kPageCommandLogMakerStarted);
    };
    auto ended = [client, enableQuit](bool) {
      if (const auto handler = client.lock()) handler->FirePageCommand(Velmora::kPageCommandLogMakerEnded);
      if (enableQuit) enableQuit(true);
    };
    // The reply tells only whether the work began; its end reaches the page as a page command, the
    // same for a made and a failed log.
    finish(logMaker->Start(path, full, started, ended) ? kSuccessReply : kFailReply);
  });
  return true;
}

void CEngineHandler::LocalizedStringsCommand(ITrilloPostData& postData) {
  std::string text;
  Json::Value map;
  if (postData.getElementCount() == 1 && ReadSingleElement(postData, text) && Velmora::ParseJson(text, map) &&
      map.isObject()) {
    const EngineServices& services = m_client->Engine();
    (services.strings ? *services.strings : LocalizedStrings()).Set(map);
  }
  // Sent also when the body was unusable and the table stayed as it was.
  m_data = kOkReply;
}

void CEngineHandler::CopyToClipboard(ITrilloPostData& postData) {
  std::string text;
  const auto& clipboard = m_client->Engine().clipboard;
  // The conditions form one chain, so a bad body, a missing clipboard and a failed SetText all
  // give the failed reply.
  m_data = GetPostedString(postData, "data", text) && clipboard && clipboard->SetText(text) ? kOkReply : kFailedReply;
}

void CEngineHandler::BringProcessToFront(ITrilloPostData& postData) {
  std::string title;
  if (GetPostedString(postData, "data", title)) PostToMainWindow(kBringProcessToFrontMessage, std::move(title));
}

void CEngineHandler::PostToMainWindow(std::uint32_t message, std::string text) {
  const auto& post = m_client->Engine().postToMainWindow;
  if (!post) return;
  WindowMessage windowMessage;
  windowMessage.message = message;
  // The message owns its text: the next command cannot change it while the window reads it.
  windowMessage.text = std::move(text);
  post(std::move(windowMessage));
}
