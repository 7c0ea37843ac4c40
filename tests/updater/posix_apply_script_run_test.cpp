// The apply script as the program writes it, run for real by PowerShell 7 (scripts/
// install-pwsh) on real archives, directories and processes. What only Windows has (the
// administrator test, the elevation prompt, starting an .exe) stays out: the new program's
// start is recorded by a stand-in for the system's "open" handler, which .NET calls on Linux
// for a file that is not executable.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "common/text.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/base64.hpp"
#include "support/processes.hpp"
#include "support/pwsh.hpp"
#include "support/temp_dir.hpp"
#include "updater/apply_script.hpp"
#include "updater/apply_script_internal.hpp"

namespace orvelvpn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pwsh::ZipEntry;

fs::path u8(const std::string& utf8) { return platform::path_from_utf8(utf8); }
std::string text(const fs::path& p) { return platform::path_to_utf8(p); }

// Every file below dir with its content, and every directory with a trailing '/'.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = text(fs::relative(e.path(), dir));
    if (e.is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = read_file(e.path());
    }
  }
  return out;
}

// A process id that no process has: a child that has ended and been reaped.
std::uint32_t gone_pid() {
  platform::ProcessSpec spec;
  spec.args = {"true"};
  auto p = platform::Process::start(spec);
  EXPECT_TRUE(p->wait_for(10s));
  return p->pid();
}

std::string local_stamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

struct LogLine {
  std::string stamp;
  std::string message;
};

// The update log, checked line by line: CR LF ends, "yyyy-MM-dd HH:mm:ss message", no mark.
std::vector<LogLine> read_log(const fs::path& file) {
  std::vector<LogLine> lines;
  if (!fs::exists(file)) return lines;
  const std::string bytes = read_file(file);
  EXPECT_NE(bytes.rfind("\xEF\xBB\xBF", 0), 0u) << "the log starts with a byte-order mark";
  const std::regex shape(R"((\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}) (.*))");
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto end = bytes.find("\r\n", at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "a log line without CR LF: " << bytes.substr(at);
      break;
    }
    const std::string line = bytes.substr(at, end - at);
    at = end + 2;
    std::smatch m;
    if (!std::regex_match(line, m, shape)) {
      ADD_FAILURE() << "a log line of another shape: " << line;
      continue;
    }
    lines.push_back({m[1].str(), m[2].str()});
  }
  return lines;
}

std::vector<std::string> messages(const std::vector<LogLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.message);
  return out;
}

// One update as the program hands it over: the program in its directory, the verified
// archive in the temporary directory and the script that create_apply_script wrote there.
struct Update {
  fs::path root;
  fs::path temp;
  fs::path target;
  fs::path exe;
  fs::path zip;
  fs::path script;
  std::uint32_t pid = 0;
  std::unique_ptr<pwsh::SessionRun> run;
  std::time_t started = 0;

  fs::path log() const { return temp / updater::UPDATE_LOG_NAME; }
  fs::path opened() const { return root / "run" / "opened"; }
  std::string opened_text() const { return fs::exists(opened()) ? read_file(opened()) : ""; }
};

struct Layout {
  std::string temp = "Temp";             // below the root, UTF-8
  std::string target = "Apps/OrvelVPN";  // below the root, UTF-8
  std::string exe = "OrvelVPN.exe";
};

const std::map<std::string, std::string> OLD_FILES = {
    {"OrvelVPN.exe", "old program"}, {"notes.txt", "the user's"}, {"assets/avatar.png", "old picture"}};

Update prepare(const fs::path& root, const Layout& layout, const std::vector<ZipEntry>& entries,
               std::optional<std::uint32_t> pid = std::nullopt) {
  Update u;
  u.root = root;
  u.temp = root / u8(layout.temp);
  u.target = root / u8(layout.target);
  u.exe = u.target / u8(layout.exe);
  fs::create_directories(u.temp);
  fs::create_directories(u.target);
  for (const auto& [name, content] : OLD_FILES) {
    const fs::path file = u.target / u8(name == "OrvelVPN.exe" ? layout.exe : name);
    fs::create_directories(file.parent_path());
    write_file(file, content);
  }
  u.zip = u.temp / "OrvelVPN-update-1.0.59.zip";
  const std::string archive = pwsh::zip(entries);
  write_file(u.zip, archive);
  updater::ApplyScriptOptions options;
  options.base_dir = u.target;
  options.temp_dir = u.temp;
  options.current_exe = u.exe;
  u.pid = pid.value_or(gone_pid());
  options.pid = u.pid;
  u.script = updater::create_apply_script(u.zip, sha256_hex(archive), options);
  return u;
}

