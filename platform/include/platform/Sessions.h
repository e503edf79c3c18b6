// Login sessions and their users, in place of WTSEnumerateSessions, WTSQuerySessionInformation
// (the session's user), WTSQueryUserToken with the token's user, GetUserNameW and WTSRegisterSessionNotification (console connect and disconnect).
// The real back end asks logind; a fake one serves the tests, and Inject delivers changes on any
// back end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Velmora::Platform {

class MessageQueue;

// The login session of this process: $XDG_SESSION_ID, else logind's session of this process, else
// logind's graphical session of this user, else "" (none known). Only letters, digits, "_" and
// "-" are kept, so the text is safe as a file name.
std::string CurrentSessionId();

// The account name of a user id (getpwuid), "" when unknown; CurrentUserName is that of the
// effective user.
std::u16string UserNameOf(uid_t uid);
std::u16string CurrentUserName();

// The user of a session and what a program started in that session needs.
struct SessionUser {
  std::string sessionId;
  uid_t uid = 0;
  gid_t gid = 0;
  std::u16string userName;
  std::string homeFolder;
  std::string shell;
  std::string display;  // the X11 display, "" when logind does not know it
};

// Fills the account facts of `user` (gid, name, home, shell) from the user database for
// `user.uid`. False when the user id is unknown.
bool CompleteSessionUser(SessionUser& user);

// One login session as the enumeration gives it.
struct SessionRecord {
  std::string id;
  bool active = false;  // the session in front at its seat (WTSActive)
  // Its user with what a program started there needs; nullopt when the user cannot be read.
  std::optional<SessionUser> user;
};

// WTS_CONSOLE_CONNECT and WTS_CONSOLE_DISCONNECT: this process's session got or lost the console.
enum class ConsoleSessionChange : std::uint32_t { Connect = 1, Disconnect = 2 };

class ConsoleSessionProvider {
 public:
  using Listener = std::function<void(ConsoleSessionChange)>;

  // Ends delivery to its listener when destroyed (destroy it on the queue's thread, before the queue).
  class Subscription {
   public:
    virtual ~Subscription() = default;
  };

  virtual ~ConsoleSessionProvider();

  // The user of the console, that is of the active session of a seat (seat0 first); nullopt when
  // nobody is logged on at a seat.
  virtual std::optional<SessionUser> ActiveSessionUser() = 0;

  // Every login session of the machine, in the order logind lists them.
  virtual std::vector<SessionRecord> Sessions() = 0;

  // Changes of this process's session reach `listener` on `queue`'s thread.
  std::unique_ptr<Subscription> Subscribe(MessageQueue& queue, Listener listener);

  // Test hook: every subscriber receives `change` (on its queue's thread) as if the session had
  // changed.
  void Inject(ConsoleSessionChange change);

 protected:
  // The back end's own watch for one subscriber: `report` is to be called on `queue`'s thread for
  // every change; destroying the result stops it. The default watches nothing.
  virtual std::unique_ptr<Subscription> Watch(MessageQueue& queue, Listener report);

 private:
  struct Subscriber;
  class SubscriptionImpl;
  void Remove(Subscriber* subscriber);

  std::mutex mutex_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

// logind through sd-login: the active session of each seat, and this process's session going
// active (Connect) or inactive (Disconnect).
class LogindSessionProvider : public ConsoleSessionProvider {
 public:
  std::optional<SessionUser> ActiveSessionUser() override;
  std::vector<SessionRecord> Sessions() override;

 protected:
  std::unique_ptr<Subscription> Watch(MessageQueue& queue, Listener report) override;
};

// A console user and a session list set by the test; changes come only through Inject.
class FakeSessionProvider : public ConsoleSessionProvider {
 public:
  void SetActiveSessionUser(std::optional<SessionUser> user);
  std::optional<SessionUser> ActiveSessionUser() override;
  void SetSessions(std::vector<SessionRecord> sessions);
  std::vector<SessionRecord> Sessions() override;

 private:
  std::mutex userMutex_;
  std::optional<SessionUser> user_;
  std::vector<SessionRecord> sessions_;
};

// The process-wide provider: logind unless a test replaced it.
std::shared_ptr<ConsoleSessionProvider> GetConsoleSessionProvider();
void SetConsoleSessionProvider(std::shared_ptr<ConsoleSessionProvider> provider);

}  // namespace Velmora::Platform
