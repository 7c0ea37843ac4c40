/*
 * Turns stored VLESS tunnels into the JSON document sing-box runs with, and can save it. The
 * selected tunnels become tagged outbounds, and the tag of the single tunnel, or of the group that
 * joins several, becomes the default exit for both traffic and the encrypted DNS lookups. One
 * suffix list drives a DNS rule and a route rule together, so a domain that goes past the tunnel
 * is also resolved outside it. Building touches no files; the writing function builds first and
 * then stores the result.
 */
#include "profile/sing_box_config.hpp"

#include "common/error.hpp"
#include "common/text.hpp"
#include "profile/data_files.hpp"
#include "profile/sing_box_config_internal.hpp"

namespace orvelvpn::profile {

// Built during static initialization, so static initializers in other source files cannot count on
// it being filled yet.
const std::vector<std::string> DIRECT_DOMAIN_SUFFIXES = {
    // search portal
    "yandex.ru",
    "ya.ru",
    "yastatic.net",
    "yandex.net",
    // the largest social network
    "vk.com",
    "vk.ru",
    "vkontakte.ru",
    "vk.cc",
    "vk.link",
    "vk.me",
    "vk.company",
    "vk.team",
    "vk-apps.com",
    "vkforms.ru",
    "vkpay.io",
    "vk-cdn.net",
    "vk-cdn.me",
    "vkuser.net",
    "vkuservideo.net",
    "vkvideo.ru",
    "vkplay.live",
    "vkplay.ru",
    "vkplay.com",
    "vkplay.cloud",
    "userapi.com",
    "vkuseraudio.net",
    // mail portal, its images, the CDN it shares with the next network
    "mail.ru",
    "imgsmail.ru",
    "mycdn.me",
    "ok.ru",
    // state and city services
    "gosuslugi.ru",
    "mos.ru",
    // banks
    "sberbank.ru",
    "sber.ru",
    "online.sberbank.ru",
    "tbank.ru",
    "tinkoff.ru",
    "vtb.ru",
    "alfabank.ru",
    // marketplaces
    "ozon.ru",
    "ozone.ru",
    "ozonusercontent.com",
    "ozonbank.ru",
    "wildberries.ru",
    "wb.ru",
    // classifieds, news, video, maps, tax
    "avito.ru",
    "dzen.ru",
    "rutube.ru",
    "2gis.ru",
    "nalog.gov.ru",
};

const std::string DEFAULT_URLTEST_URL = "https://www.gstatic.com/generate_204";

namespace {

// Plain range checks accept negative char values too, where std::isalnum would need a cast and
// would depend on the locale.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Returns a reference to one of its arguments, so they must outlive the use of the result. When
// all are empty the result is the empty c.
const std::string& first_non_empty(const std::string& a, const std::string& b, const std::string& c) {
  if (!a.empty()) return a;
  if (!b.empty()) return b;
  return c;
}

}  // namespace

namespace detail {

// The trailing number keeps tags distinct even for tunnels with equal names. A reality tunnel
// named "NL Amsterdam #2" at position 0 gives "reality-nl-amsterdam-2-1": runs of other characters
// shrink to one dash, and dashes at the ends are cut.
std::string _tag_for(const VlessProfile& tunnel, std::size_t position) {
  std::string base;
  if (tunnel.security == "tls" && tunnel.transport == "ws") {
    base = "wss";
  } else if (tunnel.security == "reality") {
    base = "reality";
  } else {
    base = "vless";
  }

  // Every byte of a non-ASCII character is outside [A-Za-z0-9], so byte-wise runs are the same
  // as character runs here.
  std::string suffix;
  bool in_run = false;
  for (char c : text::to_lower(tunnel.name)) {
    if (is_ascii_alnum(c)) {
      suffix += c;
      in_run = false;
    } else if (!in_run) {
      suffix += '-';
      in_run = true;
    }
  }
  const auto first = suffix.find_first_not_of('-');
  // A name that is empty or has no ASCII letter or digit, such as one all in Cyrillic, leaves
  // nothing but a dash at most. Without this branch, substr would throw on npos.
  if (first == std::string::npos) {
    suffix.clear();
  } else {
    suffix = suffix.substr(first, suffix.find_last_not_of('-') - first + 1);
  }

  const std::string number = std::to_string(position + 1);
  if (suffix.empty()) return base + "-" + number;
  return base + "-" + suffix.substr(0, 32) + "-" + number;
}

Json _outbound(const VlessProfile& tunnel, const std::string& tag) {
  Json out = Json::object();
  out["type"] = "vless";
  out["tag"] = tag;
  out["server"] = tunnel.server;
  out["server_port"] = tunnel.port;
  out["uuid"] = tunnel.uuid;
  // The server refuses a REALITY client without the flow it requires; WebSocket has none.
  if (tunnel.security == "reality" && tunnel.transport != "ws" && !tunnel.flow.empty())
    out["flow"] = tunnel.flow;
  out["packet_encoding"] = "xudp";

  // Any other security value gets no tls object at all.
  if (tunnel.security == "reality") {
    Json tls = Json::object();
    tls["enabled"] = true;
    tls["server_name"] = tunnel.sni;
    // sing-box's REALITY client works only with uTLS enabled.
    Json utls = Json::object();
    utls["enabled"] = true;
    utls["fingerprint"] = "chrome";
    tls["utls"] = std::move(utls);
    Json reality = Json::object();
    reality["enabled"] = true;
    reality["public_key"] = tunnel.public_key;
    reality["short_id"] = tunnel.short_id;
    tls["reality"] = std::move(reality);
    out["tls"] = std::move(tls);
  } else if (tunnel.security == "tls") {
    Json tls = Json::object();
    tls["enabled"] = true;
    // Follows the same order as the Host header below: with no sni, a ws_host gives both names,
    // and the server address is the last resort.
    tls["server_name"] = first_non_empty(tunnel.sni, tunnel.ws_host, tunnel.server);
    out["tls"] = std::move(tls);
  }

  if (tunnel.transport == "ws") {
    Json transport = Json::object();
    transport["type"] = "ws";
    transport["path"] = tunnel.ws_path.empty() ? std::string("/") : tunnel.ws_path;
    Json headers = Json::object();
    headers["Host"] = tunnel.ws_host.empty() ? tunnel.server : tunnel.ws_host;
    transport["headers"] = std::move(headers);
    out["transport"] = std::move(transport);
  }
  return out;
}

}  // namespace detail

Json build_sing_box_config(const StoredProfile& profile, const std::optional<ProfileIndices>& profile_indices,
                           const std::string& test_url,
                           const std::optional<std::vector<std::string>>& direct_domain_suffixes) {
  // Pointers into profile.profiles, valid because the profile is not changed during the call. A
  // position given twice is kept twice, under two tags.
  std::vector<const VlessProfile*> selected;
  if (profile_indices) {
    for (int index : *profile_indices) {
      // One bad position drops the whole selection: {0, 7} with three tunnels reaches the error
      // below instead of running with tunnel 0 alone.
      if (index < 0 || static_cast<std::size_t>(index) >= profile.profiles.size()) {
        selected.clear();
        break;
      }
      selected.push_back(&profile.profiles[static_cast<std::size_t>(index)]);
    }
  } else {
    for (const auto& tunnel : profile.profiles) selected.push_back(&tunnel);
  }
  if (selected.empty())
    throw Error("Для выбранной страны нет доступных туннелей. Обновите доступ.", ErrorKind::ValueError);

  Json tunnel_outbounds = Json::array();
  Json tunnel_tags = Json::array();
  for (std::size_t i = 0; i < selected.size(); ++i) {
    std::string tag = detail::_tag_for(*selected[i], i);
    tunnel_outbounds.push_back(detail::_outbound(*selected[i], tag));
    tunnel_tags.push_back(std::move(tag));
  }
  std::string final_tag = tunnel_tags.front().get<std::string>();

  Json outbounds = Json::array();
  // A lone tunnel needs no group, so its own tag stays the final one. With several, urltest picks
  // by measured delay, and the tolerance of 80 ms prevents flapping: from 200 ms it stays put for
  // a rival at 150 ms but moves to one at 110 ms.
  if (tunnel_tags.size() > 1) {
    Json group = Json::object();
    group["type"] = "urltest";
    group["tag"] = "proxy";
    group["outbounds"] = tunnel_tags;
    group["url"] = test_url;
    group["interval"] = "5m";
    group["tolerance"] = 80;
    outbounds.push_back(std::move(group));
    final_tag = "proxy";
  }
  for (auto& outbound : tunnel_outbounds) outbounds.push_back(std::move(outbound));
  Json direct = Json::object();
  direct["type"] = "direct";
  direct["tag"] = "direct";
  outbounds.push_back(std::move(direct));

  const std::vector<std::string>& suffixes =
      direct_domain_suffixes ? *direct_domain_suffixes : DIRECT_DOMAIN_SUFFIXES;
  Json suffix_array = Json::array();
  for (const auto& suffix : suffixes) suffix_array.push_back(suffix);

  Json dns_rules = Json::array();
  // An empty list adds no rule, here or in the route, rather than a rule with no condition.
  if (!suffixes.empty()) {
    Json rule = Json::object();
    rule["domain_suffix"] = suffix_array;
    rule["server"] = "local";
    dns_rules.push_back(std::move(rule));
  }

  Json route_rules = Json::array();
  // Appends in call order, which is the order sing-box tries the rules in. A null key makes a rule
  // without a condition, and its value is ignored.
  auto add_rule = [&route_rules](const char* key, Json value, const char* action_key, const char* action) {
    Json rule = Json::object();
    if (key != nullptr) rule[key] = std::move(value);
    rule[action_key] = action;
    route_rules.push_back(std::move(rule));
  };
  add_rule("port", 53, "action", "hijack-dns");
  add_rule("protocol", "dns", "action", "hijack-dns");
  // Sniffing does not end the matching. The rules below rely on it: connections enter the tun by
  // IP address, and the protocol and domain name are read from their first bytes.
  add_rule(nullptr, nullptr, "action", "sniff");
  // Browsers refused QUIC fall back to TCP. Standing above the direct rules, this covers direct
  // domains too.
  add_rule("protocol", "quic", "action", "reject");
  // Keeps devices on the local network reachable.
  add_rule("ip_is_private", true, "outbound", "direct");
  if (!suffixes.empty()) add_rule("domain_suffix", suffix_array, "outbound", "direct");

  Json log = Json::object();
  log["level"] = "info";
  log["timestamp"] = true;

  Json local_server = Json::object();
  local_server["type"] = "local";
  local_server["tag"] = "local";
  Json doh_server = Json::object();
  doh_server["type"] = "https";
  doh_server["tag"] = "cloudflare";
  doh_server["server"] = "1.1.1.1";
  doh_server["path"] = "/dns-query";
  // Lookups go through the tunnel, and the resolver is given as an IP address, so reaching it
  // takes no lookup of its own.
  doh_server["detour"] = final_tag;

  Json dns = Json::object();
  dns["servers"] = Json::array({std::move(local_server), std::move(doh_server)});
  dns["rules"] = std::move(dns_rules);
  dns["final"] = "cloudflare";
  // Matches the tun below, which has only an IPv4 address.
  dns["strategy"] = "ipv4_only";

  Json tun = Json::object();
  tun["type"] = "tun";
  tun["tag"] = "tun-in";
  tun["interface_name"] = "OrvelVPN";
  tun["address"] = Json::array({"172.19.0.1/30"});
  tun["mtu"] = 1500;
  tun["auto_route"] = true;
  // Without it Windows also asks its other interfaces' resolvers (DNS leaks past the tunnel),
  // and IPv6, which the tunnel does not carry, would go around it.
  tun["strict_route"] = true;
  tun["stack"] = "system";

  Json route = Json::object();
  route["rules"] = std::move(route_rules);
  route["final"] = final_tag;
  // A tunnel server given by name must be resolved outside the tunnel; asking the resolver behind
  // it would need the tunnel to be up already.
  route["default_domain_resolver"] = "local";
  // Binds outgoing connections to the real network interface. With auto_route on, they would
  // otherwise loop back into the tun.
  route["auto_detect_interface"] = true;

  Json doc = Json::object();
  doc["log"] = std::move(log);
  doc["dns"] = std::move(dns);
  doc["inbounds"] = Json::array({std::move(tun)});
  doc["outbounds"] = std::move(outbounds);
  doc["route"] = std::move(route);
  return doc;
}

std::filesystem::path write_sing_box_config(
    const StoredProfile& profile, const std::optional<ProfileIndices>& profile_indices,
    const std::string& test_url, const std::optional<std::vector<std::string>>& direct_domain_suffixes) {
  ensure_dirs();
  // Built before anything is replaced, so a refused selection leaves the old file alone.
  const Json doc = build_sing_box_config(profile, profile_indices, test_url, direct_domain_suffixes);
  // Fetched once, so the path returned is the one written.
  auto path = SING_BOX_CONFIG_PATH();
  json_file::write(path, doc);
  return path;
}

}  // namespace orvelvpn::profile