// Starts the script the way run_apply_script does, with pwsh for powershell.exe, in a
// session of its own beside the given stand-ins.
void start(Update& u, const std::vector<fs::path>& standins = {}) {
  const fs::path run = u.root / "run";
  fs::create_directories(run / "bin");
  // .NET opens a file that is not executable with the desktop's handler: this one only
  // notes what it was asked to open.
  write_program(run / "bin" / "xdg-open",
                "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + (run / "opened").string() + "\"\n");
  auto env = pwsh::quiet_environment();
  env.emplace_back("TMPDIR", u.temp.string());
  env.emplace_back("PATH", (run / "bin").string() + ":" + platform::get_env("PATH"));
  u.started = std::time(nullptr);
  u.run = std::make_unique<pwsh::SessionRun>(
      run, "apply-runner", standins,
      std::vector<std::string>{pwsh::path().string(), "-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                               u.script.string()},
      env);
}

// Waits for the script; returns its output for failure messages.
std::string finish(Update& u, std::chrono::seconds timeout = 90s,
                   const std::vector<std::shared_ptr<platform::Process>>& reap = {},
                   const std::function<void()>& meanwhile = {}) {
  std::string output = u.run->wait(timeout, reap, meanwhile);
  EXPECT_EQ(u.run->exit_code(), 0) << output;
  // The script deletes itself whatever the outcome.
  EXPECT_FALSE(fs::exists(u.script)) << output;
  return output;
}

// The staging directory named in the log's "extracting" line, checked for its shape.
fs::path staging_of(const Update& u, const std::vector<std::string>& log) {
  const std::string head = "extracting update to staging ";
  for (const auto& line : log) {
    if (line.rfind(head, 0) != 0) continue;
    const fs::path extract = u8(line.substr(head.size()));
    EXPECT_EQ(extract.filename(), "extract");
    EXPECT_EQ(extract.parent_path().parent_path(), u.temp);
    EXPECT_TRUE(std::regex_match(extract.parent_path().filename().string(),
                                 std::regex("OrvelVPN-update-[0-9a-f]{32}")))
        << line;
    return extract.parent_path();
  }
  ADD_FAILURE() << "no extracting line";
  return {};
}

// The log of a successful update that stopped and waited for nothing.
std::vector<std::string> success_log(const Update& u, const fs::path& staging, const std::string& exe) {
  return {"update started",
          "stopping remaining OrvelVPN/NeritVPN processes",
          "extracting update to staging " + text(staging / "extract"),
          "copying staged payload to " + text(u.target),
          "starting updated exe " + text(u.target / u8(exe)),
          "update completed"};
}

// Its first three lines, the same for every run that gets as far as the extraction.
std::vector<std::string> start_of_log(const Update& u, const fs::path& staging) {
  const auto all = success_log(u, staging, "");
  return {all.begin(), all.begin() + 3};
}

std::map<std::string, std::string> with(std::map<std::string, std::string> base,
                                        const std::map<std::string, std::string>& more) {
  for (const auto& [k, v] : more) base[k] = v;
  return base;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// What a successful update leaves besides the copy: the new program asked to start, and in
// the temporary directory only the log (staging directory, archive and script gone).
void expect_clean_success(const Update& u, const std::string& exe) {
  EXPECT_EQ(u.opened_text(), text(u.target / u8(exe)) + "\n");
  EXPECT_EQ(names_in(u.temp), std::vector<std::string>{"OrvelVPN-update.log"});
}

TEST(ApplyScriptRun, UpdatesAWritableTargetStoppingOnlyItsOwnSessionsCopies) {
  ORVELVPN_REQUIRE_PWSH();
  TempDir root;
  Update u = prepare(root.path(), {},
                     {{"OrvelVPN/OrvelVPN.exe", "new program"},
                      {"OrvelVPN/sing-box.exe", "new core"},
                      {"OrvelVPN/assets/avatar.png", "new picture"},
                      {"OrvelVPN/assets/flags/de/flag.png", "flag"},
                      {"OrvelVPN/licenses/", ""}});
  const fs::path programs = root.path() / "programs";
  // Leftovers in the script's session: both program names go, another name stays.
  const std::vector<fs::path> standins = {pwsh::standin(programs / "a", "OrvelVPN"),
                                          pwsh::standin(programs / "b", "NeritVPN"),
                                          pwsh::standin(programs / "c", "OrvelVPN-helper")};
  // The program of another session (on Windows: another signed-in user) stays too.
  platform::ProcessSpec other;
  other.args = {pwsh::standin(programs / "d", "OrvelVPN").string(), "600"};
  auto other_session = platform::Process::start(other);

  start(u, standins);
  const std::string output = finish(u, 90s, {other_session});
  const auto lines = read_log(u.log());
  const auto log = messages(lines);
  const fs::path staging = staging_of(u, log);
  EXPECT_EQ(log, success_log(u, staging, "OrvelVPN.exe")) << output;
  ASSERT_FALSE(lines.empty());
  EXPECT_GE(lines.front().stamp, local_stamp(u.started - 1));
  EXPECT_LE(lines.back().stamp, local_stamp(std::time(nullptr) + 1));

  EXPECT_EQ(tree(u.target), with(OLD_FILES, {{"OrvelVPN.exe", "new program"},
                                             {"sing-box.exe", "new core"},
                                             {"assets/", ""},
                                             {"assets/avatar.png", "new picture"},
                                             {"assets/flags/", ""},
                                             {"assets/flags/de/", ""},
                                             {"assets/flags/de/flag.png", "flag"},
                                             {"licenses/", ""}}));
  expect_clean_success(u, "OrvelVPN.exe");

  const auto& pids = u.run->standins();
  ASSERT_EQ(pids.size(), 3u);
  EXPECT_TRUE(pwsh::wait_gone({pids[0], pids[1]}, 5s));
  EXPECT_TRUE(pwsh::alive(pids[2]));
  EXPECT_TRUE(other_session->running());
  other_session->kill();

  // A second update adds to the log of the first.
  Update again = prepare(root.path(), {}, {{"OrvelVPN/OrvelVPN.exe", "newer program"}});
  start(again);
  const std::string second = finish(again);
  const auto both = messages(read_log(again.log()));
  std::vector<std::string> expected = log;
  const auto more = success_log(again, staging_of(again, {both.begin() + 6, both.end()}), "OrvelVPN.exe");
  expected.insert(expected.end(), more.begin(), more.end());
  EXPECT_EQ(both, expected) << second;
  EXPECT_EQ(read_file(u.target / "OrvelVPN.exe"), "newer program");
}

// A stand-in of the running program, named as the script looks for it, that lasts long enough.
std::shared_ptr<platform::Process> running_program(const fs::path& root) {
  platform::ProcessSpec spec;
  spec.args = {pwsh::standin(root / "programs", "OrvelVPN").string(), "600"};
  return platform::Process::start(spec);
}

// The program still running when the script starts: the script waits for it, then goes on.
TEST(ApplyScriptRun, WaitsForTheProgramToEnd) {
  ORVELVPN_REQUIRE_PWSH();
  TempDir root;
  auto program = running_program(root.path());
  Update u = prepare(root.path(), {}, {{"OrvelVPN/OrvelVPN.exe", "new program"}}, program->pid());
  start(u);
  // The program ends a second after the script has begun to wait for it.
  std::optional<std::chrono::steady_clock::time_point> waiting;
  const std::string output = finish(u, 90s, {program}, [&] {
    if (!waiting && fs::exists(u.log()) &&
        read_file(u.log()).find("waiting for process") != std::string::npos) {
      waiting = std::chrono::steady_clock::now();
    }
    if (waiting && std::chrono::steady_clock::now() - *waiting > 1s) program->terminate();
  });
  const auto log = messages(read_log(u.log()));
  auto expected = success_log(u, staging_of(u, log), "OrvelVPN.exe");
  expected.insert(expected.begin() + 1, "waiting for process " + std::to_string(program->pid()));
  EXPECT_EQ(log, expected) << output;
  EXPECT_EQ(program->exit_code(), 128u + 15u);  // ended by the test, not stopped by force
  EXPECT_EQ(read_file(u.exe), "new program");
}

// This one takes the script's whole half minute of waiting.
TEST(ApplyScriptRun, StopsAProgramThatOutlivesTheWait) {
  ORVELVPN_REQUIRE_PWSH();
  TempDir root;
  auto program = running_program(root.path());
  Update u = prepare(root.path(), {}, {{"OrvelVPN/OrvelVPN.exe", "new program"}}, program->pid());
  const auto begin = std::chrono::steady_clock::now();
  start(u);
  const std::string output = finish(u, 120s, {program});
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 30s);
  const auto lines = read_log(u.log());
  const auto log = messages(lines);
  auto expected = success_log(u, staging_of(u, log), "OrvelVPN.exe");
  expected.insert(expected.begin() + 1, {"waiting for process " + std::to_string(program->pid()),
                                         "process did not exit in time; forcing it to stop"});
  ASSERT_EQ(log, expected) << output;
  // Stamps of whole seconds: the 30 s between the two lines show as 29 at least.
  const auto seconds = [](const std::string& stamp) {
    std::tm tm{};
    strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    tm.tm_isdst = -1;
    return std::mktime(&tm);
  };
  EXPECT_GE(seconds(lines[2].stamp) - seconds(lines[1].stamp), 29);
  EXPECT_TRUE(program->wait_for(5s));
  EXPECT_EQ(program->exit_code(), 128u + 9u);  // stopped by force
  EXPECT_EQ(read_file(u.exe), "new program");
}

// Which folder of the archive is the payload, and the failures that copy nothing.
TEST(ApplyScriptRun, PicksThePayloadFolderOrCopiesNothing) {
  ORVELVPN_REQUIRE_PWSH();
  struct Case {
    const char* name;
    Layout layout;
    std::vector<ZipEntry> entries;
    // What the target holds afterwards besides the old files, and the file started.
    std::map<std::string, std::string> copied;
    std::string started;
    // Otherwise the failure, "{payload}" standing for the staging's extract directory.
    std::string failure;
    bool swap_archive = false;
  };
  const Layout beta{"Temp", "Apps/Orvel Beta", "OrvelBeta.exe"};
  const Layout client{"Temp", "Apps/VPN Client", "Client.exe"};
  const std::vector<Case> cases = {
      {"folder named like the target, the running exe's name kept",
       beta,
       {{"OrvelVPN/OrvelVPN.exe", "fallback"},
        {"Orvel Beta/OrvelBeta.exe", "new beta"},
        {"Orvel Beta/data/x.txt", "x"}},
       {{"OrvelBeta.exe", "new beta"}, {"data/", ""}, {"data/x.txt", "x"}},
       "OrvelBeta.exe",
       ""},
      {"another target name: the OrvelVPN folder with OrvelVPN.exe",
       client,
       {{"OrvelVPN/OrvelVPN.exe", "new program"}, {"OrvelVPN/sing-box.exe", "core"}},
       {{"OrvelVPN.exe", "new program"}, {"sing-box.exe", "core"}},
       "OrvelVPN.exe",
       ""},
      {"the target's folder without the exe: no fallback",
       beta,
       {{"Orvel Beta/readme.txt", "r"}, {"OrvelVPN/OrvelVPN.exe", "fallback"}},
       {},
       "",
       "Update payload is invalid: {extract}/Orvel Beta\\OrvelBeta.exe was not found"},
      {"files at the archive's top level",
       {},
       {{"OrvelVPN.exe", "new program"}, {"sing-box.exe", "core"}},
       {},
       "",
       "Update payload is invalid: {extract}/OrvelVPN\\OrvelVPN.exe was not found"},
      {"an archive swapped after the check",
       {},
       {{"OrvelVPN/OrvelVPN.exe", "new program"}},
       {},
       "",
       "Update archive does not match its SHA-256",
       true},
  };
  TempDir root;
  std::vector<Update> updates;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    updates.push_back(prepare(root.path() / std::to_string(i), cases[i].layout, cases[i].entries));
  }
  std::vector<std::string> swapped(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].swap_archive) {
      const std::string other = pwsh::zip({{"OrvelVPN/OrvelVPN.exe", "someone else's"}});
      write_file(updates[i].zip, other);
      swapped[i] = sha256_hex(other);
    }
    start(updates[i]);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Update& u = updates[i];
    SCOPED_TRACE(c.name);
    const std::string output = finish(u);
    const auto log = messages(read_log(u.log()));
    const fs::path staging = staging_of(u, log);
    const std::map<std::string, std::string> old = {{c.layout.exe, "old program"},
                                                    {"notes.txt", "the user's"},
                                                    {"assets/", ""},
                                                    {"assets/avatar.png", "old picture"}};
    EXPECT_EQ(tree(u.target), with(old, c.copied)) << output;
    if (c.failure.empty()) {
      EXPECT_EQ(log, success_log(u, staging, c.started)) << output;
      expect_clean_success(u, c.started);
      continue;
    }
    std::string failure = c.failure;
    if (const auto at = failure.find("{extract}"); at != std::string::npos) {
      failure.replace(at, 9, text(staging / "extract"));
    }
    std::vector<std::string> expected = start_of_log(u, staging);
    if (c.swap_archive) {
      const std::string original = sha256_hex(pwsh::zip(c.entries));
      expected.push_back("archive checksum mismatch: expected " + original + ", found " + swapped[i]);
    }
    expected.push_back("update failed: " + failure);
    EXPECT_EQ(log, expected) << output;
    EXPECT_EQ(u.opened_text(), "");
    // The staging directory and the archive stay for a look.
    EXPECT_TRUE(fs::is_directory(staging / "extract"));
    EXPECT_TRUE(fs::exists(u.zip));
    if (c.swap_archive) {
      EXPECT_TRUE(fs::is_empty(staging / "extract"));
    }
  }
}

