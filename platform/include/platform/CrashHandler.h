// Fatal errors end in a dump file and exit code 1, in place of the unhandled-exception filter, the
// C runtime's error handlers and MiniDumpWriteDump.
//
// Taken: SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, std::terminate and a failed allocation. The
// dump is a text file (signal, code, fault address, thread, backtrace, memory map) written with
// async-signal-safe calls only. SIGTERM and SIGINT are the normal request to stop on Linux and
// are not taken (see MessageQueue::WatchStopSignals).
#pragma once

#include <string>

namespace Velmora::Platform {

// "Velmora_Pivra_Software_" + year, month, day, hour, minute, second as decimal numbers without
// padding + ".dmp" (2024-03-15 09:03:00 gives "Velmora_Pivra_Software_2024315930.dmp").
std::string CrashDumpFileName(int year, int month, int day, int hour, int minute, int second);

// Installs the process-wide handlers; dumps go into `dumpFolder`, which is not created: when it
// is missing no dump is written (the process still ends with exit code 1). The local time of the
// file name uses the time zone offset in force at installation. Also installs the alternate
// signal stack of the calling thread. Calling it again replaces the folder.
bool InstallCrashHandlers(const std::string& dumpFolder);
// The same with the per-user log folder (UserLogFolder()).
bool InstallCrashHandlers();

// The alternate signal stack of the calling thread, so that a stack overflow there still writes
// its dump. The stack is released when the thread ends.
bool InstallThreadCrashHandlers();

}  // namespace Velmora::Platform
