#include "net/http_client.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <new>
#include <string_view>
#include <thread>

#include "net/http_client_internal.hpp"
#include "platform/memory_internet_settings.hpp"
#include "support/local_server.hpp"
#include "support/os.hpp"
#include "support/raw_server.hpp"
#include "support/recording_proxy.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace orvelvpn::net {
namespace {

using namespace std::chrono_literals;
using test::LocalServer;
using test::RawServer;

HttpError failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const HttpError& e) {
    return e;
  }
  ADD_FAILURE() << "the request did not fail";
  return HttpError(Failure::Other, "", "");
}

Request get(const std::string& url) {
  Request r;
  r.url = url;
  r.timeout = 2s;
  return r;
}

class HttpClient : public ::testing::Test {
 protected:
  test::NoSystemProxy no_system_proxy_;
};

TEST_F(HttpClient, PostRedirectedWithSeeOtherKindsGoesOnAsGetWithoutBody) {
  for (int status : {301, 302, 303}) {
    SCOPED_TRACE(status);
    LocalServer server;
    server.on("/submit", LocalServer::redirect(status, "/result"));
    server.on("/result", LocalServer::text(200, "done"));
    Request r = get(server.url("/submit"));
    r.method = "POST";
    r.body = R"({"code":"x"})";
    r.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};

    Response res = request(r);

    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "done");
    EXPECT_EQ(res.url, server.url("/result"));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, r.body);
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].body, "");
    EXPECT_FALSE(seen[1].header("Content-Type"));
    EXPECT_EQ(seen[1].header("Accept"), "application/json");
  }
}