// Quotes, blanks, wildcards and non-ASCII letters in the target's and the temporary
// directory's paths, and in the payload's own names.
TEST(ApplyScriptRun, CopiesEveryEntryWhateverThePathsHold) {
  ORVELVPN_REQUIRE_PWSH();
  const std::string odd = "Д'Артаньян \xE2\x80\x98q\xE2\x80\x99 $x `b [1] ${y} $(Stop-Computer) *?";
  struct Case {
    Layout layout;
    std::string folder;  // the payload folder in the archive
  };
  const std::vector<Case> cases = {
      {{"Temp " + odd, "Apps/" + odd, "OrvelVPN.exe"}, odd},
      {{"Users/O'Brien [x] $HOME `t \xE2\x80\x99/Temp", "Users/O'Brien [x] $HOME `t \xE2\x80\x99/OrvelVPN",
        "OrvelVPN.exe"},
       "OrvelVPN"},
  };
  TempDir root;
  std::vector<Update> updates;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string f = cases[i].folder + "/";
    updates.push_back(prepare(root.path() / std::to_string(i), cases[i].layout,
                              {{f + "OrvelVPN.exe", "new program"},
                               {f + "[brackets] a'b $c.txt", "b"},
                               {f + "Папка [1]/файл `x`.txt", "c"},
                               {f + "sub*/?.txt", "d"}}));
    start(updates.back());
  }
  for (auto& u : updates) {
    SCOPED_TRACE(text(u.target));
    const std::string output = finish(u);
    const auto log = messages(read_log(u.log()));
    EXPECT_EQ(log, success_log(u, staging_of(u, log), "OrvelVPN.exe")) << output;
    EXPECT_EQ(tree(u.target),
              with({{"notes.txt", "the user's"}, {"assets/", ""}, {"assets/avatar.png", "old picture"}},
                   {{"OrvelVPN.exe", "new program"},
                    {"[brackets] a'b $c.txt", "b"},
                    {"Папка [1]/", ""},
                    {"Папка [1]/файл `x`.txt", "c"},
                    {"sub*/", ""},
                    {"sub*/?.txt", "d"}}));
    expect_clean_success(u, "OrvelVPN.exe");
  }
}

