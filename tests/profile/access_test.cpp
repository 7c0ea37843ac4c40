/*
 * Runs the import of access codes, personal links and subscriptions against servers on loopback,
 * after a few checks of plain text functions. A Service holds an HTTPS and a plain HTTP server and
 * the options that point at them; a test registers answers, calls the import, then checks the
 * profile or error text and the requests the servers saw. A code goes to the resolver, whose
 * answer gives link text or a subscription to download; the links are then filtered and sorted. A
 * request count of zero matters as much as a result, since it shows that a server was not asked.
 */
#include "profile/access.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "common/error.hpp"
#include "common/json_file.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "net/http_client.hpp"
#include "profile/access_internal.hpp"
#include "profile/data_files.hpp"
#include "profile/endpoints.hpp"
#include "profile/links.hpp"
#include "profile/links_internal.hpp"
#include "profile/sing_box_config.hpp"
#include "support/base64.hpp"
#include "support/deep_json.hpp"
#include "support/local_server.hpp"
#include "support/temp_dir.hpp"

namespace orvelvpn::profile {
namespace {

using test::base64;

const std::string LINKS =
    "vless://11111111-2222-3333-4444-555555555555@a.example:443?security=tls&type=ws&path=%2Fws#A\n"
    "vless://11111111-2222-3333-4444-666666666666@b.example:8443?security=reality&pbk=K&sid=ab#B";

TEST(AccessCode, WordBoundariesOfAnyScript) {
  struct Case {
    std::string text;
    std::optional<std::string> code;
  };
  // A code is returned as written, with its case kept. A hyphen is no word character, so in
  // "KW-KW-AB12-CD34" the attempt at the first KW fails and the search goes on to the second. In
  // the "xKW-" case the first code is skipped for the letter before it and the later one is taken.
  // Letters and digits of other scripts block a match just as ASCII ones do.
  const std::vector<Case> cases = {
      {"KW-AB12-CD34", "KW-AB12-CD34"},
      {"kw-ab12-Cd34", "kw-ab12-Cd34"},
      {"код: (KW-AB12-CD34).", "KW-AB12-CD34"},
      {"KW-KW-AB12-CD34", "KW-AB12-CD34"},
      {"xKW-AB12-CD34 KW-ZZZZ-0000", "KW-ZZZZ-0000"},
      {"vless://u@h:1#KW-AB12-CD34", "KW-AB12-CD34"},
      {"1KW-AB12-CD34", std::nullopt},
      {"_KW-AB12-CD34", std::nullopt},
      {"KW-AB12-CD345", std::nullopt},
      {"ЖKW-AB12-CD34", std::nullopt},
      {"KW-AB12-CD34ж", std::nullopt},
      {"KW-AB12-CD34\u0663", std::nullopt},  // an Arabic-Indic digit
      {"KW-AB1-CD34", std::nullopt},
      {"KW-ÄB12-CD34", std::nullopt},
      {"KW_AB12_CD34", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_access_code(c.text), c.code) << c.text;
  }
}

TEST(AccessInput, CodesAndPersonalLinks) {
  struct Case {
    std::string text;
    bool expected;
  };
  // Only the path of an http or https address counts, compared without case; the same text in a
  // query or fragment does not. Line breaks and tabs inside the address are ignored. The final
  // slash is part of the prefix, so "/a/" with nothing after it would do, while "/a" is refused.
  const std::vector<Case> cases = {
      {"kw-ab12-cd34", true},
      {"https://svc.example/a/KW-XXXX", true},
      {"HTTPS://svc.example/VPN/Sub/abc", true},
      {"http://svc.example/vpn/cabinet/1", true},
      {"https://svc.example/vpn/u/1", true},
      {"https://svc.example/vpn/v/1", true},
      {"https://svc.ex\r\nample/a/\t1", true},
      {"https://svc.example/subscription", false},
      {"https://svc.example/sub?next=/a/", false},
      {"https://svc.example/sub#/vpn/sub/", false},
      {"https://svc.example/a", false},
      {"ftp://svc.example/a/", false},
      {"vless://u@svc.example/a/?type=ws", false},
      {"svc.example/a/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::_looks_like_access_input(c.text), c.expected) << c.text;
  }
  // Unbalanced brackets in the host raise an error instead of giving false, so a caller must be
  // ready for both.
  EXPECT_THROW(detail::_looks_like_access_input("https://[::1/a/"), Error);
  EXPECT_THROW(detail::_looks_like_access_input("https://::1]/a/"), Error);
}

TEST(Endpoints, BuiltFromTheServiceSettings) {
  const std::string host = build::SERVICE_HOST;
  // The whole list is compared, so adding a second resolver address fails here until the test is
  // changed too.
  EXPECT_EQ(ACCESS_RESOLVE_URLS, (std::vector<std::string>{"https://" + host + "/api/access/resolve"}));
  EXPECT_EQ(REPORT_ENDPOINTS.back(), std::string("http://") + build::REPORT_IPV4 + "/vpn-report");
  // The code is put into capitals for the cabinet address, although find_access_code leaves it as
  // typed.
  EXPECT_EQ(cabinet_url_for("kw-ab12-cd34"), "https://" + host + "/a/KW-AB12-CD34");
  EXPECT_TRUE(is_service_host(text::ascii_upper(build::SERVICE_WWW_HOST)));
  EXPECT_FALSE(is_service_host("other.example"));
}

using test::LocalServer;
using namespace std::chrono_literals;

// A resolver over HTTPS (trusted through the options' CA bundle), a plain-HTTP server for
// subscriptions, with no proxy and a fresh user profile, so nothing but loopback is reached.
struct Service {
  test::TempProfile profile;
  test::ScopedEnv no_cert_file{"SSL_CERT_FILE", std::nullopt};
  // Both spellings are covered because programs differ in which one they read. Members are
  // destroyed in reverse order, so the servers below are gone before these objects are.
  test::ScopedEnv no_proxy_vars[6] = {{"http_proxy", std::nullopt}, {"https_proxy", std::nullopt},
                                      {"HTTP_PROXY", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                                      {"all_proxy", std::nullopt},  {"ALL_PROXY", std::nullopt}};
  LocalServer https{LocalServer::Scheme::Https};
  LocalServer http{LocalServer::Scheme::Http};
  AccessOptions options;

  Service() {
    // localhost: with a CA bundle curl checks the name itself, and on Windows it matches no
    // IP address.
    options.resolve_urls = {https.localhost_url("/api/access/resolve")};
    options.ca_bundle = test::TestCa::shared().ca_cert();
    options.timeout = 5s;
  }
  // A bundle of a CA the server does not use. (Without a bundle the system store decides,
  // and under Wine that one trusts every certificate.)
  void distrust_https() {
    // Static, so the CA is made once, at the first call, and lives until the program ends; options
    // that refer to its certificate cannot outlast it.
    static const test::TestCa stranger;
    options.ca_bundle = stranger.ca_cert();
  }
  // Sets the resolver's answer on the given server. A test may call it again on the same server to
  // change the answer between imports.
  void resolver(LocalServer& server, int status, const std::string& body) {
    server.on("/api/access/resolve", LocalServer::text(status, body, "application/json"));
  }
  // The plain HTTP address stands for what a user may paste, the HTTPS one below for what the
  // service may name.
  std::string sub_url(const std::string& path = "/sub") const { return http.url(path); }
  std::string secure_sub_url(const std::string& path = "/sub") const { return https.localhost_url(path); }
};

// Turns the outcome of a call into text that can be compared. A call that succeeds gives "(no
// failure)", which equals no expected message, and an exception of another type passes through and
// fails the test.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no failure)";
}

// A complete, usable answer: where a case serves it and still fails, the certificate or the HTTP
// status is the reason, not the body.
const std::string ACTIVE =
    R"({"ok": true, "status": "active", "v2ray_url": "vless://u1@h.example:1?security=tls&type=ws"})";

// Whoever answers over plain HTTP, or breaks HTTPS, decides nothing and learns no code.
TEST(Resolver, OnlyVerifiedHttpsIsAskedAndAFailureGoesOnToTheNextHttpsAddress) {
  struct Case {
    const char* what;
    std::function<void(Service&)> break_https;
  };
  // Well-formed JSON of more than a million bytes, so only its size can make it fail.
  const std::string big =
      R"({"ok": true, "status": "active", "pad": ")" + std::string(1'000'000, 'x') + "\"}";
  const std::vector<Case> cases = {
      {"untrusted certificate",
       [](Service& s) {
         s.resolver(s.https, 200, ACTIVE);
         s.distrust_https();
       }},
      {"HTTP 500", [](Service& s) { s.resolver(s.https, 500, ACTIVE); }},
      {"cut at the size limit", [&](Service& s) { s.resolver(s.https, 200, big); }},
      {"not JSON", [](Service& s) { s.resolver(s.https, 200, "<html>"); }},
      {"nested deeper than 64 levels",
       [](Service& s) {
         s.resolver(s.https, 200, R"({"ok": true, "v2ray_url": )" + test::nested_json(10'000) + "}");
       }},
      {"redirected to plain HTTP",
       [](Service& s) {
         // Status 307 keeps the method and the body. A client that followed it would post the code
         // over plain HTTP, which the count at the end of the loop would show.
         s.https.on("/api/access/resolve", LocalServer::redirect(307, s.http.url("/api/access/resolve")));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh servers for each case, so the request counts start from zero.
    Service s;
    LocalServer second{LocalServer::Scheme::Https};
    c.break_https(s);
    // The plain server would give a usable answer (a number other than zero is accepted for "ok"),
    // so an attempt to ask it would turn the expected failure into a success.
    s.resolver(s.http, 200, R"({"ok": 1, "from": "http"})");
    second.on("/api/access/resolve",
              LocalServer::text(200, R"({"ok": 1, "from": "second"})", "application/json"));
    // The plain address comes second on purpose: it must be passed over, so with the first one
    // failing the whole call fails.
    s.options.resolve_urls = {s.https.localhost_url("/api/access/resolve"),
                              s.http.url("/api/access/resolve")};
    const std::string message = message_of([&] { resolve_access_input_data("код KW-AB12-CD34", s.options); });
    EXPECT_TRUE(message.starts_with("Не удалось обратиться к серверу доступа: ")) << message;
    // The message is shown to the user, so it must carry no part of the resolver's path.
    EXPECT_EQ(message.find("/api/"), std::string::npos) << message;

    if (c.what != std::string("untrusted certificate")) {  // the second would be untrusted too
      // Now the list is HTTPS, HTTP, HTTPS. The first fails, the second is passed over and the
      // third answers, exactly once.
      s.options.resolve_urls.push_back(second.localhost_url("/api/access/resolve"));
      const Json answer = resolve_access_input_data("код KW-AB12-CD34", s.options);
      EXPECT_EQ(answer.value("from", ""), "second");
      ASSERT_EQ(second.request_count(), 1u);
      const auto req = second.requests()[0];
      EXPECT_EQ(req.method, "POST");
      EXPECT_EQ(req.body, R"({"input":"код KW-AB12-CD34"})");
      EXPECT_EQ(req.header("Accept"), "application/json");
      EXPECT_EQ(req.header("Content-Type"), "application/json");
      EXPECT_EQ(req.header("User-Agent"), "OrvelVPN/1.0");
    }
    EXPECT_EQ(s.http.request_count(), 0u);
  }
}

TEST(Resolver, AnswersThatFail) {
  struct Case {
    const char* what;
    int https_status;
    std::string body;
    std::string message;
  };
  // All of these arrive with status 200, so the body alone decides. A missing "ok", false, an
  // empty text and 0.0 all mean that no access was found, whereas an array is reported as a
  // malformed answer, even with a true "ok" inside it.
  const std::vector<Case> cases = {
      {"ok missing", 200, R"({"status": "active"})", "Доступ не найден"},
      {"ok false", 200, R"({"ok": false})", "Доступ не найден"},
      {"ok empty text", 200, R"({"ok": ""})", "Доступ не найден"},
      {"ok zero", 200, R"({"ok": 0.0})", "Доступ не найден"},
      {"not an object", 200, R"([{"ok": true}])", "Сервер доступа прислал неверный ответ"},
  };
  for (const auto& c : cases) {
    Service s;
    s.resolver(s.https, c.https_status, c.body);
    EXPECT_EQ(message_of([&] { resolve_access_input_data("KW-AB12-CD34", s.options); }), c.message) << c.what;
    EXPECT_EQ(s.http.request_count(), 0u) << c.what;
  }
}

TEST(Resolver, BothFailingNamesTheLastFailureOnly) {
  Service s;
  LocalServer second{LocalServer::Scheme::Https};
  // The constructor has already put the first address in the list, so the order is 500, then 503.
  // The later failure replaces the earlier one in the message.
  s.options.resolve_urls.push_back(second.localhost_url("/api/access/resolve"));
  s.resolver(s.https, 500, "{}");
  s.resolver(second, 503, "{}");
  const std::string message = message_of([&] { resolve_access_input_data("KW-AB12-CD34", s.options); });
  const std::string prefix = "Не удалось обратиться к серверу доступа: ";
  ASSERT_TRUE(message.starts_with(prefix)) << message;
  EXPECT_NE(message.find("503"), std::string::npos) << message;
  EXPECT_EQ(message.find("500"), std::string::npos) << message;
  // One request each: a failing address is not tried again.
  EXPECT_EQ(s.https.request_count(), 1u);
  EXPECT_EQ(second.request_count(), 1u);
}

TEST(Import, ResolvedAnswers) {
  struct Case {
    const char* what;
    std::string answer;   // "{SUB}" stands for the local subscription URL
    std::string message;  // empty: the import succeeds
    bool downloads = false;
  };
  // Anything but the text "active" counts as expired, including a missing status and an array that
  // contains the word. Those answers name a working subscription, so the status must be what stops
  // them. An empty v2ray_url gives way to subscription_url; a filled one wins, and "x" in the
  // other is never looked at. The last case holds link text instead of an address, so nothing is
  // downloaded.
  const std::vector<Case> cases = {
      {"status expired", R"({"ok": true, "status": "expired", "v2ray_url": "{SUB}"})",
       "Подписка истекла. Откройте личный кабинет и продлите доступ."},
      {"status missing", R"({"ok": true, "v2ray_url": "{SUB}"})",
       "Подписка истекла. Откройте личный кабинет и продлите доступ."},
      {"status not text", R"({"ok": true, "status": ["active"], "v2ray_url": "{SUB}"})",
       "Подписка истекла. Откройте личный кабинет и продлите доступ."},
      {"no subscription", R"({"ok": true, "status": "active", "v2ray_url": ""})",
       "Поддерживаются vless:// или https:// ссылки"},
      {"v2ray_url empty, subscription_url set",
       R"({"ok": true, "status": "active", "v2ray_url": "", "subscription_url": "{SUB}"})", "", true},
      {"v2ray_url first",
       R"({"ok": true, "status": "active", "v2ray_url": "{SUB}", "subscription_url": "x"})", "", true},
      {"subscription as link text",
       R"({"ok": true, "status": "active", "v2ray_url": "vless://11111111-2222-3333-4444-555555555555@a.example:443?security=tls&type=ws#A"})",
       ""},
  };
  for (const auto& c : cases) {
    Service s;
    std::string answer = c.answer;
    // 5 is the length of "{SUB}". Only the first one is replaced, and no answer here has more than
    // one.
    if (auto at = answer.find("{SUB}"); at != std::string::npos) answer.replace(at, 5, s.secure_sub_url());
    s.resolver(s.https, 200, answer);
    s.https.on("/sub", LocalServer::text(200, base64(LINKS)));
    if (!c.message.empty()) {
      EXPECT_EQ(message_of([&] { import_input(" KW-AB12-CD34\n", s.options); }), c.message) << c.what;
      continue;
    }
    const StoredProfile p = import_input(" KW-AB12-CD34\n", s.options);
    // The blank in front and the line break behind are trimmed before the input is stored as the
    // source.
    EXPECT_EQ(p.source, "KW-AB12-CD34") << c.what;
    EXPECT_EQ(p.profiles.front().server, "a.example") << c.what;
    const auto seen = s.https.requests();
    // Counted by path, because the resolver's own request arrives at the same server.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& r) { return r.path == "/sub"; }),
              c.downloads ? 1 : 0)
        << c.what;
  }
}

// The resolver's answer chooses the servers: a subscription it names is downloaded over https
// only, and so is a stored text of the service's. What the user pastes may be plain HTTP.
TEST(Import, ASubscriptionTheServiceNamesComesOnlyOverHttps) {
  // The refusal names scheme, host and port only. A subscription's path can identify its owner, so
  // it is left out, and the comparison below would fail if it appeared.
  const std::string refused =
      "Не удалось обратиться к серверу доступа: подписка принимается только по HTTPS: ";
  Service s;
  s.http.on("/sub", LocalServer::text(200, LINKS));
  s.https.on("/sub", LocalServer::text(200, LINKS));
  const std::string plain = s.sub_url();
  // 4 is the length of "/sub".
  const std::string origin = plain.substr(0, plain.size() - 4);  // without "/sub"
  for (const char* member : {"v2ray_url", "subscription_url"}) {
    s.resolver(s.https, 200,
               std::string(R"({"ok": true, "status": "active", ")") + member + R"(": ")" + plain + "\"}");
    EXPECT_EQ(message_of([&] { import_input("KW-AB12-CD34", s.options); }), refused + origin) << member;
  }
  // The same rule without a resolver: the origin passed by the caller is enough to refuse plain
  // HTTP.
  EXPECT_EQ(message_of([&] { import_input(plain, s.options, InputOrigin::service); }), refused + origin);
  // Both servers offer the subscription, so zero here shows that the refusal comes before any
  // connection and not from a failed download.
  EXPECT_EQ(s.http.request_count(), 0u);

  s.resolver(s.https, 200, R"({"ok": true, "status": "active", "v2ray_url": ")" + s.secure_sub_url() + "\"}");
  EXPECT_EQ(import_input("KW-AB12-CD34", s.options).profiles.size(), 2u);
  EXPECT_EQ(import_input(s.secure_sub_url(), s.options, InputOrigin::service).profiles.size(), 2u);
  EXPECT_EQ(import_input(plain, s.options).profiles.size(), 2u);  // pasted by the user
  // The one request is the pasted address just above; the imports before it used HTTPS only.
  EXPECT_EQ(s.http.request_count(), 1u);
}

TEST(Import, PersonalLinkResolvesAndDownloads) {
  Service s;
  s.resolver(
      s.https, 200,
      R"({"ok": true, "status": "active", "v2ray_url": ")" + s.secure_sub_url() +
          R"(", "cabinet_url": "https://svc.example/a/KW-AB12-CD34", "public_code": "KW-AB12-CD34", "expires_at": 1767225600})");
  // REALITY before WSS in the subscription; an unsupported tunnel is dropped.
  const std::string links =
      "vless://22222222-0000-0000-0000-000000000000@r.example:443?security=reality&pbk=K&sid=1#R\r\n"
      "vless://33333333-0000-0000-0000-000000000000@n.example:443?security=none#N\r\n"
      "vless://44444444-0000-0000-0000-000000000000@w.example:443?security=tls&type=ws#W\r\n";
  s.https.on("/sub", LocalServer::text(200, base64(links)));
  // Scheme and path are partly in capitals to show that a personal link is recognised without
  // regard to case, yet sent to the resolver unchanged.
  const std::string link = "HTTPS://svc.example/VPN/U/11111111-2222-3333-4444-555555555555";
  const StoredProfile p = import_input(link, s.options);

  // The resolver is asked first and the download follows, so the indexes below rely on this order.
  ASSERT_EQ(s.https.request_count(), 2u);
  EXPECT_EQ(s.https.requests()[0].body, R"({"input":")" + link + "\"}");
  const auto download = s.https.requests()[1];
  EXPECT_EQ(download.path, "/sub");
  EXPECT_EQ(download.method, "GET");
  EXPECT_EQ(download.header("User-Agent"), "OrvelVPN/1.0");

