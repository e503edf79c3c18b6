#include "platform/CrashHandler.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <typeinfo>

#include "platform/Folders.h"

namespace Velmora::Platform {

namespace {

// Everything the writer needs is prepared at installation: in a signal handler nothing may
// allocate, lock or read the time zone.
struct CrashSettings {
  char folder[4096];
  bool haveFolder;
  long utcOffsetSeconds;
};
CrashSettings g_settings{};
std::atomic<pid_t> g_dumpingThread{0};
// Set once the handlers are installed: from then on every new thread gets its alternate stack.
std::atomic<bool> g_stackForEveryThread{false};

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kAltStackSize = 256 * 1024;

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// Async-signal-safe text output.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  Writer& Text(const char* text) { return Bytes(text, std::strlen(text)); }
  Writer& Bytes(const char* data, std::size_t length) {
    while (length > 0) {
      const ssize_t written = write(fd_, data, length);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return *this;
      data += written;
      length -= static_cast<std::size_t>(written);
    }
    return *this;
  }
  Writer& Decimal(long long value) {
    char digits[24];
    int at = sizeof(digits);
    const bool negative = value < 0;
    unsigned long long rest = negative ? 0ULL - static_cast<unsigned long long>(value) : value;
    do {
      digits[--at] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    } while (rest != 0);
    if (negative) digits[--at] = '-';
    return Bytes(digits + at, sizeof(digits) - at);
  }
  Writer& Hex(std::uintptr_t value) {
    char digits[2 + 2 * sizeof(value)];
    for (std::size_t i = 0; i < 2 * sizeof(value); ++i) {
      digits[sizeof(digits) - 1 - i] = "0123456789abcdef"[value & 0xF];
      value >>= 4;
    }
    digits[0] = '0';
    digits[1] = 'x';
    return Bytes(digits, sizeof(digits));
  }

