/*
 * Turns a LaunchRequest into a sing-box configuration on disk and runs sing-box on it as a child
 * process. write_config and launch meet only through the file at config_path_: launch ignores its
 * request and runs whatever that file holds, so write_config has to come first with the same
 * request.
 */
#include "engine/tunnel_host.hpp"

#include "common/error.hpp"
#include "common/json_file.hpp"
#include "engine/controller.hpp"
#include "engine/controller_internal.hpp"
#include "platform/paths.hpp"
#include "profile/data_files.hpp"
#include "profile/sing_box_config.hpp"

namespace orvelvpn::engine {

Json config_for(const LaunchRequest& request) {
  profile::StoredProfile selected;
  selected.profiles = request.tunnels;
  // The two empty-looking values differ: nullopt leaves the built-in suffixes in force, while a
  // present but empty vector means none. Merging them would bring the built-in list back for
  // builtin_suffixes = false.
  const std::optional<std::vector<std::string>> suffixes =
      request.builtin_suffixes ? std::nullopt
                               : std::optional<std::vector<std::string>>(std::vector<std::string>{});
  return profile::build_sing_box_config(selected, std::nullopt, request.test_url, suffixes);
}

LocalTunnelHost::LocalTunnelHost(PathFunction base_dir, PathFunction config_path,
                                 std::function<void(const std::string&)> warn)
    : base_dir_(std::move(base_dir)), config_path_(std::move(config_path)), warn_(std::move(warn)) {}

void LocalTunnelHost::check_ready() {
  if (!std::filesystem::exists(sing_box_path(base_dir_())))
    throw Error(NO_SING_BOX_MESSAGE, ErrorKind::FileNotFoundError);
}

void LocalTunnelHost::write_config(const LaunchRequest& request) {
  json_file::write(config_path_(), config_for(request));
}

std::shared_ptr<platform::Process> LocalTunnelHost::launch(const LaunchRequest&) {
  // Repeated here so that a launch without an earlier check still reports a missing sing-box by
  // its own message.
  check_ready();
  const auto base = base_dir_();
  const auto executable = sing_box_path(base);
  const auto config_path = config_path_();

  platform::ProcessSpec spec;
  // Absolute, because the child starts in `base` and would resolve a relative path against that
  // directory instead of this process's own.
  spec.args = {platform::path_to_utf8(std::filesystem::absolute(executable)), "run", "-c",
               platform::path_to_utf8(std::filesystem::absolute(config_path))};
  spec.working_dir = base;
  spec.kill_with_parent = true;  // a crashed owner must not leave the tunnel up
  spec.on_warning = warn_;
  return platform::Process::start(spec);
}

std::optional<platform::ProcessIoCounters> LocalTunnelHost::io_counters(platform::Process& process) {
  return platform::read_process_io_counters(process.pid());
}

void LocalTunnelHost::cleanup_orphans() { cleanup_orphaned_sing_box(base_dir_(), config_path_()); }

std::shared_ptr<TunnelHost> in_process_host(std::function<std::filesystem::path()> base_dir,
                                            std::function<void(const std::string&)> warn) {
  return std::make_shared<LocalTunnelHost>(
      std::move(base_dir), [] { return profile::SING_BOX_CONFIG_PATH(); }, std::move(warn));
}

}  // namespace orvelvpn::engine