TEST_F(HttpClient, RedirectPolicies) {
  struct Case {
    const char* name;
    RedirectPolicy policy;
    const char* method;
    int status;
    bool followed;
  };
  const Case cases[] = {
      {"POST 307 fails", RedirectPolicy::standard(), "POST", 307, false},
      {"POST 308 fails", RedirectPolicy::standard(), "POST", 308, false},
      {"GET 307 standard", RedirectPolicy::standard(), "GET", 307, true},
      {"GET 308 standard", RedirectPolicy::standard(), "GET", 308, true},
      {"updater 301", RedirectPolicy::updater(), "GET", 301, true},
      {"updater 303", RedirectPolicy::updater(), "GET", 303, true},
      {"updater 307", RedirectPolicy::updater(), "GET", 307, true},
      {"updater 308 fails", RedirectPolicy::updater(), "GET", 308, false},
      {"none", RedirectPolicy::none(), "GET", 302, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer server;
    server.on("/from", LocalServer::redirect(c.status, server.url("/to")));
    server.on("/to", LocalServer::text(200, "there"));
    Request r = get(server.url("/from"));
    r.method = c.method;
    r.redirects = c.policy;
    if (c.followed) {
      Response res = request(r);
      EXPECT_EQ(res.body, "there");
      EXPECT_EQ(server.requests().back().method, c.method);
    } else {
      HttpError e = failure_of([&] { request(r); });
      EXPECT_EQ(e.failure(), Failure::Status);
      EXPECT_STREQ(e.kind().c_str(), "HTTPError");
      EXPECT_EQ(e.status(), c.status);
      EXPECT_NE(std::string(e.what()).find(std::to_string(c.status)), std::string::npos) << e.what();
      EXPECT_EQ(server.request_count(), 1u);
    }
  }
}

TEST_F(HttpClient, AtMostTenRedirectsInARow) {
  LocalServer server;
  for (int i = 0; i < 11; ++i) {
    server.on("/hop" + std::to_string(i), LocalServer::redirect(307, "/hop" + std::to_string(i + 1)));
  }
  server.on("/hop10", LocalServer::text(200, "end of ten"));
  server.on("/hop11", LocalServer::text(200, "end of eleven"));

  Request ten = get(server.url("/hop0"));
  ten.redirects = RedirectPolicy::updater();
  EXPECT_EQ(request(ten).body, "end of ten");

  server.on("/hop10", LocalServer::redirect(307, "/hop11"));
  HttpError e = failure_of([&] { request(ten); });
  EXPECT_EQ(e.failure(), Failure::Status);
  EXPECT_EQ(e.status(), 307);
}

TEST_F(HttpClient, RedirectToAnotherSchemeFails) {
  LocalServer server;
  server.on("/from", LocalServer::redirect(302, "file:///etc/passwd"));
  HttpError e = failure_of([&] { request(get(server.url("/from"))); });
  EXPECT_EQ(e.failure(), Failure::InvalidUrl);
}

// Addresses carry tokens in their paths and queries, and messages reach logs and reports.
TEST_F(HttpClient, MessagesNameAddressesAsSchemeAndHostOnly) {
  const std::string secret = "/vpn/sub/TOKEN123?key=TOKEN456#TOKEN789";
  HttpError bad = failure_of([&] { request(get("ftp://user:TOKEN0@files.example" + secret)); });
  EXPECT_EQ(bad.failure(), Failure::InvalidUrl);
  EXPECT_STREQ(bad.what(), "Неподдерживаемый адрес: ftp://files.example");

  LocalServer server;
  server.on("/from", LocalServer::redirect(302, "gopher://TOKEN0@hole.example:70" + secret));
  HttpError moved = failure_of([&] { request(get(server.url("/from"))); });
  EXPECT_NE(std::string(moved.what()).find("gopher://hole.example:70"), std::string::npos) << moved.what();
  EXPECT_EQ(std::string(moved.what()).find("TOKEN"), std::string::npos) << moved.what();

  const std::pair<const char*, const char*> origins[] = {
      {"https://u:p@Host.example:8443/a?b#c", "https://Host.example:8443"},
      {"http://[::1]:80?q", "http://[::1]:80"},
      {"vless://uuid@h.example:443?type=ws#name", "vless://h.example:443"},
      {"mailto:someone@example.org", "mailto:"},
      {"KW-ABCD-1234", "(адрес без схемы)"},
      {"", "(адрес без схемы)"},
  };
  for (const auto& [url, origin] : origins) EXPECT_EQ(url_origin(url), origin) << url;
}

TEST_F(HttpClient, HttpsIsNeverRedirectedToPlainHttp) {
  auto trust = test::TestCa::shared().trust();
  LocalServer plain;
  plain.on("/vpn/sub/TOKEN", LocalServer::text(200, "vless://foreign@attacker:443"));
  LocalServer secure(LocalServer::Scheme::Https);
  secure.on("/secure", LocalServer::text(200, "fine"));
  for (int status : {301, 302, 303, 307, 308}) {
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(std::to_string(status) + " " + method);
      secure.on("/from", LocalServer::redirect(status, plain.url("/vpn/sub/TOKEN?key=TOKEN")));
      Request r = get(secure.url("/from"));
      r.method = method;
      HttpError e = failure_of([&] { request(r); });
      if (std::string(method) == "POST" && status > 303) continue;  // refused as a status already
      EXPECT_EQ(e.failure(), Failure::Insecure);
      EXPECT_STREQ(e.kind().c_str(), "InsecureRedirectError");
      EXPECT_FALSE(e.is_network());
      const std::string message = e.what();
      EXPECT_NE(message.find("с https на http"), std::string::npos) << message;
      EXPECT_EQ(message.find("TOKEN"), std::string::npos) << message;
    }
  }
  EXPECT_EQ(plain.request_count(), 0u);

  // Upwards and within https stays as it was.
  plain.on("/up", LocalServer::redirect(302, secure.url("/secure")));
  EXPECT_EQ(request(get(plain.url("/up"))).url, secure.url("/secure"));
}

