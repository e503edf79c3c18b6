// Named events and named mutexes shared between processes, in place of the Windows kernel objects
// created with CreateEventW / CreateMutexW / OpenMutexW.
//
// Names keep the Windows namespaces:
// - "Global\<name>": for root, one object for the whole machine, in the machine object folder
//   ($VLM_GLOBAL_DIR, else /run/velmora), which root creates 0755 and nobody else can add names
//   to; its event files are 0644 (any user may wait on one through OpenMachineSignal, only root
//   sets it), its mutex files 0600. For any other user, the user's own objects, in
//   <run folder>/global (0700, see Folders.h: $XDG_RUNTIME_DIR/velmora), where no other user can
//   create or open them. Nobody, root included, ever uses an object file another user owns or
//   may write.
// - "Local\<name>" (or a name without namespace): one object per user and login session, in
//   <run folder>/objects/<session> (Folders.h); the run folder is the user's own and 0700, so no
//   other user can create or open these objects.
// The part after the namespace is case-sensitive, must not be empty and must not hold "\".
//
// An object lives while some process holds it open, as on Windows: the last holder of an event
// removes its file (a crashed holder's file stays, and the event starts again not signalled when
// it is next opened), and a mutex exists exactly while a holder lives (the holder's lock vanishes
// with it, also when it crashes or is killed). A child made by fork without exec shares its
// parent's open objects.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace Velmora::Platform {

enum class WaitResult { Signalled, TimedOut, Failed };

// The machine object folder: $VLM_GLOBAL_DIR (an absolute path), else /run/velmora. Root creates
// it (0755) when missing; "" (errno EACCES) unless it is a real folder of root's that nobody else
// can add names to, in a parent that nobody else can swap it in.
std::string MachineObjectFolder();
// Where this process's "Global\" objects live: the machine object folder for root, else
// <run folder>/global (created 0700, the user's own); "" when it cannot be used.
std::string GlobalObjectFolder();

// A named event. Automatic reset: a set releases exactly one waiter, or, when nobody waits, stays
// signalled until one wait consumes it; sets do not add up. Manual reset: a set releases every
// waiter and the event stays signalled until it is reset.
class NamedEvent {
 public:
  enum class ResetMode { Automatic, Manual };

  NamedEvent() = default;
  ~NamedEvent();
  NamedEvent(NamedEvent&& other) noexcept;
  NamedEvent& operator=(NamedEvent&& other) noexcept;
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Creates the event or opens the existing one (whose reset mode and state then stay as they
  // are). Check IsOpen(): false for a bad name or a folder that cannot be used (errno tells why).
  static NamedEvent CreateOrOpen(std::u16string_view name, ResetMode mode,
                                 bool initiallySignalled = false);

  // A machine-wide event that root's programs set (the update service's): root creates or opens
  // it as CreateOrOpen does (automatic reset); any other user opens root's event in the machine
  // object folder for waiting only, never creating it (ENOENT until root made it). Such a waiter
  // takes every set once (it cannot reset the event, and other waiters see the same set); Set and
  // Reset fail (EACCES); its waits with a stop flag look at the flag at least every 100 ms.
  static NamedEvent OpenMachineSignal(std::u16string_view name);

  bool IsOpen() const { return record_ != nullptr; }
  explicit operator bool() const { return IsOpen(); }
  // True for a waiter on root's event opened by another user (OpenMachineSignal).
  bool ReadOnly() const { return readOnly_; }
  // True when this call made the object (nobody held it open before).
  bool Created() const { return created_; }
  ResetMode Mode() const;

  bool Set();
  bool Reset();
  // Waits until the event is signalled (and, with automatic reset, takes the signal).
  // A closed event fails at once.
  WaitResult Wait();
  WaitResult Wait(std::chrono::milliseconds timeout);
  // Waits without a time-out until the event is signalled, or fails once `stop` is set and
  // Wake() was called (by any thread of this process that holds the event).
  WaitResult Wait(const std::atomic<bool>& stop);
  // Wakes every waiter of the event without signalling it: a waiter whose stop flag is set
  // returns, the others sleep again. Other holders of the event see nothing of it.
  void Wake();

  void Close();

 private:
  struct Record;
  // deadlineNs: the process's clock (Clock.h) in nanoseconds, negative for no time-out.
  WaitResult WaitUntil(long long deadlineNs, const std::atomic<bool>* stop = nullptr);

  int fd_ = -1;
  Record* record_ = nullptr;
  bool created_ = false;
  bool readOnly_ = false;
  std::uint32_t seen_ = 0;  // a reader's last set taken
  std::string path_;
};

// A named mutex as the instance markers use it: held from creation until Close or the holder's
// end, and tested for existence by other processes.
class NamedMutex {
 public:
  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(NamedMutex&& other) noexcept;
  NamedMutex& operator=(NamedMutex&& other) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Creates the mutex or opens the existing one; either way this process holds it until Close.
  // Of two processes creating one name at the same time exactly one sees Created() true. Fails
  // (instead of waiting on) when the creators' gate stays taken for two seconds.
  static NamedMutex CreateOrOpen(std::u16string_view name);

  // True while some process (this one included) holds the mutex; false also for a bad name.
  static bool Exists(std::u16string_view name);

  bool IsOpen() const { return fd_ >= 0; }
  explicit operator bool() const { return IsOpen(); }
  bool Created() const { return created_; }
  void Close();

 private:
  int fd_ = -1;
  bool created_ = false;
};

}  // namespace Velmora::Platform
