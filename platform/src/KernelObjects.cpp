#include "platform/KernelObjects.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "SessionFolder.h"
#include "platform/Clock.h"
#include "platform/Folders.h"
#include "platform/Sessions.h"
#include "platform/Text.h"

namespace Velmora::Platform {

namespace Internal {

std::string SessionFolder(const char* area) {
  const std::string run = RunFolder();
  if (run.empty()) return {};
  const std::string areaFolder = run + "/" + area;
  if (!MakePrivateFolder(areaFolder)) return {};
  std::string session = CurrentSessionId();
  if (session.empty()) session = "nosession";
  const std::string folder = areaFolder + "/" + session;
  return MakePrivateFolder(folder) ? folder : std::string();
}

}  // namespace Internal

namespace {

// An event's record is shared memory: whoever may write the file could change or truncate it
// (a truncated mapping kills its users with SIGBUS). So only its owner writes it. Root's
// machine-wide events may be read by every user (who waits on them without writing, see
// OpenMachineSignal); root's machine-wide mutexes, like every user's own object, are the owner's
// alone, so that nobody else can hold their creators' gate.
constexpr mode_t kMachineEventMode = 0644;
constexpr mode_t kMachineMutexMode = 0600;
constexpr mode_t kOwnMode = 0600;
// Creators hold a mutex file's gate, and a new event's write lock, for a moment only.
constexpr long long kGateWaitNs = 2000000000LL;
// A waiter that cannot write the record looks at its stop flag this often (it cannot leave a
// mark for itself in the record as Wake does).
constexpr long long kReadOnlyWaitSliceNs = 100000000LL;
constexpr std::size_t kMaxEncodedName = 200;
constexpr const char* kMachineFolderDefault = "/run/velmora";

struct ObjectPath {
  std::string path;
  mode_t mode = 0;
};

bool IsRoot() { return geteuid() == 0; }

// The part of a name after its namespace, as a file name: letters, digits and "-_.{}" stay, every
// other byte of its UTF-8 text becomes "%XX", so no name can climb out of its folder.
bool EncodeName(std::u16string_view name, std::string& encoded) {
  if (name.empty() || name.find(u'\\') != std::u16string_view::npos) return false;
  static const char kHex[] = "0123456789ABCDEF";
  encoded.clear();
  for (const unsigned char c : ToUtf8(name)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '{' || c == '}';
    if (plain) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0xF];
    }
  }
  return encoded.size() <= kMaxEncodedName;
}

bool ResolveObject(std::u16string_view name, const char* kind, mode_t machineMode, ObjectPath& object) {
  errno = 0;
  static constexpr std::u16string_view kGlobal = u"Global\\";
  static constexpr std::u16string_view kLocal = u"Local\\";
  std::string encoded;
  if (name.substr(0, kGlobal.size()) == kGlobal) {
    if (!EncodeName(name.substr(kGlobal.size()), encoded)) return errno = EINVAL, false;
    const std::string folder = GlobalObjectFolder();
    if (folder.empty()) return errno == 0 ? (errno = EACCES, false) : false;
    object.path = folder + "/velmora." + kind + "." + encoded;
    object.mode = IsRoot() ? machineMode : kOwnMode;
    return true;
  }
  if (name.substr(0, kLocal.size()) == kLocal) name.remove_prefix(kLocal.size());
  if (!EncodeName(name, encoded)) return errno = EINVAL, false;
  const std::string folder = Internal::SessionFolder("objects");
  if (folder.empty()) return errno = EACCES, false;
  object.path = folder + "/" + kind + "." + encoded;
  object.mode = kOwnMode;
  return true;
}

// Flags for every open of an object file: no symbolic link is followed, and O_NONBLOCK keeps a
// FIFO planted in a shared folder from blocking the open (it is refused right after).
constexpr int kOpenFlags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Only a plain file with one link is an object file.
bool IsObjectFile(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
}

// An object file is used only when it is this user's own (root's too: root never adopts a file
// another user could have made or may change) and nobody else may write it. A file of our own
// that others may write (an earlier version made them so) is narrowed to `mode` first.
bool IsOwnObjectFile(int fd, mode_t mode) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return false;
  if (info.st_uid != geteuid()) return errno = EACCES, false;
  if ((info.st_mode & 022) == 0) return true;
  return fchmod(fd, mode) == 0;
}