  // Three links come in. N has no TLS and is dropped; W moves ahead of R, although R stands first
  // in the subscription.
  ASSERT_EQ(p.profiles.size(), 2u);
  EXPECT_EQ(p.profiles[0].name, "W");
  EXPECT_EQ(p.profiles[1].name, "R");
  EXPECT_EQ(p.local_id, detail::_local_id_for(p.profiles));
  // The source is kept for display and later look-ups, so all but the first group of the UUID is
  // masked in it, while the request above carried the full link.
  EXPECT_EQ(p.source, "HTTPS://svc.example/VPN/U/11111111-****-****-****-************");
  EXPECT_EQ(p.cabinet_url, "https://svc.example/a/KW-AB12-CD34");
  EXPECT_EQ(p.public_code, "KW-AB12-CD34");
  // The resolver sent a JSON number; the profile keeps it as text.
  EXPECT_EQ(p.expires_at, "1767225600");
}

// A REALITY server that requires Vision gets it: from the link through profile.json into
// the outbound, right after the uuid. A WebSocket link's flow is not kept.
TEST(Import, VisionFlowReachesTheOutbound) {
  Service s;
  s.http.on("/sub",
            LocalServer::text(
                200, base64("vless://11111111-2222-3333-4444-555555555555@r.example:443?security=reality"
                            "&pbk=K&sid=ab&type=tcp&flow=xtls-rprx-vision#R\n"
                            "vless://11111111-2222-3333-4444-666666666666@w.example:443?security=tls"
                            "&type=ws&flow=xtls-rprx-vision#W\n")));
  const StoredProfile p = import_input(s.sub_url(), s.options);
  // The WebSocket link is sorted first, so the UUID ending in 666666666666 comes first here and in
  // the text hashed for the id below. That text joins the UUIDs with one line feed and has none at
  // the end; the id is the first 8 hex digits. A change to the sort order would therefore change
  // ids as well.
  ASSERT_EQ(p.profiles.size(), 2u);
  EXPECT_EQ(p.profiles[0].flow, "");
  EXPECT_EQ(p.profiles[1].flow, "xtls-rprx-vision");
  // The flow names no tunnel: the id is that of the uuids alone.
  EXPECT_EQ(p.local_id, sha256_hex("11111111-2222-3333-4444-666666666666\n"
                                   "11111111-2222-3333-4444-555555555555")
                            .substr(0, 8));

  save_profile(p);
  // Equality over the whole profile: a field that is not written or not read back fails here.
  EXPECT_EQ(load_profile(), p);
  const Json doc = json_file::read(write_sing_box_config(*load_profile()));
  const Json& outbounds = doc["outbounds"];
  // The servers stand at indexes 1 and 2 in profile order, so the checks below read index 1 for W
  // and index 2 for R.
  ASSERT_EQ(outbounds.size(), 4u);
  std::vector<std::string> keys;
  for (const auto& item : outbounds[2].items()) keys.push_back(item.key());
  // The expected order is not alphabetical, so this holds only while Json keeps members in the
  // order they were added.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "tag", "server", "server_port", "uuid", "flow",
                                            "packet_encoding", "tls"}));
  EXPECT_EQ(outbounds[2]["flow"], "xtls-rprx-vision");
  EXPECT_FALSE(outbounds[1].contains("flow"));
}

