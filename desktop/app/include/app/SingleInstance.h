// One DeskConsole per user and session: the instance mutexes, the test for another instance of
// the same user, the bring-to-front message, the closing of running instances before a firmware
// update, the close listener, the end of the message loop and the close-complete event.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/KernelObjects.h"

// A named mutex that marks a running instance.
class process_mutex {
 public:
  explicit process_mutex(std::u16string name);
  virtual ~process_mutex();
  process_mutex(const process_mutex&) = delete;
  process_mutex& operator=(const process_mutex&) = delete;

  // Creates the mutex, held by this process until closed; an unopened object when it cannot be
  // made. Every user may test it for existence.
  static Velmora::Platform::NamedMutex create(const std::u16string& name);

  // An existing mutex is only looked at (this process does not hold it and `owned` stays false);
  // otherwise it is created and held, and `owned` tells whether this call made it.
  void try_create();
  // True when more than one running process (this one included) runs this program under this
  // process's user.
  bool other_instance_running() const;
  // Drops the handle: `owned` becomes false.
  void close();

  bool owned() const { return m_owned; }
  bool held() const { return m_handle.IsOpen(); }
  const std::u16string& name() const { return m_name; }

 private:
  bool m_owned = false;
  std::u16string m_name;
  Velmora::Platform::NamedMutex m_handle;
};

// "Global\720EB516-...": a DeskConsole runs with the console attached.
extern process_mutex globalInstanceMutex;
// "Local\CA7FAB7C-...": a DeskConsole runs in this user's session.
extern process_mutex sessionInstanceMutex;

// The message a second start broadcasts so that the running instance comes to the front.
extern const std::uint32_t BringToFrontMessage;

// This process's user (the counterpart of the token's user SID).
std::optional<uid_t> GetCurrentUserSid();

// The program file's name without its extension: the part after the last "/" and before the
// last "."; the whole name when it has no "."; empty when there is no name or it starts with the
// dot.
std::u16string ExecutableBaseNameOf(const std::u16string& path);
std::u16string GetExecutableBaseName();

struct ProcessRecord {
  pid_t processId = 0;
  std::u16string name;  // cut at its first "." and lower-cased
  std::optional<uid_t> userSid;
};

// The processes of the machine that the filter accepts: process id to name (as in the record).
std::map<pid_t, std::u16string> GetRunningProcessesMatching(const std::function<bool(const ProcessRecord&)>& filter);

// Asks another running DeskConsole of this user to close, terminating it when it does not end
// within `closeWait` (another user's instances are left alone). 1 when it still runs `terminateWait` after being terminated, else 0.
int CloseRunningInstances(const std::u16string& processName, std::chrono::milliseconds closeWait,
                          std::chrono::milliseconds terminateWait);
// The same with the program's settings (DeskConsoleSettings.h).
int CloseRunningInstances();

// The close listener's thread procedure: waits for "Global\Trillo_Close_Event" and quits the
// program. A request that arrives while a firmware update runs is refused and the listener goes
// on waiting.
void CloseTrilloListener();
// After this the listener no longer acts on a close request (the program is ending).
void StopCloseTrilloListener();

// Ends the main thread's message loop.
void AppQuitMessageLoop();

// Sets "Global\Trillo_Close_Complete_Event" for whoever waits for the program's end.
void SetCloseCompleteEvent();