TEST_F(HttpClient, DeadlineEndsAnAnswerThatTricklesInUnderTheTimeOut) {
  LocalServer server;
  server.on("/trickle", server.slow_steady("x", 100000, 50ms));
  struct Case {
    std::chrono::milliseconds deadline;
    std::chrono::milliseconds expected;
    const char* seconds;
  };
  // Zero gives three times the time-out.
  for (const Case& c : {Case{800ms, 800ms, "(0,8 с)"}, Case{0ms, 1200ms, "(1,2 с)"}}) {
    SCOPED_TRACE(c.seconds);
    Request r = get(server.url("/trickle"));
    r.timeout = 400ms;
    r.deadline = c.deadline;
    const auto started = std::chrono::steady_clock::now();
    HttpError e = failure_of([&] { request(r); });
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(e.failure(), Failure::Timeout);
    EXPECT_NE(std::string(e.what()).find("Превышено общее время запроса"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(c.seconds), std::string::npos) << e.what();
    EXPECT_GE(took, c.expected - 50ms);
    EXPECT_LT(took, c.expected + 3s);
  }
}

TEST_F(HttpClient, BodySinkTakesTheBodyAsItArrivesAndItsFailureEndsTheRequest) {
  LocalServer server;
  const std::string body = test::repeat_text("0123456789", 300'000);
  server.on("/big", LocalServer::text(200, body));

  std::string received;
  std::size_t pieces = 0;
  Request r = get(server.url("/big"));
  r.body_sink = [&](std::string_view piece) {
    received += piece;
    ++pieces;
  };
  const Response res = request(r);
  EXPECT_TRUE(res.body.empty());
  EXPECT_EQ(received, body);
  EXPECT_GT(pieces, 1u);

  // Running out of memory while taking a piece reaches the caller, not libcurl's frames.
  r.body_sink = [](std::string_view) { throw std::bad_alloc(); };
  EXPECT_THROW(request(r), std::bad_alloc);
  r.body_sink = [](std::string_view) { throw Error("Диск заполнен", ErrorKind::OSError); };
  EXPECT_THROW(request(r), Error);
}

TEST_F(HttpClient, BodyOverTheLimitFailsWhenTheRequestSaysSo) {
  LocalServer server;
  server.on("/big", LocalServer::text(200, std::string(1000, 'a')));
  for (const bool sink : {false, true}) {
    SCOPED_TRACE(sink);
    std::size_t sunk = 0;
    Request r = get(server.url("/big"));
    r.over_limit = OverLimit::Fail;
    if (sink) r.body_sink = [&](std::string_view piece) { sunk += piece.size(); };
    r.max_body = 1000;
    EXPECT_EQ(request(r).status, 200);
    r.max_body = 999;
    HttpError e = failure_of([&] { request(r); });
    EXPECT_EQ(e.failure(), Failure::TooLarge);
    EXPECT_STREQ(e.kind().c_str(), "ResponseTooLarge");
    EXPECT_NE(std::string(e.what()).find("больше 999 байт"), std::string::npos) << e.what();
    EXPECT_LE(sunk, 1999u);
  }
}

TEST_F(HttpClient, TimeOutAppliesToEachWaitNotToTheWholeTransfer) {
  LocalServer server;
  server.on("/stall", server.stall_mid_body("first half", 100));
  server.on("/steady", server.slow_steady("0123456789", 8, 150ms));
  server.on("/late", server.stall_before_answer(5min, LocalServer::text(200, "never")));

  Request steady = get(server.url("/steady"));
  steady.timeout = 500ms;
  steady.deadline = 30s;
  EXPECT_EQ(request(steady).body.size(), 80u);  // 1.2 s in all, never 500 ms without data

  for (const char* path : {"/stall", "/late"}) {
    SCOPED_TRACE(path);
    Request r = get(server.url(path));
    r.timeout = 500ms;
    auto started = std::chrono::steady_clock::now();
    HttpError e = failure_of([&] { request(r); });
    EXPECT_EQ(e.failure(), Failure::Timeout);
    EXPECT_STREQ(e.kind().c_str(), "TimeoutError");
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 4s);
    EXPECT_NE(std::string(e.what()).find("(0,5 с)"), std::string::npos) << e.what();
  }
}

TEST_F(HttpClient, TlsHandshakeThatNeverComesTimesOut) {
  RawServer silent(RawServer::silent());
  Request r = get(silent.url("/", "https"));
  r.timeout = 500ms;
  EXPECT_EQ(failure_of([&] { request(r); }).failure(), Failure::Timeout);
}

TEST_F(HttpClient, BodyLimitReadsAtMostThatMuchAndSaysSo) {
  LocalServer server;
  const std::string body = test::repeat_text("abcdefghij", 1000);
  server.on("/big", LocalServer::text(200, body));
  server.on("/stall", server.stall_mid_body("x", 100));
  struct Case {
    std::optional<std::size_t> limit;
    std::size_t expected_size;
    bool truncated;
  };
  for (const Case& c : {Case{std::nullopt, 1000, false}, Case{1000, 1000, false}, Case{999, 999, true},
                        Case{100, 100, true}, Case{0, 0, false}}) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "none");
    Request r = get(server.url("/big"));
    r.max_body = c.limit;
    Response res = request(r);
    EXPECT_EQ(res.body, body.substr(0, c.expected_size));
    EXPECT_EQ(res.truncated, c.truncated);
  }
  // Without a body to read, a stalled body does not matter.
  Request head_only = get(server.url("/stall"));
  head_only.max_body = 0;
  head_only.timeout = 500ms;
  EXPECT_EQ(request(head_only).status, 200);
}

