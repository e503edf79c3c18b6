/*
 * Finds the login session and user this process acts for, and tells listeners when its session
 * becomes active or stops being so. Lookups go through sd-login, whose session ids are filtered by
 * SafeSessionId before they are handed on, and through the password database. A subscription hears
 * of changes by two routes: a watch on the queue's main context calls the listener directly, while
 * Inject posts to the queue. Both check the same active flag on the queue's thread. The
 * process-wide provider is created at first use unless one was set before.
 */
#include "platform/Sessions.h"

#include <glib-unix.h>
#include <glib.h>
#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "platform/Text.h"
#include "platform/WindowMessages.h"

namespace Velmora::Platform {

namespace {

// Keeps the allowed characters and drops the others without an error, so "c1/../2" becomes "c12".
// A null id, or one with no allowed character, gives an empty string, which CurrentSessionId takes
// as no id.
std::string SafeSessionId(const char* id) {
  std::string safe;
  if (id == nullptr) return safe;
  for (const char* c = id; *c != '\0'; ++c) {
    const bool keep = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                      *c == '_' || *c == '-';
    if (keep) safe += *c;
  }
  return safe;
}

// Takes a string that sd-login allocated.
std::string Adopt(char* text) {
  // sd-login hands out malloc memory, hence free and not delete. Null becomes an empty string,
  // because a std::string must not be built from a null pointer.
  std::string result = text != nullptr ? text : "";
  free(text);
  return result;
}

// The text fields of entry point into buffer, so the caller must keep the buffer alive and
// unchanged while it reads them. getpwuid_r also returns 0 for a uid without an entry and then
// leaves found null, so both are checked. An entry that needs more than 16384 bytes counts as a
// failure.
bool ReadPasswd(uid_t uid, passwd& entry, std::vector<char>& buffer) {
  buffer.assign(16384, '\0');
  passwd* found = nullptr;
  return getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
}

}  // namespace

// Takes the first usable id from three sources in order: the environment, the session that holds
// this process (pid 0 means the caller), then the user's display session. The result is empty when
// none of them answers.
std::string CurrentSessionId() {
  std::string id = SafeSessionId(std::getenv("XDG_SESSION_ID"));
  if (!id.empty()) return id;
  char* session = nullptr;
  if (sd_pid_get_session(0, &session) >= 0) {
    id = SafeSessionId(session);
    free(session);
    if (!id.empty()) return id;
  }
  // A program started by the user's service manager belongs to no session of its own: it goes
  // with the user's graphical session.
  if (sd_uid_get_display(geteuid(), &session) >= 0) {
    id = SafeSessionId(session);
    free(session);
  }
  return id;
}

std::u16string UserNameOf(uid_t uid) {
  passwd entry{};
  std::vector<char> buffer;
  if (!ReadPasswd(uid, entry, buffer) || entry.pw_name == nullptr) return {};
  return ToUtf16(entry.pw_name);
}

std::u16string CurrentUserName() { return UserNameOf(geteuid()); }

// The caller sets user.uid first, as it is the key of the lookup. On failure user is left
// unchanged; sessionId and display are not filled here in either case.
bool CompleteSessionUser(SessionUser& user) {
  passwd entry{};
  std::vector<char> buffer;
  if (!ReadPasswd(user.uid, entry, buffer)) return false;
  user.gid = entry.pw_gid;
  user.userName = ToUtf16(entry.pw_name != nullptr ? entry.pw_name : "");
  user.homeFolder = entry.pw_dir != nullptr ? entry.pw_dir : "";
  user.shell = entry.pw_shell != nullptr ? entry.pw_shell : "";
  return true;
}

// ---------------------------------------------------------------------------------------------
// Subscriptions

struct ConsoleSessionProvider::Subscriber {
  MessageQueue* queue;
  Listener listener;
  // Read and written on the queue's thread only: a change posted before the subscription ended
  // must not reach the listener after it.
  bool active = true;
};

class ConsoleSessionProvider::SubscriptionImpl : public Subscription {
 public:
  SubscriptionImpl(ConsoleSessionProvider* provider, std::shared_ptr<Subscriber> subscriber)
      : provider_(provider), subscriber_(std::move(subscriber)) {}
  // Has to run on the queue's thread, since active is a plain bool that is read there. The watch
  // goes first so that it can report nothing more, clearing active silences changes already
  // posted, and Remove waits for an Inject in progress, after which the queue may go away.
  ~SubscriptionImpl() override {
    watch_.reset();
    subscriber_->active = false;
    provider_->Remove(subscriber_.get());
  }
  void SetWatch(std::unique_ptr<Subscription> watch) { watch_ = std::move(watch); }