// The folder `path` (no symbolic link) is root's and nobody else may add names to it; its parent
// lets nobody else swap it (root's, and not writable by others unless sticky).
bool IsRootOnlyFolder(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode) || info.st_uid != 0 || (info.st_mode & 022) != 0) return errno = EACCES, false;
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return true;
  struct stat parent {};
  if (stat(path.substr(0, slash).c_str(), &parent) != 0) return false;
  if (parent.st_uid != 0 || ((parent.st_mode & 022) != 0 && (parent.st_mode & S_ISVTX) == 0)) {
    return errno = EACCES, false;
  }
  return true;
}

// True while `path` still names the file open at `fd` (the last holder of an event removes the
// file when it lets go, see NamedEvent::Close).
bool StillNamed(const std::string& path, int fd) {
  struct stat named {};
  struct stat open {};
  return stat(path.c_str(), &named) == 0 && fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
         named.st_ino == open.st_ino;
}

// Opens the object's file, creating it with exactly `object.mode` when missing. Never opens an
// existing file with O_CREAT (which protected_regular refuses for other users' files in sticky
// folders).
int OpenObjectFile(const ObjectPath& object, int access, bool* made = nullptr) {
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    fd = open(object.path.c_str(), access | kOpenFlags);
    if (fd >= 0) break;
    if (errno != ENOENT) return -1;
    fd = open(object.path.c_str(), access | O_CREAT | O_EXCL | kOpenFlags, object.mode);
    if (fd >= 0) {
      // The umask must not narrow who reaches the object.
      if (fchmod(fd, object.mode) != 0) {
        close(fd);
        return -1;
      }
      if (made != nullptr) *made = true;
      break;
    }
    if (errno != EEXIST) return -1;
  }
  if (fd < 0) return -1;
  if (!IsObjectFile(fd)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// Locks on byte 0 of an object file tell who holds the object: every holder keeps a read lock
// there (an open-file-description lock: it belongs to the handle, not to the process, and goes
// with the handle's last descriptor, also when the process dies).
int SetLock(int fd, short type, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  int result;
  do {
    result = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
  } while (result != 0 && errno == EINTR);
  return result;
}

// True when some other handle holds a lock on byte 0 (-1 on error).
int OthersHold(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return -1;
  return probe.l_type != F_UNLCK ? 1 : 0;
}

long long MonotonicNowNs() {
  timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Takes the lock, trying again for at most `waitNs` (only creators hold a write lock, for a
// moment: nobody can keep a waiter here).
int SetLockWithin(int fd, short type, long long waitNs) {
  const long long deadline = MonotonicNowNs() + waitNs;
  for (;;) {
    if (SetLock(fd, type, false) == 0) return 0;
    if ((errno != EAGAIN && errno != EACCES) || MonotonicNowNs() >= deadline) return -1;
    const timespec pause{0, 2000000};
    nanosleep(&pause, nullptr);
  }
}

int Futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value, const timespec* deadline) {
  return static_cast<int>(syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, deadline,
                                  nullptr, FUTEX_BITSET_MATCH_ANY));
}

}  // namespace

std::string MachineObjectFolder() {
  const char* moved = std::getenv("VLM_GLOBAL_DIR");
  std::string folder = moved != nullptr && moved[0] == '/' ? moved : kMachineFolderDefault;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (IsRoot()) {
    if (mkdir(folder.c_str(), 0755) == 0) {
      if (chmod(folder.c_str(), 0755) != 0) return {};
    } else if (errno != EEXIST) {
      return {};
    }
  }
  return IsRootOnlyFolder(folder) ? folder : std::string();
}

std::string GlobalObjectFolder() {
  if (IsRoot()) return MachineObjectFolder();
  const std::string run = RunFolder();
  if (run.empty()) return {};
  const std::string folder = run + "/global";
  return MakePrivateFolder(folder) ? folder : std::string();
}

// ---------------------------------------------------------------------------------------------
// NamedEvent