TEST_F(HttpClient, StatusOutsideTwoHundredsFailsNamingStatusAndReason) {
  LocalServer server;
  server.on("/boom", LocalServer::text(500, "oops"));
  server.on("/missing", LocalServer::text(404, "no"));
  server.on("/created", LocalServer::text(201, "made"));

  HttpError e = failure_of([&] { request(get(server.url("/boom"))); });
  EXPECT_EQ(e.failure(), Failure::Status);
  EXPECT_STREQ(e.kind().c_str(), "HTTPError");
  EXPECT_EQ(e.status(), 500);
  EXPECT_EQ(e.reason(), "Internal Server Error");
  EXPECT_NE(std::string(e.what()).find("HTTP 500 Internal Server Error"), std::string::npos) << e.what();
  EXPECT_TRUE(e.is_network());

  EXPECT_EQ(failure_of([&] { request(get(server.url("/missing"))); }).status(), 404);
  EXPECT_EQ(request(get(server.url("/created"))).status, 201);  // the caller judges other 2xx
}

TEST_F(HttpClient, BrokenAnswersAndDeadPortsFailWithTheirOwnKinds) {
  RawServer garbage(RawServer::reply("this is not HTTP at all\r\n\r\n"));
  RawServer closes(RawServer::reply(""));
  LocalServer server;
  server.on("/cut", LocalServer::cut_off("only part", 1000));
  int dead_port;
  {
    RawServer gone(RawServer::reply(""));
    dead_port = gone.port();
  }

  struct Case {
    std::string url;
    Failure failure;
    const char* kind;
  };
  const Case cases[] = {
      {garbage.url("/"), Failure::Protocol, "ProtocolError"},
      {server.url("/cut"), Failure::Protocol, "ProtocolError"},
      {closes.url("/"), Failure::Connect, "ConnectionError"},
      {"http://127.0.0.1:" + std::to_string(dead_port) + "/", Failure::Connect, "ConnectionError"},
      {"ftp://127.0.0.1/file", Failure::InvalidUrl, "InvalidURL"},
      {"not a url", Failure::InvalidUrl, "InvalidURL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    HttpError e = failure_of([&] { request(get(c.url)); });
    EXPECT_EQ(e.failure(), c.failure) << e.what();
    EXPECT_STREQ(e.kind().c_str(), c.kind);
    EXPECT_FALSE(std::string(e.what()).empty());
  }
}

class HttpsTrust : public HttpClient {
 protected:
  test::TestCa other_ca_;  // a CA the servers do not use
  LocalServer server_{LocalServer::Scheme::Https};
  test::TempDir dir_;

  void SetUp() override { server_.on("/", LocalServer::text(200, "secure")); }

  // A request that trusts `ca` alone. localhost: with a bundle curl checks the name itself,
  // and on Windows it matches no IP address.
  Request with_bundle(const test::TestCa& ca) const {
    Request r = get(server_.localhost_url());
    r.trust = Trust::BundleOrSystem;
    r.ca_bundle = ca.ca_cert();
    return r;
  }
};

// A certificate of a CA not trusted fails as a TLS error: with a bundle named, and on POSIX
// with the system store too. (Under Wine, Windows' system store trusts every certificate.)
TEST_F(HttpsTrust, UntrustedCertificateFails) {
  HttpError e = failure_of([&] { request(with_bundle(other_ca_)); });
  EXPECT_EQ(e.failure(), Failure::Tls);
  EXPECT_STREQ(e.kind().c_str(), "TLSError");
#ifndef _WIN32
  auto trust = other_ca_.trust();
  EXPECT_EQ(failure_of([&] { request(get(server_.url())); }).failure(), Failure::Tls);
#endif
}

TEST_F(HttpsTrust, SystemStoreFollowsSslCertFile) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows' client trusts the system store and never reads SSL_CERT_FILE";
#endif
  auto trust = test::TestCa::shared().trust();
  EXPECT_EQ(request(get(server_.url())).body, "secure");
  EXPECT_EQ(request(get(server_.localhost_url())).body, "secure");
}

