/*
 * Exercises the child-process layer on each platform: starting, waiting, ending, exit codes and
 * the shared output pipe. Most tests start a probe program whose arguments script what it prints,
 * how long it sleeps and how it exits, then compare its lines and exit code. The line splitter is
 * tested apart from real processes, through a fake output that hands over prepared chunks.
 */
#include "platform/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "common/error.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace orvelvpn::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using test::lines_of;
using test::probe;

#ifdef _WIN32
// Windows has no polite request: terminate() is TerminateProcess with code 1.
constexpr std::uint32_t TERMINATED = 1;
// What FormatMessage says for a missing file, after our "[WinError N]".
constexpr const char* NO_SUCH_FILE = "[WinError 2]";
#else
// SIGTERM is 15, so this is 143.
constexpr std::uint32_t TERMINATED = 128 + SIGTERM;
constexpr const char* NO_SUCH_FILE = "No such file or directory";
#endif

// Feeds the splitter fixed chunks, as a pipe may deliver them.
class ChunkedOutput : public ProcessOutput {
 public:
  explicit ChunkedOutput(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}

 protected:
  // Each call hands over one chunk, and 0 means the end of the output. An empty chunk would
  // therefore look like the end, so the cases contain none.
  std::size_t read_bytes(char* buffer, std::size_t size) override {
    if (next_ == chunks_.size()) return 0;
    const std::string& c = chunks_[next_++];
    // A chunk is copied whole, so it has to fit the splitter's buffer.
    EXPECT_LE(c.size(), size);
    std::copy(c.begin(), c.end(), buffer);
    return c.size();
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
};

// LF, CR LF and a lone CR each end one line, so "\n\r\n\r" is three empty lines with no fourth
// after the last CR. Text after the last line end still counts as a line. Each invalid byte
// becomes its own U+FFFD, as does a lead byte left without its continuation.
TEST(ProcessOutput, EveryLineEndEndsALineAndBadBytesAreReplaced) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {{"a\r\nb\nc\rd"}, {"a", "b", "c", "d"}},
      {{"\n\r\n\r"}, {"", "", ""}},
      {{"x\r", "\ny\r", "z\n"}, {"x", "y", "z"}},  // CR LF split across reads is one end
      {{"trailing  \t\n"}, {"trailing  \t"}},
      {{"ok \xff\xfe end\n", "\xd0"}, {"ok \xEF\xBF\xBD\xEF\xBF\xBD end", "\xEF\xBF\xBD"}},
      {{"Подключ", "ено\n"}, {"Подключено"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    ChunkedOutput out(c.chunks);
    std::vector<std::string> lines;
    std::string line;
    while (out.read_line(line)) lines.push_back(line);
    EXPECT_THAT(lines, ElementsAreArray(c.lines));
  }
}

TEST(Process, PassesArgumentsDirectoryAndEnvironment) {
  test::TempDir dir;
  test::ScopedEnv inherited("ORVELVPN_PROBE_INHERITED", "from parent");
  test::ScopedEnv replaced("ORVELVPN_PROBE_REPLACED", "old");
  // Blanks, an empty argument, a quote and non-ASCII text are the values that quoting or
  // re-encoding would damage.
  const std::vector<std::string> args = {probe(),
                                         "args",
                                         "cwd",
                                         "env=ORVELVPN_PROBE_INHERITED",
                                         "env=ORVELVPN_PROBE_REPLACED",
                                         "env=ORVELVPN_PROBE_EXTRA",
                                         "with blank",
                                         "",
                                         "quote\"d",
                                         "Россия"};
  auto p = Process::start(
      {args, dir.path(), {{"ORVELVPN_PROBE_REPLACED", "new"}, {"ORVELVPN_PROBE_EXTRA", "x y"}}});
  EXPECT_GT(p->pid(), 0u);
  // The probe first echoes its whole command line, then answers "cwd" and the "env=" requests in
  // order. "new" shows that an extra variable replaces the parent's value, "from parent" that the
  // others are still inherited.
  std::vector<std::string> expected = args;
  // The child reports its directory with symbolic links resolved, so the expected path is resolved
  // too.
  expected.push_back(std::filesystem::canonical(dir.path()).string());
  expected.insert(expected.end(), {"from parent", "new", "x y"});
  EXPECT_THAT(lines_of(*p), ElementsAreArray(expected));
  ASSERT_TRUE(p->wait_for(5s));
  EXPECT_EQ(p->exit_code(), 0u);
}

TEST(Process, OutputAndErrorShareOnePipe) {
  auto p = Process::start({{probe(), "--", "out:one\\n;err:two\\r\\n;out:three"}});
  // One pipe keeps the order of writing across both streams; two pipes could not promise it.
  EXPECT_THAT(lines_of(*p), ElementsAre("one", "two", "three"));
}

TEST(Process, ExitCodesAreUnsigned) {
  // 255 is the largest exit status a POSIX child can pass on, and it must not come back as -1.
  for (const std::uint32_t code : {0u, 1u, 255u}) {
    auto p = Process::start({{probe(), "--", "exit:" + std::to_string(code)}});
    ASSERT_TRUE(p->wait_for(5s));
    EXPECT_FALSE(p->running());
    EXPECT_EQ(p->exit_code(), code);
  }
}

TEST(Process, ManyThreadsMayWaitPollAndEndTheSameChild) {
  auto p = Process::start({{probe(), "--", "hang"}});
  std::vector<std::thread> threads;
  std::atomic<int> saw_exit{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (p->wait_for(5s)) ++saw_exit;
    });
  }
  // Keeps asking until the child is seen to end, so terminate() also races with the waiters that
  // are collecting the exit.
  threads.emplace_back([&] {
    while (p->running()) p->terminate(), std::this_thread::sleep_for(5ms);
  });
  for (auto& t : threads) t.join();
  // The system hands out a child's exit status once, yet all four waiters must learn of it.
  EXPECT_EQ(saw_exit, 4);
  EXPECT_EQ(p->exit_code(), TERMINATED);
}

TEST(Process, OutputOutlivesTheProcessObject) {
  std::shared_ptr<ProcessOutput> out;
  {
    // The child prints 100 ms after its start, by which time the Process object is normally gone:
    // destroying it must neither end the child nor close the pipe.
    auto p = Process::start({{probe(), "--", "sleep:100;out:late\\n"}});
    out = p->output();
  }
  std::string line;
  ASSERT_TRUE(out->read_line(line));
  EXPECT_EQ(line, "late");
  EXPECT_FALSE(out->read_line(line));
}

TEST(Process, FailsToStartWithTheSystemMessage) {
  test::TempDir dir;
  EXPECT_THROW(Process::start({{(dir.path() / "missing").string()}}), Error);
  EXPECT_THROW(Process::start({{"orvelvpn-no-such-program"}}), Error);
  // The program exists here; the missing working directory alone has to make the start fail.
  EXPECT_THROW(Process::start({{probe()}, dir.path() / "missing"}), Error);
  try {
    // The same start is already required to throw above, so the checks in the handler do run.
    Process::start({{(dir.path() / "missing").string()}});
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr(NO_SUCH_FILE));
    EXPECT_EQ(e.kind(), "OSError");
  }
}

}  // namespace
}  // namespace orvelvpn::platform
