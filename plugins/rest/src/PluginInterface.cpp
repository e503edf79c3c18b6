// The plug-in object: start and stop, the listener settings, the plug-in's own runtime session
// and its call-state queue.
#include "rest/PluginInterface.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "foundation/Log.h"
#include "platform/Folders.h"
#include "platform/Text.h"
#include "rest/CallServicesHandler.h"
#include "rest/DeviceServicesHandler.h"
#include "rest/EventManagerHandler.h"
#include "rest/HttpListener.h"
#include "rest/LocalCertificate.h"
#include "rest/RequestParsing.h"
#include "rest/RestHelpers.h"
#include "rest/ServiceLimits.h"
#include "rest/SessionManagerHandler.h"
#include "rest/SocketOwners.h"
#include "rest/UserPreferenceHandler.h"

namespace Velmora::Rest {
namespace {

const int kStatusAttached = 2;
const int kStatusDetached = 5;
const int kDeviceAdded = 1;
const int kDeviceRemoved = 2;

void Debug(const char* text, const char* function) { LogDebug(text, function, kLogExtra); }
void Info(const char* text, const char* function) { LogInfo(text, function, kLogExtra); }
// The most severe level, for failures nobody expected.
void Severe(const char* text, const char* function) { GetLogger()(1, text, function, kLogExtra); }

// Building a std::u16string from a null pointer is undefined, so null is turned into empty text
// here and the settings check then judges it like other input.
std::u16string TextOrEmpty(const char16_t* text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

// The name of a listener in the ports file.
std::string ListenerName(std::int32_t protocol) {
  if (protocol == kRestServiceHttps) return "https";
  if (protocol == kRestServiceHttp) return "http";
  // A protocol number without a name of its own still gets a distinct key, so 7 becomes
  // "listener7" and its line in the ports file stays readable.
  return "listener" + std::to_string(protocol);
}

// Logs why a setting was refused and answers its result.
int Refuse(int result, const char* what, const std::string& detail, const char* leave, const char* function) {
  // The two texts are joined as they come, so what has to bring its own separator, as in "Invalid
  // port number: ". Handing result back lets a caller log and leave in a single return statement.
  std::ostringstream line;
  line << what << detail;
  LogStreamError(line, function, kLogExtra);
  Debug(leave, function);
  return result;
}

const char* const kLeaveInvalid = "Leave CPluginInterface::setSettings() method: Invalid arguments...";
const char* const kLeaveNotStopped = "Leave CPluginInterface::setSettings() method: Failed to stop server...";
const char* const kLeaveNotStarted = "Leave CPluginInterface::setSettings() method: Failed to restart server...";
const char* const kNotStarted = "Failed to restart the RESTful server with given settings: ";

// An empty answer means there is no run folder. Both writePortsFile and removePortsFile take it as
// nothing to do, so the listeners work without a ports file.
std::string PortsFilePath() {
  const std::string folder = Platform::RunFolder();
  return folder.empty() ? std::string() : folder + "/" + kPortsFileName;
}

}  // namespace

CPluginInterface::CPluginInterface() = default;

// A session manager that is still set means init ran without a matching exit, so the full teardown
// runs first. Everything sits inside the try because an exception leaving a destructor would end
// the process.
CPluginInterface::~CPluginInterface() {
  VLM_TRACE_SCOPE();
  try {
    if (getSessionManager() != nullptr) exit();
    // Listeners started through the settings face alone, without init, end here; they go before
    // the tables their requests use.
    deadSessionTimer.reset();
    std::lock_guard<std::mutex> lock(settingsLock);
    for (auto& entry : listeners) entry.second.server.reset();
    handlers.clear();
  } catch (...) {
    Severe("Unexpected error while destroying the plug-in", "CPluginInterface::~CPluginInterface");
  }
}

CPluginInterface* CPluginInterface::getInstance() { return GetOrCreate(); }

CPluginInterface* CPluginInterface::getExistingInstance() { return Instance(); }

// Registers with the runtime first, then starts the listeners, then the timers. The order matters
// because the handlers built for each listener are given the session manager and host stored here.
// A result of 0 does not promise that both listeners run: one whose port is busy is left to the
// retry timer. On a result of 1 the registration has already been undone.
int CPluginInterface::init(ISessionManager* manager, ISessionManagerInt* runtimeHost) {
  VLM_TRACE_SCOPE();
  const char* const function = "CPluginInterface::init";
  Debug("Into CPluginInterface::Init() method...", function);
  try {
    if (manager == nullptr || runtimeHost == nullptr) throw std::invalid_argument("no session manager");
    {
      // The lock covers just the two assignments. The runtime is called further down without it,
      // so a callback that asks for getSessionManager does not block on this thread.
      std::lock_guard<std::mutex> lock(runtimeLock);
      sessionManager = manager;
      host = runtimeHost;
    }
    if (LogCallback sink = runtimeHost->getLogCallback()) SetLogger(sink);
    ISession* own = nullptr;
    runtimeHost->registerSession(kRestPluginName, kRestPluginId, &own);
    {
      std::lock_guard<std::mutex> lock(activeDeviceLock);
      session.reset(own);
    }
    manager->setPluginStatus(kRestPluginId, kStatusAttached);
    {
      // The queue has to exist before the sink is registered, because a call state that arrives
      // while there is no queue is discarded by OnCallStateChanged.
      std::lock_guard<std::mutex> lock(eventQueueLock);
      sessionManagerEvents = std::make_unique<std::deque<std::int32_t>>();
    }
    smEventsSink = std::make_unique<SMEvents>(*this);
    manager->registerCallback(smEventsSink.get());
  } catch (...) {
    Severe("Unexpected error while getting SessionManager from Trillo3G", function);
    // Works from any point of the failed sequence: the session, the sink and the manager are each
    // tested before use, so steps that never happened are skipped.
    unregisterFromTrillo();
    return 1;
  }

  getActiveDevice();

  // HTTPS first: when it cannot run, HTTP is not tried. A port that another socket holds (another
  // user's program that came first, say) does not drop the plug-in: the listener is tried again.
  for (const std::int32_t protocol : {kRestServiceHttps, kRestServiceHttp}) {
    bool portBusy = false;
    const int result = startDefaultListener(protocol, &portBusy);
    // Only a port in use sets portBusy. Other failures, such as a certificate that cannot be made,
    // fall through to the block below and end the start.
    if (result != 0 && portBusy) {
      std::lock_guard<std::mutex> lock(retryLock);
      busyListeners.insert(protocol);
      continue;
    }
    if (result != 0) {
      std::ostringstream line;
      line << "Failed to start the RESTful server. Returned error code: " << result;
      LogStreamError(line, function, kLogExtra);
      exit();
      return 1;
    }
  }

  {
    std::lock_guard<std::mutex> lock(retryLock);
    if (!busyListeners.empty() && !listenerRetryTimer) {
      listenerRetryTimer = std::make_unique<Timer>("Timer_CPluginInterface_ListenerRetry");
      // Taking the larger of the two values keeps a longest delay set below the first one from
      // shortening the wait. With 1000 and 5000 the function turns 1000 into 2000, then 4000, then
      // 5000, where it stays.
      const std::int64_t longest = std::max(m_listenerRetry.longestMs, m_listenerRetry.firstMs);
      listenerRetryTimer->StartPeriodically([this] { retryBusyListeners(); }, m_listenerRetry.firstMs,
                                            [longest](std::int64_t current) { return std::min(current * 2, longest); });
    }
  }

  if (!deadSessionTimer) {
    deadSessionTimer = std::make_shared<Timer>(kDeadSessionTimerName);
    // The callback captures a plain pointer because a captured shared_ptr would make the timer own
    // itself through its callback and never be freed. Reset comes after TimerElapsed has returned,
    // so the work of one tick is finished before the timer is touched again.
    Timer* timer = deadSessionTimer.get();
    deadSessionTimer->StartOnce(
        [this, timer] {
          TimerElapsed();
          timer->Reset();
        },
        m_deadSessionPolicy.tickMs);
  }
  Debug("Leave CPluginInterface::Init() method...", function);
  return 0;
}

void CPluginInterface::retryBusyListeners() {
  // Held across startDefaultListener, which takes settingsLock inside applySettings. The lock
  // order is therefore retryLock first, then settingsLock; code that already holds settingsLock
  // must not ask for retryLock, or two threads can wait for each other.
  std::lock_guard<std::mutex> lock(retryLock);
  for (auto it = busyListeners.begin(); it != busyListeners.end();) {
    bool portBusy = false;
    const int result = startDefaultListener(*it, &portBusy);
    if (result == 0) {
      std::ostringstream line;
      line << "The " << ListenerName(*it) << " listener runs after its port was free again";
      LogStreamInfo(line, "CPluginInterface::retryBusyListeners", kLogExtra);
    }
    // An entry stays only while its port is still busy. Success removes it, and so does a failure
    // of another kind, which is not tried again. Using the iterator that erase returns keeps the
    // loop valid after a removal.
    it = result == 0 || !portBusy ? busyListeners.erase(it) : std::next(it);
  }
  if (busyListeners.empty() && listenerRetryTimer) listenerRetryTimer->Stop();
}

int CPluginInterface::startDefaultListener(std::int32_t protocol, bool* portBusy) {
  const bool secure = protocol == kRestServiceHttps;
  std::u16string port = secure ? kDefaultHttpsPort : kDefaultHttpPort;
  const char* moved = std::getenv(secure ? kHttpsPortVariable : kHttpPortVariable);
  // An empty variable counts as unset. Because applySettings is called with anyPortAllowed, a
  // value of "0" here asks the system for any free port.
  if (moved != nullptr && moved[0] != '\0') port = Platform::ToUtf16(moved);
  return applySettings(kDefaultResourcePath, kDefaultIp, port.c_str(), protocol, true, portBusy);
}

// Takes things down in the reverse sense of init: timers, listeners, then the runtime
// registration. It may run again after a finished exit, since timers, servers and manager are each
// tested before use. The result is 1 when a listener could not be stopped, yet the remaining steps
// are still carried out.
int CPluginInterface::exit() {
  VLM_TRACE_SCOPE();
  const char* const function = "CPluginInterface::exit";
  Debug("Into CPluginInterface::Exit() method...", function);
  if (deadSessionTimer) {
    Debug("Stop Timer_CPluginInterface_DeadSessions.", function);
    deadSessionTimer->Stop();
    deadSessionTimer.reset();
    Info("Timer_CPluginInterface_DeadSessions is stopped.", function);
  }
  if (listenerRetryTimer) {
    // The timer goes before the listeners, as its callback could start one again during the
    // teardown. It is stopped without holding retryLock, which the callback itself takes: a stop
    // that waits for a running callback would otherwise never return.
    listenerRetryTimer->Stop();
    listenerRetryTimer.reset();
  }
  {
    std::lock_guard<std::mutex> lock(retryLock);
    busyListeners.clear();
  }

  // Every listener's worker threads are joined before anything a request uses goes away. A
  // listener that cannot be stopped does not stop the rest of the teardown: the runtime must
  // not keep calling an object that is about to be released.
  bool stopFailed = false;
  {
    std::lock_guard<std::mutex> lock(settingsLock);
    for (auto& entry : listeners) {
      if (!entry.second.server) continue;
      try {
        entry.second.server->stop();
        // Only the server is dropped and its record stays in the map. getSettings can still answer
        // with the last settings, and a later applySettings finds no server and builds a new one.
        entry.second.server.reset();
        Info("Server is down", function);
      } catch (const std::exception& error) {
        std::ostringstream line;
        line << "Failed to stop the RESTful server: " << error.what();
        LogStreamError(line, function, kLogExtra);
        stopFailed = true;
      }
    }
    // A listener that failed to stop may still be serving requests through its handlers, so one
    // failure keeps all of them alive.
    if (!stopFailed) handlers.clear();
    removePortsFile();
  }

  shutdownSystem();
  unregisterFromTrillo();
  {
    // A device event delivered before the sink was unregistered may have cached a device again.
    DeviceRef released;
    // Locals are destroyed in reverse order, so this lock is released before the device reference
    // declared above it. Whatever releasing the device sets off then runs without activeDeviceLock
    // held.
    std::lock_guard<std::mutex> lock(activeDeviceLock);
    released = std::move(activeDevice);
  }
  Debug("Leave CPluginInterface::Exit() method...", function);
  return stopFailed ? 1 : 0;
}

void CPluginInterface::unregisterFromTrillo() {
  VLM_TRACE_SCOPE();
  const char* const function = "CPluginInterface::unregisterFromTrillo";
  Debug("Into CPluginInterface::unregisterFromTrillo() method...", function);
  ISessionManager* manager = getSessionManager();
  SessionRef own;
  {
    std::lock_guard<std::mutex> lock(activeDeviceLock);
    // Moving the session out under the lock leaves other threads with an empty reference at once,
    // while the local one keeps the session alive until the runtime has unregistered it.
    own = std::move(session);
  }
  if (manager != nullptr) {
    manager->setPluginStatus(kRestPluginId, kStatusDetached);
    // The sink is unregistered before it is destroyed, so the runtime does not keep a pointer to a
    // deleted object. The queue it fills goes last.
    if (smEventsSink) manager->unregisterCallback(smEventsSink.get());
    smEventsSink.reset();
    {
      std::lock_guard<std::mutex> lock(eventQueueLock);
      sessionManagerEvents.reset();
    }
    if (own) manager->unregisterSession(own.get());
  }
  own.reset();
  {
    std::lock_guard<std::mutex> lock(runtimeLock);
    // Cleared at the end, since this also marks the plug-in as detached: the destructor looks at
    // the pointer to decide whether exit is still due.
    sessionManager = nullptr;
    host = nullptr;
  }
  Debug("Leave CPluginInterface::unregisterFromTrillo() method...", function);
}

int CPluginInterface::getPluginName(char16_t* buffer, int length) {
  VLM_TRACE_SCOPE();
  const std::u16string name = kRestPluginName;
  // The length counts the terminating zero, so a name of four characters needs at least 5.
  // Comparing as signed numbers also refuses zero and negative lengths.
  if (buffer == nullptr || length <= static_cast<int>(name.size())) {
    std::ostringstream line;
    line << "CPluginInterface::getPluginName(): Length: Invalid parameter: " << length;
    LogStreamError(line, "CPluginInterface::getPluginName", kLogExtra);
    return 1;
  }
  name.copy(buffer, name.size());
  buffer[name.size()] = u'\0';
  return 0;
}

int CPluginInterface::setSettings(const char16_t* path, const char16_t* ip, const char16_t* port, std::int32_t protocol) {
  // Passing false gives port "0" no special meaning for outside callers; it goes through the
  // ordinary port check as written.
  return applySettings(path, ip, port, protocol, false);
}

// Answers 0 when the listener runs, 1 when the address is refused or the start fails, 2 for a bad
// port and 3 when the running listener cannot be taken down. portBusy is written only when the
// port is in use, so the caller must set it to false beforehand.
int CPluginInterface::applySettings(const char16_t* pathText, const char16_t* ipText, const char16_t* portText,
                                    std::int32_t protocol, bool anyPortAllowed, bool* portBusy) {
  VLM_TRACE_SCOPE();
  const char* const function = "CPluginInterface::setSettings";
  Debug("Into CPluginInterface::setSettings() method...", function);
  const std::u16string path = TextOrEmpty(pathText);
  const std::u16string ip = TextOrEmpty(ipText);
  const std::u16string port = TextOrEmpty(portText);

  // Everything is checked before anything changes: a refused setting leaves the listener as it
  // was. Only loopback literals are taken: the service has no authentication of its own.
  const bool anyPort = anyPortAllowed && port == u"0";
  ListenerEndpoint endpoint;
  std::string problem;
  // Port 0 is not handed to the check; "1" stands in for it, so that the address is still
  // examined. The real 0 is put into the endpoint afterwards.
  const int check = CheckListenerSettings(ip, anyPort ? std::u16string(u"1") : port, endpoint, problem);
  if (check == 2) return Refuse(2, "Invalid port number: ", problem, kLeaveInvalid, function);
  if (check != 0) return Refuse(1, kNotStarted, problem, kLeaveNotStarted, function);
  if (anyPort) endpoint.port = 0;

  // Held until the method returns, which makes changes of settings run one after another. The
  // private helpers called below rely on it and do not lock again, as std::mutex must not be
  // locked twice by one thread.
  std::lock_guard<std::mutex> lock(settingsLock);
  const auto found = listeners.find(protocol);
  std::shared_ptr<HttpListener> server = found != listeners.end() ? found->second.server : nullptr;
  if (server) {
    try {
      server->clear();
      Info("The server is down", function);
    } catch (const std::exception& error) {
      return Refuse(3, "Failed to stop the RESTful server: ", error.what(), kLeaveNotStopped, function);
    }
  }
  try {
    if (server) {
      // A listener that already exists is moved rather than replaced, so an HTTPS one keeps the
      // certificate it was given when it was created.
      server->setEndpoint(endpoint.address, endpoint.port);
    } else {
      auto created = std::make_shared<HttpListener>();
      created->setEndpoint(endpoint.address, endpoint.port);
      if (protocol == kRestServiceHttps) {
        Info("Setting certificate", function);
        // The installation's own certificate, made on first use; never one from the current
        // directory.
        const std::string certificate = DefaultCertificatePath();
        EnsureLocalCertificate(certificate);
        created->useTls(certificate);
      }
      server = std::move(created);
    }
    Info("Setting handlers", function);
    setHandlers(protocol, NarrowLowBytes(path), *server);
    server->setNotFoundHandler(&CPluginInterface::errorHandler);
    server->start();
    Info("The server is up", function);
    // The port is read back after start, when the system has chosen one. A request for "0" is thus
    // stored as, say, "49731", and getSettings reports a port that clients can dial.
    const std::u16string storedPort = anyPort ? Platform::ToUtf16(std::to_string(server->port())) : port;
    listeners[protocol] = ListenerRecord{server, path, ip, storedPort};
  } catch (const AddressInUse& error) {
    writePortsFile();
    if (portBusy != nullptr) *portBusy = true;
    const std::optional<uid_t> holder = TcpListenerUid(endpoint.address.find(':') != std::string::npos ? AF_INET6 : AF_INET, error.port());
    const std::string who = holder ? DescribeUser(*holder) : std::string("a user the system does not name");
    return Refuse(1, kNotStarted, std::string(error.what()) + ", held by " + who, kLeaveNotStarted, function);
  } catch (const std::exception& error) {
    writePortsFile();  // a listener that was being moved no longer listens
    return Refuse(1, kNotStarted, error.what(), kLeaveNotStarted, function);
  }
  {
    std::ostringstream line;
    line << "Listening on " << endpoint.address << ":" << server->port() << (server->isSecure() ? " (HTTPS)" : " (HTTP)");
    LogStreamInfo(line, function, kLogExtra);
  }
  writePortsFile();
  Debug("Leave CPluginInterface::setSettings() method...", function);
  return 0;
}

// Needs settingsLock held by the caller, because it changes the handlers map.
void CPluginInterface::setHandlers(std::int32_t protocol, const std::string& resourcePath, HttpListener& server) {
  VLM_TRACE_SCOPE();
  const char* const function = "CPluginInterface::setHandlers";
  Debug("Into CPluginInterface::setHandlers() method...", function);
  std::list<std::unique_ptr<CWebServiceHandler>> created;
  created.push_back(std::make_unique<CDeviceServicesHandler>(resourcePath));
  created.push_back(std::make_unique<CCallServicesHandler>(resourcePath, getSessionManager()));
  created.push_back(std::make_unique<CSessionManagerHandler>(resourcePath));
  created.push_back(std::make_unique<CEventManagerHandler>(resourcePath));
  created.push_back(std::make_unique<CUserPreferenceHandler>(resourcePath, getSessionManager(), getHost()));
  for (auto& handler : created) handler->addHandlerToServer(server);
  // Moving the list moves only the owning pointers, so the handlers keep the addresses under which
  // they were added to the server. The assignment destroys the previous handlers of this protocol,
  // which is why applySettings clears a running server first.
  handlers[protocol] = std::move(created);
  Debug("Leave CPluginInterface::setHandlers() method...", function);
}

std::size_t CPluginInterface::handlerCount() {
  std::lock_guard<std::mutex> lock(settingsLock);
  std::size_t count = 0;
  for (const auto& entry : handlers) count += entry.second.size();
  return count;
}

// Lengths count char16_t units including the terminating zero. All three buffers are checked
// before the first is written, so a refused call leaves the caller's buffers untouched.
int CPluginInterface::getSettings(char16_t* path, char16_t* ip, char16_t* port, std::int32_t pathLength,
                                  std::int32_t ipLength, std::int32_t portLength, std::int32_t protocol) {
  VLM_TRACE_SCOPE();
  const char* const function = "CPluginInterface::getSettings";
  std::lock_guard<std::mutex> lock(settingsLock);
  const auto found = listeners.find(protocol);
  if (found == listeners.end()) {
    LogError("CPluginInterface::getSettings():Invalid protocol", function, kLogExtra);
    return 2;
  }
  Debug("Into CPluginInterface::getSettings() method...", function);
  const ListenerRecord& record = found->second;
  const auto fits = [](const std::u16string& text, std::int32_t length) {
    // The sign is tested first, since a negative length cast to std::size_t would become huge and
    // let any text pass.
    return length > 0 && text.size() < static_cast<std::size_t>(length);
  };
  const char* problem = nullptr;
  if (path == nullptr || ip == nullptr || port == nullptr) {
    problem = "CPluginInterface::getSettings(): Resource Path, IP Address or Port Number is NULL";
  } else if (!fits(record.resourcePath, pathLength)) {
    problem = "CPluginInterface::getSettings(): Path Length: Invalid argument passed";
  } else if (!fits(record.ip, ipLength)) {
    problem = "CPluginInterface::getSettings(): IP Length: Invalid argument passed";
  } else if (!fits(record.port, portLength)) {
    problem = "CPluginInterface::getSettings(): Port Length: Invalid argument passed";
  }
  if (problem != nullptr) {
    LogError(problem, function, kLogExtra);
    Debug("Leave CPluginInterface::getSettings() method: Invalid arguments...", function);
    return 2;
  }
  const auto copy = [](const std::u16string& text, char16_t* buffer) {
    // copy writes no terminator, so the next line adds it; the check above has left room for that
    // one extra unit.
    text.copy(buffer, text.size());
    buffer[text.size()] = u'\0';
  };
  copy(record.resourcePath, path);
  copy(record.ip, ip);
  copy(record.port, port);
  Debug("Leave CPluginInterface::getSettings() method...", function);
  return 0;
}

int CPluginInterface::popSessionManagerEvents(const std::shared_ptr<IntList>& list) {
  VLM_TRACE_SCOPE();
  const char* const function = "CPluginInterface::popSessionManagerEvents";
  Debug("Into CPluginInterface::popSessionManagerEvents() method...", function);
  if (!list) {
    Debug("Leave CPluginInterface::popSessionManagerEvents() method: Invalid arguments: NULL...", function);
    return 2;
  }
  // The list is emptied even when there is no queue, so the caller never mistakes states from an
  // earlier call for new ones.
  list->clear();
  {
    std::lock_guard<std::mutex> lock(eventQueueLock);
    if (sessionManagerEvents) {
      // Copying and clearing under one lock hands out each state once: a state that arrives
      // meanwhile waits for the lock and is kept for the next call.
      list->insert(list->end(), sessionManagerEvents->begin(), sessionManagerEvents->end());
      sessionManagerEvents->clear();
    }
  }
  Debug("Leave CPluginInterface::popSessionManagerEvents() method...", function);
  return 0;
}

void CPluginInterface::errorHandler(const HttpRequest&, HttpConnection& connection) {
  const char* const function = "CPluginInterface::errorHandler";
  Debug("Into CPluginInterface::errorHandler() method...", function);
  connection.send(NotFoundResponse());
  Debug("Leave CPluginInterface::errorHandler() method...", function);
}

ISessionManager* CPluginInterface::getSessionManager() {
  // Protects reading the pointer, not the use of it afterwards. The answer is null before init and
  // after exit, so callers have to test it.
  std::lock_guard<std::mutex> lock(runtimeLock);
  return sessionManager;
}

ISessionManagerInt* CPluginInterface::getHost() {
  std::lock_guard<std::mutex> lock(runtimeLock);
  return host;
}

// Answers 0 when the protocol has no running server. It takes settingsLock itself, so it must not
// be called from code that already holds that lock.
std::uint16_t CPluginInterface::listenerPort(std::int32_t protocol) {
  std::lock_guard<std::mutex> lock(settingsLock);
  const auto found = listeners.find(protocol);
  return found != listeners.end() && found->second.server ? found->second.server->port() : 0;
}

// The caller holds settingsLock while the map is read. Each listening server adds a line such as
// "http=8080"; the others are left out, so a listener that went down disappears at the next write.
void CPluginInterface::writePortsFile() {
  const std::string path = PortsFilePath();
  if (path.empty()) return;
  std::string content;
  for (const auto& entry : listeners) {
    if (entry.second.server && entry.second.server->isListening()) {
      content += ListenerName(entry.first) + "=" + std::to_string(entry.second.server->port()) + "\n";
    }
  }
  // Written aside and renamed, so a reader never sees half a file.
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = fd >= 0;
  if (written) {
    written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    // close stands on the left of the && so that it runs even after a failed write; the other way
    // round, the descriptor would leak.
    written = ::close(fd) == 0 && written;
  }
  // A failure leaves the previous ports file in place and costs only a warning, as the listeners
  // themselves are not affected.
  if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    LogWarning("The listeners' ports could not be written to the run folder", "CPluginInterface::writePortsFile", kLogExtra);
  }
}

void CPluginInterface::removePortsFile() {
  const std::string path = PortsFilePath();
  if (!path.empty()) ::unlink(path.c_str());
}

bool CPluginInterface::SMEvents::OnCallStateChanged(const CallStateEventArgs& args) {
  std::lock_guard<std::mutex> lock(m_owner.eventQueueLock);
  // There is no queue before init or after unregistering, and states arriving then are dropped
  // silently. A result above 0 means older entries had to make room, so a reader that polls too
  // rarely loses the oldest states first.
  if (m_owner.sessionManagerEvents && AppendBounded(*m_owner.sessionManagerEvents, args.callState) > 0) {
    LogWarning("Call-state queue is full: the oldest call state was dropped", "CPluginInterface::SMEvents::OnCallStateChanged",
               kLogExtra);
  }
  return true;
}

bool CPluginInterface::SMEvents::OnDeviceStateChanged(const DeviceStateEventArgs& args) {
  if (args.state == kDeviceAdded) {
    m_owner.attachToDevice();
  } else if (args.state == kDeviceRemoved) {
    // The path is a fixed array that may be filled to its last element without a terminator, so
    // the scan is bounded by the array's size as well as by the first zero.
    std::size_t length = 0;
    while (length < std::size(args.devicePath) && args.devicePath[length] != u'\0') ++length;
    m_owner.detachFromDevice(std::u16string(args.devicePath, length));
  }
  return true;
}

}  // namespace Velmora::Rest