 private:
  int fd_;
};

// Appends `text` to the buffer; false when it does not fit.
bool Append(char* buffer, std::size_t size, std::size_t& used, const char* text) {
  const std::size_t length = std::strlen(text);
  if (used + length + 1 > size) return false;
  std::memcpy(buffer + used, text, length + 1);
  used += length;
  return true;
}

bool AppendNumber(char* buffer, std::size_t size, std::size_t& used, long long value) {
  char digits[24];
  int at = sizeof(digits) - 1;
  digits[at] = '\0';
  unsigned long long rest = value < 0 ? 0 : static_cast<unsigned long long>(value);
  do {
    digits[--at] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  return Append(buffer, size, used, digits + at);
}

struct CivilTime {
  long long year;
  int month, day, hour, minute, second;
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian), without the C library.
CivilTime ToCivil(long long secondsSinceEpoch) {
  long long days = secondsSinceEpoch / 86400;
  long long secondOfDay = secondsSinceEpoch % 86400;
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long dayOfEra = days - era * 146097;
  const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const long long shiftedMonth = (5 * dayOfYear + 2) / 153;
  CivilTime civil{};
  civil.day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  civil.month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  civil.year = yearOfEra + era * 400 + (civil.month <= 2 ? 1 : 0);
  civil.hour = static_cast<int>(secondOfDay / 3600);
  civil.minute = static_cast<int>(secondOfDay / 60 % 60);
  civil.second = static_cast<int>(secondOfDay % 60);
  return civil;
}

// `attempt` 1 is the plain name; later attempts add "-<attempt>" before ".dmp".
bool DumpPath(char* path, std::size_t size, const CivilTime& now, int attempt) {
  std::size_t used = 0;
  path[0] = '\0';
  return Append(path, size, used, g_settings.folder) && Append(path, size, used, "/Velmora_Pivra_Software_") &&
         AppendNumber(path, size, used, now.year) && AppendNumber(path, size, used, now.month) &&
         AppendNumber(path, size, used, now.day) && AppendNumber(path, size, used, now.hour) &&
         AppendNumber(path, size, used, now.minute) && AppendNumber(path, size, used, now.second) &&
         (attempt <= 1 || (Append(path, size, used, "-") && AppendNumber(path, size, used, attempt))) &&
         Append(path, size, used, ".dmp");
}

// A new dump file; an earlier dump of the same second (another run that crashed) is kept.
int CreateDumpFile(char* path, std::size_t size, const CivilTime& now) {
  for (int attempt = 1; attempt <= 100; ++attempt) {
    if (!DumpPath(path, size, now, attempt)) return -1;
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

void CopyFile(Writer& out, const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.Bytes(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
}

void WriteThreadName(Writer& out, pid_t thread) {
  char path[64];
  std::size_t used = 0;
  path[0] = '\0';
  if (!Append(path, sizeof(path), used, "/proc/self/task/") || !AppendNumber(path, sizeof(path), used, thread) ||
      !Append(path, sizeof(path), used, "/comm")) {
    return;
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char name[32];
  const ssize_t got = read(fd, name, sizeof(name));
  close(fd);
  if (got <= 0) return;
  std::size_t length = static_cast<std::size_t>(got);
  while (length > 0 && name[length - 1] == '\n') --length;
  out.Text(" (").Bytes(name, length).Text(")");
}

std::uintptr_t InstructionPointer(const void* context) {
  if (context == nullptr) return 0;
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.pc);
#else
  return 0;
#endif
}

// Writes the dump (signal, or `reason` with `detail`) and ends the process with exit code 1.
// Only async-signal-safe calls from here on.
[[noreturn]] void WriteDumpAndExit(int signal, const siginfo_t* info, const void* context, const char* reason,
                                   const char* detail) {
  const pid_t thread = static_cast<pid_t>(syscall(SYS_gettid));
  pid_t nobody = 0;
  if (!g_dumpingThread.compare_exchange_strong(nobody, thread)) {
    // A fault inside the writer itself: end at once. Another thread already writing a dump: it
    // ends the process when done.
    if (nobody == thread) _exit(1);
    for (;;) pause();
  }

  if (g_settings.haveFolder) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const CivilTime local = ToCivil(static_cast<long long>(now.tv_sec) + g_settings.utcOffsetSeconds);
    char path[sizeof(g_settings.folder) + 64];
    const int fd = CreateDumpFile(path, sizeof(path), local);
    if (fd >= 0) {
      Writer out(fd);
      out.Text("Velmora Pivra Software crash dump\n");
      if (signal != 0) {
        out.Text("reason: signal ").Text(SignalName(signal)).Text(" (").Decimal(signal).Text(")\n");
      } else {
        out.Text("reason: ").Text(reason != nullptr ? reason : "unknown").Text("\n");
      }
      if (detail != nullptr) out.Text("detail: ").Text(detail).Text("\n");
      if (info != nullptr) {
        out.Text("signal code: ").Decimal(info->si_code).Text("\n");
        if (info->si_code <= 0) {
          out.Text("sent by process: ").Decimal(info->si_pid).Text("\n");
        } else if (signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL) {
          out.Text("fault address: ").Hex(reinterpret_cast<std::uintptr_t>(info->si_addr)).Text("\n");
        }
      }
      if (const std::uintptr_t ip = InstructionPointer(context)) out.Text("instruction pointer: ").Hex(ip).Text("\n");
      out.Text("process: ").Decimal(getpid()).Text("\n");
      out.Text("thread: ").Decimal(thread);
      WriteThreadName(out, thread);
      out.Text("\n");
      out.Text("local time: ").Decimal(local.year).Text("-").Decimal(local.month).Text("-").Decimal(local.day);
      out.Text(" ").Decimal(local.hour).Text(":").Decimal(local.minute).Text(":").Decimal(local.second).Text("\n");
      out.Text("\nbacktrace:\n");
      void* frames[128];
      const int count = backtrace(frames, 128);
      backtrace_symbols_fd(frames, count, fd);
      out.Text("\nmemory map:\n");
      CopyFile(out, "/proc/self/maps");
      close(fd);
    }
  }
  _exit(1);
}

void OnSignal(int signal, siginfo_t* info, void* context) { WriteDumpAndExit(signal, info, context, nullptr, nullptr); }

void OnTerminate() {
  // Not in a signal handler: the exception that caused it may be described.
  static thread_local char detail[512];
  detail[0] = '\0';
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& exception) {
      std::size_t used = 0;
      Append(detail, sizeof(detail), used, "uncaught exception ");
      Append(detail, sizeof(detail), used, typeid(exception).name());
      Append(detail, sizeof(detail), used, ": ");
      std::strncat(detail, exception.what(), sizeof(detail) - used - 1);
    } catch (...) {
      const std::type_info* type = abi::__cxa_current_exception_type();
      std::size_t used = 0;
      Append(detail, sizeof(detail), used, "uncaught exception of type ");
      Append(detail, sizeof(detail), used, type != nullptr ? type->name() : "unknown");
    }
  }
  WriteDumpAndExit(0, nullptr, nullptr, "std::terminate", detail[0] != '\0' ? detail : nullptr);
}

void OnAllocationFailure() { WriteDumpAndExit(0, nullptr, nullptr, "allocation failure", nullptr); }

// The calling thread's alternate stack; the one found in place (if any) comes back at thread end.
struct AlternateStack {
  void* memory = nullptr;
  stack_t previous{};
  ~AlternateStack() {
    if (memory == nullptr) return;
    sigaltstack(&previous, nullptr);
    munmap(memory, kAltStackSize);
  }
};

struct ThreadStart {
  void* (*routine)(void*);
  void* argument;
};

void* StartWithAlternateStack(void* raw) {
  const ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  InstallThreadCrashHandlers();
  return start.routine(start.argument);
}

}  // namespace

std::string CrashDumpFileName(int year, int month, int day, int hour, int minute, int second) {
  return "Velmora_Pivra_Software_" + std::to_string(year) + std::to_string(month) + std::to_string(day) +
         std::to_string(hour) + std::to_string(minute) + std::to_string(second) + ".dmp";
}

bool InstallThreadCrashHandlers() {
  static thread_local AlternateStack stack;
  if (stack.memory != nullptr) return true;
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0) return false;
  // A stack someone set up already (a sanitizer's, say) serves as well.
  if (!(current.ss_flags & SS_DISABLE) && current.ss_size >= 64 * 1024) return true;
  void* memory = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return false;
  stack_t ours{};
  ours.ss_sp = memory;
  ours.ss_size = kAltStackSize;
  if (sigaltstack(&ours, &stack.previous) != 0) {
    munmap(memory, kAltStackSize);
    return false;
  }
  stack.memory = memory;
  return true;
}