// Entries that climb out of the archive's folder: .NET refuses them, the update
// fails before the copy, and nothing lands outside the staging directory.
TEST(ApplyScriptRun, AnArchiveClimbingOutOfItsFolderCopiesNothing) {
  ORVELVPN_REQUIRE_PWSH();
  TempDir root;
  Update u = prepare(root.path(), {},
                     {{"OrvelVPN/OrvelVPN.exe", "new program"},
                      {"OrvelVPN/../../escaped-1.txt", "x"},
                      {"../escaped-2.txt", "x"},
                      {"OrvelVPN/../../../../escaped-3.txt", "x"},
                      {"OrvelVPN\\..\\..\\escaped-4.txt", "x"},
                      {text(root.path() / "escaped-5.txt"), "x"}});
  start(u);
  const std::string output = finish(u);
  const auto log = messages(read_log(u.log()));
  const fs::path staging = staging_of(u, log);
  ASSERT_GE(log.size(), 4u) << output;
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 3), start_of_log(u, staging));
  EXPECT_EQ(log.size(), 4u) << output;
  EXPECT_EQ(log.back().rfind("update failed: ", 0), 0u) << log.back();
  EXPECT_EQ(tree(u.target), with(OLD_FILES, {{"assets/", ""}}));
  // None climbs above the test's root; whatever of them was written stays in the staging.
  for (const auto& e : fs::recursive_directory_iterator(root.path())) {
    if (e.path().filename().string().rfind("escaped-", 0) != 0) continue;
    EXPECT_EQ(fs::relative(e.path(), staging).string().rfind("..", 0), std::string::npos) << e.path();
  }
}

