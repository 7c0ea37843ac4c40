#include "engine/controller.hpp"

#include <algorithm>
#include <thread>

#include "common/error.hpp"
#include "common/text.hpp"
#include "engine/controller_internal.hpp"
#include "platform/files.hpp"
#include "platform/io_counters.hpp"
#include "platform/paths.hpp"
#include "profile/data_files.hpp"
#include "profile/sing_box_config.hpp"
#include "proxy/system_proxy.hpp"

namespace orvelvpn::engine {
namespace {

// The counts are unsigned, so a plain subtraction would wrap: now 100 with base 150 gives 0 here,
// not a number near 2^64.
std::uint64_t floored_difference(std::uint64_t now, std::uint64_t base) {
  return now > base ? now - base : 0;
}

}  // namespace

// --- helpers ---------------------------------------------------------------------------

namespace detail {

std::string _early_exit_message(std::uint32_t code) {
  return "sing-box завершился сразу после запуска, код " + std::to_string(code);
}

std::string _exited_during_start_message(std::uint32_t code) {
  return "sing-box завершился во время подключения, код " + std::to_string(code);
}

// A linear search over a vector keeps the kinds in order of first appearance, which a map would
// not: kinds a, b, a give "a: 2, b: 1". An index out of range makes at() throw; start checks the
// range before it calls this.
std::string _selection_summary(const profile::StoredProfile& profile, const std::vector<int>& selection) {
  std::vector<std::pair<std::string, int>> counts;
  for (const int index : selection) {
    const std::string kind = profile.profiles.at(static_cast<std::size_t>(index)).kind();
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == kind; });
    if (it == counts.end()) {
      counts.emplace_back(kind, 1);
    } else {
      ++it->second;
    }
  }
  std::string summary;
  for (const auto& [kind, count] : counts) {
    if (!summary.empty()) summary += ", ";
    summary += kind + ": " + std::to_string(count);
  }
  return summary;
}

std::string _strip_trailing_space(const std::string& line) {
  // Works on code points, since a white-space character such as U+00A0 takes several bytes in
  // UTF-8 and could not be tested byte by byte. A line of white space alone becomes empty.
  std::u32string chars = text::to_u32(line);
  while (!chars.empty() && text::is_white_space(chars.back())) chars.pop_back();
  return text::from_u32(chars);
}

std::string _strip_escape_sequences(const std::string& line) {
  if (line.find('\x1b') == std::string::npos && line.find('\xc2') == std::string::npos) return line;
  std::string out;
  out.reserve(line.size());
  const std::size_t n = line.size();
  std::size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(line[i]);
    char kind = 0;  // '[' for CSI, ']' for OSC
    std::size_t body = i;
    if (c == 0x1b && i + 1 < n && (line[i + 1] == '[' || line[i + 1] == ']')) {
      kind = line[i + 1];
      body = i + 2;
    } else if (c == 0xc2 && i + 1 < n &&
               (static_cast<unsigned char>(line[i + 1]) == 0x9b ||
                static_cast<unsigned char>(line[i + 1]) == 0x9d)) {
      kind = static_cast<unsigned char>(line[i + 1]) == 0x9b ? '[' : ']';
      body = i + 2;
    }
    if (kind == 0) {
      out += line[i++];
      continue;
    }
    std::size_t j = body;
    if (kind == '[') {
      // Parameter and intermediate bytes, then one final byte.
      while (j < n && static_cast<unsigned char>(line[j]) >= 0x20 &&
             static_cast<unsigned char>(line[j]) <= 0x3f)
        ++j;
      if (j < n && static_cast<unsigned char>(line[j]) >= 0x40 &&
          static_cast<unsigned char>(line[j]) <= 0x7e) {
        ++j;
      } else if (j < n) {
        // Not a sequence after all: the introducer goes, the text stays.
        out.append(line, body, j - body);
        i = j;
        continue;
      }
    } else {
      // Up to BEL, ESC \ or U+009C.
      while (j < n) {
        const auto b = static_cast<unsigned char>(line[j]);
        if (b == 0x07) {
          ++j;
          break;
        }
        if (b == 0x1b && j + 1 < n && line[j + 1] == '\\') {
          j += 2;
          break;
        }
        if (b == 0xc2 && j + 1 < n && static_cast<unsigned char>(line[j + 1]) == 0x9c) {
          j += 2;
          break;
        }
        ++j;
      }
    }
    i = j;
  }
  return out;
}

}  // namespace detail

// --- OutputReader ----------------------------------------------------------------------

bool OutputReader::finished() const {
  std::lock_guard guard(mutex_);
  return finished_;
}

bool OutputReader::wait_finished(std::chrono::milliseconds timeout) const {
  std::unique_lock guard(mutex_);
  // The flag is tested before the first wait and after each wake-up, so a reader that finished
  // earlier returns true at once and a spurious wake-up does not end the wait.
  return cv_.wait_for(guard, timeout, [&] { return finished_; });
}

void OutputReader::mark_finished() {
  {
    std::lock_guard guard(mutex_);
    finished_ = true;
  }
  // Notified after the mutex is released, so a woken waiter does not run straight into a held
  // lock.
  cv_.notify_all();
}