TEST(Import, DirectSubscriptions) {
  const std::string cyrillic =
      "vless://55555555-0000-0000-0000-000000000000@c.example:443?security=tls&type=ws#Москва";
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> names;
  };
  // Type and security are compared without case, so "WS" and "REALITY" count, and a link without a
  // port is accepted. N1 is dropped for its grpc transport. The rest become W1, W2, R1, R2:
  // WebSocket first, and within each kind the order of the subscription. In the last case the
  // filler pushes the broken link past the limit; if it were read, the whole import would fail.
  const std::vector<Case> cases = {
      {"plain ASCII links with query strings", "\r\n" + LINKS + "\r\n", {"A", "B"}},
      {"base64", base64(LINKS), {"A", "B"}},
      {"plain text with a Cyrillic name", cyrillic, {"Москва"}},
      {"WSS first, equals in their order",
       "vless://r1@r.example?security=reality&pbk=K&sid=1#R1\n"
       "vless://w1@w.example?security=tls&type=ws#W1\n"
       "vless://r2@r.example?security=REALITY&pbk=K&sid=1&type=tcp#R2\n"
       "vless://n1@n.example?security=tls&type=grpc#N1\n"
       "vless://w2@w.example?security=tls&type=WS#W2\n",
       {"W1", "W2", "R1", "R2"}},
      {"only the first 2,000,000 bytes are read",
       cyrillic + "\n" + test::repeat_text("# filler\n", 2'000'000 - cyrillic.size() - 1) +
           "vless://broken\n",
       {"Москва"}},
  };
  for (const auto& c : cases) {
    Service s;
    s.http.on("/sub", LocalServer::text(200, c.body));
    const StoredProfile p = import_input(s.sub_url(), s.options);
    std::vector<std::string> names;
    for (const auto& t : p.profiles) names.push_back(t.name);
    EXPECT_EQ(names, c.names) << c.what;
    // The three texts joined are empty only if each of them is: these details come from the
    // resolver, which a direct subscription does not ask.
    EXPECT_EQ(p.cabinet_url + p.public_code + p.expires_at, "") << c.what;
    EXPECT_EQ(s.https.request_count(), 0u) << c.what;
  }
}

