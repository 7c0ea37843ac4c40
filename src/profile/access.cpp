#include "profile/access.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"
#include "net/http_client.hpp"
#include "platform/paths.hpp"
#include "profile/access_internal.hpp"
#include "profile/links.hpp"
#include "profile/links_internal.hpp"

namespace orvelvpn::profile {

// The import's own steps, declared apart so that tests can reach them.
using namespace detail;

namespace {

constexpr const char* USER_AGENT = "OrvelVPN/1.0";
constexpr std::size_t RESOLVE_BODY_LIMIT = 1'000'000;
constexpr std::size_t SUBSCRIPTION_BODY_LIMIT = 2'000'000;
// Total time of one resolver request or subscription download: three times the idle
// time-out (60 s by default), so a server trickling bytes cannot hold a worker, and with it
// the access check's chain, for as long as it likes. 1 MB or 2 MB take seconds even on a
// slow line.
constexpr int DEADLINE_TIMES_TIMEOUT = 3;

bool is_https_url(std::string_view url) { return text::ascii_lower(url.substr(0, 8)) == "https://"; }

[[noreturn]] void fail(const std::string& message, ErrorKind kind = ErrorKind::ValueError) {
  throw Error(message, kind);
}

// Letters, digits and the underscore of any script: what may not touch an access code.
bool is_word_char(char32_t c) {
  if (c == U'_') return true;
  const auto cp = static_cast<UChar32>(c);
  if (U_GET_GC_MASK(cp) & U_GC_L_MASK) return true;
  const auto numeric = u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE);
  return numeric == U_NT_DECIMAL || numeric == U_NT_DIGIT;
}

bool is_ascii_alnum(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

bool is_code_at(const std::u32string& s, std::size_t i) {
  if (s[i] != U'K' && s[i] != U'k') return false;
  if (s[i + 1] != U'W' && s[i + 1] != U'w') return false;
  if (s[i + 2] != U'-' || s[i + 7] != U'-') return false;
  for (std::size_t k : {3, 4, 5, 6, 8, 9, 10, 11}) {
    if (!is_ascii_alnum(s[i + k])) return false;
  }
  return true;
}

struct UrlParts {
  std::string scheme;
  std::string path;
};

// The split of a pasted text as a URL, the way links are split: tabs and line breaks are
// dropped, the authority follows "//", the path ends at "?" or "#".
UrlParts split_url(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char ch : text) {
    if (ch != '\t' && ch != '\r' && ch != '\n') s.push_back(ch);
  }
  UrlParts parts;
  std::string_view rest = s;
  const std::size_t colon = s.find(':');
  if (colon != std::string::npos) {
    const bool scheme_chars =
        std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(colon), [](char ch) {
          return is_ascii_alnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.';
        });
    if (scheme_chars) {
      parts.scheme = s.substr(0, colon);
      rest = rest.substr(colon + 1);
    }
  }
  if (rest.starts_with("//")) {
    const std::size_t end = std::min(rest.find_first_of("/?#", 2), rest.size());
    const std::string_view authority = rest.substr(2, end - 2);
    const bool open = authority.find('[') != std::string_view::npos;
    const bool close = authority.find(']') != std::string_view::npos;
    if (open != close) fail("Неверная ссылка: непарная квадратная скобка в адресе сервера");
    rest = rest.substr(end);
  }
  parts.path = std::string(rest.substr(0, std::min(rest.find_first_of("?#"), rest.size())));
  return parts;
}

bool starts_with_http(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

}  // namespace

std::optional<std::string> find_access_code(std::string_view text) {
  const std::u32string s = text::to_u32(text);
  if (s.size() < 12) return std::nullopt;
  for (std::size_t i = 0; i + 12 <= s.size(); ++i) {
    if (!is_code_at(s, i)) continue;
    if (i > 0 && is_word_char(s[i - 1])) continue;
    if (i + 12 < s.size() && is_word_char(s[i + 12])) continue;
    return text::from_u32(std::u32string_view(s).substr(i, 12));
  }
  return std::nullopt;
}

