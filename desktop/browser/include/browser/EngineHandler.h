// The engine command handler: what the pages ask of DeskConsole itself ("engineapi" requests):
// file dialogs, the log archive, saving the cloud-validation results, checking a local firmware
// archive, the clipboard, bringing windows to the front, the user-interface language and texts,
// the ready signal and shutdown. Each command is the second path segment; its parameters come in
// the body. Replies are short JSON texts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "browser/CustomHandlers.h"
#include "platform/WindowMessages.h"
#include "platform/browser/Clipboard.h"
#include "platform/browser/FileDialogs.h"
#include "trillo/Managers.h"

class ClientHandler;
class LocalizedStringTable;

// Posted to the main window by "bringtofront".
inline constexpr std::uint32_t kBringToFrontMessage = 1242;
// Posted to the main window by "bringprocesstofront"; the message's text is the window title.
inline constexpr std::uint32_t kBringProcessToFrontMessage = 1243;

// The bytes read of a command's body.
inline constexpr int kPostBufferSize = 131072;

// The reply of a command that has nothing to say.
inline constexpr const char kCanceledReply[] = "{ \"status\":\"canceled\"}";

// Makes the log archive on a thread of its own, so that the pages' requests go on being answered.
class ILogMaker {
 public:
  virtual ~ILogMaker() = default;
  virtual bool IsRunning() const = 0;
  // Starts making the archive at `archivePath` (as the user chose it) and returns at once; false,
  // and nothing started, while an archive is being made. `started` and `ended` run on the log
  // maker's thread.
  virtual bool Start(const std::string& archivePath, bool full, std::function<void()> started,
                     std::function<void(bool made)> ended) = 0;
};

// The diagnostics' log maker, reading the running runtime's objects.
std::shared_ptr<ILogMaker> MakeDiagnosticsLogMaker();

// What the commands reach outside the browser host. Every member may be left empty: the
// command then does nothing (dialogs count as cancelled, the clipboard and log maker as failed).
struct EngineServices {
  std::string uiLanguage = "en-US";
  std::shared_ptr<Velmora::Platform::FileDialogs> fileDialogs;
  std::shared_ptr<Velmora::Platform::Clipboard> clipboard;
  std::shared_ptr<ILogMaker> logMaker;
  // The tray menu's Quit item, disabled while a dialog is open or a log archive is being made.
  std::function<void(bool enabled)> enableQuitMenuItem;
  // Posts a message to the main window's procedure.
  std::function<void(Velmora::Platform::WindowMessage message)> postToMainWindow;
  // The texts of the dialog titles; null: the process-wide table.
  std::shared_ptr<LocalizedStringTable> strings;
};

class CEngineHandler : public CCustomHandler {
 public:
  explicit CEngineHandler(std::shared_ptr<ClientHandler> client);

  // False (the request is cancelled) for a path whose first segment is not "engineapi", without
  // a second segment, or naming no command. A command that waits for the user answers later.
  bool ProcessRequest(std::shared_ptr<const Velmora::Platform::Request> request,
                      std::shared_ptr<Velmora::Platform::ResourceCallback> callback) override;

  // The body's form fields (name=value&..., nothing decoded), when the body is one element.
  static std::map<std::u16string, std::u16string> GetPostParameters(ITrilloPostData& postData);
  // The string member `member` of the body's JSON object.
  static bool GetPostedString(ITrilloPostData& postData, const char* member, std::string& text);

 private:
  using Finish = std::function<void(std::string reply)>;
  // Shows the file dialog of `kind` (0 archive, 1 CSV, 2 sound) and hands the chosen path ("" when
  // cancelled) to `chosen` on the IO thread.
  void ShowFileDialog(bool open, int kind, std::function<void(const std::string& path)> chosen);
  // Ends a command that answered later.
  void Complete(std::shared_ptr<Velmora::Platform::ResourceCallback> callback, std::string reply);

  bool BrowseLocal(const Finish& finish);
  bool BrowseLocalPlayGreeting(const Finish& finish);
  bool SaveCloudValidationResults(const std::map<std::u16string, std::u16string>& parameters, const Finish& finish);
  bool CollectLog(const std::map<std::u16string, std::u16string>& parameters, const Finish& finish);
  void LocalizedStringsCommand(ITrilloPostData& postData);
  void CopyToClipboard(ITrilloPostData& postData);
  void BringProcessToFront(ITrilloPostData& postData);
  void PostToMainWindow(std::uint32_t message, std::string text);

  std::shared_ptr<ClientHandler> m_client;
};

// Decodes a form field: "+" is a blank, then percent escapes (UTF-8 bytes).
std::string FormDecode(const std::string& value);

// Whether `path` is a results file the runtime made: a regular file ending in ".csv", named
// without "." or ".." steps or links, directly inside a private temporary folder of this user.
bool IsIssuedCsvTempFile(const std::string& path);
