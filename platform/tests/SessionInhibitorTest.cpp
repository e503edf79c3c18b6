/*
 * Checks a session inhibitor in two setups: the logind one with a bus address that leads nowhere,
 * and the one the factory returns while VLM_TEST_INHIBITOR_RECORD names a file, where holds and
 * releases become lines of text to read back. Both tests set the environment before they build the
 * inhibitor.
 */
#include "platform/SessionInhibitor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "ScratchFolder.h"

namespace Velmora::Platform {
namespace {

const InhibitRequest kRequest{"shutdown:sleep", "Velmora Pivra", "A firmware update is running", "block"};

// Without logind (no system bus here) the lock is refused with a reason, and nothing is held.
TEST(SessionInhibitor, WithoutLogindTheLockIsRefusedAndNothingIsHeld) {
  Testing::ScopedEnvironment environment;
  environment.Set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vlm-system-bus");
  LogindInhibitor inhibitor;
  EXPECT_FALSE(inhibitor.Hold(kRequest));
  EXPECT_FALSE(inhibitor.Held());
  EXPECT_NE(inhibitor.Error().find("cannot reach logind"), std::string::npos) << inhibitor.Error();
  inhibitor.Release();
  EXPECT_FALSE(inhibitor.Held());
}

TEST(SessionInhibitor, TheTestSeamRecordsEachCallOnce) {
  Testing::ScratchFolder scratch;
  Testing::ScopedEnvironment environment;
  const std::string record = scratch / "record";
  environment.Set("VLM_TEST_INHIBITOR_RECORD", record);
  const std::unique_ptr<SessionInhibitor> inhibitor = MakeSessionInhibitor();
  inhibitor->Release();  // nothing held: nothing recorded
  ASSERT_TRUE(inhibitor->Hold(kRequest));
  ASSERT_TRUE(inhibitor->Hold(kRequest));
  EXPECT_TRUE(inhibitor->Held());
  inhibitor->Release();
  inhibitor->Release();
  std::ifstream in(record);
  // Two holds give one line and three releases give one line: the second Hold still returns true
  // but adds nothing.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "hold shutdown:sleep block Velmora Pivra: A firmware update is running\nrelease\n");

  // A relative path does not switch recording on, so the factory falls back to the logind
  // inhibitor.
  environment.Set("VLM_TEST_INHIBITOR_RECORD", "relative/record");
  EXPECT_NE(dynamic_cast<LogindInhibitor*>(MakeSessionInhibitor().get()), nullptr);
}

}  // namespace
}  // namespace Velmora::Platform
