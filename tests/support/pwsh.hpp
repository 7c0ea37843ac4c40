#pragma once

// Running the generated PowerShell scripts for real under PowerShell 7 on Linux: where the
// test finds pwsh (scripts/install-pwsh), zip archives made byte by byte, stand-ins for the
// program's processes and a session of its own for each run, so a script that stops
// processes by name reaches none but the run's own.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace orvelvpn::test::pwsh {

// The pwsh that scripts/install-pwsh installed (ORVELVPN_PWSH), or empty when there is none.
std::filesystem::path path();

// Skips the test when pwsh is missing; fails it instead under CI, where it must be there.
#define ORVELVPN_REQUIRE_PWSH()                                                                    \
  do {                                                                                             \
    if (::orvelvpn::test::pwsh::path().empty()) {                                                  \
      if (::orvelvpn::test::pwsh::required()) FAIL() << "PowerShell 7 is not installed";           \
      GTEST_SKIP() << "PowerShell 7 is not installed: ORVELVPN_PWSH=$(bash scripts/install-pwsh)"; \
    }                                                                                              \
  } while (false)
bool required();

// pwsh's own variables for a quiet run: no telemetry, no update check, no banner.
std::vector<std::pair<std::string, std::string>> quiet_environment();

// One file of an archive: its name as stored (any bytes, '/' between folders) and content;
// with a Unix mode, the entry is marked as made on Unix, which .NET restores on extraction.
struct ZipEntry {
  std::string name;
  std::string data;
  unsigned unix_mode = 0;
};

// A zip archive of stored (uncompressed) entries with UTF-8 names, in the given order.
std::string zip(const std::vector<ZipEntry>& entries);

// A program that sleeps for as many seconds as its argument says, under the given file
// name in dir (made once): what Get-Process lists under that name.
std::filesystem::path standin(const std::filesystem::path& dir, const std::string& name);

// Whether the process runs: false once it has gone or is only a zombie.
bool alive(int pid);

// Waits until none of the processes is alive, at most `timeout`.
bool wait_gone(const std::vector<int>& pids, std::chrono::milliseconds timeout);

// A command run in a session of its own. First the stand-ins start in that session (each
// with the argument 600, their pids in `standins`), then the command. The session's leader
// is a shell script named `leader` in `dir`, which stays the command's parent until the
// command ends and then ends with its exit code. With `last_argument_later`, the command
// waits for its last argument until `give_last_argument`; so a script can name the leader's
// pid before it runs.
class SessionRun {
 public:
  SessionRun(const std::filesystem::path& dir, const std::string& leader,
             const std::vector<std::filesystem::path>& standins, const std::vector<std::string>& command,
             const std::vector<std::pair<std::string, std::string>>& env, bool last_argument_later = false);
  ~SessionRun();  // ends whatever of the run still runs
  SessionRun(const SessionRun&) = delete;
  SessionRun& operator=(const SessionRun&) = delete;

  int leader_pid() const;
  void give_last_argument(const std::string& argument);
  // The stand-ins' pids, once they have all started.
  const std::vector<int>& standins();
  // Waits for the command to end, reaping the `reap` processes meanwhile (a test's child
  // that ends is still listed until its parent reaps it) and calling `meanwhile` every 50 ms.
  // Its output, or a note of the time-out; the exit code then in exit_code().
  std::string wait(std::chrono::milliseconds timeout,
                   const std::vector<std::shared_ptr<platform::Process>>& reap = {},
                   const std::function<void()>& meanwhile = {});
  int exit_code() const { return exit_code_; }

 private:
  std::filesystem::path dir_;
  std::size_t standin_count_;
  std::vector<std::string> standin_names_;
  std::shared_ptr<platform::Process> leader_;
  std::vector<int> standins_;
  int exit_code_ = -1;
};

}  // namespace orvelvpn::test::pwsh
