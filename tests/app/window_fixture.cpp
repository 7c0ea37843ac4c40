#include "window_fixture.hpp"

#include "profile/data_files.hpp"

namespace orvelvpn::test {

std::string WindowTest::log_text() const {
  std::error_code ec;
  auto path = profile::LOG_DIR() / "orvelvpn-app.log";
  if (!std::filesystem::exists(path, ec)) return "";
  return read_file(path);
}

std::filesystem::path WindowTest::app_dir() const { return profile::APP_DIR(); }

profile::StoredProfile sample_profile(const std::string& local_id) {
  profile::StoredProfile p;
  p.local_id = local_id;
  p.source = "vless://";
  profile::VlessProfile tunnel;
  tunnel.name = "Germany 1";
  tunnel.uuid = "11111111-2222-3333-4444-555555555555";
  tunnel.server = "de1.tunnel.example";
  tunnel.port = 443;
  tunnel.security = "tls";
  tunnel.transport = "ws";
  tunnel.sni = "de1.tunnel.example";
  tunnel.ws_path = "/ws";
  tunnel.ws_host = "de1.tunnel.example";
  p.profiles.push_back(tunnel);
  tunnel.name = "Finland 1";
  tunnel.server = "fi1.tunnel.example";
  tunnel.sni = tunnel.ws_host = "fi1.tunnel.example";
  p.profiles.push_back(tunnel);
  return p;
}

}  // namespace orvelvpn::test