// A body longer than the limit is cut inside a link that still parses, its name cut short.
// That link goes, whether the body is plain text, one line of base64 or base64 in lines.
TEST(Import, ALinkCutAtTheSizeLimitIsDropped) {
  const std::string first =
      "vless://55555555-0000-0000-0000-000000000000@c.example:443?security=tls&type=ws#Whole";
  const std::string cut =
      "vless://66666666-0000-0000-0000-000000000000@d.example:443?security=tls&type=ws#Cut-off";
  // The text with the limit falling six characters into the cut link's name, `at` bytes in.
  const auto text_cut_at = [&](std::size_t at) {
    // Counts back from the limit. With `at` = 2,000,000 the first link takes 85 bytes and a line
    // feed, the filler 1,999,829 with its own line feed, so the cut link starts at 1,999,915. The
    // 85 bytes left of it are the 79 before '#' and then "#Cut-o", which still parses as a link.
    const std::size_t filler = at - 6 - cut.find('#') - first.size() - 1;
    return first + "\n" + std::string(filler - 1, '#') + "\n" + cut + "\n" +
           test::repeat_text("# more\n", 100'000);
  };
  const auto in_lines = [](const std::string& b64) {
    std::string out;
    // 76 characters and a line feed make 77 bytes a line, each line holding 57 bytes of text.
    for (std::size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\n";
    return out;
  };
  // In one line, 2,000,000 characters hold 1,500,000 bytes of text. In lines, 25,974 whole ones
  // take 1,999,998 bytes and hold 1,480,518 bytes of text, leaving the two characters of the next
  // line. With three blanks ahead, 1,999,997 characters remain: 499,999 groups of four and one
  // over.
  constexpr std::size_t LIMIT = 2'000'000;
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"plain text", text_cut_at(LIMIT)},
      // Four characters give three bytes.
      {"base64 in one line", base64(text_cut_at(LIMIT / 4 * 3))},
      // The limit falls two characters into a line of 76 and its line break: the whole lines
      // before it hold 57 bytes each.
      {"base64 in lines", in_lines(base64(text_cut_at(LIMIT / 77 * 57)))},
      // Three blanks ahead: the limit leaves one character of a group of four, which alone
      // would make the body no base64 at all.
      {"base64 in one line, one character into a group", "   " + base64(text_cut_at(LIMIT / 4 * 3))},
  };
  for (const auto& c : cases) {
    Service s;
    s.http.on("/sub", LocalServer::text(200, c.body));
    const StoredProfile p = import_input(s.sub_url(), s.options);
    std::vector<std::string> names;
    for (const auto& t : p.profiles) names.push_back(t.name);
    EXPECT_EQ(names, std::vector<std::string>{"Whole"}) << c.what;
  }
  // A cut body of one line has no whole line at all.
  Service s;
  // The name runs on past the limit without a line break, so dropping the unfinished line leaves
  // nothing to import.
  s.http.on("/sub", LocalServer::text(200, cut + std::string(LIMIT, 'x')));
  try {
    import_input(s.sub_url(), s.options);
    ADD_FAILURE() << "imported a cut link";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "В подписке не найдены VLESS ссылки");
  }
}

