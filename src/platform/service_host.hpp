#pragma once

// Running as a system service: the Windows service manager, or the foreground with SIGTERM on
// POSIX; registering and removing the service (Windows).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace orvelvpn::platform {

// Set once, by the service manager's stop or a terminate signal; the body polls or waits.
class StopSignal {
 public:
  void request() {
    {
      std::lock_guard guard(mutex_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  bool requested() const {
    std::lock_guard guard(mutex_);
    return stopped_;
  }
  // True once stopped; waits at most `timeout` for it.
  bool wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock guard(mutex_);
    return cv_.wait_for(guard, timeout, [&] { return stopped_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
};

using ServiceBody = std::function<int(StopSignal& stop)>;

// Windows: hands the process to the service manager as the service `name` and runs `body` as
// its work, reporting "running" before and "stopped" after; throws orvelvpn::Error when the
// process was not started by the service manager. POSIX: runs `body` in the foreground until
// SIGTERM or SIGINT requests the stop. Returns the body's exit code.
int run_service(const std::string& name, const ServiceBody& body);

// Runs `body` in the foreground, a console's Ctrl+C or SIGTERM/SIGINT requesting the stop.
int run_foreground(const ServiceBody& body);

// Windows: registers `executable` (quoted) as an automatically starting LocalSystem service
// and starts it; an existing registration is updated to that path first. Throws
// orvelvpn::Error with the system's message. POSIX: throws.
void install_service(const std::string& name, const std::string& display_name, const std::string& description,
                     const std::filesystem::path& executable);

// Windows: stops the service (waiting up to `timeout` for it) and deletes it; nothing to do
// when it is not registered. Throws orvelvpn::Error with the system's message. POSIX: throws.
void uninstall_service(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The service's own folder: %ProgramData%\OrvelVPN on Windows, /var/lib/orvelvpn elsewhere.
std::filesystem::path service_state_dir();

// Makes `dir` a folder that only the system and administrators can change: on Windows owned by
// Administrators with a protected DACL for SYSTEM and Administrators alone (a folder that a
// user made there first is taken over, a junction in its place removed); on POSIX owned by
// us, mode 0700, never a symbolic link. Throws orvelvpn::Error with the system's message.
void make_private_directory(const std::filesystem::path& dir);

}  // namespace orvelvpn::platform
