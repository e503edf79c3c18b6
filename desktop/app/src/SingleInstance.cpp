/*
 * Finds other running instances of the program and lets one instance ask another to close.
 * CloseRunningInstances sets a named event, waits for the process to end and terminates it if it
 * does not. On the other side CloseTrilloListener waits for the same event and quits through the
 * menu handler, until StopCloseTrilloListener makes it ignore requests. process_mutex marks an
 * instance by a named mutex.
 */
#include "app/SingleInstance.h"

#include <unistd.h>

#include <mutex>
#include <sstream>

#include "app/DeskConsoleSettings.h"
#include "app/MenuHandler.h"
#include "app/ProgramObjects.h"
#include "app/SystemUtils.h"
#include "foundation/FileNames.h"
#include "foundation/Log.h"
#include "platform/Folders.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "platform/WindowMessages.h"

using Velmora::Platform::NamedEvent;
using Velmora::Platform::NamedMutex;
using Velmora::Platform::ToUtf16;

process_mutex globalInstanceMutex(ToUtf16(Velmora::kGlobalInstanceMutexName));
process_mutex sessionInstanceMutex(ToUtf16(Velmora::kSessionInstanceMutexName));

const std::uint32_t BringToFrontMessage =
    Velmora::Platform::RegisterWindowMessage(ToUtf16(Velmora::kBringToFrontMessageName));

namespace {

// Folds A to Z only and leaves other letters as they are, so the result does not depend on the
// locale.
std::u16string LowerAscii(std::u16string text) {
  for (char16_t& c : text) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return text;
}

// The close listener acts on a request only while the program has not begun to end.
std::mutex g_listenerLock;
bool g_listenerStopped = false;

}  // namespace

process_mutex::process_mutex(std::u16string name) : m_name(std::move(name)) {}

process_mutex::~process_mutex() {
  m_handle.Close();
  m_owned = false;
  m_name.clear();
}

NamedMutex process_mutex::create(const std::u16string& name) { return NamedMutex::CreateOrOpen(name); }

void process_mutex::try_create() {
  // An existing name leaves the handle closed. Another process may still create the mutex between
  // this test and the next line; Created() then tells that this one merely opened it.
  if (NamedMutex::Exists(m_name)) return;
  m_handle = create(m_name);
  m_owned = m_handle.IsOpen() && m_handle.Created();
}

bool process_mutex::other_instance_running() const {
  const std::optional<uid_t> ownSid = GetCurrentUserSid();
  const std::u16string ownName = LowerAscii(GetExecutableBaseName());
  const auto others = GetRunningProcessesMatching([&](const ProcessRecord& record) {
    return record.userSid && ownSid && !ownName.empty() && record.name == ownName && *record.userSid == *ownSid;
  });
  // This process passes its own filter, so one match is the program itself and two mean another
  // instance. An empty own name matches nothing and gives false.
  return others.size() > 1;
}

// Keeps the name, unlike the destructor, so try_create can be called again afterwards.
void process_mutex::close() {
  m_handle.Close();
  m_owned = false;
}

std::optional<uid_t> GetCurrentUserSid() { return geteuid(); }

std::u16string ExecutableBaseNameOf(const std::u16string& path) {
  const std::size_t slash = path.find_last_of(u"/\\");
  // "/opt/app/tool.bin" gives "tool" and "a.b.c" gives "a.b"; a path ending in a slash and a name
  // like ".tool" give an empty string.
  const std::u16string file = slash == std::u16string::npos ? path : path.substr(slash + 1);
  if (file.empty()) return {};
  // Programs on Linux carry no extension: a name without "." is the base name itself.
  const std::size_t dot = file.rfind(u'.');
  if (dot == std::u16string::npos) return file;
  if (dot == 0) return {};
  return file.substr(0, dot);
}

std::u16string GetExecutableBaseName() { return ExecutableBaseNameOf(ToUtf16(Velmora::Platform::ExecutablePath())); }

std::map<pid_t, std::u16string> GetRunningProcessesMatching(const std::function<bool(const ProcessRecord&)>& filter) {
  std::map<pid_t, std::u16string> matching;
  for (const auto& process : Velmora::Platform::ListProcesses()) {
    ProcessRecord record;
    record.processId = process.id;
    // The filter sees the name already cut and in lower case, so it must compare with a lower-case
    // name.
    record.name = LowerAscii(Velmora::ProcessUtilities::CutProcessName(process.name));
    record.userSid = process.uid;
    if (filter(record)) matching[record.processId] = record.name;
  }
  return matching;
}

