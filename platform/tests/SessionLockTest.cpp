/*
 * Runs the lock against a small shell script in a scratch folder in place of the real loginctl,
 * then checks the code Lock returns and the arguments the script wrote down. Zero is success;
 * other results are the program's own exit status or an errno value. The last test covers how
 * VLM_LOGINCTL chooses the program path.
 */
#include "platform/SessionLock.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "ScratchFolder.h"

namespace Velmora::Platform {
namespace {

using Velmora::Testing::ScopedEnvironment;
using Velmora::Testing::ScratchFolder;

// A stand-in for loginctl: writes its arguments, one a line, and ends with `status`.
std::string WriteFakeLoginctl(const ScratchFolder& scratch, int status, const std::string& extra = "") {
  const std::string program = scratch / "loginctl";
  std::ofstream script(program);
  // `extra` goes ahead of the argument loop, so with `exec sleep 60` the shell becomes the sleep
  // and neither the loop nor the exit line is reached. The loop appends, so two runs in one
  // scratch folder would add up in `args`.
  script << "#!/bin/sh\n" << extra << "for a in \"$@\"; do echo \"$a\" >> '" << scratch / "args" << "'; done\nexit "
         << status << "\n";
  // Closed before the script is run: its text must be flushed, and Linux refuses with ETXTBSY to
  // execute a file still open for writing.
  script.close();
  ::chmod(program.c_str(), 0700);
  return program;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SessionLockTest, RunsLoginctlWithAFixedArgumentVector) {
  ScratchFolder scratch;
  // The session id is one word even when it looks like shell syntax: no shell ever sees it.
  LogindSessionLock lock(WriteFakeLoginctl(scratch, 0), "c2", std::chrono::milliseconds(30000));
  EXPECT_EQ(lock.Lock(), 0);
  EXPECT_EQ(ReadAll(scratch / "args"), "lock-session\nc2\n");
}

TEST(SessionLockTest, AnUnknownOrOptionLikeSessionIsLeftToLoginctl) {
  for (const char* session : {"", "-h"}) {
    // A new folder for each session keeps the appended `args` of the first run out of the second.
    ScratchFolder scratch;
    LogindSessionLock lock(WriteFakeLoginctl(scratch, 0), session, std::chrono::milliseconds(30000));
    EXPECT_EQ(lock.Lock(), 0);
    EXPECT_EQ(ReadAll(scratch / "args"), "lock-session\n") << session;
  }
}

TEST(SessionLockTest, FailuresComeBackAsErrorCodes) {
  ScratchFolder scratch;
  EXPECT_EQ(LogindSessionLock(WriteFakeLoginctl(scratch, 3), "1", std::chrono::milliseconds(30000)).Lock(), 3);
  EXPECT_EQ(LogindSessionLock(scratch / "missing", "1", std::chrono::milliseconds(30000)).Lock(), ENOENT);
  EXPECT_EQ(LogindSessionLock("", "1", std::chrono::milliseconds(30000)).Lock(), ENOENT);
  // A loginctl that hangs is ended; the lock counts as failed.
  EXPECT_EQ(LogindSessionLock(WriteFakeLoginctl(scratch, 0, "exec sleep 60\n"), "1", std::chrono::milliseconds(50)).Lock(),
            ETIMEDOUT);
}

TEST(SessionLockTest, TheProgramCanBeMovedOnlyToAnAbsolutePath) {
  ScopedEnvironment environment;
  environment.Set("VLM_LOGINCTL", "/opt/double/loginctl");
  EXPECT_EQ(LogindSessionLock::DefaultProgram(), "/opt/double/loginctl");
  environment.Set("VLM_LOGINCTL", "double/loginctl");
  EXPECT_NE(LogindSessionLock::DefaultProgram(), "double/loginctl");
  EXPECT_EQ(LogindSessionLock().Program(), LogindSessionLock::DefaultProgram());
}

}  // namespace
}  // namespace Velmora::Platform