 private:
  // Not owned: the provider must outlive its subscriptions, because their destructor calls Remove
  // on it.
  ConsoleSessionProvider* provider_;
  std::shared_ptr<Subscriber> subscriber_;
  std::unique_ptr<Subscription> watch_;
};

ConsoleSessionProvider::~ConsoleSessionProvider() = default;

std::unique_ptr<ConsoleSessionProvider::Subscription> ConsoleSessionProvider::Subscribe(MessageQueue& queue,
                                                                                        Listener listener) {
  auto subscriber = std::make_shared<Subscriber>();
  subscriber->queue = &queue;
  subscriber->listener = std::move(listener);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    subscribers_.push_back(subscriber);
  }
  auto subscription = std::make_unique<SubscriptionImpl>(this, subscriber);
  // The watch calls the listener without a post in between, so an override of Watch must report on
  // the queue's thread.
  subscription->SetWatch(Watch(queue, [subscriber](ConsoleSessionChange change) {
    if (subscriber->active) subscriber->listener(change);
  }));
  return subscription;
}

void ConsoleSessionProvider::Inject(ConsoleSessionChange change) {
  // Posting under the lock: a subscription that ends waits for it, so its queue still exists.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& subscriber : subscribers_) {
    // The task shares ownership of the subscriber, so one that runs after the subscription ended
    // still finds the active flag to check.
    subscriber->queue->Post([subscriber, change]() {
      if (subscriber->active) subscriber->listener(change);
    });
  }
}

// A provider that doesn't override this has no source of changes of its own, and its subscribers
// hear from Inject alone.
std::unique_ptr<ConsoleSessionProvider::Subscription> ConsoleSessionProvider::Watch(MessageQueue&, Listener) {
  return nullptr;
}

void ConsoleSessionProvider::Remove(Subscriber* subscriber) {
  std::lock_guard<std::mutex> lock(mutex_);
  subscribers_.erase(std::remove_if(subscribers_.begin(), subscribers_.end(),
                                    [subscriber](const auto& entry) { return entry.get() == subscriber; }),
                     subscribers_.end());
}

// ---------------------------------------------------------------------------------------------
// logind

std::optional<SessionUser> LogindSessionProvider::ActiveSessionUser() {
  // seat0 is asked first and left out when the other seats are added, so it isn't tried twice. If
  // sd_get_seats fails, count is negative, the loop is skipped and seat0 is the only candidate.
  std::vector<std::string> seats{"seat0"};
  char** names = nullptr;
  const int count = sd_get_seats(&names);
  for (int i = 0; i < count; ++i) {
    if (names[i] != nullptr && std::string(names[i]) != "seat0") seats.emplace_back(names[i]);
    free(names[i]);
  }
  free(names);
  for (const auto& seat : seats) {
    char* session = nullptr;
    uid_t uid = 0;
    if (sd_seat_get_active(seat.c_str(), &session, &uid) < 0 || session == nullptr) continue;
    SessionUser user;
    user.sessionId = SafeSessionId(session);
    user.uid = uid;
    char* display = nullptr;
    // This lookup needs the id as sd-login gave it, so session is freed only afterwards.
    if (sd_session_get_display(session, &display) >= 0) user.display = Adopt(display);
    free(session);
    // A user without a password entry doesn't end the search: the next seat is tried.
    if (CompleteSessionUser(user)) return user;
  }
  return std::nullopt;
}

std::vector<SessionRecord> LogindSessionProvider::Sessions() {
  std::vector<SessionRecord> sessions;
  char** ids = nullptr;
  const int count = sd_get_sessions(&ids);
  for (int i = 0; i < count; ++i) {
    if (ids[i] == nullptr) continue;
    SessionRecord record;
    record.id = SafeSessionId(ids[i]);
    // The call returns a negative number on error, so a session that can't be queried counts as
    // inactive.
    record.active = sd_session_is_active(ids[i]) > 0;
    SessionUser user;
    user.sessionId = record.id;
    // A session whose uid or password entry can't be read is still listed, only without the user's
    // data.
    if (sd_session_get_uid(ids[i], &user.uid) >= 0 && CompleteSessionUser(user)) {
      char* display = nullptr;
      if (sd_session_get_display(ids[i], &display) >= 0) user.display = Adopt(display);
      record.user = std::move(user);
    }
    sessions.push_back(std::move(record));
    free(ids[i]);
  }
  free(ids);
  return sessions;
}