// Returns 1 only when an instance still runs after the wait that follows its termination; the
// other ways out return 0.
int CloseRunningInstances(const std::u16string& processName, std::chrono::milliseconds closeWait,
                          std::chrono::milliseconds terminateWait) {
  VLM_TRACE_SCOPE();
  // Only this user's instances are asked and ended: the same program run by another user (root
  // may end any process) is none of ours.
  const std::optional<uid_t> ownUser = GetCurrentUserSid();
  if (!ownUser) return 0;
  std::map<pid_t, std::u16string> running = Velmora::ProcessUtilities::GetUserProcessesByName({processName}, *ownUser);
  // The list includes this process if it runs under that name, so a single entry needs no closing.
  if (running.size() < 2) return 0;

  {
    // With automatic reset one Set wakes one waiter and is then used up.
    NamedEvent closeEvent =
        NamedEvent::CreateOrOpen(ToUtf16(Velmora::kCloseEventName), NamedEvent::ResetMode::Automatic);
    if (closeEvent) closeEvent.Set();
  }

  running.erase(getpid());
  if (running.empty()) return 0;
  // One instance is handled per call: the map is ordered, so it is the one with the lowest process
  // id.
  const pid_t other = running.begin()->first;
  VLM_LOG_INFO("Asked the running instance " << other << " to close");
  std::unique_ptr<Velmora::Platform::ProcessHandle> process = Velmora::Platform::OpenProcess(other);
  if (!process) return 0;
  if (process->Wait(closeWait) == Velmora::Platform::WaitResult::Signalled) return 0;
  VLM_LOG_WARNING("The running instance " << other << " did not close: terminating it");
  if (!process->Terminate()) return 0;
  if (process->Wait(terminateWait) == Velmora::Platform::WaitResult::Signalled) return 0;
  VLM_LOG_ERROR("The running instance " << other << " still runs after being terminated");
  return 1;
}

int CloseRunningInstances() {
  const DeskConsoleSettings& settings = Settings();
  return CloseRunningInstances(settings.instanceProcessName, settings.instanceCloseWait,
                               settings.instanceTerminateWait);
}

void CloseTrilloListener() {
  VLM_TRACE_SCOPE();
  NamedEvent closeEvent = NamedEvent::CreateOrOpen(ToUtf16(Velmora::kCloseEventName), NamedEvent::ResetMode::Automatic);
  // A request made before the listener ran belongs to an earlier run.
  closeEvent.Reset();
  Velmora::LogDebug("Waiting for the close event", VLM_FUNC, Velmora::kLogExtra);
  // The stop flag is read only after a wake-up. StopCloseTrilloListener does not end the wait; it
  // makes the next request return without quitting.
  while (closeEvent.Wait() == Velmora::Platform::WaitResult::Signalled) {
    // Held across OnQuit, so StopCloseTrilloListener waits for a quit that has begun, and none
    // begins after it has returned. OnQuit must therefore not call it on this thread, as the mutex
    // is not recursive.
    std::lock_guard<std::mutex> lock(g_listenerLock);
    if (g_listenerStopped) return;
    Velmora::LogInfo("Close Trillo event received", VLM_FUNC, Velmora::kLogExtra);
    if (MenuHandler::OnQuit()) return;
    // Refused because a firmware update runs: a later request (the installer asks again) must
    // still be heard.
  }
  // Reached only when the wait ends without a signal; no request is heard from then on.
  Velmora::LogError("Cannot wait for the close event", VLM_FUNC, Velmora::kLogExtra);
}

void StopCloseTrilloListener() {
  std::lock_guard<std::mutex> lock(g_listenerLock);
  g_listenerStopped = true;
}

void AppQuitMessageLoop() {
  VLM_TRACE_SCOPE();
  if (const std::shared_ptr<IBrowserHost> host = GetBrowserHost()) host->QuitMessageLoop();
}

void SetCloseCompleteEvent() {
  VLM_TRACE_SCOPE();
  NamedEvent event = NamedEvent::CreateOrOpen(ToUtf16(Velmora::kCloseCompleteEventName), NamedEvent::ResetMode::Automatic);
  if (event) event.Set();
}
