// The orphan clean-up script run for real by PowerShell 7 (scripts/install-pwsh). Linux has
// no Win32_Process: a Get-CimInstance of the test's, defined in the same session, answers
// with rows the test chooses, so the script's own filter and Stop-Process run on real
// stand-in processes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/controller_internal.hpp"
#include "platform/process.hpp"
#include "support/pwsh.hpp"
#include "support/temp_dir.hpp"

namespace orvelvpn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Row {
  const char* executable_path;  // nullptr: no value, as CIM gives for a process it may not read
  const char* command_line;
  bool stopped;
};

// A single-quoted PowerShell literal; the rows hold no typographic quotes.
std::string literal(const char* value) {
  if (!value) return "$null";
  std::string out = "'";
  for (const char* c = value; *c; ++c) out += *c == '\'' ? std::string("''") : std::string(1, *c);
  return out + "'";
}

TEST(OrphanCleanupRun, StopsTheSingBoxOfOurBaseDirectoryOrConfigurationOnly) {
  ORVELVPN_REQUIRE_PWSH();
  const std::string base = "C:\\Users\\Bob\\AppData\\Local\\OrvelVPN";
  const std::string config = "C:\\Users\\Bob\\AppData\\Roaming\\OrvelVPN\\sing-box.json";
  struct Run {
    std::string base, config;
    std::vector<Row> rows;
  };
  const std::vector<Run> runs = {
      {base,
       config,
       {
           {"C:\\Users\\Bob\\AppData\\Local\\OrvelVPN\\sing-box.exe", nullptr, true},
           {"c:\\users\\bob\\appdata\\local\\orvelvpn\\sing-box.exe", "", true},
           {"C:\\Users\\Bob\\AppData\\Local\\OrvelVPN2\\sing-box.exe", "", false},
           {nullptr,
            "\"C:\\old\\sing-box.exe\" run -c C:\\Users\\Bob\\AppData\\Roaming\\OrvelVPN\\sing-box.json",
            true},
           {nullptr, "sing-box.exe run -c c:\\users\\bob\\appdata\\roaming\\orvelvpn\\sing-box.json", false},
           {"D:\\tools\\sing-box.exe", "D:\\tools\\sing-box.exe run -c D:\\tools\\config.json", false},
           {nullptr, nullptr, false},
       }},
      // Unknown paths match nothing at all.
      {"",
       "",
       {{"C:\\Users\\Bob\\AppData\\Local\\OrvelVPN\\sing-box.exe", "sing-box.exe run -c x.json", false}}},
  };

  TempDir root;
  std::vector<std::shared_ptr<platform::Process>> standins;
  std::vector<std::unique_ptr<pwsh::SessionRun>> sessions;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const fs::path dir = root.path() / std::to_string(r);
    // The rows, with the pids of real processes, from a CIM stand-in that notes its query.
    std::string stub =
        "function Get-CimInstance {\n"
        "    param([string]$ClassName, [string]$Filter)\n"
        "    [System.IO.File]::AppendAllText($env:ORVELVPN_TEST_CIM_QUERY, $ClassName + '|' + $Filter + "
        "\"`n\")\n";
    for (const Row& row : runs[r].rows) {
      platform::ProcessSpec spec;
      spec.args = {pwsh::standin(dir / "programs", "sing-box").string(), "600"};
      standins.push_back(platform::Process::start(spec));
      stub += "    [pscustomobject]@{ ProcessId = " + std::to_string(standins.back()->pid()) +
              "; ExecutablePath = " + literal(row.executable_path) +
              "; CommandLine = " + literal(row.command_line) + " }\n";
    }
    stub += "}\n";
    const platform::ProcessSpec command =
        engine::detail::_orphan_cleanup_command(runs[r].base, runs[r].config, pwsh::path());
    ASSERT_EQ(command.args.at(command.args.size() - 2), "-Command");
    auto env = command.extra_env;
    for (const auto& v : pwsh::quiet_environment()) env.push_back(v);
    env.emplace_back("ORVELVPN_TEST_CIM_QUERY", (dir / "query").string());
    std::vector<std::string> args = command.args;
    args.front() = pwsh::path().string();
    args.back() = stub + args.back();
    sessions.push_back(std::make_unique<pwsh::SessionRun>(dir / "run", "cleanup-runner",
                                                          std::vector<fs::path>{}, args, env));
  }
  std::size_t at = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    SCOPED_TRACE(r);
    const std::string output = sessions[r]->wait(60s, standins);
    EXPECT_EQ(sessions[r]->exit_code(), 0) << output;
    EXPECT_EQ(read_file(root.path() / std::to_string(r) / "query"), "Win32_Process|name = 'sing-box.exe'\n");
    for (const Row& row : runs[r].rows) {
      auto& p = standins[at++];
      SCOPED_TRACE(std::string(row.executable_path ? row.executable_path : "-") + " / " +
                   (row.command_line ? row.command_line : "-"));
      if (row.stopped) {
        EXPECT_TRUE(p->wait_for(5s));
      } else {
        EXPECT_TRUE(p->running());
      }
    }
  }
  for (auto& p : standins) p->kill();
}

}  // namespace
}  // namespace orvelvpn::test