// A target nobody can write to (its parent is a file) leads to the administrator test,
// which only Windows answers: here the run fails there, and still deletes its script.
TEST(ApplyScriptRun, AnUnwritableTargetEndsBeforeTheWaitAndStillDeletesTheScript) {
  ORVELVPN_REQUIRE_PWSH();
  TempDir root;
  Update u = prepare(root.path(), {}, {{"OrvelVPN/OrvelVPN.exe", "new program"}});
  write_file(root.path() / "file", "");
  updater::ApplyScriptOptions options;
  options.base_dir = root.path() / "file" / "OrvelVPN";
  options.temp_dir = u.temp;
  options.current_exe = options.base_dir / "OrvelVPN.exe";
  options.pid = u.pid;
  u.script = updater::create_apply_script(u.zip, sha256_hex(read_file(u.zip)), options);
  start(u);
  const std::string output = finish(u);
  const auto log = messages(read_log(u.log()));
  ASSERT_EQ(log.size(), 2u) << output;
  EXPECT_EQ(log[0], "update started");
  EXPECT_EQ(log[1].rfind("update failed: ", 0), 0u) << log[1];
  EXPECT_TRUE(fs::exists(u.zip));
}

// The elevated step, run as the user's run starts it: its text alone, as base64 of UTF-16
// on pwsh's command line (-EncodedCommand), in a session of its own. Its folder of its own
// stands in for %ProgramData%\OrvelVPN; what Windows alone has (its ACL, the service
// manager) stays out: a stand-in orvelvpn-tunnel.exe notes how it was called.
std::string encoded_command(const std::string& script) {
  std::string bytes;
  const auto unit = [&](std::uint32_t u) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  };
  for (const char32_t c : text::to_u32(script)) {
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  return base64(bytes);
}

