#include "updater/apply_script.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"
#include "platform/paths.hpp"
#include "support/powershell_standin.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "updater/apply_script_internal.hpp"

namespace orvelvpn::updater {
namespace {

namespace fs = std::filesystem;

// The search moves on by one character after a match, so overlapping ones count too: "aa" occurs
// twice in "aaa".
std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// PowerShell accepts the curly quotes U+2018 to U+201B as single quotes as well. In UTF-8 they are
// E2 80 98 to E2 80 9B, hence the length of three; len is set only when the result is true.
bool is_quote_at(const std::string& s, std::size_t i, std::size_t* len) {
  if (s[i] == '\'') {
    *len = 1;
    return true;
  }
  // Near the end of the text this becomes 0, which fails the range test below without reading past
  // the end.
  const unsigned char third = i + 2 < s.size() ? static_cast<unsigned char>(s[i + 2]) : 0;
  if (s.compare(i, 2, "\xE2\x80") == 0 && third >= 0x98 && third <= 0x9B) {
    *len = 3;
    return true;
  }
  return false;
}

// Reads the value of "$Name = '...'" back the way PowerShell does: a quote character
// ends the literal unless another one follows, and a pair stands for one. `end` gets the
// position after the closing quote.
std::string read_literal(const std::string& script, const std::string& name, std::size_t* end = nullptr) {
  const std::string head = "\r\n" + name + " = ";
  const auto pos = script.find(head);
  EXPECT_NE(pos, std::string::npos) << name;
  if (pos == std::string::npos) return {};
  std::size_t i = pos + head.size(), len = 0;
  EXPECT_TRUE(is_quote_at(script, i, &len));
  i += len;
  std::string value;
  while (i < script.size()) {
    if (is_quote_at(script, i, &len)) {
      std::size_t next = 0;
      if (i + len < script.size() && is_quote_at(script, i + len, &next)) {
        value += script.substr(i + len, next);
        i += len + next;
        continue;
      }
      if (end) *end = i + len;
      return value;
    }
    value += script[i++];
  }
  ADD_FAILURE() << "unterminated literal for " << name;
  return value;
}

// The user's script without the elevated step's text in it, and that text.
std::pair<std::string, std::string> split_elevated(const std::string& script) {
  std::size_t end = 0;
  const std::string elevated = read_literal(script, "$ElevatedScript", &end);
  const auto begin = script.find("\r\n$ElevatedScript = ");
  if (begin == std::string::npos || end == 0) return {script, elevated};
  return {script.substr(0, begin) + script.substr(end), elevated};
}

// Finds each needle after the one before it: the order of the steps as the text has them.
void expect_in_order(const std::string& text, const std::vector<std::string>& needles) {
  std::size_t at = 0;
  for (const auto& needle : needles) {
    const auto found = text.find(needle, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << needle;
    at = found + needle.size();
  }
}

// The text of one function of a script, from its head to the next function or the end.
std::string function_text(const std::string& script, const std::string& name) {
  const auto begin = script.find("function " + name + " {");
  EXPECT_NE(begin, std::string::npos) << name;
  if (begin == std::string::npos) return {};
  const auto next = script.find("\r\nfunction ", begin + 1);
  return script.substr(begin, next == std::string::npos ? std::string::npos : next - begin);
}

// The part of a script after its last function: what runs.
std::string main_text(const std::string& script) {
  const auto last = script.rfind("\r\nfunction ");
  const auto end = script.find("\r\n}\r\n", last);
  return script.substr(end == std::string::npos ? 0 : end + 5);
}

// Paths with what PowerShell might interpret: straight and curly quotes, a doubled quote, wildcard
// brackets, a variable and a backtick right before the closing quote.
ApplyScriptValues awkward_values() {
  ApplyScriptValues v;
  v.log_path = "C:\\Users\\O'Brien\\AppData\\Local\\Temp\\OrvelVPN-update.log";
  v.zip_path = "C:\\Users\\O'Brien\\AppData\\Local\\Temp [x]\\OrvelVPN-update-1.0.59.zip";
  // The literal is split after \x99 because the A of Arc is a hex digit and would otherwise be
  // read as part of the escape.
  v.target_dir =
      "C:\\Program Files\\Orvel [VPN] d\xE2\x80\x99"
      "Arc\\''$env:x`";
  v.current_exe =
      "C:\\Program Files\\Orvel [VPN] d\xE2\x80\x99"
      "Arc\\''$env:x`\\OrvelVPN.exe";
  v.zip_sha256 = std::string(64, 'a');
  v.pid = 4321;
  return v;
}

TEST(ApplyScript, PathsReachBothRunsUnchangedAndOnce) {
  ApplyScriptValues v = awkward_values();
  v.private_root = "C:\\Program Data [1]\\O'Brien\xE2\x80\x9B";
  const auto [script, elevated] = split_elevated(detail::_compose_apply_script(v));
  // The user's run carries the elevated step's text verbatim.
  EXPECT_EQ(elevated, detail::_compose_elevated_script(v));

  const std::vector<std::pair<std::string, std::string>> fixed = {
      {"$ZipPath", v.zip_path},       {"$ZipSha256", v.zip_sha256},     {"$TargetDir", v.target_dir},
      {"$CurrentExe", v.current_exe}, {"$PrivateRoot", v.private_root},
  };
  for (const auto& text : {script, elevated}) {
    for (const auto& [name, value] : fixed) {
      EXPECT_EQ(read_literal(text, name), value) << name;
      EXPECT_EQ(count_of(text, "\n" + name + " = '"), 1u) << name;
    }
    // The target literal is not a prefix of the executable literal, so counting is exact.
    EXPECT_EQ(count_of(text, "\r\n$PidToWait = 4321\r\n"), 1u);
  }
  EXPECT_EQ(read_literal(script, "$LogPath"), v.log_path);
  EXPECT_EQ(count_of(script, detail::_ps_quote(v.log_path)), 1u);
  EXPECT_EQ(count_of(script, "$ScriptPath = $MyInvocation.MyCommand.Path"), 1u);
  EXPECT_EQ(detail::_ps_quote("a'b"), "'a''b'");
}

TEST(ApplyScript, LogLinesComeInTheirOrder) {
  const auto [script, elevated] = split_elevated(detail::_compose_apply_script(awkward_values()));
  // What both runs do, in its order: wait, stop, extract (the archive checked again right
  // before, a mismatch failing the run like a failed extraction), copy, with the tunnel
  // service removed before the copy and installed after it.
  const std::vector<std::string> install = {
      "'waiting for process '",
      "'process did not exit in time; forcing it to stop'",
      "'stopping remaining OrvelVPN/NeritVPN processes'",
      "'extracting update to staging '",
      "[System.IO.File]::Copy($ZipPath, $source)",
      "$zipHash -ne $ZipSha256",
      "'archive checksum mismatch: expected '",
      "throw 'Update archive does not match its SHA-256'",
      "ExtractToDirectory($archive, $extractDir)",
      "'Update payload is invalid: ' + $payloadDir + '\\' + $exeName + ' was not found'",
      "'removing tunnel service'",
      "Invoke-TunnelService $service '--uninstall'",
      "'copying staged payload to '",
      "'Updated executable was not found after installation'",
      "'installing tunnel service'",
      "Invoke-TunnelService $installedService '--install'",
  };
  for (const auto& text : {script, elevated}) expect_in_order(function_text(text, "Install-Update"), install);
  expect_in_order(main_text(script), {
                                         "'update started'",
                                         "Install-Update ([System.IO.Path]::GetTempPath()) $false",
                                         "'target is not writable; relaunching updater elevated'",
                                         "-Verb RunAs",
                                         "'starting updated exe '",
                                         "'update completed'",
                                         "'update failed: '",
                                         "Remove-Item -LiteralPath $ScriptPath",
                                     });
  expect_in_order(main_text(elevated), {
                                           "New-PrivateDirectory $PrivateRoot",
                                           "'update started'",
                                           "Install-Update $PrivateRoot $true",
                                           "'update completed'",
                                           "'update failed: '",
                                           "exit $code",
                                       });
  // Windows text throughout.
  EXPECT_EQ(count_of(script, "\n"), count_of(script, "\r\n"));
  EXPECT_EQ(count_of(elevated, "\n"), count_of(elevated, "\r\n"));
}

// Elevated, the script sees every signed-in user's processes, and a bare program name is
// looked up on PATH: the relaunch names the running PowerShell's own copy, and the stop by
// name keeps to our own session. (The runs of posix_apply_script_run_test.cpp show the
// stop at work.)
TEST(ApplyScript, RelaunchesItsOwnPowerShellAndStopsOnlyOurSessionsCopies) {
  const auto [script, elevated] = split_elevated(detail::_compose_apply_script(awkward_values()));
  EXPECT_NE(script.find("$powershell = Join-Path $PSHOME 'powershell.exe'\r\n"), std::string::npos);
  EXPECT_NE(script.find("Start-Process -FilePath $powershell -Verb RunAs "), std::string::npos);
  EXPECT_EQ(script.find("'powershell.exe' -Verb"), std::string::npos);
  for (const auto& text : {script, elevated}) {
    const auto session = text.find("$ownSession = (Get-Process -Id $PID).SessionId\r\n");
    const auto stop = text.find("Get-Process -Name 'OrvelVPN', 'NeritVPN'");
    ASSERT_NE(session, std::string::npos);
    ASSERT_NE(stop, std::string::npos);
    EXPECT_LT(session, stop);
    EXPECT_EQ(text.find("Where-Object { $_.Id -ne $PidToWait -and $_.SessionId -eq $ownSession }", stop),
              text.find("Where-Object", stop));
    EXPECT_EQ(text.find("Get-Process -Name 'OrvelVPN'"), text.rfind("Get-Process -Name 'OrvelVPN'"));
  }
}

// What runs elevated reads nothing a user-level process could change after the check: its
// text comes on its command line (not a file in the user's temporary directory), its log
// and staging are in its own folder, and the archive is used only as the copy made there.
TEST(ApplyScript, TheElevatedStepRunsFromItsCommandLineAndItsOwnFolder) {
  const ApplyScriptValues v = awkward_values();
  const auto [script, elevated] = split_elevated(detail::_compose_apply_script(v));
  EXPECT_NE(script.find("'-EncodedCommand', $encoded)"), std::string::npos);
  EXPECT_NE(script.find("[System.Text.Encoding]::Unicode.GetBytes($ElevatedScript)"), std::string::npos);
  EXPECT_EQ(script.find("'-File'"), std::string::npos);
  for (const std::string& absent :
       {std::string("$MyInvocation"), std::string("$ScriptPath"), detail::_ps_quote(v.log_path),
        std::string("GetTempPath"), std::string("$env:TEMP")}) {
    EXPECT_EQ(elevated.find(absent), std::string::npos) << absent;
  }
  // Its log and staging: the folder of its own, made private before the first line.
  expect_in_order(elevated, {"$env:PSModulePath = [System.IO.Path]::Combine($PSHOME, 'Modules')",
                             "$PrivateRoot = Get-PrivateRoot",
                             "$LogPath = [System.IO.Path]::Combine($PrivateRoot, 'OrvelVPN-update.log')",
                             "New-PrivateDirectory $PrivateRoot", "Install-Update $PrivateRoot $true"});
  EXPECT_NE(elevated.find("'O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'"), std::string::npos);
  // The archive is opened, hashed and extracted as the private copy only.
  const std::string install = function_text(elevated, "Install-Update");
  EXPECT_EQ(count_of(install, "$ZipPath"), 2u);  // the unprivileged run's source, and the copy
  EXPECT_NE(install.find("[System.IO.File]::Open($source, "), std::string::npos);
}

// Windows takes a command line of at most 32767 characters. The elevated step's text goes
// there as base64 of UTF-16, so it must fit with paths of the longest kind Windows has.
TEST(ApplyScript, TheElevatedCommandLineFitsWindowsLimitWithLongPaths) {
  ApplyScriptValues v = awkward_values();
  std::string deep = "C:\\";
  while (deep.size() < 250) deep += "\xD0\x94\xF0\x9F\x98\x80'\\";  // two- and four-byte letters, quotes
  v.zip_path = deep + "OrvelVPN-update-1.0.59.zip";
  v.target_dir = deep + "OrvelVPN";
  v.current_exe = deep + "OrvelVPN\\OrvelVPN.exe";
  v.private_root = deep;
  const std::string elevated = detail::_compose_elevated_script(v);
  std::size_t utf16 = 0;
  for (const char32_t c : text::to_u32(elevated)) utf16 += c >= 0x10000 ? 2 : 1;
  const std::size_t base64 = (2 * utf16 + 2) / 3 * 4;
  const std::string rest =
      "\"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe\" -NoProfile "
      "-NonInteractive -ExecutionPolicy Bypass -EncodedCommand ";
  EXPECT_LT(rest.size() + base64, 32767u) << utf16 << " UTF-16 units";
  // Nor does the script's own guard, which says so instead of a failed start, refuse it.
  EXPECT_LE(base64, 32000u);
  EXPECT_NE(detail::_compose_apply_script(v).find("if ($encoded.Length -gt 32000) {"), std::string::npos);
}

TEST(ApplyScript, APathWithALineBreakIsRefused) {
  for (const auto& bad : {std::string("C:\\a\nb"), std::string("C:\\a\r'@")}) {
    ApplyScriptValues v = awkward_values();
    v.target_dir = bad;
    EXPECT_THROW(detail::_compose_apply_script(v), Error);
  }
}

TEST(ApplyScript, CreateWritesUtf8WithBomAndReplacesTheOldFile) {
  test::TempDir temp;
  // An older script is already in place, so the call has to replace it rather than fail or append.
  test::write_file(temp.path() / APPLY_SCRIPT_NAME, "old script that is longer than nothing");
  ApplyScriptOptions options;
  options.base_dir = "/opt/Orvel VPN";
  options.temp_dir = temp.path();
  options.current_exe = "/opt/Orvel VPN/OrvelVPN.exe";
  options.pid = 77;

  // Mixed case on purpose: the script must receive the checksum in lower case.
  const std::string sha256 = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789ABCDEF";
  const fs::path path = create_apply_script(temp.path() / "OrvelVPN-update-1.0.59.zip", sha256, options);

  EXPECT_EQ(path, temp.path() / APPLY_SCRIPT_NAME);
  const std::string bytes = test::read_file(path);
  // Windows PowerShell takes a script without a byte-order mark for text in the system's code
  // page, which would garble non-ASCII paths. The mark is three bytes long, so the text starts at
  // offset 3.
  ASSERT_EQ(bytes.rfind("\xEF\xBB\xBF#", 0), 0u);
  const std::string script = bytes.substr(3);
  EXPECT_EQ(read_literal(script, "$LogPath"), (temp.path() / UPDATE_LOG_NAME).string());
  EXPECT_EQ(read_literal(script, "$ZipPath"), (temp.path() / "OrvelVPN-update-1.0.59.zip").string());
  EXPECT_EQ(read_literal(script, "$ZipSha256"), text::ascii_lower(sha256));
  EXPECT_EQ(read_literal(script, "$TargetDir"), "/opt/Orvel VPN");
  EXPECT_EQ(read_literal(script, "$CurrentExe"), "/opt/Orvel VPN/OrvelVPN.exe");
  EXPECT_NE(script.find("\r\n$PidToWait = 77\r\n"), std::string::npos);
  // The script is the only entry: no intermediate file stays behind, and the archive, which was
  // never created, was not needed to write it.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

// A missing temporary directory is an error and is not created on the way.
TEST(ApplyScript, CreateFailsWhenTheDirectoryIsMissing) {
  test::TempDir temp;
  ApplyScriptOptions options;
  options.base_dir = temp.path();
  options.temp_dir = temp.path() / "missing";
  EXPECT_THROW(create_apply_script(temp.path() / "a.zip", std::string(64, '0'), options), Error);
  EXPECT_FALSE(fs::exists(options.temp_dir));
}

TEST(ApplyScript, CreateRefusesAChecksumThatCannotBeOne) {
  test::TempDir temp;
  ApplyScriptOptions options;
  options.base_dir = temp.path();
  options.temp_dir = temp.path();
  // In turn: empty, too short, 64 characters with one that is not a hex digit, one digit too many,
  // and 64 characters ending in a quote that would close the script's literal.
  const std::vector<std::string> bad_values = {"", "abc", std::string(63, 'a') + "g", std::string(65, 'a'),
                                               std::string(63, 'a') + "'"};
  for (const auto& bad : bad_values) {
    EXPECT_THROW(create_apply_script(temp.path() / "a.zip", bad, options), Error) << bad;
  }
  // The refusal comes before anything is written.
  EXPECT_FALSE(fs::exists(temp.path() / APPLY_SCRIPT_NAME));
}

// The same call is made twice: before install() it must throw an error naming powershell.exe and
// start nothing, after it the starter gets exactly one command line.
TEST(ApplyScript, RunStartsPowerShellOnTheScriptOrSaysItIsMissing) {
  test::PowerShellStandIn powershell;
#ifdef _WIN32
  // Nothing else is looked at: neither %SystemRoot% nor PATH.
  test::TempDir decoy;
  // Decoys in the two places a lookup by environment would find; starting either would break the
  // expectations below.
  test::write_file(decoy.path() / "powershell.exe", "");
  test::write_file(decoy.path() / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe", "");
  test::ScopedEnv path("PATH", decoy.path().string());
  test::ScopedEnv root("SystemRoot", decoy.path().string());
#endif
  // Blanks, brackets and quotes must arrive as they are in a single argument. The file need not
  // exist, since the starter only records.
  const fs::path script = "/tmp/Orvel [1] 'x'/OrvelVPN-apply-update.ps1";

  std::vector<std::vector<std::string>> started;
  auto starter = [&](const std::vector<std::string>& args) { started.push_back(args); };
  try {
    run_apply_script(script, starter);
    ADD_FAILURE() << "started without powershell.exe";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("powershell.exe"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(started.empty());

  powershell.install();
  run_apply_script(script, starter);
  ASSERT_EQ(started.size(), 1u);
  const std::vector<std::string> expected = {platform::path_to_utf8(powershell.path()),
                                             "-NoProfile",
                                             "-ExecutionPolicy",
                                             "Bypass",
                                             "-File",
                                             platform::path_to_utf8(script)};
  EXPECT_EQ(started[0], expected);
}

#ifndef _WIN32
// Here no starter is passed, so a real process is started and its arguments are seen from the
// inside.
TEST(ApplyScript, RunHandsTheScriptPathOverAsOneArgument) {
  // A stand-in powershell.exe that writes its arguments, one per line, and exits.
  test::TempDir bin;
  const fs::path out = bin.path() / "args.txt";
  const fs::path fake = bin.path() / "powershell.exe";
  // The output is written under another name and then moved, so the waiting loop below cannot see
  // a half-written file. The program sets its own PATH because the test's PATH holds only the bin
  // directory, where mv is not found.
  test::write_program(fake, "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s\\n' \"$@\" > '" + out.string() +
                                ".part' && mv '" + out.string() + ".part' '" + out.string() + "'\n");
  test::ScopedEnv path("PATH", bin.path().string());

  const fs::path script = bin.path() / "Orvel [1] O'Brien" / APPLY_SCRIPT_NAME;
  run_apply_script(script);
  // The started program may still be running at this point, so its file is awaited for up to 500
  // times 10 ms, about five seconds.
  for (int i = 0; i < 500 && !fs::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // One argument per line: a path split at its blanks would show up as extra lines.
  EXPECT_EQ(test::read_file(out), "-NoProfile\n-ExecutionPolicy\nBypass\n-File\n" + script.string() + "\n");
}
#endif

}  // namespace
}  // namespace orvelvpn::updater
