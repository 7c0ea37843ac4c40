// Windows cases of the process layer, run under Wine: the quoting as the child's
// CommandLineToArgvW reads it, CR LF from a text-mode child, unsigned exit codes, forced
// termination, no console window and no inherited socket.
#include <winsock2.h>
//
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>
//
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/io_counters.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/process_internal.hpp"
#include "platform/socket.hpp"
#include "support/os.hpp"
#include "support/processes.hpp"
#include "support/sing_box_standin.hpp"
#include "support/temp_dir.hpp"

namespace orvelvpn::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using test::lines_of;
using test::probe;
std::string win32_probe() { return test::test_program_path("win32_probe").string(); }

TEST(Win32Process, EveryArgumentSurvivesTheChildsCommandLineToArgvW) {
  const std::vector<std::string> cases[] = {
      {"", "a b", "\t", " lead", "trail "},
      {"\"", "\"\"", "a\"b", "\"quoted\"", "say \"hi\" twice"},
      {"\\", "\\\\", "ends\\", "ends\\\\", "dir with blank\\", "C:\\Program Files\\Orvel VPN\\"},
      {"a\\\"b", "a\\\\\"b", "\\\"", "x \\\\", "\\\\server\\share\\"},
      {"%PATH%", "^&|<>()", "'single'", "Россия", "Иван Петров\\"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> command = {probe(), "args"};
    command.insert(command.end(), args.begin(), args.end());
    auto p = Process::start({command});
    EXPECT_THAT(lines_of(*p), ElementsAreArray(command));
    ASSERT_TRUE(p->wait_for(5s));
    EXPECT_EQ(p->exit_code(), 0u);
  }
}

TEST(Win32Process, AProgramPathWithBlanksStartsAndReadsItselfBack) {
  test::TempDir dir;
  const auto copy = dir.path() / "Orvel VPN [1]" / "process probe.exe";
  std::filesystem::create_directories(copy.parent_path());
  std::filesystem::copy_file(probe(), copy);
  auto p = Process::start({{path_to_utf8(copy), "args", "x"}});
  EXPECT_THAT(lines_of(*p), ElementsAre(path_to_utf8(copy), "args", "x"));
}

// The probe reports in text mode (LF becomes CR LF) and runs the script in binary mode.
TEST(Win32Process, TextModeLinesEndInCrLfAndBothStreamsShareThePipe) {
  test::TempDir dir;
  auto p = Process::start({{probe(), "cwd", "--", "err:raw\\n;out:tail"}, dir.path()});
  const std::string cwd = path_to_utf8(std::filesystem::canonical(dir.path()));
  EXPECT_EQ(p->output()->read_all(), cwd + "\r\nraw\ntail");

  auto again = Process::start({{probe(), "cwd"}, dir.path()});
  EXPECT_THAT(lines_of(*again), ElementsAre(cwd));
}

TEST(Win32Process, ExitCodesAboveTwoToThe31AreUnsigned) {
  auto crashed = Process::start({{probe(), "--", "exit:3221225477"}});  // 0xC0000005
  ASSERT_TRUE(crashed->wait_for(5s));
  EXPECT_EQ(crashed->exit_code(), 3221225477u);

  auto ended = Process::start({{probe(), "--", "hang"}});
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, ended->pid());
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(TerminateProcess(h, 0xFFFFFFFEu));
  CloseHandle(h);
  ASSERT_TRUE(ended->wait_for(5s));
  EXPECT_EQ(ended->exit_code(), 4294967294u);
}

// No polite request on Windows: terminate() ends even a child that ignores SIGTERM.
TEST(Win32Process, TerminateIsForcedAndTheWaitSeesTheEnd) {
  auto p = Process::start({{probe(), "--", "ignore-term;out:ready\\n;hang"}});
  std::string line;
  ASSERT_TRUE(p->output()->read_line(line));
  EXPECT_TRUE(p->running());
  EXPECT_FALSE(p->wait_for(50ms));
  p->terminate();
  ASSERT_TRUE(p->wait_for(5s));
  EXPECT_FALSE(p->running());
  EXPECT_EQ(p->exit_code(), 1u);
  p->kill();  // after the end: harmless
  EXPECT_EQ(p->exit_code(), 1u);
}

TEST(Win32Process, ChildHasNoConsoleWindow) {
  auto p = Process::start({{win32_probe(), "console"}});
  EXPECT_THAT(lines_of(*p), ElementsAre("no window"));
}