// --- SingBoxController -----------------------------------------------------------------

SingBoxController::SingBoxController(LogCallback log_callback, ControllerOptions options)
    : log(std::move(log_callback)),
      options_(std::move(options)),
      host_(options_.host ? options_.host : in_process_host([this] { return base_dir(); }, log)) {}

std::filesystem::path SingBoxController::base_dir() const {
  return options_.base_dir ? *options_.base_dir : app_base_dir();
}

bool SingBoxController::connected() const {
  // The copied pointer keeps the process object alive even if stop empties process_ before
  // running() is asked.
  const auto p = process();
  return p && p->running();
}

std::shared_ptr<platform::Process> SingBoxController::process() const {
  std::lock_guard guard(lock_);
  return process_;
}

const char* core_status_text(CoreStatus status) {
  switch (status) {
    case CoreStatus::started:
      return "started";
    case CoreStatus::failed:
      return "failed";
    case CoreStatus::stopped:
      break;
  }
  return "stopped";
}

CoreStatus SingBoxController::core_status() const {
  std::lock_guard guard(lock_);
  return core_status_;
}

void SingBoxController::mark_failed(const std::string& cause) {
  std::lock_guard guard(lock_);
  last_error_ = cause;
  core_status_ = CoreStatus::failed;
}

std::string SingBoxController::last_error() const {
  std::lock_guard guard(lock_);
  return last_error_;
}

SingBoxController::Snapshot SingBoxController::snapshot() const {
  Snapshot state;
  {
    std::lock_guard guard(lock_);
    state.process = process_;
    state.transport = transport_;
    state.core_status = core_status_;
    state.last_error = last_error_;
    state.health_results = health_results_;
    state.io_bases = {base_read_, base_write_};
    state.reader_thread = reader_thread_;
  }
  // Asked of the process itself, outside the lock: it takes its own.
  state.connected = state.process && state.process->running();
  return state;
}

void SingBoxController::start(const profile::StoredProfile& profile,
                              const std::optional<std::vector<int>>& profile_indices,
                              const std::string& selection_name, TunnelExit exit) {
  if (connected()) return;
  {
    std::lock_guard guard(lock_);
    stop_requested_ = false;
  }

  // The proxy operations' failures escape unwrapped, before anything is launched.
  host().cleanup_orphans();
  proxy::restore_previous_proxy();
  proxy::clear_dead_orvelvpn_proxy();

  {
    std::lock_guard guard(lock_);
    transport_.clear();
    last_error_.clear();
    core_status_ = CoreStatus::stopped;
    health_results_.clear();
  }
  std::this_thread::sleep_for(options_.settle_wait);

  std::string cause;
  try {
    std::vector<int> selection;
    if (profile_indices) {
      selection = *profile_indices;
    } else {
      for (std::size_t i = 0; i < profile.profiles.size(); ++i) selection.push_back(static_cast<int>(i));
    }
    const auto count = static_cast<long long>(profile.profiles.size());
    bool valid = !selection.empty();
    for (const int index : selection) valid = valid && index >= 0 && index < count;
    if (!valid) throw Error(NO_TUNNELS_MESSAGE, ErrorKind::RuntimeError);

    write_log(selection_name + ": перебираю все доступные туннели через авто-выбор sing-box: " +
              detail::_selection_summary(profile, selection) + "...");

    const bool russia = exit == TunnelExit::domestic;
    const auto& health_urls = russia ? options_.russia_health_urls : options_.default_health_urls;
    const std::string test_url = health_urls.empty() ? profile::DEFAULT_URLTEST_URL : health_urls.front();
    const std::optional<std::vector<std::string>> suffixes =
        russia ? std::optional<std::vector<std::string>>(std::vector<std::string>{}) : std::nullopt;

    const auto launched = _start_sing_box(profile, selection, test_url, suffixes);
    _check_system_connection(health_urls);

    // Success only with our process still there and running: the tick may have stopped it
    // during the health check.
    std::string transport;
    {
      std::lock_guard guard(lock_);
      if (process_ == launched && !stop_requested_ && launched->running()) {
        transport_ = selection_name + " · авто-выбор туннеля";
        core_status_ = CoreStatus::started;
        last_error_.clear();
        transport = transport_;
      }
    }
    if (transport.empty()) {
      check_still_running(launched, false);
      throw Error(STOPPED_DURING_START_MESSAGE, ErrorKind::RuntimeError);
    }
    write_log("Подключено через " + transport + ". Системный прокси не используется.");
    return;
  } catch (const std::exception& e) {
    cause = e.what();
  }

  {
    std::lock_guard guard(lock_);
    last_error_ = cause;
  }
  write_log("Автовыбор профиля не прошёл проверку: " + cause);
  stop(false);
  throw Error(START_FAILED_PREFIX + cause, ErrorKind::RuntimeError);
}

