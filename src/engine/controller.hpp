#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/health_check.hpp"
#include "engine/tunnel_host.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "profile/records.hpp"

namespace orvelvpn::engine {

// Waits and probes of the controller. The defaults are the product's; tests shrink them.
struct ControllerOptions {
  // Where sing-box lives and runs; absent: app_base_dir(), asked afresh at each use.
  std::optional<std::filesystem::path> base_dir{};
  // Pause after the clean-up, before the selection is checked.
  std::chrono::milliseconds settle_wait{300};
  // After the launch: a sing-box that has exited by then failed to start.
  std::chrono::milliseconds early_exit_wait{300};
  // For the TUN interface to come up.
  std::chrono::milliseconds tun_wait{2000};
  // stop: for the process to go after the terminate request, then after the kill.
  std::chrono::milliseconds terminate_wait{4000};
  std::chrono::milliseconds kill_wait{2000};
  std::vector<std::string> default_health_urls = DEFAULT_HEALTH_URLS;
  std::vector<std::string> russia_health_urls = RUSSIA_HEALTH_URLS;
  std::chrono::milliseconds health_timeout = HEALTH_TIMEOUT;
  // Where sing-box runs; absent: in this process, from base_dir, with its configuration in
  // the data directory.
  std::shared_ptr<TunnelHost> host{};
};

// Where the chosen tunnels come out. Abroad: the built-in domestic services go around the
// tunnel, and the default probes check it. Domestic (tunnels inside the country those services
// belong to): nothing goes around it, and that country's probes check it.
enum class TunnelExit { abroad, domestic };

// Where the tunnel stands. Only the controller changes it; its text ("stopped", "started",
// "failed") is what diagnostics show and reports carry.
enum class CoreStatus { stopped, started, failed };
const char* core_status_text(CoreStatus status);

// The reader of one sing-box process's output. The thread is detached: nothing joins it
// and it does not keep the program alive; the record only says whether it has finished.
class OutputReader {
 public:
  // True once the output has ended and the log file is closed.
  bool finished() const;
  // Waits up to `timeout` for that; true when finished.
  bool wait_finished(std::chrono::milliseconds timeout) const;

 private:
  friend class SingBoxController;
  void mark_finished();

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool finished_ = false;
};

// Owns the one sing-box child process that carries the tunnel: starts it for a selection of
// tunnels and verifies the connection, stops it, copies its output to sing-box.log and the
// log callback, and reports the bytes it has moved. Every member may be called from any
// thread; the lock is held only while fields are read or written, never across a sleep, a
// wait for the process, the health check or the PowerShell clean-up.
class SingBoxController {
 public:
  explicit SingBoxController(LogCallback log, ControllerOptions options = {});
  // Does not stop the process: whoever owns the controller stops it first.
  ~SingBoxController() = default;
  SingBoxController(const SingBoxController&) = delete;
  SingBoxController& operator=(const SingBoxController&) = delete;

  // Receives every line the controller logs and every non-empty output line of sing-box.
  const LogCallback log;

  // A process is present and has not exited (a non-blocking check).
  bool connected() const;

  // Returns once the tunnel is up and verified; otherwise throws orvelvpn::Error with
  // "TUN-подключение не поднялось. Системный proxy не включался. Причина: {cause}".
  // A failure of the proxy restore before the launch is thrown as it is. Does nothing while
  // connected. A stop from another thread while start runs (before the launch, during the
  // waits or the health check) fails it with STOPPED_DURING_START_MESSAGE, and a process
  // that exits by itself after the early-exit check fails it with its exit code: success
  // is reported only with the launched process still the controller's and running.
  void start(const profile::StoredProfile& profile,
             const std::optional<std::vector<int>>& profile_indices = {},
             const std::string& selection_name = "Авто", TunnelExit exit = TunnelExit::abroad);

