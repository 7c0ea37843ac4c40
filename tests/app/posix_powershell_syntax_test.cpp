// Every PowerShell text the program generates goes through a real PowerShell parser: the
// tree-sitter grammar under node (tests/powershell, installed by scripts/install-ps-parser).
// Nobody here wrote it, so it cannot share a blind spot with the generators.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/single_instance.hpp"
#include "engine/controller_internal.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/ci.hpp"
#include "support/temp_dir.hpp"
#include "updater/apply_script.hpp"
#include "updater/apply_script_internal.hpp"

namespace orvelvpn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Parsed {
  std::uint32_t exit_code = 0;
  std::map<std::string, std::string> verdicts;  // file name -> "ok" or its error lines
};

// Runs the parser on the files; skips (or, in CI, fails) when it is not installed.
std::optional<Parsed> parse(const std::vector<fs::path>& files) {
  const std::string dir = platform::get_env("ORVELVPN_PS_PARSER_DIR");
  if (dir.empty() || !fs::exists(fs::path(dir) / ".installed")) return std::nullopt;
  platform::ProcessSpec spec;
  spec.args = {"node", (fixture_path("..") / "powershell" / "parse.mjs").lexically_normal().string()};
  for (const auto& f : files) spec.args.push_back(f.string());
  spec.extra_env = {{"ORVELVPN_PS_PARSER_DIR", dir}};
  auto process = platform::Process::start(spec);
  const std::string output = process->output()->read_all();
  EXPECT_TRUE(process->wait_for(60s));
  Parsed parsed;
  parsed.exit_code = process->exit_code().value_or(255);
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(at, end - at);
    at = end + 1;
    for (const auto& f : files) {
      const std::string name = f.string();
      if (line == "ok " + name) parsed.verdicts[f.filename().string()] = "ok";
      if (line.rfind("error " + name + ":", 0) == 0) parsed.verdicts[f.filename().string()] += line + "\n";
    }
  }
  EXPECT_FALSE(parsed.verdicts.empty()) << output;
  return parsed;
}

// Paths a user's machine can really have, and some it cannot but the quoting must survive.
std::vector<updater::ApplyScriptOptions> awkward_places(const fs::path& temp) {
  const std::vector<std::string> names = {
      "Orvel VPN",
      "O'Brien [x] $env:USERNAME `n $(Stop-Computer) ${x}",
      "Д\xE2\x80\x99Артаньян \xE2\x80\x98цитата\xE2\x80\x99 \xE2\x80\x9Aнизкая\xE2\x80\x9B ''",
      "\"double\" \xE2\x80\x9C\xD0\xBA\xD0\xB0\xD0\xB2\xD1\x8B\xD1\x87\xD0\xBA\xD0\xB8\xE2\x80\x9D "
      "\xE2\x80\x9E#<#",
      "trailing'",
  };
  std::vector<updater::ApplyScriptOptions> out;
  for (const auto& name : names) {
    updater::ApplyScriptOptions o;
    o.base_dir = platform::path_from_utf8("C:\\Users\\" + name + "\\AppData\\Local\\OrvelVPN");
    o.current_exe =
        platform::path_from_utf8("C:\\Users\\" + name + "\\AppData\\Local\\OrvelVPN\\OrvelVPN.exe");
    o.temp_dir = temp;
    o.pid = 4242;
    out.push_back(o);
  }
  return out;
}

TEST(PowerShellSyntax, EveryGeneratedScriptParsesAndABrokenOneDoesNot) {
  TempDir temp;
  std::vector<fs::path> files;
  const auto add = [&](const std::string& name, const std::string& text) {
    files.push_back(temp.path() / name);
    write_file(files.back(), text);
  };

  int n = 0;
  for (const auto& options : awkward_places(temp.path())) {
    const fs::path zip = options.base_dir.parent_path() / "Temp \xD0\xBE\xD0\xB1\xD0\xBD\xD0\xBE\xD0\xB2'$`" /
                         "OrvelVPN-update-1.0.59.zip";
    const fs::path script = updater::create_apply_script(zip, std::string(64, 'f'), options);
    add("apply-" + std::to_string(n) + ".ps1", read_file(script));  // with its byte-order mark
    // The elevated step's text, which the script hands to PowerShell on its command line.
    updater::ApplyScriptValues values;
    values.zip_path = platform::path_to_utf8(zip);
    values.zip_sha256 = std::string(64, 'f');
    values.target_dir = platform::path_to_utf8(options.base_dir);
    values.current_exe = platform::path_to_utf8(options.current_exe);
    values.private_root = values.target_dir;
    values.pid = 4242;
    add("elevated-" + std::to_string(n++) + ".ps1", updater::detail::_compose_elevated_script(values));
  }
  add("orphan-cleanup.ps1", engine::detail::_orphan_cleanup_script());
  for (const std::uint32_t pid : {4u, 4242u, 4294967295u})
    add("kill-other-processes-" + std::to_string(pid) + ".ps1",
        app::detail::_kill_other_app_processes_script(pid));

  // The parser must see real faults: a path put in without doubling its quote, and a
  // script missing one closing brace.
  updater::ApplyScriptValues naive;
  naive.log_path = "C:\\Users\\O'Brien\\AppData\\Local\\Temp\\OrvelVPN-update.log";
  std::string unquoted = updater::detail::_compose_apply_script(naive);
  const std::string literal = updater::detail::_ps_quote(naive.log_path);
  unquoted.replace(unquoted.find(literal), literal.size(), "'" + naive.log_path + "'");
  add("broken-quote.ps1", unquoted);
  std::string cleanup = engine::detail::_orphan_cleanup_script();
  cleanup.erase(cleanup.rfind('}'), 1);
  add("broken-brace.ps1", cleanup);
  // Nor may anything slip in that only PowerShell 7 has: Windows runs 5.1.
  const std::vector<std::pair<std::string, std::string>> newer = {
      {"chain-and", "Get-Process -Id $PID && Write-Output 'x'"},
      {"chain-or", "$ok = 1\nGet-Process -Id $PID -ErrorAction SilentlyContinue || exit 1"},
      {"parallel", "1..3 | ForEach-Object -Parallel { $_ }"},
      {"parallel-prefix", "1..3 | ForEach-Object -Para { $_ } -ThrottleLimit 2"},
      {"coalesce", "$a = $env:X ?? 'y'"},
      {"coalesce-assign", "$a ?\?= 2"},
      {"ternary", "$x = ($PID -gt 0) ? 'a' : 'b'"},
      {"null-conditional", "${a}?.Name"},
  };
  for (const auto& [name, text] : newer) add("broken-" + name + ".ps1", text);

  const auto parsed = parse(files);
  if (!parsed) {
    ORVELVPN_SKIP_UNLESS_CI(
        "the PowerShell parser is not installed: ORVELVPN_PS_PARSER_DIR=$(bash "
        "scripts/install-ps-parser)");
  }
  for (const auto& f : files) {
    const std::string name = f.filename().string();
    const std::string verdict = parsed->verdicts.count(name) ? parsed->verdicts.at(name) : "no verdict";
    if (name.rfind("broken-", 0) == 0) {
      EXPECT_EQ(verdict.rfind("error ", 0), 0u) << name << ": " << verdict;
    } else {
      EXPECT_EQ(verdict, "ok") << name << ":\n" << verdict << read_file(f);
    }
  }
  EXPECT_EQ(parsed->exit_code, 1u);
}

}  // namespace
}  // namespace orvelvpn::test