// A socket marked inheritable on purpose must not reach the child either: only the pipe
// is handed over. Once we close ours, nothing may hold the ports any more.
TEST(Win32Process, ChildInheritsNoSocket) {
  auto listener = std::make_unique<TcpListener>(0, 4);
  const int ours = listener->port();

  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET raw = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
  ASSERT_NE(raw, INVALID_SOCKET);
  ASSERT_TRUE(SetHandleInformation(reinterpret_cast<HANDLE>(raw), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  ASSERT_EQ(bind(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(raw, 4), 0);
  ASSERT_EQ(getsockname(raw, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int inheritable = ntohs(addr.sin_port);

  auto p = Process::start({{win32_probe(), "socket=" + std::to_string(listener->native_handle()),
                            "socket=" + std::to_string(raw), "hang"}});
  auto out = p->output();
  std::string line;
  ASSERT_TRUE(out->read_line(line));
  EXPECT_EQ(line, "not a socket");
  ASSERT_TRUE(out->read_line(line));
  EXPECT_EQ(line, "not a socket");

  listener.reset();
  closesocket(raw);
  EXPECT_FALSE(connect_loopback(ours, 250ms).has_value());
  EXPECT_FALSE(connect_loopback(inheritable, 250ms).has_value());
  p->kill();
  EXPECT_TRUE(p->wait_for(5s));
}

// The program killed outright (no clean-up of ours runs): the stand-in sing-box it started
// in the job goes with it at once; one started without the option outlives it.
TEST(Win32Process, AChildInTheJobEndsWhenTheProgramIsKilled) {
  test::TempDir base;
  const auto sing_box = test::install_sing_box_standin(base.path());
  const auto config = base.path() / "sing-box.json";
  std::ofstream(config) << "{}";
  for (const bool in_job : {true, false}) {
    SCOPED_TRACE(in_job ? "job" : "free");
    ProcessSpec spec;
    spec.args = {test::test_program_path("job_parent").string(),
                 in_job ? "job" : "free",
                 path_to_utf8(sing_box),
                 "run",
                 "-c",
                 path_to_utf8(config)};
    spec.extra_env = {{"ORVELVPN_STANDIN_SCRIPT", "hang"}};
    auto parent = Process::start(spec);
    std::string line;
    ASSERT_TRUE(parent->output()->read_line(line));
    const DWORD child_pid = static_cast<DWORD>(std::stoul(line));
    HANDLE child = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, child_pid);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(test::os::process_in_job(static_cast<int>(child_pid)), in_job);
    EXPECT_EQ(WaitForSingleObject(child, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    parent->kill();
    ASSERT_TRUE(parent->wait_for(5s));
    const DWORD waited = WaitForSingleObject(child, 1000);
    EXPECT_EQ(waited, in_job ? static_cast<DWORD>(WAIT_OBJECT_0) : static_cast<DWORD>(WAIT_TIMEOUT));
    TerminateProcess(child, 1);
    WaitForSingleObject(child, 5000);
    CloseHandle(child);
  }
}

// A job that refuses the child does not stop the start, but the refusal is told.
TEST(Win32Process, AChildTheJobRefusesStillRunsAndTheRefusalIsTold) {
  HANDLE not_a_job = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(not_a_job, nullptr);
  void* const job = detail::_swap_child_job(not_a_job);
  std::vector<std::string> told;
  ProcessSpec spec;
  spec.args = {probe(), "args", "x"};
  spec.kill_with_parent = true;
  spec.on_warning = [&told](const std::string& line) { told.push_back(line); };
  std::shared_ptr<Process> p;
  EXPECT_NO_THROW(p = Process::start(spec));
  detail::_swap_child_job(job);
  CloseHandle(not_a_job);
  ASSERT_TRUE(p);
  EXPECT_THAT(lines_of(*p), ElementsAre(probe(), "args", "x"));
  ASSERT_TRUE(p->wait_for(5s));
  EXPECT_EQ(p->exit_code(), 0u);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("AssignProcessToJobObject"), std::string::npos) << told[0];
  EXPECT_NE(told[0].find(probe()), std::string::npos) << told[0];

  // The program's own job takes the next one without a word.
  told.clear();
  auto q = Process::start(spec);
  EXPECT_TRUE(test::os::process_in_job(static_cast<int>(q->pid())));
  q->kill();
  EXPECT_TRUE(q->wait_for(5s));
  EXPECT_TRUE(told.empty());
}

// The counters need the limited query right only, which may be all a process grants us (one
// that a service started, say).
TEST(Win32IoCounters, TheLimitedQueryRightIsEnough) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Everyone: the limited query right, waiting and terminating; nothing else.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;0x101001;;;WD)", SDDL_REVISION_1,
                                                                   &sd, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION pi{};
  std::wstring command = L"\"" + std::filesystem::path(probe()).wstring() + L"\" -- hang";
  const BOOL started = CreateProcessW(nullptr, command.data(), &attributes, nullptr, FALSE, CREATE_NO_WINDOW,
                                      nullptr, nullptr, &startup, &pi);
  LocalFree(sd);
  ASSERT_TRUE(started);
  CloseHandle(pi.hThread);
  HANDLE full = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pi.dwProcessId);
  const bool limited = full == nullptr;
  if (full) CloseHandle(full);
  if (limited) {
    EXPECT_TRUE(read_process_io_counters(pi.dwProcessId).has_value());
  }
  TerminateProcess(pi.hProcess, 1);
  WaitForSingleObject(pi.hProcess, 5000);
  CloseHandle(pi.hProcess);
  if (!limited) GTEST_SKIP() << "this system lets us open the process with more rights than it grants";
}

// A live child's counters can be read, and they count what it moves; Wine answers zeros, so
// there only the reading shows (README, what Wine cannot show).
TEST(Win32IoCounters, ReadForALiveChildAndCountOutsideWine) {
  auto p = Process::start({{probe(), "--", "out:go\\n;io:1000000;out:done\\n;hang"}});
  auto out = p->output();
  std::string line;
  ASSERT_TRUE(out->read_line(line));
  const auto before = read_process_io_counters(p->pid());
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(out->read_line(line));
  const auto after = read_process_io_counters(p->pid());
  ASSERT_TRUE(after.has_value());
  if (!test::os::under_wine()) {
    EXPECT_GE(after->ReadTransferCount, before->ReadTransferCount + 1000000);
    EXPECT_GE(after->WriteTransferCount, before->WriteTransferCount + 1000000);
  }
  p->kill();
  ASSERT_TRUE(p->wait_for(5s));
  EXPECT_EQ(read_process_io_counters(0), std::nullopt);
}

}  // namespace
}  // namespace orvelvpn::platform