// The shared record. `sequence` changes with every set, so that a waiter that saw the event not
// signalled sleeps only while no set happened since (the futex compares it).
struct NamedEvent::Record {
  std::uint32_t magic;
  std::uint32_t manualReset;
  std::atomic<std::uint32_t> signalled;
  std::atomic<std::uint32_t> sequence;
};

namespace {
constexpr std::uint32_t kEventMagic = 0x56454C31;  // "VEL1"
constexpr std::size_t kEventFileSize = 4096;
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "futex words must be plain words");
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "futex words must be plain words");
}  // namespace

NamedEvent::~NamedEvent() { Close(); }

NamedEvent::NamedEvent(NamedEvent&& other) noexcept
    : fd_(other.fd_),
      record_(other.record_),
      created_(other.created_),
      readOnly_(other.readOnly_),
      seen_(other.seen_),
      path_(std::move(other.path_)) {
  other.fd_ = -1;
  other.record_ = nullptr;
  other.created_ = false;
  other.readOnly_ = false;
  other.path_.clear();
}

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    record_ = other.record_;
    created_ = other.created_;
    readOnly_ = other.readOnly_;
    seen_ = other.seen_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
    other.record_ = nullptr;
    other.created_ = false;
    other.readOnly_ = false;
    other.path_.clear();
  }
  return *this;
}

