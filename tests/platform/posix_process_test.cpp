// POSIX cases of the process layer: signals, inherited descriptors, /proc I/O counters.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "platform/io_counters.hpp"
#include "platform/process.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace orvelvpn::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

using test::lines_of;
using test::probe;

// The probe runs the script after "--". "hang" keeps it alive until a signal ends it, so the short
// wait must time out and the exit code stays empty until then.
TEST(Process, TerminateEndsAChildAndKillEndsOneThatIgnoresIt) {
  auto polite = Process::start({{probe(), "--", "hang"}});
  EXPECT_TRUE(polite->running());
  EXPECT_EQ(polite->exit_code(), std::nullopt);
  EXPECT_FALSE(polite->wait_for(50ms));
  polite->terminate();
  ASSERT_TRUE(polite->wait_for(5s));
  // A child ended by a signal reports 128 plus the signal number: SIGTERM is 15, so 143.
  EXPECT_EQ(polite->exit_code(), 128u + SIGTERM);

  auto stubborn = Process::start({{probe(), "--", "ignore-term;out:ready\\n;hang"}});
  std::string line;
  ASSERT_TRUE(stubborn->output()->read_line(line));  // the handler is in place
  stubborn->terminate();
  // Had the ignored SIGTERM ended the child, this wait would return true well within 300 ms.
  EXPECT_FALSE(stubborn->wait_for(300ms));
  stubborn->kill();
  ASSERT_TRUE(stubborn->wait_for(5s));
  // SIGKILL cannot be ignored or handled: 128 + 9 = 137.
  EXPECT_EQ(stubborn->exit_code(), 128u + SIGKILL);
  stubborn->kill();  // after the reap: no signal goes anywhere
}

TEST(Process, InheritsNoDescriptorOrSocketButThePipe) {
  test::TempDir dir;
  // Without O_CLOEXEC a descriptor survives exec, so the start itself has to keep it from the
  // child.
  const int file = ::open((dir.path() / "f").c_str(), O_CREAT | O_WRONLY, 0600);  // inheritable
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(sock, 0);
  auto p = Process::start({{probe(), "fds"}});
  EXPECT_THAT(lines_of(*p), ElementsAre("none"));
  ::close(file);
  ::close(sock);
}

TEST(ProcessIoCounters, GrowWithWhatTheChildMoves) {
  // The 100 ms pause lets the first reading happen before the 3,000,000 bytes move; "hang" keeps
  // the pid readable for the second.
  auto p = Process::start({{probe(), "--", "out:go\\n;sleep:100;io:3000000;out:done\\n;hang"}});
  std::string line;
  ASSERT_TRUE(p->output()->read_line(line));
  const auto before = read_process_io_counters(p->pid());
  ASSERT_TRUE(before);
  ASSERT_TRUE(p->output()->read_line(line));
  const auto after = read_process_io_counters(p->pid());
  ASSERT_TRUE(after);
  // A lower bound, because the child's own output lines are counted too.
  EXPECT_GE(after->WriteTransferCount - before->WriteTransferCount, 3000000u);
  EXPECT_GE(after->ReadTransferCount - before->ReadTransferCount, 3000000u);
  p->kill();
  ASSERT_TRUE(p->wait_for(5s));
  EXPECT_EQ(read_process_io_counters(p->pid()), std::nullopt);  // reaped: nothing to open
}

}  // namespace
}  // namespace orvelvpn::platform
