#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/paths.hpp"
#include "support/ci.hpp"
#include "support/processes.hpp"
#include "support/pwsh.hpp"
#include "support/temp_dir.hpp"

namespace orvelvpn::test::pwsh {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Empty when the variable is unset or names no regular file. The error_code overload keeps a bad
// path from throwing.
fs::path path() {
  const std::string found = platform::get_env("ORVELVPN_PWSH");
  std::error_code ec;
  if (found.empty() || !fs::is_regular_file(found, ec)) return {};
  return found;
}

bool required() { return under_ci(); }

std::vector<std::pair<std::string, std::string>> quiet_environment() {
  return {{"POWERSHELL_TELEMETRY_OPTOUT", "1"},
          {"POWERSHELL_UPDATECHECK", "Off"},
          {"DOTNET_CLI_TELEMETRY_OPTOUT", "1"},
          {"DOTNET_NOLOGO", "1"},
          {"DOTNET_SKIP_FIRST_TIME_EXPERIENCE", "1"}};
}

namespace {

// The common reflected CRC-32, one table step for each byte. The table is built on first use;
// entry 128, for example, shifts down to 1 in seven rounds and becomes 0xEDB88320 in the eighth.
// Empty input gives 0.
std::uint32_t crc32(const std::string& bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (const char ch : bytes) c = table[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

// Low half first, so the bytes come out little-endian whatever the machine: 0x04034B50 is written
// as 50 4B 03 04.
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Each entry's local header and data go to `out` while its directory record collects in `central`,
// which is appended after the last entry and followed by the end record. Nothing is compressed, so
// both size fields hold the same number. The fields are 16 and 32 bits wide without ZIP64, so the
// entry count, the name lengths, the sizes and the offsets must fit them. The fixed date makes
// equal entries give equal bytes.
std::string zip(const std::vector<ZipEntry>& entries) {
  constexpr std::uint32_t UTF8_NAMES = 0x0800;
  constexpr std::uint32_t DOS_TIME = (12u << 11) | (30u << 5);                  // 12:30:00
  // DOS years count from 1980: 44 << 9 | 5 << 5 | 17 is 0x58B1.
  constexpr std::uint32_t DOS_DATE = ((2024u - 1980u) << 9) | (5u << 5) | 17u;  // 2024-05-17
  std::string out, central;
  for (const auto& e : entries) {
    // Taken before the local header is written, since the directory record must point at the
    // header's first byte.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crc32(e.data);
    const auto size = static_cast<std::uint32_t>(e.data.size());
    const auto name_size = static_cast<std::uint32_t>(e.name.size());
    put32(out, 0x04034B50);
    put16(out, 20);
    put16(out, UTF8_NAMES);
    put16(out, 0);  // stored
    put16(out, DOS_TIME);
    put16(out, DOS_DATE);
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, name_size);
    put16(out, 0);
    out += e.name;
    out += e.data;

    put32(central, 0x02014B50);
    // Made by MS-DOS (no Unix modes to restore) unless the entry has a mode.
    put16(central, e.unix_mode ? (3u << 8) | 20u : 20u);
    put16(central, 20);
    put16(central, UTF8_NAMES);
    put16(central, 0);
    put16(central, DOS_TIME);
    put16(central, DOS_DATE);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, name_size);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // The Unix mode sits in the upper half and the DOS attributes in the lower: a file with mode
    // 0755 gives 0x01ED0020. A name ending in '/' gets the directory bit 0x10 instead of the
    // archive bit 0x20.
    put32(central, (e.unix_mode << 16) | (!e.name.empty() && e.name.back() == '/' ? 0x10u : 0x20u));
    put32(central, offset);
    central += e.name;
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054B50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

// A copy of sleep under the wanted name shows that name in the process list. An existing file is
// returned as it is, without a look at its contents.
fs::path standin(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  const fs::path program = dir / name;
  if (fs::exists(program)) return program;  // may be running: a running program cannot be rewritten
  fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

// A pid without a readable stat file counts as gone.
bool alive(int pid) {
  if (pid <= 0) return false;
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // pid (comm) state ...: the comm may hold blanks and brackets, the state follows its end.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// The processes are looked at before the clock, so even a timeout of 0 checks once. An empty list
// is gone at once.
bool wait_gone(const std::vector<int>& pids, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool any = false;
    for (const int pid : pids) any = any || alive(pid);
    if (!any) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

namespace {

// The session's leader: started through setsid, it starts the stand-ins, then the command,
// and stays the command's parent.
constexpr const char* LEADER = R"SH(#!/bin/sh
dir=$1; later=$2; shift 2
echo $$ > "$dir/leader.pid"
while [ "$1" != -- ]; do
  "$1" 600 </dev/null >/dev/null 2>&1 &
  echo $! >> "$dir/standins"
  shift
done
shift
if [ "$later" = later ]; then
  while [ ! -e "$dir/last-argument" ]; do sleep 0.02; done
  "$@" "$(cat "$dir/last-argument")"
else
  "$@"
fi
)SH";

// A file that is missing or still empty makes stoi throw; 0 then means "not there yet" to the
// callers that poll.
int read_pid(const fs::path& file) {
  try {
    return std::stoi(read_text(file));
  } catch (...) {
    return 0;
  }
}

std::string comm_of(int pid) {
  std::string comm = read_text("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

}  // namespace

SessionRun::SessionRun(const fs::path& dir, const std::string& leader, const std::vector<fs::path>& standins,
                       const std::vector<std::string>& command,
                       const std::vector<std::pair<std::string, std::string>>& env, bool last_argument_later)
    : dir_(dir), standin_count_(standins.size()) {
  // The kernel keeps only 15 characters of a command name, and the destructor compares with that:
  // "long-standin-name" is kept as "long-standin-na".
  for (const auto& s : standins) standin_names_.push_back(s.filename().string().substr(0, 15));
  fs::create_directories(dir);
  write_program(dir / leader, LEADER);
  platform::ProcessSpec spec;
  spec.args = {"setsid", "-w", (dir / leader).string(), dir.string(), last_argument_later ? "later" : "now"};
  for (const auto& s : standins) spec.args.push_back(s.string());
  spec.args.push_back("--");
  spec.args.insert(spec.args.end(), command.begin(), command.end());
  spec.extra_env = env;
  leader_ = platform::Process::start(spec);
}

SessionRun::~SessionRun() {
  // Only what this run started, by pid, and only while it still bears its name.
  for (std::size_t i = 0; i < standins_.size() && i < standin_names_.size(); ++i) {
    if (alive(standins_[i]) && comm_of(standins_[i]) == standin_names_[i]) ::kill(standins_[i], SIGKILL);
  }
  if (leader_->running()) {
    const int leader = leader_pid();
    // A negative pid signals the whole process group. The check for 0 matters, because kill(0)
    // would hit the test program's own group.
    if (leader > 0) ::kill(-leader, SIGKILL);  // the session's group: leader, command, stand-ins
    leader_->kill();
    leader_->wait_for(5s);
  }
}

// Polls for up to about 5 s (500 times 10 ms), since the script writes the file only once it runs;
// 0 when it never appears.
int SessionRun::leader_pid() const {
  for (int i = 0; i < 500; ++i) {
    if (const int pid = read_pid(dir_ / "leader.pid"); pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// The script reads the file as soon as it exists. Writing under another name and renaming makes it
// appear complete.
void SessionRun::give_last_argument(const std::string& argument) {
  write_file(dir_ / "last-argument.tmp", argument);
  fs::rename(dir_ / "last-argument.tmp", dir_ / "last-argument");
}

const std::vector<int>& SessionRun::standins() {
  for (int i = 0; i < 500 && standins_.size() < standin_count_; ++i) {
    standins_.clear();
    std::istringstream lines(read_text(dir_ / "standins"));
    for (std::string line; std::getline(lines, line);) standins_.push_back(std::stoi(line));
    if (standins_.size() < standin_count_) std::this_thread::sleep_for(10ms);
  }
  return standins_;
}

std::string SessionRun::wait(std::chrono::milliseconds timeout,
                             const std::vector<std::shared_ptr<platform::Process>>& reap,
                             const std::function<void()>& meanwhile) {
  standins();  // known before anything can stop them
  std::string output;
  // Output is drained on a thread of its own; otherwise a command that fills the pipe would block
  // and never end.
  std::thread reader([&output, out = leader_->output()] { output = out->read_all(); });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ended = false;
  while (!(ended = leader_->wait_for(50ms)) && std::chrono::steady_clock::now() < deadline) {
    for (const auto& p : reap) p->running();
    if (meanwhile) meanwhile();
  }
  if (!ended) {
    const int leader = leader_pid();
    if (leader > 0) ::kill(-leader, SIGKILL);
    leader_->kill();
    leader_->wait_for(5s);
  }
  reader.join();
  // 255 stands in when there is no exit code to report.
  exit_code_ = static_cast<int>(leader_->exit_code().value_or(255));
  if (!ended) output += "\n(timed out after " + std::to_string(timeout.count()) + " ms)";
  return output;
}

}  // namespace orvelvpn::test::pwsh