NamedEvent NamedEvent::CreateOrOpen(std::u16string_view name, ResetMode mode, bool initiallySignalled) {
  NamedEvent event;
  ObjectPath object;
  if (!ResolveObject(name, "event", kMachineEventMode, object)) return event;
  int fd = -1;
  bool fresh = false;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    bool made = false;
    fd = OpenObjectFile(object, O_RDWR, &made);
    if (fd < 0) return event;
    if (!IsOwnObjectFile(fd, object.mode)) {
      close(fd);
      errno = EACCES;
      return event;
    }
    // Whoever gets the write lock finds nobody holding the object: it starts it afresh (whatever
    // a dead holder left there) and turns its lock into a read lock in one step. Everybody else
    // waits (briefly) for that read lock, so they never see a half-made record. A file made just
    // now is new whoever else got a read lock on it meanwhile (a reader of root's machine-wide
    // events can, and then finds no record and fails).
    fresh = SetLock(fd, F_WRLCK, false) == 0;
    if (!fresh && SetLockWithin(fd, F_RDLCK, kGateWaitNs) != 0) {
      close(fd);
      return event;
    }
    // (only while nobody has written a record into it: a creator of our own may have been first)
    struct stat size {};
    fresh = fresh || (made && fstat(fd, &size) == 0 && size.st_size == 0);
    // The last holder may have removed the file meanwhile: then start over with a new one.
    if (!StillNamed(object.path, fd)) {
      close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return event;
  if (fresh && ftruncate(fd, kEventFileSize) != 0) {
    close(fd);
    return event;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || static_cast<std::size_t>(info.st_size) < sizeof(Record)) {
    close(fd);
    errno = EINVAL;
    return event;
  }
  void* mapping = mmap(nullptr, kEventFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) {
    close(fd);
    return event;
  }
  Record* record = static_cast<Record*>(mapping);
  if (fresh) {
    record = new (mapping) Record{};
    record->manualReset = mode == ResetMode::Manual ? 1 : 0;
    record->signalled.store(initiallySignalled ? 1 : 0);
    record->sequence.store(0);
    record->magic = kEventMagic;
    if (SetLock(fd, F_RDLCK, false) != 0) {
      munmap(mapping, kEventFileSize);
      close(fd);
      return event;
    }
  } else if (record->magic != kEventMagic) {
    munmap(mapping, kEventFileSize);
    close(fd);
    errno = EINVAL;
    return event;
  }
  event.fd_ = fd;
  event.record_ = record;
  event.created_ = fresh;
  event.path_ = object.path;
  return event;
}

NamedEvent NamedEvent::OpenMachineSignal(std::u16string_view name) {
  if (IsRoot()) return CreateOrOpen(name, ResetMode::Automatic);
  NamedEvent event;
  static constexpr std::u16string_view kGlobal = u"Global\\";
  std::string encoded;
  if (name.substr(0, kGlobal.size()) != kGlobal || !EncodeName(name.substr(kGlobal.size()), encoded)) {
    errno = EINVAL;
    return event;
  }
  errno = 0;
  const std::string folder = MachineObjectFolder();
  if (folder.empty()) {
    if (errno == 0) errno = ENOENT;
    return event;
  }
  const std::string path = folder + "/velmora.event." + encoded;
  const int fd = open(path.c_str(), O_RDONLY | kOpenFlags);
  if (fd < 0) return event;
  struct stat info {};
  void* mapping = MAP_FAILED;
  // Root's own file, written by nobody else, and a record in it: then this holder keeps it (its
  // read lock keeps root from removing it) and maps it for reading only.
  const bool usable = IsObjectFile(fd) && fstat(fd, &info) == 0 && info.st_uid == 0 && (info.st_mode & 022) == 0 &&
                      static_cast<std::size_t>(info.st_size) >= kEventFileSize &&
                      SetLockWithin(fd, F_RDLCK, kGateWaitNs) == 0 && StillNamed(path, fd) &&
                      (mapping = mmap(nullptr, kEventFileSize, PROT_READ, MAP_SHARED, fd, 0)) != MAP_FAILED;
  if (!usable || static_cast<Record*>(mapping)->magic != kEventMagic) {
    if (mapping != MAP_FAILED) munmap(mapping, kEventFileSize);
    close(fd);
    if (usable || errno == 0) errno = EINVAL;
    return event;
  }
  event.fd_ = fd;
  event.record_ = static_cast<Record*>(mapping);
  event.readOnly_ = true;
  event.seen_ = event.record_->sequence.load();
  event.path_ = path;
  return event;
}

NamedEvent::ResetMode NamedEvent::Mode() const {
  return record_ != nullptr && record_->manualReset != 0 ? ResetMode::Manual : ResetMode::Automatic;
}

bool NamedEvent::Set() {
  if (record_ == nullptr) return false;
  if (readOnly_) return errno = EACCES, false;
  record_->signalled.store(1);
  record_->sequence.fetch_add(1);
  // Every waiter wakes and tries to take the signal; with automatic reset one of them wins and the
  // others sleep again. Waking only one could pick a waiter that is just timing out.
  Futex(&record_->sequence, FUTEX_WAKE, INT_MAX, nullptr);
  return true;
}

bool NamedEvent::Reset() {
  if (record_ == nullptr) return false;
  if (readOnly_) return errno = EACCES, false;
  record_->signalled.store(0);
  return true;
}

WaitResult NamedEvent::Wait() { return WaitUntil(-1); }

WaitResult NamedEvent::Wait(std::chrono::milliseconds timeout) {
  const Clock::time_point end = Clock::Deadline(timeout.count() < 0 ? std::chrono::milliseconds(0) : timeout);
  return WaitUntil(std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count());
}

WaitResult NamedEvent::Wait(const std::atomic<bool>& stop) { return WaitUntil(-1, &stop); }

void NamedEvent::Wake() {
  if (record_ == nullptr) return;
  // A reader cannot mark the record: its waits look at their stop flag every slice.
  if (readOnly_) {
    Futex(&record_->sequence, FUTEX_WAKE, INT_MAX, nullptr);
    return;
  }
  // A new sequence number without the signal: a waiter about to sleep on the old one does not.
  record_->sequence.fetch_add(1);
  Futex(&record_->sequence, FUTEX_WAKE, INT_MAX, nullptr);
}

WaitResult NamedEvent::WaitUntil(long long deadlineNs, const std::atomic<bool>* stop) {
  if (record_ == nullptr) return WaitResult::Failed;
  const bool manual = record_->manualReset != 0;
  auto take = [&]() {
    // A reader takes each new set once, whatever the event's mode (it cannot reset it).
    if (readOnly_) {
      const std::uint32_t now = record_->sequence.load();
      if (now == seen_) return false;
      seen_ = now;
      return true;
    }
    if (manual) return record_->signalled.load() != 0;
    std::uint32_t expected = 1;
    return record_->signalled.compare_exchange_strong(expected, 0);
  };
  for (;;) {
    const std::uint32_t sequence = record_->sequence.load();
    if (stop != nullptr && stop->load()) return WaitResult::Failed;
    if (take()) return WaitResult::Signalled;
    timespec deadline {};
    long long wakeNs = -1;
    if (deadlineNs >= 0) {
      // The end is on the process's clock; the futex sleeps at most until the clock is worth a
      // new look.
      const Clock::duration left = Clock::time_point(std::chrono::nanoseconds(deadlineNs)) - Clock::now();
      if (left <= Clock::duration::zero()) return WaitResult::TimedOut;
      wakeNs = MonotonicNowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::RealWait(left)).count();
    }
    if (readOnly_ && stop != nullptr) {
      const long long slice = MonotonicNowNs() + kReadOnlyWaitSliceNs;
      if (wakeNs < 0 || slice < wakeNs) wakeNs = slice;
    }
    if (wakeNs >= 0) {
      deadline.tv_sec = static_cast<time_t>(wakeNs / 1000000000LL);
      deadline.tv_nsec = static_cast<long>(wakeNs % 1000000000LL);
    }
    const int result = Futex(&record_->sequence, FUTEX_WAIT_BITSET, sequence, wakeNs >= 0 ? &deadline : nullptr);
    if (result != 0 && errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT) return WaitResult::Failed;
  }
}