void SingBoxController::check_still_running(const std::shared_ptr<platform::Process>& launched,
                                            bool right_after_launch) const {
  bool ours;
  {
    std::lock_guard guard(lock_);
    // Ownership is tested before the exit code: a process ended by stop has an exit code too, and
    // start would otherwise report it as a crash.
    ours = process_ == launched && !stop_requested_;
  }
  // A stop on another thread since this start began: it has taken the process and stops
  // it, or the launch came after it and the failure path stops it.
  if (!ours) throw Error(STOPPED_DURING_START_MESSAGE, ErrorKind::RuntimeError);
  if (const auto code = launched->exit_code()) {
    throw Error(
        right_after_launch ? detail::_early_exit_message(*code) : detail::_exited_during_start_message(*code),
        ErrorKind::RuntimeError);
  }
}

std::shared_ptr<platform::Process> SingBoxController::_start_sing_box(
    const profile::StoredProfile& profile, const std::vector<int>& selection, const std::string& test_url,
    const std::optional<std::vector<std::string>>& suffixes) {
  host().check_ready();
  LaunchRequest request;
  for (const int index : selection)
    request.tunnels.push_back(profile.profiles.at(static_cast<std::size_t>(index)));
  request.test_url = test_url;
  request.builtin_suffixes = !suffixes.has_value();
  if (suffixes && !suffixes->empty())
    throw Error("direct suffixes other than the built-in ones", ErrorKind::ValueError);

  profile::ensure_dirs();
  host().write_config(request);
  write_log("Запускаю sing-box...");
  auto launched = host().launch(request);

  auto reader = std::make_shared<OutputReader>();
  bool stop_requested;
  {
    std::lock_guard guard(lock_);
    process_ = launched;
    reader_thread_ = reader;
    stop_requested = stop_requested_;
  }
  // The reader owns its stream, a copy of the callback and its record: nothing of the
  // controller, so neither stop nor the controller's end can pull anything from under it.
  std::thread([output = launched->output(), log_file = profile::SING_BOX_LOG_FILE(), callback = log, reader] {
    _read_output(output, log_file, callback);
    reader->mark_finished();
  }).detach();

  // A stop that came before the launch must not be outlived by it.
  if (stop_requested) throw Error(STOPPED_DURING_START_MESSAGE, ErrorKind::RuntimeError);

  std::this_thread::sleep_for(options_.early_exit_wait);
  check_still_running(launched, true);

  std::this_thread::sleep_for(options_.tun_wait);
  check_still_running(launched, false);

  const auto counters = host().io_counters(*launched);
  std::lock_guard guard(lock_);
  base_read_ = counters ? counters->ReadTransferCount : 0;
  base_write_ = counters ? counters->WriteTransferCount : 0;
  return launched;
}

void SingBoxController::_check_system_connection(const std::vector<std::string>& health_urls) {
  const HealthReport report = engine::_check_system_connection(log, health_urls, options_.health_timeout);
  {
    // Stored before require_passed may throw, so a snapshot shows the results of a failed check as
    // well.
    std::lock_guard guard(lock_);
    health_results_ = report.results;
  }
  report.require_passed();
}

void SingBoxController::_read_output(const std::shared_ptr<platform::ProcessOutput>& output,
                                     const platform::FileBelow& log_file, const LogCallback& log) {
  if (!output) return;
  try {
    std::string line;
    while (output->read_line(line)) {
      const std::string rest = detail::_strip_trailing_space(detail::_strip_escape_sequences(line));
      // Rotated at its cap. A log that cannot be written must not stop the reading: an
      // unread pipe would block sing-box once it is full.
      try {
        platform::append_to_log(log_file, rest + SING_BOX_LOG_LINE_BREAK);
      } catch (...) {
      }
      if (!rest.empty() && log) {
        try {
          log(rest);
        } catch (...) {
        }
      }
    }
  } catch (...) {
  }
}

void SingBoxController::stop(bool restore_proxy) {
  // Taken away in one step: of two callers at once, one terminates and waits, the other
  // finds no process.
  std::shared_ptr<platform::Process> p;
  {
    std::lock_guard guard(lock_);
    p = std::move(process_);
    process_.reset();
    stop_requested_ = true;
  }
  if (p && p->running()) {
    write_log("Останавливаю подключение...");
    p->terminate();
    if (!p->wait_for(options_.terminate_wait)) {
      p->kill();
      p->wait_for(options_.kill_wait);
    }
  }
  {
    std::lock_guard guard(lock_);
    core_status_ = CoreStatus::stopped;
  }

  host().cleanup_orphans();
  if (restore_proxy) {
    proxy::restore_previous_proxy();
    proxy::clear_dead_orvelvpn_proxy();
    write_log("Отключено.");
  }
}

std::pair<std::uint64_t, std::uint64_t> SingBoxController::io_counters() const {
  std::shared_ptr<platform::Process> p;
  std::uint64_t base_read, base_write;
  {
    std::lock_guard guard(lock_);
    p = process_;
    base_read = base_read_;
    base_write = base_write_;
  }
  if (!p || !p->running()) return {0, 0};
  const auto counters = host().io_counters(*p);
  if (!counters) return {0, 0};
  return {floored_difference(counters->WriteTransferCount, base_write),
          floored_difference(counters->ReadTransferCount, base_read)};
}

}  // namespace orvelvpn::engine
