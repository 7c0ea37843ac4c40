// The report for the endpoint that speaks plain HTTP, and the sending to the endpoints.
#include <chrono>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"
#include "net/http_client.hpp"
#include "platform/paths.hpp"
#include "profile/endpoints.hpp"
#include "report/error_report.hpp"
#include "report/masking.hpp"

namespace orvelvpn::report {
namespace {

bool is_plain_http(const std::string& url) { return text::ascii_lower(url).rfind("http://", 0) == 0; }
bool is_https(const std::string& url) { return text::ascii_lower(url).rfind("https://", 0) == 0; }

// The log line of an endpoint that did not take the report: what failed, where, and the
// error's kind and message.
std::string failure_line(std::string_view what, const std::string& endpoint, std::string_view kind,
                         std::string_view message) {
  std::string line(what);
  line += endpoint;
  line += ": ";
  line += kind;
  line += ": ";
  line += message;
  return line;
}

}  // namespace

namespace {

constexpr const char* MASKED = "***masked***";

// The tunnel fields that name a server, an address, a port, a path or a credential.
constexpr std::string_view TUNNEL_FIELDS[] = {"server", "sni", "ws_host", "ws_path", "uuid"};
constexpr std::string_view PROXY_FIELDS[] = {"proxy_server", "proxy_override", "auto_config_url"};
constexpr std::string_view LOG_TAILS[] = {"sing_box_config_masked", "app_log_masked", "sing_box_log_masked",
                                          "ssh_fallback_log_masked"};

Json* member(Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

void mask_string(Json* value, const char* replacement = "***") {
  if (value && value->is_string() && !value->get_ref<const std::string&>().empty()) *value = replacement;
}

// What the tunnels' own fields hold, so that no other string can quote them either: each
// value, and of a path its part before the query, of a host with a port its host. Values
// shorter than three characters ("/") are everywhere and name nothing.
void known_values(const Json& tunnel, std::vector<std::string>& values, std::vector<std::string>& ports) {
  for (std::string_view key : TUNNEL_FIELDS) {
    const auto it = tunnel.find(key);
    if (it == tunnel.end() || !it->is_string()) continue;
    const std::string& value = it->get_ref<const std::string&>();
    for (const std::string& part : {value, value.substr(0, value.find_first_of("?#")),
                                    key == "ws_host" ? value.substr(0, value.rfind(':')) : std::string()}) {
      if (part.size() >= 3) values.push_back(part);
    }
  }
  if (const auto port = tunnel.find("port"); port != tunnel.end() && port->is_number_integer()) {
    const std::string number = std::to_string(port->get<long long>());
    if (number.size() >= 3) ports.push_back(number);
  }
}

}  // namespace

Json detail::_report_for_plain_http(const Json& report) {
  // Every string, keys included, not only "uuid" and "source": an error message, the trace
  // text or a log line can quote any of them.
  std::string hostname;
  if (const auto system = report.find("system"); system != report.end() && system->is_object()) {
    if (const auto name = system->find("hostname"); name != system->end() && name->is_string())
      hostname = name->get<std::string>();
  }
  const std::string user_name = platform::path_to_utf8(platform::user_profile_dir().filename());

  Json out = report;
  // By key, what names tunnels, their servers and credentials, the proxy and the places the
  // logs went to; the document keeps its keys and its shape.
  std::vector<std::string> values, ports;
  if (Json* uuids = member(out, "profile_uuids"); uuids && uuids->is_array()) {
    for (Json& uuid : *uuids) mask_string(&uuid);
  }
  if (Json* profile = member(out, "profile")) {
    if (Json* tunnels = member(*profile, "profiles"); tunnels && tunnels->is_array()) {
      for (Json& tunnel : *tunnels) {
        if (!tunnel.is_object()) continue;
        known_values(tunnel, values, ports);
        for (std::string_view key : TUNNEL_FIELDS) mask_string(member(tunnel, key));
        if (Json* port = member(tunnel, "port"); port && port->is_number()) *port = 0;
      }
    }
  }
  if (Json* proxy = member(out, "state") ? member(*member(out, "state"), "windows_proxy") : nullptr) {
    for (std::string_view key : PROXY_FIELDS) mask_string(member(*proxy, key));
  }
  for (std::string_view key : LOG_TAILS) mask_string(member(out, key), MASKED);

  const auto mask_key = [&](const std::string& key) {
    return detail::_masked_for_plain_http(key, hostname, user_name);
  };
  const auto mask = [&](const std::string& text) {
    // The values are looked for in the text as it reads with its escapes undone.
    std::string masked = detail::_unescaped(text);
    detail::_mask_values(masked, values);
    detail::_mask_numbers(masked, ports);
    return mask_key(masked);
  };
  std::vector<Json*> pending = {&out};
  while (!pending.empty()) {
    Json* value = pending.back();
    pending.pop_back();
    if (value->is_string()) {
      *value = mask(value->get_ref<const std::string&>());
    } else if (value->is_object()) {
      Json masked = Json::object();
      for (auto& [key, item] : value->items()) {
        std::string name = mask_key(key);
        // Two keys that mask alike both stay.
        for (int n = 2; masked.contains(name); ++n) name = mask_key(key) + " (" + std::to_string(n) + ")";
        masked[name] = std::move(item);
      }
      *value = std::move(masked);
      for (auto& item : *value) pending.push_back(&item);
    } else if (value->is_array()) {
      for (auto& item : *value) pending.push_back(&item);
    }
  }
  return out;
}

std::vector<std::string> default_report_endpoints() { return profile::REPORT_ENDPOINTS; }

bool send_error_report_payload(const Json& report, const std::function<void(const std::string&)>& log,
                               const std::vector<std::string>& endpoints) {
  const std::string body = report_body(report);
  // UUIDs are the tunnels' credentials: they never travel over plain HTTP.
  std::optional<std::string> plain_body;
  for (const auto& endpoint : endpoints) {
    net::Request req;
    req.method = "POST";
    req.url = endpoint;
    req.headers = {{"Content-Type", "application/json; charset=utf-8"},
                   {"User-Agent", "OrvelVPN/" + report.value("version", std::string())},
                   {"X-OrvelVPN-Report", "1"}};
    if (is_plain_http(endpoint)) {
      if (!plain_body) plain_body = report_body(detail::_report_for_plain_http(report));
      req.body = *plain_body;
    } else {
      req.body = body;
    }
    req.timeout = std::chrono::seconds(8);
    // Three times the time-out in all (24 s): room for a 500 KB body on a slow line, and no
    // endpoint trickling its answer holds the sending worker.
    req.deadline = 3 * req.timeout;
    req.max_body = 2048;
    req.redirects = net::RedirectPolicy::standard();
    req.proxy = net::ProxyMode::System;
    req.trust = net::Trust::System;
    try {
      const net::Response response = net::request(req);
      if (is_https(endpoint) && !is_https(response.url)) {
        throw Error("ответ на отчёт пришёл не по HTTPS: " + net::url_origin(response.url),
                    ErrorKind::ValueError);
      }
      log("Отчёт об ошибке отправлен: " + endpoint);
      return true;
    } catch (const net::HttpError& e) {
      log(failure_line(e.is_network() ? "Не удалось отправить отчёт " : "Ошибка отправки отчёта ", endpoint,
                       e.kind(), e.what()));
    } catch (const Error& e) {
      log(failure_line("Ошибка отправки отчёта ", endpoint, e.kind(), e.what()));
    } catch (const std::exception& e) {
      log(failure_line("Ошибка отправки отчёта ", endpoint, "Exception", e.what()));
    }
  }
  return false;
}

}  // namespace orvelvpn::report
