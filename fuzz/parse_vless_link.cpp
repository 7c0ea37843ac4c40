// One pasted or downloaded vless:// link, against a plain reading of the link rules written
// out step by step: the same fields, or the same failure, at every level of vector scans.
#include <map>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/simd.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "fuzz_support.hpp"
#include "profile/links.hpp"
#include "profile/links_internal.hpp"

using namespace orvelvpn;

namespace {

// Ends the plain reading with the error kind used for every bad link; the text is what gets
// compared, so it must match the tested parser's wording exactly.
[[noreturn]] void fail(const std::string& message) { throw Error(message, ErrorKind::ValueError); }

const std::string BRACKET = "Неверная ссылка: непарная квадратная скобка в адресе сервера";

// Plus signs become blanks before the percent escapes are decoded, so an escaped plus survives:
// "a+b%2Bc" gives "a b+c".
std::string query_decoded(std::string_view part) {
  std::string plus;
  for (char c : part) plus += c == '+' ? ' ' : c;
  return text::percent_decode(plus);
}

// The order of the checks is part of the result, because the failure texts are compared: prefix,
// brackets, port, then missing server or UUID. A link with both a bad port and no host must report
// the port.
profile::VlessProfile plain_parse(std::string_view raw) {
  std::string link = text::trim(raw);
  if (!link.starts_with("vless://")) fail("Поддерживаются только vless:// ссылки");
  std::string rest;
  for (char c : std::string_view(link).substr(8)) {
    if (c != '\t' && c != '\r' && c != '\n') rest += c;
  }
  const std::string_view r = rest;
  // With no delimiter find_first_of gives npos, the largest value, and min turns it into the full
  // length: the whole rest is the authority.
  const std::size_t authority_end = std::min(r.find_first_of("/?#"), r.size());
  const std::string_view authority = r.substr(0, authority_end);
  const std::string_view after = r.substr(authority_end);
  // The fragment is cut off before the query is looked for, so a question mark behind the hash
  // belongs to the name: "/x#a?b" has no query and the fragment "a?b".
  const std::size_t hash = after.find('#');
  const std::string_view fragment = hash == std::string_view::npos ? "" : after.substr(hash + 1);
  const std::string_view before = after.substr(0, std::min(hash, after.size()));
  const std::size_t question = before.find('?');
  const std::string_view query = question == std::string_view::npos ? "" : before.substr(question + 1);
  // The common splitter, against which the reader's own scan of a bracket-free authority is
  // checked.
  const auto split = url::split_authority(authority, url::Brackets::anywhere);
  if (!split) fail(BRACKET);
  const std::string_view uuid = split->user, host = split->host, port_text = split->port;

  int port = 443;
  if (!port_text.empty()) {
    for (char c : port_text) {
      if (c < '0' || c > '9')
        fail("Неверный порт в ссылке: «" + std::string(port_text) + "» не является числом");
    }
    // Leading zeros go first, so "0000443" counts as 443 and the length test bounds what stol gets
    // to five digits. A port of zeros alone leaves no digits and keeps 443.
    const std::string digits(port_text.substr(std::min(port_text.find_first_not_of('0'), port_text.size())));
    if (digits.size() > 5 || (!digits.empty() && std::stol(digits) > 65535)) {
      fail("Неверный порт в ссылке: " + std::string(port_text) + " больше 65535");
    }
    if (!digits.empty()) port = static_cast<int>(std::stol(digits));
  }
  if (uuid.empty() || host.empty()) fail("В ссылке не найден сервер или UUID");

  // The last piece of each key; a key with an empty value counts as not given.
  std::map<std::string, std::string> qs;
  // Runs once even for an empty query, whose empty piece is skipped. The last piece ends at
  // query.size(), which puts start one past it and ends the loop.
  for (std::size_t start = 0; start <= query.size();) {
    const std::size_t amp = std::min(query.find('&', start), query.size());
    const std::string_view piece = query.substr(start, amp - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      // A later piece overwrites an earlier one even when it is empty: after "sni=a&sni=" the key
      // counts as not given.
      qs[query_decoded(piece.substr(0, eq))] =
          eq == std::string_view::npos ? "" : query_decoded(piece.substr(eq + 1));
    }
    start = amp + 1;
  }
  // The order of keys decides, not their order in the link: "host=h&sni=s" yields s for the SNI.
  auto given = [&](std::initializer_list<const char*> keys) -> std::optional<std::string> {
    for (const char* key : keys) {
      const auto it = qs.find(key);
      if (it != qs.end() && !it->second.empty()) return it->second;
    }
    return std::nullopt;
  };

  profile::VlessProfile p;
  p.security = text::to_lower(given({"security"}).value_or("none"));
  p.transport = text::to_lower(given({"type"}).value_or("tcp"));
  p.name = text::percent_decode(fragment);
  // Needs security and transport set above; reality wins over ws when a link has both.
  if (p.name.empty()) p.name = p.security == "reality" ? "REALITY" : p.transport == "ws" ? "WSS" : "VLESS";
  p.uuid = std::string(uuid);
  p.server = text::to_lower(host);
  p.port = port;
  // The fallback is the lowercased server, so p.server must be set first; a given SNI keeps its
  // case.
  p.sni = given({"sni", "serverName", "host"}).value_or(p.server);
  p.public_key = given({"pbk", "publicKey"}).value_or("");
  p.short_id = given({"sid", "shortId"}).value_or("");
  // The query reading has decoded the path once already, so this is a second round: "%252F"
  // becomes "%2F" and then "/".
  p.ws_path = text::percent_decode(given({"path"}).value_or("/"));
  p.ws_host = given({"host"}).value_or(p.server);
  if (p.transport != "ws") p.flow = given({"flow"}).value_or("");
  return p;
}

// Holds either a tunnel or a failure text. The defaulted comparison covers both, but not the kind
// of the error.
struct Outcome {
  std::optional<profile::VlessProfile> tunnel;
  std::string failure;
  bool operator==(const Outcome&) const = default;
};

// Catches Error alone; any other exception leaves the target and ends the run as a crash.
template <class F>
Outcome outcome(F parse) {
  try {
    return {parse(), {}};
  } catch (const Error& e) {
    return {std::nullopt, e.what()};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view link = fuzz::as_text(data, size);
  const Outcome parsed = outcome([&] { return profile::parse_vless_link(link); });
  fuzz::check(parsed == outcome([&] { return plain_parse(link); }), "the parse follows the link rules");
  fuzz::check(
      parsed == outcome([&] { return profile::detail::_parse_vless_link(link, simd::Level::Scalar); }),
      "the scalar scans give what the vector ones give");
  if (!parsed.tunnel) return 0;
  const profile::VlessProfile& p = *parsed.tunnel;
  for (const std::string* field : {&p.name, &p.uuid, &p.server, &p.security, &p.transport, &p.sni,
                                   &p.public_key, &p.short_id, &p.ws_path, &p.ws_host, &p.flow}) {
    fuzz::check(text::is_valid_utf8(*field), "every field of a parsed link is valid UTF-8");
  }
  const int priority = profile::detail::_profile_priority(p);
  fuzz::check(priority >= 0 && priority <= 2, "the priority is 0, 1 or 2");
  return 0;
}