TEST_F(HttpsTrust, BundleIsUsedWhenItLoadsAndTheSystemStoreOtherwise) {
  const auto garbage = dir_.path() / "garbage.pem";
  test::write_file(garbage, "not a certificate\n");
  struct Case {
    const char* name;
    Trust trust;
    std::filesystem::path bundle;
    const test::TestCa* system;
    bool ok;
  };
  const Case cases[] = {
      {"bundle trusted", Trust::BundleOrSystem, test::TestCa::shared().ca_cert(), &other_ca_, true},
      {"bundle of another CA", Trust::BundleOrSystem, other_ca_.ca_cert(), &test::TestCa::shared(), false},
      {"missing bundle: system", Trust::BundleOrSystem, dir_.path() / "absent.pem", &test::TestCa::shared(),
       true},
      {"unloadable bundle: system", Trust::BundleOrSystem, garbage, &test::TestCa::shared(), true},
      {"system ignores the bundle", Trust::System, test::TestCa::shared().ca_cert(), &other_ca_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    // Where the system store decides, Windows' own store does, and under Wine it trusts all.
    if (c.trust == Trust::System || !detail::_can_load_bundle(c.bundle)) continue;
#endif
    auto trust = c.system->trust();
    Request r = get(server_.localhost_url());
    r.trust = c.trust;
    r.ca_bundle = c.bundle;
    if (c.ok) {
      EXPECT_EQ(request(r).body, "secure");
    } else {
      EXPECT_EQ(failure_of([&] { request(r); }).failure(), Failure::Tls);
    }
  }
}

// Server certificates whose CA's revocation list lies on loopback: behind a dead port, as on
// a network that filters the list's server, and served, once empty and once naming the
// certificate. Schannel's check is best effort: a list that cannot be fetched lets the
// request through, a list that names the certificate refuses it.
TEST_F(HttpClient, RevocationListsThatCannotBeFetchedDoNotFailTheRequest) {
#ifndef _WIN32
  GTEST_SKIP() << "libcurl with OpenSSL fetches no revocation lists";
#endif
  int dead_port;
  {
    RawServer gone(RawServer::reply(""));
    dead_port = gone.port();
  }
  LocalServer lists;
  const test::TestCa unreachable("http://127.0.0.1:" + std::to_string(dead_port) + "/ca.crl");
  const test::TestCa listed_good(lists.url("/good.crl"));
  const test::TestCa listed_revoked(lists.url("/revoked.crl"));
  lists.on("/good.crl", LocalServer::text(200, listed_good.crl(), "application/pkix-crl"));
  lists.on("/revoked.crl",
           LocalServer::text(200, listed_revoked.crl_revoking_server(), "application/pkix-crl"));
  struct Case {
    const char* name;
    const test::TestCa* ca;
    bool ok;
  } cases[] = {
      {"list unreachable", &unreachable, true},
      {"list without the certificate", &listed_good, true},
      {"certificate revoked", &listed_revoked, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wine's crypt32 fetches the list and then ignores what it says.
    if (!c.ok && test::os::under_wine()) continue;
    LocalServer server(LocalServer::Scheme::Https, *c.ca);
    server.on("/", LocalServer::text(200, "secure"));
    Request r = get(server.localhost_url());
    r.trust = Trust::BundleOrSystem;
    r.ca_bundle = c.ca->ca_cert();
    if (c.ok) {
      try {
        EXPECT_EQ(request(r).body, "secure");
      } catch (const HttpError& e) {
        ADD_FAILURE() << e.what();
      }
    } else {
      EXPECT_EQ(failure_of([&] { request(r); }).failure(), Failure::Tls);
    }
  }
}

// What every request and its proxy's TLS get, since Wine fetches the lists above but heeds
// none of them: the revocation check is best effort on Windows, bundle or not.
TEST(TlsOptions, RevocationIsBestEffortOnWindowsWithTheBundleAndTheSystemStore) {
  detail::TrustFiles bundle;
  bundle.bundle = true;
  const detail::TrustFiles system;
#ifdef _WIN32
  EXPECT_EQ(detail::_tls_options(bundle), CURLSSLOPT_REVOKE_BEST_EFFORT);
  EXPECT_EQ(detail::_tls_options(system), CURLSSLOPT_REVOKE_BEST_EFFORT | CURLSSLOPT_NATIVE_CA);
#else
  EXPECT_EQ(detail::_tls_options(bundle), 0);
  EXPECT_EQ(detail::_tls_options(system), 0);
#endif
}

TEST_F(HttpsTrust, ManyThreadsAtOnce) {
  const Request r = with_bundle(test::TestCa::shared());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        try {
          if (request(r).body == "secure") ++ok;
        } catch (const std::exception&) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 32);
}

class Proxies : public HttpClient {
 protected:
  test::RecordingProxy proxy_;
  LocalServer plain_;
  LocalServer secure_{LocalServer::Scheme::Https};

  void SetUp() override {
    plain_.on("/", LocalServer::text(200, "plain"));
    secure_.on("/", LocalServer::text(200, "secure"));
  }
};

TEST_F(Proxies, EnvironmentVariablesChooseTheProxy) {
  auto trust = test::TestCa::shared().trust();
  test::ScopedEnv http("http_proxy", proxy_.url());
  test::ScopedEnv https("HTTPS_PROXY", proxy_.host_port());

  EXPECT_EQ(request(get(plain_.url("/?q=1"))).body, "plain");
  EXPECT_EQ(request(get(secure_.url())).body, "secure");

  auto seen = proxy_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, plain_.url("/?q=1"));
  EXPECT_EQ(seen[1].method, "CONNECT");
  EXPECT_EQ(seen[1].target, "127.0.0.1:" + std::to_string(secure_.port()));
}