  // Stops the process (terminate, then kill) and runs the orphan clean-up; with
  // restore_proxy also restores and clears the system proxy and logs "Отключено.".
  void stop(bool restore_proxy = true);

  // (sent, received) bytes since the connection came up; (0, 0) when not connected or
  // when the counters cannot be read. Never throws.
  std::pair<std::uint64_t, std::uint64_t> io_counters() const;

  // One read of the state under the lock, so a diagnostics text or a report never mixes two
  // moments (a transport of one connection beside the checks of another).
  struct Snapshot {
    std::shared_ptr<platform::Process> process;
    bool connected = false;  // the process is present and has not exited
    std::string transport;
    CoreStatus core_status = CoreStatus::stopped;
    std::string last_error;
    HealthResults health_results;
    std::pair<std::uint64_t, std::uint64_t> io_bases{0, 0};  // (read, write) counts at the start
    std::shared_ptr<OutputReader> reader_thread;
  };
  Snapshot snapshot() const;

  // Single fields, for the connect flow that reads and sets them one at a time.
  std::shared_ptr<platform::Process> process() const;
  CoreStatus core_status() const;
  std::string last_error() const;
  // After a failed connection or the death of the process: the cause the window shows, and
  // the status "failed" until the next start or stop.
  void mark_failed(const std::string& cause);

  const ControllerOptions& options() const { return options_; }

 private:
  // Steps of start.
  // Writes the configuration, launches sing-box and gives the launched process.
  std::shared_ptr<platform::Process> _start_sing_box(const profile::StoredProfile& profile,
                                                     const std::vector<int>& selection,
                                                     const std::string& test_url,
                                                     const std::optional<std::vector<std::string>>& suffixes);
  // Runs the health check and keeps its results; throws when it did not pass.
  void _check_system_connection(const std::vector<std::string>& health_urls);
  // Body of the reader thread: copies `output` line by line into the log file (rotated at
  // its cap) and, when not empty, to `log`. Touches no field of the controller.
  static void _read_output(const std::shared_ptr<platform::ProcessOutput>& output,
                           const platform::FileBelow& log_file, const LogCallback& log);

  std::filesystem::path base_dir() const;
  TunnelHost& host() const { return *host_; }
  void write_log(const std::string& line) const {
    if (log) log(line);
  }
  // Throws the cause when `launched` is no longer the controller's process or has exited.
  void check_still_running(const std::shared_ptr<platform::Process>& launched, bool right_after_launch) const;

  const ControllerOptions options_;
  const std::shared_ptr<TunnelHost> host_;

  mutable std::mutex lock_;
  std::shared_ptr<platform::Process> process_;
  std::shared_ptr<OutputReader> reader_thread_;
  std::uint64_t base_read_ = 0;
  std::uint64_t base_write_ = 0;
  std::string transport_;
  CoreStatus core_status_ = CoreStatus::stopped;
  std::string last_error_;
  HealthResults health_results_;
  // Set by every stop, cleared when a start begins: a start that finds it set gives up.
  bool stop_requested_ = false;
};

// The directory the program runs from: the directory of the running executable with
// links resolved. A development build (not the packaged program) runs from a build tree
// that holds neither sing-box nor the pictures, so it uses the build setting
// ORVELVPN_DEV_BASE_DIR instead (the root of the source tree unless set). Computed afresh
// at each call.
std::filesystem::path app_base_dir();

// sing-box in the base directory: "sing-box.exe" on Windows, "sing-box" elsewhere.
std::filesystem::path sing_box_path();
std::filesystem::path sing_box_path(const std::filesystem::path& base_dir);

// Stops sing-box processes an earlier run left behind: on Windows through PowerShell (at
// most 5 seconds), elsewhere nothing. Never throws.
void cleanup_orphaned_sing_box();
void cleanup_orphaned_sing_box(const std::filesystem::path& base_dir,
                               const std::filesystem::path& config_path);

}  // namespace orvelvpn::engine