TEST(Import, Failures) {
  struct Case {
    const char* what;
    std::string input;  // "{SUB}" stands for the local subscription URL
    std::string body;
    std::string message;
  };
  const std::string good =
      "vless://11111111-2222-3333-4444-555555555555@a.example:443?security=tls&type=ws#A";
  // The ideographic space counts as blank. An address starting with HTTP in capitals is refused
  // here, though a personal link in capitals is accepted, since only the latter goes to the
  // resolver. One bad link between two good ones fails the import instead of being skipped. An
  // empty message marks the case whose text is taken from the parser below.
  const std::vector<Case> cases = {
      {"blank input", " \u3000\n", "", "Вставьте код доступа или личную ссылку"},
      {"scheme in capitals", "HTTP://127.0.0.1/sub", "", "Поддерживаются vless:// или https:// ссылки"},
      {"other text", "hello", "", "Поддерживаются vless:// или https:// ссылки"},
      {"no links in the subscription", "{SUB}", "bm8gbGlua3MgaGVyZQ==", "В подписке не найдены VLESS ссылки"},
      {"a byte-order mark hides the first link", "{SUB}", "\xEF\xBB\xBF" + LINKS.substr(0, LINKS.find('\n')),
       "В подписке не найдены VLESS ссылки"},
      {"one bad link fails the whole import", "{SUB}", good + "\nvless://@nohost.example\n" + good,
       "В ссылке не найден сервер или UUID"},
      {"pasted bad link", good + "\nvless://u@h.example:70000", "", ""},
      {"nothing supported", "vless://u@h.example:443?security=none", "",
       "В подписке нет совместимого профиля"},
  };
  for (const auto& c : cases) {
    Service s;
    s.http.on("/sub", LocalServer::text(200, c.body));
    std::string input = c.input;
    if (auto at = input.find("{SUB}"); at != std::string::npos) input.replace(at, 5, s.sub_url());
    std::string expected = c.message;
    // Asking the parser directly keeps its wording in one place and shows that the import passes
    // the message on unchanged. Port 70000 is above 65535.
    if (expected.empty()) expected = message_of([] { parse_vless_link("vless://u@h.example:70000"); });
    EXPECT_EQ(message_of([&] { import_input(input, s.options); }), expected) << c.what;
  }
}