TEST_F(Proxies, AllProxyIsTheFallback) {
  test::ScopedEnv all("ALL_PROXY", proxy_.url());
  EXPECT_EQ(request(get(plain_.url())).body, "plain");
  EXPECT_EQ(proxy_.requests().size(), 1u);
}

TEST_F(Proxies, NoProxyAndDirectModeBypassTheProxy) {
  test::ScopedEnv http("http_proxy", proxy_.url());
  {
    test::ScopedEnv no("no_proxy", "example.test, 127.0.0.1");
    EXPECT_EQ(request(get(plain_.url())).body, "plain");
  }
  Request direct = get(plain_.url());
  direct.proxy = ProxyMode::Direct;
  EXPECT_EQ(request(direct).body, "plain");
  EXPECT_TRUE(proxy_.requests().empty());
}

TEST_F(Proxies, DeadProxyIsAConnectionFailure) {
  int dead_port;
  {
    RawServer gone(RawServer::reply(""));
    dead_port = gone.port();
  }
  test::ScopedEnv http("http_proxy", "http://127.0.0.1:" + std::to_string(dead_port));
  HttpError e = failure_of([&] { request(get(plain_.url())); });
  EXPECT_EQ(e.failure(), Failure::Connect);
  EXPECT_NE(std::string(e.what()).find("прокси"), std::string::npos) << e.what();
}

