// The start-up script that stops the program's other processes, run for real by PowerShell 7
// (scripts/install-pwsh) on stand-ins that Get-Process lists under the program's names.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/single_instance.hpp"
#include "platform/process.hpp"
#include "support/pwsh.hpp"
#include "support/temp_dir.hpp"

namespace orvelvpn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The caller is a process named OrvelVPN too, as the program is: the session's leader, whose
// pid the script is given. Its other copies in the session go; the caller, another name and
// the program of another session stay.
TEST(StopProcessesRun, StopsTheOtherCopiesOfOurSessionOnly) {
  ORVELVPN_REQUIRE_PWSH();
  TempDir root;
  const fs::path programs = root.path() / "programs";
  const std::vector<fs::path> standins = {
      pwsh::standin(programs / "a", "OrvelVPN"), pwsh::standin(programs / "b", "OrvelVPN"),
      pwsh::standin(programs / "c", "NeritVPN"), pwsh::standin(programs / "d", "OrvelVPN-helper"),
      pwsh::standin(programs / "e", "NeritVPN2")};
  platform::ProcessSpec other;
  other.args = {pwsh::standin(programs / "f", "OrvelVPN").string(), "600"};
  auto other_session = platform::Process::start(other);

  pwsh::SessionRun run(root.path() / "run", "OrvelVPN", standins,
                       {pwsh::path().string(), "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command"},
                       pwsh::quiet_environment(), true);
  const int caller = run.leader_pid();
  ASSERT_GT(caller, 0);
  run.give_last_argument(app::detail::_kill_other_app_processes_script(static_cast<std::uint32_t>(caller)));
  const std::string output = run.wait(60s, {other_session});
  // The caller ran to its end: it was spared.
  EXPECT_EQ(run.exit_code(), 0) << output;
  EXPECT_EQ(output, "");
  const auto& pids = run.standins();
  ASSERT_EQ(pids.size(), 5u);
  EXPECT_TRUE(pwsh::wait_gone({pids[0], pids[1], pids[2]}, 5s));
  EXPECT_TRUE(pwsh::alive(pids[3]));
  EXPECT_TRUE(pwsh::alive(pids[4]));
  EXPECT_TRUE(other_session->running());
  other_session->kill();
}

}  // namespace
}  // namespace orvelvpn::test