TEST(Import, DownloadFailureKeepsTheClientsMessage) {
  Service s;
  const std::string url = s.sub_url("/missing");
  std::string expected;
  // The same address is fetched with the client alone to learn its message; nothing is registered
  // for "/missing".
  try {
    net::Request r;
    r.url = url;
    net::request(r);
  } catch (const net::HttpError& e) {
    expected = e.what();
  }
  // Still empty if the fetch succeeded, and then the comparison below would prove nothing.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(message_of([&] { import_input(url, s.options); }), expected);
}

// One byte now and then keeps the idle time-out at bay; the deadline (three times the
// time-out) still ends the request.
TEST(Import, AServerTricklingBytesCannotHoldTheImport) {
  Service s;
  s.options.timeout = 500ms;
  s.https.on("/api/access/resolve", s.https.slow_steady(" ", 100'000, 50ms));
  s.http.on("/sub", s.http.slow_steady("v", 100'000, 50ms));
  // The code is held up at the resolver and the address at the download, so both steps are shown
  // to have the deadline.
  for (const std::string& input : {std::string("KW-AB12-CD34"), s.sub_url()}) {
    SCOPED_TRACE(input);
    const auto started = std::chrono::steady_clock::now();
    const std::string message = message_of([&] { import_input(input, s.options); });
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_NE(message.find("Превышено общее время запроса"), std::string::npos) << message;
    // Three times 500 ms, written with a decimal comma. Bytes 50 ms apart never leave the 500 ms
    // of silence that the idle time-out needs.
    EXPECT_NE(message.find("(1,5 с)"), std::string::npos) << message;
    // A little under 1500 ms, to allow for clocks and timers that round.
    EXPECT_GE(took, 1450ms);
    EXPECT_LT(took, 5s);
  }
}

TEST(Import, PastedLinksWithACodeGoToTheResolver) {
  Service s;
  // With the resolver failing, the outcome shows the route: the pasted link could be imported by
  // itself, but a code in its name sends the whole text to the resolver, and its failure is final.
  s.resolver(s.https, 502, "{}");
  const std::string pasted =
      "vless://11111111-2222-3333-4444-555555555555@a.example:443?security=tls&type=ws#KW-AB12-CD34";
  const std::string message = message_of([&] { import_input(pasted, s.options); });
  EXPECT_TRUE(message.starts_with("Не удалось обратиться к серверу доступа: ")) << message;
  ASSERT_EQ(s.https.request_count(), 1u);
  EXPECT_EQ(s.https.requests()[0].body, R"({"input":")" + pasted + "\"}");

  // The same links without a code import directly, with the UUID masked in the source.
  const std::string plain =
      "vless://11111111-2222-3333-4444-555555555555@a.example:443?security=tls&type=ws#A";
  const StoredProfile p = import_input(plain, s.options);
  EXPECT_EQ(p.source, "vless://11111111-****-****-****-************@a.example:443?security=tls&type=ws#A");
  // Masking touches the source only; the profile keeps the full UUID, which the connection needs.
  EXPECT_EQ(p.profiles.at(0).uuid, "11111111-2222-3333-4444-555555555555");
}

TEST(ProfileAccess, FirstResolvableField) {
  struct Case {
    const char* what;
    StoredProfile profile;
    std::optional<std::string> input;  // what reaches the resolver; nothing: no request
  };
  auto with = [](std::string code, std::string cabinet, std::string source) {
    StoredProfile p;
    p.public_code = std::move(code);
    p.cabinet_url = std::move(cabinet);
    p.source = std::move(source);
    return p;
  };
  // The order is public code, cabinet link, source. A field that cannot be resolved, such as
  // "123", is passed over instead of ending the search. The cabinet link needs no personal path,
  // and a source with a masked UUID still serves if its name holds a code.
  const std::vector<Case> cases = {
      {"public code first", with(" KW-AAAA-1111 ", "https://svc.example/a/x", "KW-BBBB-2222"),
       "KW-AAAA-1111"},
      {"any http(s) cabinet link", with("", "http://svc.example/anything", "KW-BBBB-2222"),
       "http://svc.example/anything"},
      {"a code inside the source", with("", "", "vless://11111111-****@h:1#KW-BBBB-2222"),
       "vless://11111111-****@h:1#KW-BBBB-2222"},
      {"a public code that is no code is skipped", with("123", "", "KW-BBBB-2222"), "KW-BBBB-2222"},
      {"pasted links without a code", with("", "", "vless://11111111-****@h:1#A"), std::nullopt},
  };
  for (const auto& c : cases) {
    Service s;
    // An expired status comes back as an ordinary answer here, while import_input turns the same
    // status into an error.
    s.resolver(s.https, 200, R"({"ok": true, "status": "expired"})");
    const auto answer = resolve_profile_access(c.profile, s.options);
    ASSERT_EQ(answer.has_value(), c.input.has_value()) << c.what;
    if (!c.input) {
      EXPECT_EQ(s.https.request_count(), 0u) << c.what;
      continue;
    }
    EXPECT_EQ(answer->value("status", ""), "expired") << c.what;
    ASSERT_EQ(s.https.request_count(), 1u) << c.what;
    // Compared as parsed JSON, so only the content counts: a single member, with the blanks around
    // the public code removed.
    EXPECT_EQ(json_file::parse_strict(s.https.requests()[0].body), (Json{{"input", *c.input}})) << c.what;
  }
}

}  // namespace
}  // namespace orvelvpn::profile