bool access_member_set(const Json& answer, std::string_view key) {
  if (!answer.is_object()) return false;
  const auto it = answer.find(key);
  if (it == answer.end()) return false;
  const Json& v = *it;
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

std::string access_member_text(const Json& answer, std::string_view key) {
  if (!access_member_set(answer, key)) return {};
  const Json& v = *answer.find(key);
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace detail {

bool _looks_like_access_input(std::string_view text) {
  if (find_access_code(text)) return true;
  const UrlParts parts = split_url(text);
  const std::string scheme = text::ascii_lower(parts.scheme);
  if (scheme != "http" && scheme != "https") return false;
  const std::string path = text::to_lower(parts.path);
  for (const auto& marker : PERSONAL_LINK_MARKERS) {
    if (path.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace detail

std::filesystem::path AccessOptions::default_ca_bundle_path() {
  // Shipped beside the executable; when it is missing the system trust store serves.
  return platform::executable_path().parent_path() / "cacert.pem";
}

namespace detail {

net::Response _urlopen(net::Request request, std::chrono::milliseconds timeout,
                       const std::filesystem::path& ca_bundle) {
  request.timeout = timeout;
  request.deadline = DEADLINE_TIMES_TIMEOUT * request.timeout;
  request.redirects = net::RedirectPolicy::standard();
  request.proxy = net::ProxyMode::System;
  request.trust = net::Trust::BundleOrSystem;
  request.ca_bundle = ca_bundle;
  return net::request(request);
}

}  // namespace detail

Json resolve_access_input_data(const std::string& text, const AccessOptions& options) {
  Json input = Json::object();
  input["input"] = text;
  const std::string body = input.dump(-1, ' ', false, Json::error_handler_t::replace);

  std::optional<Json> answer;
  std::string last_error;
  for (const auto& url : options.resolve_urls) {
    try {
      // The code is a bearer credential and the answer chooses the servers: neither goes
      // over plain HTTP, whatever a caller lists.
      if (!is_https_url(url)) {
        throw Error("сервер доступа принимается только по HTTPS: " + net::url_origin(url),
                    ErrorKind::ValueError);
      }
      net::Request request;
      request.method = "POST";
      request.url = url;
      request.headers = {
          {"Accept", "application/json"}, {"Content-Type", "application/json"}, {"User-Agent", USER_AGENT}};
      request.body = body;
      request.max_body = RESOLVE_BODY_LIMIT;
      const net::Response response = _urlopen(std::move(request), options.timeout, options.ca_bundle);
      if (!is_https_url(response.url)) {
        throw Error("ответ сервера доступа пришёл не по HTTPS: " + net::url_origin(response.url),
                    ErrorKind::ValueError);
      }
      answer = json_file::parse_strict(text::utf8_lossy(response.body));
      break;
    } catch (const std::exception& e) {
      last_error = e.what();
    }
  }
  if (!answer) fail("Не удалось обратиться к серверу доступа: " + last_error, ErrorKind::RuntimeError);
  if (!answer->is_object()) fail("Сервер доступа прислал неверный ответ", ErrorKind::RuntimeError);
  if (!access_member_set(*answer, "ok")) fail("Доступ не найден", ErrorKind::RuntimeError);
  return std::move(*answer);
}

namespace detail {

ResolvedAccess _resolve_access_input(const std::string& text, const AccessOptions& options) {
  const Json answer = resolve_access_input_data(text, options);
  const auto status = answer.find("status");
  if (status == answer.end() || !status->is_string() || status->get_ref<const std::string&>() != "active") {
    fail("Подписка истекла. Откройте личный кабинет и продлите доступ.", ErrorKind::RuntimeError);
  }
  ResolvedAccess resolved;
  resolved.subscription = access_member_set(answer, "v2ray_url")
                              ? access_member_text(answer, "v2ray_url")
                              : access_member_text(answer, "subscription_url");
  resolved.cabinet_url = access_member_text(answer, "cabinet_url");
  resolved.public_code = access_member_text(answer, "public_code");
  resolved.expires_at = access_member_text(answer, "expires_at");
  return resolved;
}

net::Response _download_subscription(const std::string& url, const AccessOptions& options) {
  net::Request request;
  request.url = url;
  request.headers = {{"User-Agent", USER_AGENT}};
  request.max_body = SUBSCRIPTION_BODY_LIMIT;
  return _urlopen(std::move(request), options.timeout, options.ca_bundle);
}

std::string _subscription_text(std::string_view body, bool cut) {
  if (!cut) return profile::_decode_subscription_body(body);
  // The last line was cut at the limit and may still parse as a wrong link: it goes, in the
  // body and, when that was base64, in the decoded text (its lines span the body's lines).
  // Only cut bodies pay for the look back.
  const std::size_t body_end = body.find_last_of("\r\n");
  const std::string_view whole = body_end == std::string_view::npos ? body : body.substr(0, body_end + 1);
  bool decoded = false;
  std::string text = profile::_decode_subscription_body(whole, 0, &decoded);
  if (!decoded) {
    // Cut one character into a group of four: no base64 ends so, and the body would be
    // read as plain text. Without that character the groups before it decode.
    const auto is_data = [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
             c == '/';
    };
    const auto data = static_cast<std::size_t>(std::count_if(whole.begin(), whole.end(), is_data));
    if (data % 4 == 1) {
      std::size_t last = whole.size() - 1;
      while (!is_data(whole[last])) --last;
      std::string shorter(whole);
      shorter.erase(last, 1);
      bool shorter_decoded = false;
      std::string shorter_text = profile::_decode_subscription_body(shorter, 0, &shorter_decoded);
      if (shorter_decoded) {
        text = std::move(shorter_text);
        decoded = true;
      }
    }
  }
  if (decoded || body_end == std::string_view::npos) {
    const std::size_t text_end = text.find_last_of("\r\n");
    text.resize(text_end == std::string::npos ? 0 : text_end + 1);
  }
  return text;
}

StoredProfile _build_profile(const std::vector<std::string_view>& links, std::string_view source,
                             const ResolvedAccess& resolved, bool valid_utf8) {
  UsableTunnels usable = _usable_tunnels(links, 0, valid_utf8);
  if (usable.tunnels.empty()) fail("В подписке нет совместимого профиля");

  StoredProfile profile;
  profile.local_id = std::move(usable.local_id);
  profile.source = mask_link(source);
  profile.profiles = std::move(usable.tunnels);
  profile.cabinet_url = resolved.cabinet_url;
  profile.public_code = resolved.public_code;
  profile.expires_at = resolved.expires_at;
  return profile;
}

}  // namespace detail

StoredProfile import_input(const std::string& input, const AccessOptions& options, InputOrigin origin) {
  std::string text = text::trim(input);
  if (text.empty()) fail("Вставьте код доступа или личную ссылку");
  const std::string source = text;

  // Before the vless:// test, so pasted links that carry a code go to the resolver whole.
  ResolvedAccess resolved;
  bool named_by_service = origin == InputOrigin::service;
  if (_looks_like_access_input(text)) {
    resolved = _resolve_access_input(text, options);
    text = resolved.subscription;
    named_by_service = true;
  }
  if (named_by_service && starts_with_http(text) && !is_https_url(text)) {
    fail("Не удалось обратиться к серверу доступа: подписка принимается только по HTTPS: " +
             net::url_origin(text),
         ErrorKind::RuntimeError);
  }

  // The links are views into the text or into the body, which stay until the profile is made.
  // Whether their text is known to be valid UTF-8, so no link needs checking on its own.
  std::string body;
  std::vector<std::string_view> links;
  bool valid_utf8 = false;
  if (text.starts_with("vless://")) {
    links = _extract_vless_links(text);
    valid_utf8 = text::is_valid_utf8(text);
  } else if (starts_with_http(text)) {
    net::Response response = _download_subscription(text, options);
    body = _subscription_text(response.body, response.truncated);
    links = _extract_vless_links(body);
    if (links.empty()) fail("В подписке не найдены VLESS ссылки");
    valid_utf8 = true;  // whatever the body held, its text is
  } else {
    fail("Поддерживаются vless:// или https:// ссылки");
  }
  return _build_profile(links, source, resolved, valid_utf8);
}

std::optional<Json> resolve_profile_access(const StoredProfile& profile, const AccessOptions& options) {
  for (const std::string* field : {&profile.public_code, &profile.cabinet_url, &profile.source}) {
    const std::string candidate = text::trim(*field);
    if (candidate.empty()) continue;
    if (starts_with_http(candidate) || find_access_code(candidate)) {
      return resolve_access_input_data(candidate, options);
    }
  }
  return std::nullopt;
}

}  // namespace orvelvpn::profile