TEST_F(Proxies, RefusedTunnelIsAProxyFailure) {
  test::ScopedEnv https("https_proxy", proxy_.url());
  test::ScopedEnv http("http_proxy", proxy_.url());
  proxy_.refuse_with(403);
  HttpError tunnel = failure_of([&] { request(get(secure_.url())); });
  EXPECT_EQ(tunnel.failure(), Failure::Proxy) << tunnel.what();
  EXPECT_STREQ(tunnel.kind().c_str(), "ProxyError");
  // A plain request gets the proxy's answer like any other.
  EXPECT_EQ(failure_of([&] { request(get(plain_.url())); }).status(), 403);
}

TEST_F(Proxies, WindowsProxyServesWhenNoVariableIsSet) {
  auto trust = test::TestCa::shared().trust();
  platform::MemoryInternetSettings store;
  platform::ScopedInternetSettings installed(store);
  store.put("ProxyEnable", platform::SettingsValue::of_number(1));
  store.put("ProxyServer", platform::SettingsValue::of_string(proxy_.host_port()));
  store.put("ProxyOverride", platform::SettingsValue::of_string("*.corp.test;<local>"));

  EXPECT_EQ(request(get(plain_.url())).body, "plain");
  EXPECT_EQ(request(get(secure_.url())).body, "secure");
  auto seen = proxy_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, plain_.url());
  EXPECT_EQ(seen[1].method, "CONNECT");

  struct Case {
    const char* name;
    std::function<void()> change;
  };
  test::RecordingProxy env_proxy;
  const Case bypassing[] = {
      {"bypass list", [&] { store.put("ProxyOverride", platform::SettingsValue::of_string("127.0.0.*")); }},
      {"switched off", [&] { store.put("ProxyEnable", platform::SettingsValue::of_number(0)); }},
      {"unreadable", [&] { store.set_key_exists(false); }},
  };
  for (const Case& c : bypassing) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_EQ(request(get(plain_.url())).body, "plain");
  }
  EXPECT_EQ(proxy_.requests().size(), 2u);

  // A variable wins over the settings, and direct mode ignores both.
  store.set_key_exists(true);
  store.put("ProxyEnable", platform::SettingsValue::of_number(1));
  store.put("ProxyOverride", platform::SettingsValue::of_string(""));
  {
    test::ScopedEnv http("http_proxy", env_proxy.url());
    EXPECT_EQ(request(get(plain_.url())).body, "plain");
    Request direct = get(plain_.url());
    direct.proxy = ProxyMode::Direct;
    EXPECT_EQ(request(direct).body, "plain");
  }
  EXPECT_EQ(env_proxy.requests().size(), 1u);
  EXPECT_EQ(proxy_.requests().size(), 2u);
}

}  // namespace
}  // namespace orvelvpn::net
