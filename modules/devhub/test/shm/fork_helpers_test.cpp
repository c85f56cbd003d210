// The fork helpers of the shared-memory tests with a fork that fails: the
// test that asked for the child fails, and nothing is signalled or waited
// for (a -1 taken for a child made Reap report success at once, and its
// hang guard would have sent SIGKILL to every process the user may signal).
#include <errno.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "devhub/testing/shm.h"

namespace orvanta {
namespace testing {
namespace {

pid_t FailingFork() {
  errno = EAGAIN;
  return -1;
}

// Puts the real fork back also when an assertion ends the test.
class FailingForkTest : public ::testing::Test {
 protected:
  void SetUp() override { ForkFunction() = FailingFork; }
  void TearDown() override { ForkFunction() = ::fork; }
};

pid_t g_child = 0;
bool g_body_ran = false;

TEST_F(FailingForkTest, FailsTheTestAndSignalsNothing) {
  EXPECT_NONFATAL_FAILURE(g_child = Fork([] {
                            g_body_ran = true;
                            return 0;
                          }),
                          "fork failed");
  EXPECT_EQ(g_child, -1);
  EXPECT_FALSE(g_body_ran);
  // No child: not a success, and no wait.
  EXPECT_EQ(Reap(g_child, 1000), -1);
  // kill(-1) and kill(0) would reach every process of the user or this
  // test's whole process group.
  EXPECT_NONFATAL_FAILURE(Kill(g_child, SIGKILL), "no child to signal");
  EXPECT_NONFATAL_FAILURE(Kill(0, SIGKILL), "no child to signal");
}

TEST(ForkHelpersTest, ReapGivesTheChildsExitCodeAndNothingForAProcessThatIsNoChild) {
  const pid_t child = Fork([] { return 7; });
  ASSERT_GT(child, 0);
  EXPECT_EQ(Reap(child), 7);
  // Reaped already: no longer this process's child.
  EXPECT_EQ(Reap(child, 1000), -1);
  EXPECT_EQ(Reap(::getpid(), 1000), -1);
}

// A test process looks for its leftovers by its token; the live channels of
// a concurrent test process whose pid starts with the same digits (pids are
// small and wrap) are not among them.
TEST(ForkHelpersTest, OwnTokenFindsNoChannelOfAProcessWhosePidItPrefixes) {
  const std::string other = "orvtest" + std::to_string(getpid()) + "7_hs_1";
  const int fd = shm_open(other.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_NE(fd, -1);
  close(fd);
  const std::vector<std::string> mine = ShmEntries(ShmToken());
  shm_unlink(other.c_str());
  EXPECT_TRUE(mine.empty()) << "taken for this process's own: " << (mine.empty() ? "" : mine.front());
}

}  // namespace
}  // namespace testing
}  // namespace orvanta