bool InstallCrashHandlers(const std::string& dumpFolder) {
  // The folder and the time zone offset are fixed now; the handlers never compute them.
  g_settings.haveFolder = !dumpFolder.empty() && dumpFolder.size() < sizeof(g_settings.folder);
  if (g_settings.haveFolder) {
    std::memcpy(g_settings.folder, dumpFolder.c_str(), dumpFolder.size() + 1);
  }
  const time_t now = time(nullptr);
  struct tm local {};
  g_settings.utcOffsetSeconds = localtime_r(&now, &local) != nullptr ? local.tm_gmtoff : 0;

  // backtrace() loads its unwinder on first use, which must not happen inside a handler.
  void* warmUp[2];
  backtrace(warmUp, 2);

  bool installed = InstallThreadCrashHandlers();
  struct sigaction action {};
  action.sa_sigaction = &OnSignal;
  sigemptyset(&action.sa_mask);
  // SA_NODEFER: a fault inside the writer comes back to it (and ends in exit code 1) instead of
  // killing the process with a blocked signal.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  for (const int signal : kSignals) installed = sigaction(signal, &action, nullptr) == 0 && installed;
  std::set_terminate(&OnTerminate);
  std::set_new_handler(&OnAllocationFailure);
  g_stackForEveryThread.store(true);
  return installed;
}

bool InstallCrashHandlers() { return InstallCrashHandlers(UserLogFolder()); }

}  // namespace Velmora::Platform

// Every thread of a program that installed the handlers, also those that libraries start (the
// browser engine's, GLib's), gets its alternate signal stack before its own code runs: without
// one, a stack overflow there would end the process without a dump. Defined in the program, this
// comes before the C library's pthread_create, which it calls.
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                                     const pthread_attr_t* attributes,
                                                                     void* (*routine)(void*), void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (next == nullptr) return EAGAIN;
  if (!Velmora::Platform::g_stackForEveryThread.load()) return next(thread, attributes, routine, argument);
  auto* start = new (std::nothrow) Velmora::Platform::ThreadStart{routine, argument};
  if (start == nullptr) return EAGAIN;
  const int result = next(thread, attributes, &Velmora::Platform::StartWithAlternateStack, start);
  if (result != 0) delete start;
  return result;
}
