#pragma once

// Where sing-box runs: in this process (the tunnel service, the Linux development build) or
// in the tunnel service, reached over its local channel (the window). The controller keeps
// its steps, texts and waits either way.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json_file.hpp"
#include "platform/io_counters.hpp"
#include "platform/process.hpp"
#include "profile/records.hpp"

namespace orvelvpn::engine {

// What a launch needs: the chosen tunnels in order, the urltest URL and whether the built-in
// direct suffixes apply. Never a document, a path or a command line: a host builds those.
struct LaunchRequest {
  std::vector<profile::VlessProfile> tunnels{};
  std::string test_url;
  bool builtin_suffixes = true;  // false: no direct suffixes at all
};

// The configuration for a request: its tunnels in order, its test URL, and the built-in
// direct suffixes or none.
Json config_for(const LaunchRequest& request);

class TunnelHost {
 public:
  virtual ~TunnelHost() = default;
  // Throws NO_SING_BOX_MESSAGE when the host can tell before anything is written that
  // sing-box is missing.
  virtual void check_ready() = 0;
  // Writes the configuration for the request (the host's own, or the window's copy of what
  // the service runs); throws orvelvpn::Error with the system's message.
  virtual void write_config(const LaunchRequest& request) = 0;
  // Starts sing-box for the request; throws orvelvpn::Error with the cause. The process's
  // output carries sing-box's lines.
  virtual std::shared_ptr<platform::Process> launch(const LaunchRequest& request) = 0;
  // The launched process's counters; nothing when they cannot be read. Never throws.
  virtual std::optional<platform::ProcessIoCounters> io_counters(platform::Process& process) = 0;
  // Stops sing-box processes an earlier run left behind. Never throws.
  virtual void cleanup_orphans() = 0;
};

// Runs sing-box from `base_dir` with the configuration written to `config_path`, as a child of
// this process that ends with it. Both are asked afresh at each use.
class LocalTunnelHost : public TunnelHost {
 public:
  using PathFunction = std::function<std::filesystem::path()>;
  // `warn` hears what the start of sing-box could not arrange (its kill-on-close job).
  LocalTunnelHost(PathFunction base_dir, PathFunction config_path,
                  std::function<void(const std::string&)> warn = nullptr);

  void check_ready() override;
  void write_config(const LaunchRequest& request) override;
  std::shared_ptr<platform::Process> launch(const LaunchRequest& request) override;
  std::optional<platform::ProcessIoCounters> io_counters(platform::Process& process) override;
  void cleanup_orphans() override;

 private:
  const PathFunction base_dir_;
  const PathFunction config_path_;
  const std::function<void(const std::string&)> warn_;
};

// The window's own host for a development build: sing-box from the base directory, its
// configuration in the data directory (SING_BOX_CONFIG_PATH).
std::shared_ptr<TunnelHost> in_process_host(std::function<std::filesystem::path()> base_dir,
                                            std::function<void(const std::string&)> warn = nullptr);

}  // namespace orvelvpn::engine
