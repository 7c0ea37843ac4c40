// orvelvpn-tunnel: the tunnel service.
//   (no arguments)   Windows: run by the service manager; elsewhere: serve in the foreground
//   --install        Windows: register this executable as the service and start it
//   --uninstall      Windows: stop and remove the service
//   --console        serve in the foreground (Windows; the default elsewhere)
//   --endpoint NAME  the pipe or socket to serve; --state-dir DIR  the service's own folder
#include "service/program.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "engine/tunnel_client.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/service_host.hpp"
#include "service/tunnel_service.hpp"

namespace orvelvpn::service {
namespace {

int usage() {
  std::fprintf(stderr,
               "usage: orvelvpn-tunnel [--install | --uninstall | --console] [--endpoint NAME] "
               "[--state-dir DIR]\n");
  return 2;
}

int run(const std::vector<std::string>& args) {
  bool install = false, uninstall = false, console = false;
  ServiceOptions options;
  options.endpoint = engine::default_tunnel_endpoint();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--install") {
      install = true;
    } else if (a == "--uninstall") {
      uninstall = true;
    } else if (a == "--console") {
      console = true;
    } else if (a == "--endpoint" && i + 1 < args.size()) {
      options.endpoint = args[++i];
    } else if (a == "--state-dir" && i + 1 < args.size()) {
      options.state_dir = platform::path_from_utf8(args[++i]);
    } else {
      return usage();
    }
  }
  const auto executable = platform::executable_path();
  if (install) {
    platform::install_service(SERVICE_NAME, SERVICE_DISPLAY_NAME, SERVICE_DESCRIPTION, executable);
    return 0;
  }
  if (uninstall) {
    platform::uninstall_service(SERVICE_NAME);
    return 0;
  }
  if (options.state_dir.empty()) options.state_dir = platform::service_state_dir();
  // sing-box ends with the service, however the service ends.
  if (!platform::prepare_kill_with_parent()) {
    std::fprintf(stderr, "orvelvpn-tunnel: no kill-on-close job for sing-box\n");
  }
  // sing-box sits beside the service, in a folder that only administrators can change.
  options.base_dir = executable.parent_path();
  // Never destroyed: the threads of connections that are still closing may use it up to the
  // process's end.
  auto* tunnel = new TunnelService(options);
  const auto body = [tunnel](platform::StopSignal& stop) { return tunnel->run(stop); };
#ifdef _WIN32
  if (!console) return platform::run_service(SERVICE_NAME, body);
#else
  (void)console;
#endif
  return platform::run_foreground(body);
}

}  // namespace

int program_main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvelvpn-tunnel: %s\n", e.what());
    return 1;
  }
}

}  // namespace orvelvpn::service
