/*
 * Finds a newer build through a JSON manifest and fetches its archive. check_for_update walks the
 * manifest addresses until one yields a parsed document and returns its record only when the
 * version compares greater than the running one. download_update takes that record, feeds the
 * arriving archive to a file and a hash in step, and returns the path only when the digest equals
 * the manifest's. Both send through detail::_urlopen, which fixes headers, redirects, proxy and
 * trust, while the caller sets address, deadline and size limit. In both loops a failing address
 * leaves only its message for the final error, and the next one is tried.
 */
#include "updater/update.hpp"

#include <chrono>
#include <system_error>

#include "build_config.hpp"
#include "common/error.hpp"
#include "common/json_file.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "net/http_client.hpp"
#include "platform/paths.hpp"
#include "profile/endpoints.hpp"
#include "updater/update_internal.hpp"

namespace orvelvpn::updater {
namespace fs = std::filesystem;

namespace {

// A manifest is a few hundred bytes; a longer answer is no manifest of ours.
constexpr std::size_t MANIFEST_BODY_LIMIT = std::size_t{64} * 1024;
// Total time of one manifest request: three times its time-out (15 s with the default 5 s).
constexpr int MANIFEST_DEADLINE_TIMES_TIMEOUT = 3;
// Total time of one archive download: ten times its time-out (10 minutes with the default
// 60 s), so a 50 MB archive still arrives below 1 Mbit/s, yet a server trickling bytes
// cannot hold the download for ever.
constexpr int ARCHIVE_DEADLINE_TIMES_TIMEOUT = 10;

struct UrlParts {
  std::string scheme;  // lower-case
  std::string host;    // lower-case, without user part, port or brackets
};

// scheme "://" [user "@"] host [":" port] ... ; nothing when there is no authority.
std::optional<UrlParts> split_url(std::string_view url) {
  const url::Parts split = url::split(url);
  if (!split.authority) return std::nullopt;
  return UrlParts{text::ascii_lower(split.scheme), text::to_lower(url::host_of(split.authority->host_port))};
}

bool is_https(std::string_view url) {
  const auto parts = split_url(url);
  return parts && parts->scheme == "https";
}

// Accepts a manifest that writes a field as something other than a string: the number 1.5 becomes
// "1.5", and a null becomes the text "null" instead of an error.
std::string value_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Only absence throws; a key that is present with null passes. The result refers into doc, so doc
// must outlive it.
const Json& required(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end()) throw Error(std::string("'") + key + "'", ErrorKind::KeyError);
  return *it;
}

// An allow-list, so slashes, colons and spaces fail without being named. Empty text and ".." pass:
// download_update puts fixed text on both sides, so neither can stand alone as a path component.
bool is_file_name_safe(std::string_view version) {
  for (char c : version) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Filters the profile's list once, at the first call. When no entry is https the result is empty,
// and check_for_update then fails with the initial text of last_error.
const std::vector<std::string>& UPDATE_MANIFEST_URLS() {
  static const std::vector<std::string> urls = [] {
    std::vector<std::string> https;
    for (const auto& url : profile::UPDATE_MANIFEST_URLS) {
      if (is_https(url)) https.push_back(url);
    }
    return https;
  }();
  return urls;
}

const std::vector<std::string>& OWN_HOSTS() { return profile::SERVICE_HOSTS; }

bool is_installed_build() { return build::INSTALLED_BUILD; }

// Relies on the canonical pieces of normalize_version: without leading zeros the longer piece is
// the larger number, and pieces of equal length compare as text, so no conversion can overflow.
// For "1.10" against "1.9" the first pieces tie, then length 2 beats length 1.
std::strong_ordering VersionNumber::operator<=>(const VersionNumber& other) const {
  const std::size_t n = std::min(parts.size(), other.parts.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& a = parts[i];
    const std::string& b = other.parts[i];
    if (a.size() != b.size()) return a.size() <=> b.size();
    if (const int c = a.compare(b); c != 0) return c <=> 0;
  }
  // All shared pieces are equal, so the longer list wins: 1.2.0 counts as newer than 1.2.
  return parts.size() <=> other.parts.size();
}

// Reads dot-separated digit runs after an optional "v" of either case and stops at the first piece
// that is empty or holds another character. "V1.02.3-beta" gives {"1", "2"}: "02" loses its zero,
// and "3-beta" ends the reading.
VersionNumber normalize_version(std::string_view version_text) {
  std::string s = text::to_lower(text::trim(version_text));
  std::string_view rest = s;
  if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);

  VersionNumber number;
  while (true) {
    const auto dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos) break;
    // A piece made only of zeros has no first significant digit and is stored as a single "0";
    // "007" becomes "7".
    const auto first = piece.find_first_not_of('0');
    number.parts.emplace_back(first == std::string_view::npos ? std::string_view("0") : piece.substr(first));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // Text without a leading number, such as "" or "beta", counts as version 0, so parts holds at
  // least one piece.
  if (number.parts.empty()) number.parts.emplace_back("0");
  return number;
}

std::string detail::_cache_busted_url(std::string_view url) {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::string out(url);
  // An address that already has a query gets a further parameter: "/m.json" continues with "?t=",
  // "/m.json?a=1" with "&t=".
  out += url.find('?') == std::string_view::npos ? "?" : "&";
  out += "t=" + std::to_string(now.count());
  return out;
}

std::optional<std::string> detail::_http_variant(std::string_view url,
                                                 const std::vector<std::string>& own_hosts) {
  const auto parts = split_url(url);
  if (!parts || parts->scheme != "https") return std::nullopt;
  bool own = false;
  // Whole names are compared, so a subdomain of an own host does not match unless it is listed
  // itself.
  for (const auto& host : own_hosts) own = own || text::to_lower(host) == parts->host;
  if (!own) return std::nullopt;
  return "http" + std::string(url.substr(url.find(':')));
}

net::Response detail::_urlopen(net::Request request, std::chrono::milliseconds timeout,
                               const fs::path& ca_bundle) {
  // These assignments replace whatever the caller put into the same fields; address, deadline,
  // body limit and sink pass through untouched.
  request.method = "GET";
  request.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
  request.timeout = timeout;
  request.redirects = net::RedirectPolicy::updater();
  request.proxy = net::ProxyMode::System;
  request.trust = net::Trust::BundleOrSystem;
  request.ca_bundle = ca_bundle;
  return net::request(request);
}

UpdateInfo detail::_update_info_from_manifest(const Json& doc) {
  if (!doc.is_object()) throw Error("Манифест обновления не является объектом JSON", ErrorKind::ValueError);
  UpdateInfo info;
  info.version = value_text(required(doc, "version"));
  info.url = value_text(required(doc, "url"));
  // Lower-cased because download_update compares it with the computed digest as plain text.
  info.sha256 = text::to_lower(value_text(required(doc, "sha256")));
  if (const auto it = doc.find("notes"); it != doc.end()) info.notes = value_text(*it);
  return info;
}

std::optional<UpdateInfo> check_for_update(const std::string& current_version,
                                           std::chrono::milliseconds timeout, const UpdateOptions& options) {
  if (!options.installed_build) return std::nullopt;

  std::optional<Json> manifest;
  std::string last_error = "нет адреса манифеста";
  for (const auto& url : options.manifest_urls) {
    try {
      // Repeated here because options may bring a list that did not go through the filter in
      // UPDATE_MANIFEST_URLS.
      if (!is_https(url)) {
        throw Error("манифест принимается только по HTTPS: " + net::url_origin(url), ErrorKind::ValueError);
      }
      net::Request request;
      request.url = detail::_cache_busted_url(url);
      request.deadline = timeout * MANIFEST_DEADLINE_TIMES_TIMEOUT;
      request.max_body = MANIFEST_BODY_LIMIT;
      request.over_limit = net::OverLimit::Fail;
      const net::Response response = detail::_urlopen(std::move(request), timeout, options.ca_bundle);
      // The manifest names the archive and its checksum: only what verified HTTPS brought counts.
      if (!is_https(response.url)) {
        throw Error("манифест пришёл не по HTTPS: " + net::url_origin(response.url), ErrorKind::ValueError);
      }
      // The lossy conversion alters only invalid sequences, so any difference means the body was
      // not valid UTF-8.
      if (text::utf8_lossy(response.body) != response.body) {
        throw Error("ответ сервера обновлений не в кодировке UTF-8", ErrorKind::UnicodeDecodeError);
      }
      manifest = json_file::parse_strict(response.body);
      break;
    } catch (const std::exception& e) {
      last_error = e.what();
    }
  }
  if (!manifest) throw Error("Не удалось проверить обновление: " + last_error, ErrorKind::UpdateCheckError);

  // Outside the loop on purpose of order: once a document has parsed, a missing key throws to the
  // caller and the remaining addresses are not asked.
  UpdateInfo info = detail::_update_info_from_manifest(*manifest);
  if (normalize_version(info.version) <= normalize_version(current_version)) return std::nullopt;
  return info;
}

fs::path download_update(const UpdateInfo& info, const LogCallback& log, const UpdateOptions& options) {
  // The version becomes part of a file name: nothing that could leave the directory or
  // trip the file system gets that far.
  if (!is_file_name_safe(info.version)) {
    throw Error("Не удалось скачать обновление: недопустимые символы в номере версии «" + info.version + "»",
                ErrorKind::ValueError);
  }
  const fs::path temp = options.temp_dir.empty() ? platform::temp_dir() : options.temp_dir;
  fs::path target = temp / ("OrvelVPN-update-" + info.version + ".zip");
  if (log) log("Скачиваю обновление...");

  // The manifest's own address goes first; the plain HTTP form follows only for an own host.
  // Either way the body must match the checksum.
  std::vector<std::string> urls = {info.url};
  if (auto variant = detail::_http_variant(info.url, options.own_hosts)) urls.push_back(std::move(*variant));

  std::optional<std::string> digest;
  std::string last_error = "нет адреса архива";
  for (const auto& url : urls) {
    try {
      const auto parts = split_url(url);
      if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
        throw Error("неподдерживаемый адрес архива: " + net::url_origin(url), ErrorKind::ValueError);
      }
      // Written beside the target as it arrives and hashed on the way, so memory stays flat
      // whatever the size; renamed over the target only once whole, so an earlier file is
      // replaced only by a complete body.
      json_file::AtomicWriter out(target);
      // Writer and hash belong to one attempt, so bytes from an address that broke off do not
      // count towards the next one.
      Sha256 hash;
      net::Request request;
      request.url = url;
      request.deadline = options.download_timeout * ARCHIVE_DEADLINE_TIMES_TIMEOUT;
      request.max_body = options.max_archive_bytes;
      request.over_limit = net::OverLimit::Fail;
      request.body_sink = [&](std::string_view piece) {
        hash.update(piece);
        out.write(piece);
      };
      detail::_urlopen(std::move(request), options.download_timeout, options.ca_bundle);
      out.commit();
      // Set only after the request and the commit have both succeeded, so a digest means that the
      // target holds the complete body it was computed from.
      digest = hash.hex();
      break;
    } catch (const std::exception& e) {
      last_error = e.what();
    }
  }
  if (!digest) throw Error("Не удалось скачать обновление: " + last_error, ErrorKind::UpdateDownloadError);

  // A mismatch is final: the loop ended at the first complete body, so the other address is not
  // tried. The error code keeps a failed removal from hiding the checksum error.
  if (*digest != info.sha256) {
    std::error_code ec;
    fs::remove(target, ec);
    throw Error("Контрольная сумма обновления не совпала", ErrorKind::ValueError);
  }
  return target;
}

}  // namespace orvelvpn::updater