namespace {

// Follows logind's session records and reports when this process's session becomes active
// (Connect) or stops being active (Disconnect).
class LogindWatch : public ConsoleSessionProvider::Subscription {
 public:
  LogindWatch(GMainContext* context, ConsoleSessionProvider::Listener report)
      : report_(std::move(report)), session_(CurrentSessionId()) {
    // Without a session id or a monitor source_ stays null and this watch reports nothing.
    if (session_.empty() || sd_login_monitor_new("session", &monitor_) < 0) return;
    // Read after the monitor exists, so a later change wakes the source and is compared with this
    // value.
    active_ = sd_session_is_active(session_.c_str()) > 0;
    source_ = g_unix_fd_source_new(sd_login_monitor_get_fd(monitor_),
                                   static_cast<GIOCondition>(sd_login_monitor_get_events(monitor_)));
    g_source_set_callback(source_, G_SOURCE_FUNC(&LogindWatch::OnChange),
                          this, nullptr);
    g_source_attach(source_, context);
  }
  ~LogindWatch() override {
    // The source polls the monitor's descriptor and carries a bare this pointer, so it has to go
    // before the monitor and the object do.
    if (source_ != nullptr) {
      g_source_destroy(source_);
      g_source_unref(source_);
    }
    if (monitor_ != nullptr) sd_login_monitor_unref(monitor_);
  }

 private:
  static gboolean OnChange(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<LogindWatch*>(data);
    // Flushing comes before the state is read: a change that arrives in between makes the
    // descriptor readable again instead of being lost. The monitor follows all sessions, so the
    // comparison with active_ drops wake-ups that leave this one as it was.
    sd_login_monitor_flush(self->monitor_);
    const bool active = sd_session_is_active(self->session_.c_str()) > 0;
    if (active != self->active_) {
      self->active_ = active;
      self->report_(active ? ConsoleSessionChange::Connect : ConsoleSessionChange::Disconnect);
    }
    return G_SOURCE_CONTINUE;
  }

  ConsoleSessionProvider::Listener report_;
  std::string session_;
  sd_login_monitor* monitor_ = nullptr;
  GSource* source_ = nullptr;
  bool active_ = false;
};

}  // namespace

std::unique_ptr<ConsoleSessionProvider::Subscription> LogindSessionProvider::Watch(MessageQueue& queue,
                                                                                    Listener report) {
  return std::make_unique<LogindWatch>(queue.Context(), std::move(report));
}

// ---------------------------------------------------------------------------------------------
// Fake and process-wide provider

void FakeSessionProvider::SetActiveSessionUser(std::optional<SessionUser> user) {
  // userMutex_ guards both user_ and sessions_, and the getters return copies made under it.
  // Setting a value notifies nobody; that takes a call to Inject.
  std::lock_guard<std::mutex> lock(userMutex_);
  user_ = std::move(user);
}

std::optional<SessionUser> FakeSessionProvider::ActiveSessionUser() {
  std::lock_guard<std::mutex> lock(userMutex_);
  return user_;
}

void FakeSessionProvider::SetSessions(std::vector<SessionRecord> sessions) {
  std::lock_guard<std::mutex> lock(userMutex_);
  sessions_ = std::move(sessions);
}

std::vector<SessionRecord> FakeSessionProvider::Sessions() {
  std::lock_guard<std::mutex> lock(userMutex_);
  return sessions_;
}

namespace {
std::mutex g_providerMutex;
std::shared_ptr<ConsoleSessionProvider> g_provider;
}  // namespace

std::shared_ptr<ConsoleSessionProvider> GetConsoleSessionProvider() {
  std::lock_guard<std::mutex> lock(g_providerMutex);
  // Also reached after a null provider was set, which brings the logind one back.
  if (!g_provider) g_provider = std::make_shared<LogindSessionProvider>();
  return g_provider;
}

void SetConsoleSessionProvider(std::shared_ptr<ConsoleSessionProvider> provider) {
  std::lock_guard<std::mutex> lock(g_providerMutex);
  // Whoever fetched the former provider keeps it through the shared pointer, and subscriptions
  // made on it stay there.
  g_provider = std::move(provider);
}

}  // namespace Velmora::Platform
