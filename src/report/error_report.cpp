#include "report/error_report.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

#include "common/error.hpp"
#include "common/local_time.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "profile/data_files.hpp"
#include "proxy/system_proxy.hpp"
#include "report/masking.hpp"

namespace orvelvpn::report {
namespace fs = std::filesystem;

namespace {

Json windows_proxy_object() {
  try {
    const proxy::ProxyState s = proxy::read_proxy_state();
    Json out = Json::object();
    out["proxy_enable"] = s.proxy_enable;
    out["proxy_server"] = s.proxy_server;
    out["proxy_override"] = s.proxy_override;
    out["auto_config_url"] = s.auto_config_url;
    out["auto_detect"] = s.auto_detect;
    return out;
  } catch (const std::exception& e) {
    return Json{{"error", e.what()}};
  }
}

std::string native_path(const fs::path& p) {
  std::string s = platform::path_to_utf8(p);
#ifdef _WIN32
  for (char& c : s)
    if (c == '/') c = '\\';
#endif
  return s;
}

void write_compact(const Json& value, std::string& out) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ", ";
      first = false;
      out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
      out += ": ";
      write_compact(member, out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      write_compact(element, out);
    }
    out += ']';
  } else {
    out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace

namespace {

// A file's end as characters: UTF-8 with replacement, CR LF and lone CR read as LF. Decoding
// restarts at the first byte that is not a continuation byte, exactly where a decoder reading
// the whole file would be too.
std::u32string tail_chars(const platform::FileTail& tail) {
  const std::string& bytes = tail.bytes;
  size_t skip = 0;
  if (tail.start > 0) {
    while (skip < bytes.size() && skip < 3 && (static_cast<unsigned char>(bytes[skip]) & 0xC0) == 0x80)
      ++skip;
  }
  const std::u32string chars = text::to_u32(std::string_view(bytes).substr(skip));
  std::u32string normal;
  normal.reserve(chars.size());
  for (size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] == U'\r') {
      normal += U'\n';
      if (i + 1 < chars.size() && chars[i + 1] == U'\n') ++i;
    } else {
      normal += chars[i];
    }
  }
  return normal;
}

// A character takes at most four bytes, so this many bytes from the end hold the tail.
std::size_t tail_bytes(std::size_t max_chars) { return max_chars * 4 + 16; }

std::string last_chars(std::u32string chars, std::size_t max_chars) {
  if (chars.size() > max_chars) chars.erase(0, chars.size() - max_chars);
  return text::from_u32(chars);
}

}  // namespace

std::string _tail_file(const platform::FileBelow& file, std::size_t max_chars) {
  try {
    // A link on the way, a FIFO or a device in place of the file is refused, never followed
    // or waited on.
    const auto tail = platform::read_regular_file_tail(file, tail_bytes(max_chars));
    if (!tail) return "(file missing)";
    return last_chars(tail_chars(*tail), max_chars);
  } catch (const std::exception& e) {
    return std::string("(read failed: ") + e.what() + ")";
  }
}

std::string detail::_tail_log(const platform::FileBelow& file, std::size_t max_chars) {
  std::optional<platform::FileTail> current;
  try {
    current = platform::read_regular_file_tail(file, tail_bytes(max_chars));
  } catch (const std::exception& e) {
    return std::string("(read failed: ") + e.what() + ")";
  }
  std::u32string chars = current ? tail_chars(*current) : std::u32string();
  if ((!current || current->start == 0) && chars.size() < max_chars) {
    // Short, since it was started afresh not long ago: the rest from the end of the one
    // before. That one is only the older part, so a failure to read it leaves it out.
    try {
      if (const auto previous =
              platform::read_regular_file_tail(file.previous(), tail_bytes(max_chars - chars.size()))) {
        chars = tail_chars(*previous) + chars;
      } else if (!current) {
        return "(file missing)";
      }
    } catch (const std::exception&) {
      if (!current) return "(file missing)";
    }
  }
  return last_chars(std::move(chars), max_chars);
}

Json build_error_report(const std::string& phase, const ReportError& error, const ReportContext& context) {
  profile::ensure_dirs();
  Json windows_proxy = windows_proxy_object();

  Json uuids = Json::array();
  Json profile_obj = Json::object();
  if (context.profile) {
    const auto& p = *context.profile;
    Json tunnels = Json::array();
    for (const auto& t : p.profiles) {
      if (!t.uuid.empty()) uuids.push_back(t.uuid);
      Json o = Json::object();
      o["kind"] = t.kind();
      o["server"] = t.server;
      o["port"] = t.port;
      o["security"] = t.security;
      o["transport"] = t.transport;
      o["sni"] = t.sni;
      o["ws_path"] = t.ws_path;
      o["ws_host"] = t.ws_host;
      o["uuid"] = t.uuid;
      tunnels.push_back(std::move(o));
    }
    profile_obj["local_id"] = p.local_id;
    profile_obj["label"] = p.label();
    profile_obj["source"] = p.source;
    profile_obj["profiles"] = std::move(tunnels);
  } else {
    profile_obj["status"] = "not_imported";
  }

  const std::string config_tail = _masked_text(_tail_file(profile::data_file("sing-box.json")));
  const std::string app_log_tail = _masked_text(detail::_tail_log(profile::APP_LOG_FILE()));
  const std::string sing_box_log_tail = _masked_text(detail::_tail_log(profile::SING_BOX_LOG_FILE()));
  const std::string fallback_log_tail =
      _masked_text(detail::_tail_log(profile::data_file(fs::path("logs") / "ssh-fallback.log")));

  Json health = Json::object();
  for (const auto& [url, result] : context.health_results) health[url] = result;

  Json report = Json::object();
  report["app"] = "OrvelVPN";
  report["version"] = context.version;
  report["phase"] = phase;
  report["created_at"] = format_local_time("%Y-%m-%dT%H:%M:%S");
  report["local_id"] = context.profile ? context.profile->local_id : "";
  report["profile_uuids"] = std::move(uuids);
  report["error"] = {{"type", error.type}, {"message", error.message}, {"traceback", error.traceback}};
  Json system = Json::object();
  system["platform"] = context.platform;
  system["python"] = context.runtime_version;
  system["machine"] = context.machine;
  system["hostname"] = context.hostname;
  report["system"] = std::move(system);
  Json state = Json::object();
  state["connected"] = context.connected;
  state["transport"] = context.transport;
  state["core_status"] = context.core_status;
  state["health_results"] = std::move(health);
  state["last_error"] = context.last_error;
  state["auto_connect"] = context.auto_connect;
  state["selected_server"] = context.selected_server;
  state["status"] = context.status;
  state["visible_error"] = context.visible_error;
  state["windows_proxy"] = std::move(windows_proxy);
  report["state"] = std::move(state);
  Json paths = Json::object();
  paths["app_base_dir"] = native_path(context.app_base_dir);
  paths["app_data_dir"] = native_path(profile::APP_DIR());
  paths["profile_path"] = native_path(profile::PROFILE_PATH());
  paths["settings_path"] = native_path(profile::SETTINGS_PATH());
  report["paths"] = std::move(paths);
  report["profile"] = std::move(profile_obj);
  report["sing_box_config_masked"] = config_tail;
  report["app_log_masked"] = app_log_tail;
  report["sing_box_log_masked"] = sing_box_log_tail;
  report["ssh_fallback_log_masked"] = fallback_log_tail;
  return report;
}

std::string report_body(const Json& report) {
  std::string out;
  write_compact(report, out);
  return out;
}

}  // namespace orvelvpn::report