struct ElevatedRun {
  Update update;
  fs::path private_root;
  fs::path calls;  // the stand-in services' calls, one line each: its path, its arguments

  fs::path log() const { return private_root / "OrvelVPN-update.log"; }
  std::string calls_text() const { return fs::exists(calls) ? read_file(calls) : ""; }
};

// A stand-in orvelvpn-tunnel.exe: notes its path and arguments; `fails_on` makes that
// argument fail with a message.
std::string tunnel_standin(const fs::path& calls, const std::string& fails_on = "") {
  std::string script = "#!/bin/sh\nprintf '%s %s\\n' \"$0\" \"$*\" >> '" + calls.string() + "'\n";
  if (!fails_on.empty())
    script += "[ \"$1\" = " + fails_on + " ] && { echo 'service is busy' >&2; exit 3; }\n";
  return script + "exit 0\n";
}

ElevatedRun start_elevated(const fs::path& root, const Layout& layout, const std::vector<ZipEntry>& entries,
                           const std::string& swap_archive = "") {
  ElevatedRun e{prepare(root, layout, entries), root / "ProgramData" / "OrvelVPN", root / "calls.txt"};
  Update& u = e.update;
  write_program(u.target / "orvelvpn-tunnel.exe", tunnel_standin(e.calls));
  updater::ApplyScriptValues values;
  values.log_path = text(u.log());
  values.zip_path = text(u.zip);
  values.zip_sha256 = sha256_hex(read_file(u.zip));
  values.target_dir = text(u.target);
  values.current_exe = text(u.exe);
  values.pid = u.pid;
  values.private_root = text(e.private_root);
  if (!swap_archive.empty()) write_file(u.zip, swap_archive);
  const fs::path run = root / "run";
  fs::create_directories(run);
  u.started = std::time(nullptr);
  u.run = std::make_unique<pwsh::SessionRun>(
      run, "elevated-runner", std::vector<fs::path>{},
      std::vector<std::string>{pwsh::path().string(), "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                               "Bypass", "-EncodedCommand",
                               encoded_command(updater::detail::_compose_elevated_script(values))},
      pwsh::quiet_environment());
  return e;
}

