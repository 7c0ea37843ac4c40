#pragma once

// The tunnel service: the only part of the program with rights. It owns sing-box, builds its
// configuration itself from records it checks, and speaks to windows over its local channel.
// One tunnel per machine, tied to the connection that started it: only that window watches or
// stops it, another user's start is refused, and when that connection closes, however the
// window ended, the tunnel stops.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/tunnel_host.hpp"
#include "platform/local_channel.hpp"
#include "platform/service_host.hpp"

namespace orvelvpn::service {

inline constexpr const char* SERVICE_NAME = "OrvelVPNTunnel";
inline constexpr const char* SERVICE_DISPLAY_NAME = "Orvel VPN Tunnel";
inline constexpr const char* SERVICE_DESCRIPTION =
    "Запускает туннель Orvel VPN (sing-box) для окна программы.";

inline constexpr const char* OTHER_USER_MESSAGE =
    "Туннель уже запущен другим пользователем этого компьютера.";
inline constexpr const char* OTHER_WINDOW_MESSAGE = "Туннель уже запущен другим окном Orvel VPN.";
inline constexpr const char* NOT_YOURS_MESSAGE = "Нет своего туннеля.";

struct ServiceOptions {
  std::string endpoint;
  // Holds sing-box.json; made private to the system and administrators at the start.
  std::filesystem::path state_dir;
  // Holds sing-box, its working directory.
  std::filesystem::path base_dir;
  // The tunnel of a connection that closed: terminate, then kill after this long.
  std::chrono::milliseconds closed_stop_wait{700};
};

class TunnelService {
 public:
  explicit TunnelService(ServiceOptions options);
  ~TunnelService();
  TunnelService(const TunnelService&) = delete;
  TunnelService& operator=(const TunnelService&) = delete;

  // Cleans up orphans, opens the endpoint and serves until `stop`; then stops the tunnel.
  // Throws orvelvpn::Error when the endpoint cannot be opened.
  int run(platform::StopSignal& stop);

  class Session;

 private:
  friend class Session;
  struct Tunnel {
    Session* owner = nullptr;
    std::string user;
    std::uint32_t session = 0;
    std::shared_ptr<platform::Process> process;  // empty while it starts
  };

  void serve(const std::shared_ptr<Session>& session);
  void stop_tunnel_of(Session* owner);
  // Terminates sing-box, kills it after closed_stop_wait, and clears up after it.
  void end_tunnel(const std::shared_ptr<platform::Process>& process);

  const ServiceOptions options_;
  engine::LocalTunnelHost host_;
  std::mutex mutex_;
  std::optional<Tunnel> tunnel_;
};

}  // namespace orvelvpn::service
