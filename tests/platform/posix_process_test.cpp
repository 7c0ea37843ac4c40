// POSIX cases of the process layer: signals, inherited descriptors, /proc I/O counters.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "platform/io_counters.hpp"
#include "platform/process.hpp"
#include "support/processes.hpp"
#include "support/sing_box_standin.hpp"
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

// Waits for a child of ours (here: an orphan handed to us as the subreaper) to end.
std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// The owner killed outright, having started the child from a thread that ended long before:
// the child given kill_with_parent gets its terminate; one started without it lives on.
TEST(Process, AChildStartedWithKillWithParentEndsWhenTheProgramIsKilled) {
  // Orphans come to us, so we can see them end (PID 1 of a container may not reap them).
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const bool with_parent : {true, false}) {
    SCOPED_TRACE(with_parent ? "job" : "free");
    auto owner = Process::start({{test::test_program_path("job_parent").string(),
                                  with_parent ? "job" : "free", probe(), "--", "hang"}});
    std::string line;
    ASSERT_TRUE(owner->output()->read_line(line));
    const auto child = static_cast<pid_t>(std::stoi(line));
    // The owner's starting thread ended before it printed the id: a signal tied to that
    // thread would have ended the child by now.
    ASSERT_FALSE(test::process_gone(child));
    owner->kill();
    ASSERT_TRUE(owner->wait_for(5s));
    const auto status = reap_within(child, with_parent ? 5000ms : 500ms);
    if (with_parent) {
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    } else {
      EXPECT_FALSE(status.has_value());
      ::kill(child, SIGKILL);
      EXPECT_TRUE(reap_within(child, 5000ms).has_value());
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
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
