#pragma once

// Stored accesses for tests: a WebSocket tunnel over TLS, and an access with two of them.
#include <string>

#include "profile/records.hpp"

namespace orvelvpn::test {

inline profile::VlessProfile ws_tunnel(const std::string& name, const std::string& uuid,
                                       const std::string& server) {
  profile::VlessProfile tunnel;
  tunnel.name = name;
  tunnel.uuid = uuid;
  tunnel.server = server;
  tunnel.port = 443;
  tunnel.security = "tls";
  tunnel.transport = "ws";
  tunnel.sni = server;
  tunnel.ws_path = "/ws";
  tunnel.ws_host = server;
  return tunnel;
}

// The tunnels Germany 1 and Finland 1, one for each of the two countries they name.
inline profile::StoredProfile sample_profile(const std::string& local_id = "a1b2c3d4") {
  profile::StoredProfile p;
  p.local_id = local_id;
  p.source = "vless://";
  const std::string uuid = "11111111-2222-3333-4444-555555555555";
  p.profiles = {ws_tunnel("Germany 1", uuid, "de1.tunnel.example"),
                ws_tunnel("Finland 1", uuid, "fi1.tunnel.example")};
  return p;
}

}  // namespace orvelvpn::test