// The staging directory named in the log's "extracting" line, below the folder of its own.
fs::path private_staging_of(const ElevatedRun& e, const std::vector<std::string>& log) {
  const std::string head = "extracting update to staging ";
  for (const auto& line : log) {
    if (line.rfind(head, 0) != 0) continue;
    const fs::path extract = u8(line.substr(head.size()));
    EXPECT_EQ(extract.parent_path().parent_path(), e.private_root) << line;
    return extract.parent_path();
  }
  ADD_FAILURE() << "no extracting line";
  return {};
}

// What the elevated step must leave alone whatever happens: the user's temporary directory
// (the archive and the user's run's script, and no log or staging of its own there).
void expect_user_files_untouched(const ElevatedRun& e) {
  EXPECT_EQ(names_in(e.update.temp),
            (std::vector<std::string>{updater::APPLY_SCRIPT_NAME, "OrvelVPN-update-1.0.59.zip"}));
  EXPECT_EQ(e.update.opened_text(), "");
}

TEST(ApplyScriptRun, TheElevatedStepReinstallsTheServiceAroundTheCopyFromItsOwnFolder) {
  ORVELVPN_REQUIRE_PWSH();
  TempDir root;
  const fs::path calls = root.path() / "calls.txt";
  ElevatedRun e = start_elevated(root.path(), {},
                                 {{"OrvelVPN/OrvelVPN.exe", "new program"},
                                  {"OrvelVPN/orvelvpn-tunnel.exe", tunnel_standin(calls), 0755},
                                  {"OrvelVPN/assets/avatar.png", "new picture"}});
  Update& u = e.update;
  const std::string output = u.run->wait(90s);
  EXPECT_EQ(u.run->exit_code(), 0) << output;

  const auto log = messages(read_log(e.log()));
  const fs::path staging = private_staging_of(e, log);
  EXPECT_EQ(
      log, (std::vector<std::string>{"update started", "stopping remaining OrvelVPN/NeritVPN processes",
                                     "extracting update to staging " + text(staging / "extract"),
                                     "removing tunnel service", "copying staged payload to " + text(u.target),
                                     "installing tunnel service", "update completed"}))
      << output;
  // Removed by the checked copy's own exe, installed from the target once copied.
  EXPECT_EQ(e.calls_text(), text(staging / "extract" / "OrvelVPN" / "orvelvpn-tunnel.exe") +
                                " --uninstall\n" + text(u.target / "orvelvpn-tunnel.exe") + " --install\n");
  EXPECT_EQ(read_file(u.exe), "new program");
  EXPECT_EQ(read_file(u.target / "orvelvpn-tunnel.exe"), tunnel_standin(calls));
  EXPECT_EQ(read_file(u.target / "assets" / "avatar.png"), "new picture");
  // Its folder: its own, with only the log left in it; the user's files as they were.
  EXPECT_EQ(fs::status(e.private_root).permissions(), fs::perms::owner_all);
  EXPECT_EQ(names_in(e.private_root), std::vector<std::string>{"OrvelVPN-update.log"});
  expect_user_files_untouched(e);
}