void NamedEvent::Close() {
  if (record_ != nullptr) munmap(record_, kEventFileSize);
  // The last holder removes the file, so that the name is free again for whoever comes next (an
  // event that nobody holds does not exist). Holding the write lock, nobody else holds it.
  if (fd_ >= 0 && !path_.empty() && SetLock(fd_, F_WRLCK, false) == 0 && StillNamed(path_, fd_)) {
    unlink(path_.c_str());
  }
  if (fd_ >= 0) close(fd_);
  record_ = nullptr;
  fd_ = -1;
  created_ = false;
  readOnly_ = false;
  path_.clear();
}

// ---------------------------------------------------------------------------------------------
// NamedMutex

NamedMutex::~NamedMutex() { Close(); }

NamedMutex::NamedMutex(NamedMutex&& other) noexcept : fd_(other.fd_), created_(other.created_) {
  other.fd_ = -1;
  other.created_ = false;
}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    created_ = other.created_;
    other.fd_ = -1;
    other.created_ = false;
  }
  return *this;
}

NamedMutex NamedMutex::CreateOrOpen(std::u16string_view name) {
  NamedMutex mutex;
  ObjectPath object;
  if (!ResolveObject(name, "mutex", kMachineMutexMode, object)) return mutex;
  const int fd = OpenObjectFile(object, O_RDONLY);
  if (fd < 0) return mutex;
  if (!IsOwnObjectFile(fd, object.mode)) {
    close(fd);
    errno = EACCES;
    return mutex;
  }
  // flock serialises the creators (it does not interact with the holders' record locks), so of
  // two simultaneous creators exactly one finds no holder. Only the owner opens the file; the wait
  // for the gate is bounded all the same.
  int gate = -1;
  const long long deadline = MonotonicNowNs() + kGateWaitNs;
  for (;;) {
    gate = flock(fd, LOCK_EX | LOCK_NB);
    if (gate == 0 || (errno != EWOULDBLOCK && errno != EINTR) || MonotonicNowNs() >= deadline) break;
    const timespec pause{0, 5000000};
    nanosleep(&pause, nullptr);
  }
  if (gate != 0) {
    close(fd);
    return mutex;
  }
  const int existed = OthersHold(fd);
  const bool held = existed >= 0 && SetLock(fd, F_RDLCK, false) == 0;
  flock(fd, LOCK_UN);
  if (!held) {
    close(fd);
    return mutex;
  }
  mutex.fd_ = fd;
  mutex.created_ = existed == 0;
  return mutex;
}

bool NamedMutex::Exists(std::u16string_view name) {
  ObjectPath object;
  if (!ResolveObject(name, "mutex", kMachineMutexMode, object)) return false;
  const int fd = open(object.path.c_str(), O_RDONLY | kOpenFlags);
  if (fd < 0) return false;
  struct stat info {};
  const bool exists = IsObjectFile(fd) && fstat(fd, &info) == 0 && info.st_uid == geteuid() && OthersHold(fd) == 1;
  close(fd);
  return exists;
}

void NamedMutex::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  created_ = false;
}

}  // namespace Velmora::Platform
