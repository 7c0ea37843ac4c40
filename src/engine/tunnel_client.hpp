#pragma once

// The window's side of the tunnel service: a TunnelHost whose sing-box runs in the service,
// reached over its local channel. One connection for the window's life; when it closes,
// however the window ends, the service stops the tunnel.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "engine/tunnel_host.hpp"
#include "platform/local_channel.hpp"

namespace orvelvpn::engine {

// The service's endpoint: the pipe \\.\pipe\OrvelVPN.Tunnel on Windows, the socket
// /run/orvelvpn/tunnel.sock elsewhere.
std::string default_tunnel_endpoint();

// The service's executable name: "orvelvpn-tunnel.exe" on Windows, "orvelvpn-tunnel" elsewhere.
std::string tunnel_service_file_name();

inline constexpr const char* NO_SERVICE_MESSAGE =
    "Служба туннеля Orvel VPN не отвечает. Установите программу установщиком "
    "OrvelVPN-setup.exe: подключение идёт через её службу.";
inline constexpr const char* IMPOSTOR_MESSAGE =
    "Канал службы туннеля открыт не службой Orvel VPN. Подключение отменено.";

// Throws IMPOSTOR_MESSAGE unless the endpoint's server is the service: on Windows the pipe's
// owner is one of the build's SERVICE_OWNERS (SYSTEM or Administrators, which no user-level
// token can name) and its process runs tunnel_service_file_name(); elsewhere the server runs
// as root from that file.
void check_tunnel_service(const platform::PeerIdentity& server);

struct RemoteHostOptions {
  std::string endpoint = default_tunnel_endpoint();
  std::function<void(const platform::PeerIdentity&)> check_server = check_tunnel_service;
  std::chrono::milliseconds connect_timeout{1000};
  // A start runs the orphan clean-up first (up to 5 s) and launches sing-box.
  std::chrono::milliseconds reply_timeout{20000};
};

class RemoteTunnelHost : public TunnelHost {
 public:
  explicit RemoteTunnelHost(RemoteHostOptions options = {});
  ~RemoteTunnelHost() override;
  RemoteTunnelHost(const RemoteTunnelHost&) = delete;
  RemoteTunnelHost& operator=(const RemoteTunnelHost&) = delete;

  // Connects when not connected, checks the server and the protocol; throws NO_SERVICE_MESSAGE,
  // IMPOSTOR_MESSAGE or the version message.
  void check_ready() override;
  // The window's copy in the data directory (what the error report reads); the service writes
  // the one it runs into its own folder.
  void write_config(const LaunchRequest& request) override;
  std::shared_ptr<platform::Process> launch(const LaunchRequest& request) override;
  std::optional<platform::ProcessIoCounters> io_counters(platform::Process& process) override;
  void cleanup_orphans() override;

  class Channel;

 private:
  std::shared_ptr<Channel> channel();

  const RemoteHostOptions options_;
  std::mutex mutex_;
  std::shared_ptr<Channel> channel_;
};

}  // namespace orvelvpn::engine