// Each failure ends the step with exit code 1 and its reason in its own log; what it has
// not reached stays as it was.
TEST(ApplyScriptRun, TheElevatedStepFailsWithItsReasonAndLeavesWhatItDidNotReach) {
  ORVELVPN_REQUIRE_PWSH();
  struct Case {
    const char* name;
    std::string fails_on;           // the payload's service fails on this argument
    bool swap = false;              // the user's archive changes after the program checked it
    std::vector<std::string> tail;  // the log after the extracting line
    std::string calls;              // {staged}, {target}: the payload's and the target's service exe
    bool copied = false;
  };
  const std::string busy = " failed with exit code 3: service is busy";
  const std::vector<Case> cases = {
      {"the service will not go",
       "--uninstall",
       false,
       {"removing tunnel service", "update failed: orvelvpn-tunnel.exe --uninstall" + busy},
       "{staged} --uninstall\n",
       false},
      {"the service will not come back",
       "--install",
       false,
       {"removing tunnel service", "copying staged payload to {target_dir}", "installing tunnel service",
        "update failed: orvelvpn-tunnel.exe --install" + busy},
       "{staged} --uninstall\n{target} --install\n",
       true},
      {"the archive changed after the check", "", true, {}, "", false},
  };
  TempDir root;
  std::vector<ElevatedRun> runs;
  std::vector<std::vector<ZipEntry>> entries;
  const std::string other = pwsh::zip({{"OrvelVPN/OrvelVPN.exe", "someone else's"}});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path dir = root.path() / std::to_string(i);
    entries.push_back(
        {{"OrvelVPN/OrvelVPN.exe", "new program"},
         {"OrvelVPN/orvelvpn-tunnel.exe", tunnel_standin(dir / "calls.txt", cases[i].fails_on), 0755}});
    runs.push_back(start_elevated(dir, {}, entries.back(), cases[i].swap ? other : ""));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ElevatedRun& e = runs[i];
    SCOPED_TRACE(c.name);
    const std::string output = e.update.run->wait(90s);
    EXPECT_EQ(e.update.run->exit_code(), 1) << output;
    const auto log = messages(read_log(e.log()));
    const fs::path staging = private_staging_of(e, log);
    const auto fill = [&](std::string t) {
      const std::vector<std::pair<std::string, std::string>> names = {
          {"{staged}", text(staging / "extract" / "OrvelVPN" / "orvelvpn-tunnel.exe")},
          {"{target}", text(e.update.target / "orvelvpn-tunnel.exe")},
          {"{target_dir}", text(e.update.target)}};
      for (const auto& [from, to] : names) {
        for (auto at = t.find(from); at != std::string::npos; at = t.find(from, at + to.size())) {
          t.replace(at, from.size(), to);
        }
      }
      return t;
    };
    std::vector<std::string> expected = {"update started", "stopping remaining OrvelVPN/NeritVPN processes",
                                         "extracting update to staging " + text(staging / "extract")};
    for (const auto& line : c.tail) expected.push_back(fill(line));
    if (c.swap) {
      expected.push_back("archive checksum mismatch: expected " + sha256_hex(pwsh::zip(entries[i])) +
                         ", found " + sha256_hex(other));
      expected.push_back("update failed: Update archive does not match its SHA-256");
      // What was checked is the copy in its own folder, and nothing came of it.
      EXPECT_EQ(read_file(staging / "update.zip"), other);
      EXPECT_TRUE(fs::is_empty(staging / "extract"));
    }
    EXPECT_EQ(log, expected) << output;
    EXPECT_EQ(e.calls_text(), fill(c.calls));
    EXPECT_EQ(read_file(e.update.exe), c.copied ? "new program" : "old program");
    expect_user_files_untouched(e);
  }
}

// A payload from another folder than the target's name is installed as OrvelVPN.exe, and the
// step says so by its exit code; a payload without the service leaves the service alone.
TEST(ApplyScriptRun, TheElevatedStepTellsTheFallbackByItsExitCode) {
  ORVELVPN_REQUIRE_PWSH();
  TempDir root;
  ElevatedRun e = start_elevated(root.path(), {"Temp", "Apps/VPN Client", "Client.exe"},
                                 {{"OrvelVPN/OrvelVPN.exe", "new program"}});
  const std::string output = e.update.run->wait(90s);
  EXPECT_EQ(e.update.run->exit_code(), 2) << output;
  const auto log = messages(read_log(e.log()));
  const fs::path staging = private_staging_of(e, log);
  EXPECT_EQ(log, (std::vector<std::string>{"update started", "stopping remaining OrvelVPN/NeritVPN processes",
                                           "extracting update to staging " + text(staging / "extract"),
                                           "copying staged payload to " + text(e.update.target),
                                           "update completed"}))
      << output;
  EXPECT_EQ(read_file(e.update.target / "OrvelVPN.exe"), "new program");
  EXPECT_EQ(e.calls_text(), "");
  expect_user_files_untouched(e);
}

}  // namespace
}  // namespace orvelvpn::test
