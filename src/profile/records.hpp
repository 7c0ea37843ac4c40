#pragma once

#include <string>
#include <vector>

namespace orvelvpn::profile {

// One VLESS tunnel taken from a vless:// link.
struct VlessProfile {
  std::string name;
  std::string uuid;
  std::string server;
  int port = 443;
  std::string security;
  std::string transport;
  std::string sni;
  std::string public_key;
  std::string short_id;
  std::string ws_path;
  std::string ws_host;
  // The VLESS flow a REALITY server requires: empty, or "xtls-rprx-vision".
  std::string flow;

  // "REALITY", "WSS", the security in upper case, or "VLESS".
  std::string kind() const;

  bool operator==(const VlessProfile&) const = default;
};

// The imported access: never empty, only supported tunnels, WSS tunnels first.
struct StoredProfile {
  std::string local_id;
  std::string source;
  std::vector<VlessProfile> profiles;
  std::string cabinet_url;
  std::string public_code;
  std::string expires_at;

  // The distinct kinds in order of first appearance, joined by " / ".
  std::string label() const;

  bool operator==(const StoredProfile&) const = default;
};

}  // namespace orvelvpn::profile
