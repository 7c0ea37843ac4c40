#include "engine/health_check.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "engine/health_check_internal.hpp"
#include "net/http_client.hpp"
#include "support/local_server.hpp"
#include "support/raw_server.hpp"
#include "support/test_ca.hpp"

namespace orvelvpn::engine {
namespace {

using namespace std::chrono_literals;
using test::LocalServer;

constexpr auto SHORT_TIMEOUT = 800ms;

// An HTTPS server whose paths answer each way a probe can end. Delays fix the order in which
// the probes complete, which differs from the order of the URL list.
class ProbeServer {
 public:
  ProbeServer() {
    server.on("/ok", LocalServer::text(200, "fine"));
    server.on("/ok-late", server.stall_before_answer(450ms, LocalServer::text(200, "fine")));
    server.on("/no-content-mid", server.stall_before_answer(200ms, LocalServer::text(204, "")));
    server.on("/created-mid", server.stall_before_answer(200ms, LocalServer::text(201, "made")));
    server.on("/missing", LocalServer::text(404, "gone"));
    server.on("/moved", LocalServer::redirect(302, "/ok"));
    server.on("/hang", server.stall_before_answer(60s, LocalServer::text(200, "too late")));
  }

  std::string url(const std::string& path) const { return server.url(path); }

  test::ScopedEnv trust = test::TestCa::shared().trust();
  LocalServer server{LocalServer::Scheme::Https};
};

struct CheckRun {
  std::vector<std::string> log;
  HealthResults results;
  std::optional<std::string> failure;
};

CheckRun run_check(const std::vector<std::string>& urls) {
  CheckRun run;
  try {
    const HealthReport report = _check_system_connection(
        [&run](const std::string& line) { run.log.push_back(line); }, urls, SHORT_TIMEOUT);
    run.results = report.results;
    report.require_passed();
  } catch (const Error& e) {
    run.failure = e.what();
  }
  return run;
}

// What the HTTP client itself says about a URL.
std::string client_error(const std::string& url) {
  net::Request request;
  request.url = url;
  request.timeout = SHORT_TIMEOUT;
  request.proxy = net::ProxyMode::Direct;
  try {
    net::request(request);
  } catch (const net::HttpError& e) {
    return e.what();
  }
  return "no error";
}

TEST(HealthCheck, TwoOfThreePass) {
  ProbeServer s;
  const auto ok_late = s.url("/ok-late"), no_content = s.url("/no-content-mid"), missing = s.url("/missing");
  const CheckRun run = run_check({ok_late, no_content, missing});
  const auto seen = s.server.requests();

  EXPECT_FALSE(run.failure) << *run.failure;
  const std::string missing_error = client_error(missing);
  const HealthResults expected = {
      {missing, "failed: " + missing_error}, {no_content, "ok (204)"}, {ok_late, "ok (200)"}};
  EXPECT_EQ(run.results, expected);
  const std::vector<std::string> log = {"Проверка " + missing + " не прошла: " + missing_error,
                                        "Проверка подключения прошла: " + no_content,
                                        "Проверка подключения прошла: " + ok_late};
  EXPECT_EQ(run.log, log);

  ASSERT_EQ(seen.size(), 3u);
  for (const auto& request : seen) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("User-Agent").value_or(""), "OrvelVPN-health/1.0");
  }
}

TEST(HealthCheck, FailsWithTheFailuresInCompletionOrder) {
  ProbeServer s;
  const auto hang = s.url("/hang"), created = s.url("/created-mid"), moved = s.url("/moved");
  const auto missing = s.url("/missing"), no_content = s.url("/no-content-mid");

  struct Case {
    std::vector<std::string> urls;
    HealthResults ok;                      // successes, in completion order
    std::vector<std::string> failed_urls;  // failures, in completion order
  };
  const std::vector<Case> cases = {
      {{hang, created, moved}, {{moved, "ok (200)"}}, {created, hang}},
      {{hang, no_content, missing}, {{no_content, "ok (204)"}}, {missing, hang}},
      {{created, hang, missing}, {}, {missing, created, hang}},
  };
  for (const auto& c : cases) {
    const CheckRun run = run_check(c.urls);
    ASSERT_TRUE(run.failure);
    ASSERT_EQ(run.results.size(), 3u);

    std::string message = "health check: прошло меньше 2 из 3 проверок; ";
    std::size_t next_failure = 0;
    std::size_t next_ok = 0;
    for (const auto& [url, text] : run.results) {
      if (text.rfind("ok", 0) == 0) {
        ASSERT_LT(next_ok, c.ok.size());
        EXPECT_EQ(url, c.ok[next_ok].first);
        EXPECT_EQ(text, c.ok[next_ok++].second);
        continue;
      }
      ASSERT_LT(next_failure, c.failed_urls.size()) << url;
      EXPECT_EQ(url, c.failed_urls[next_failure]);
      const std::string error = text.substr(std::string("failed: ").size());
      if (next_failure++ > 0) message += "; ";
      message += url + ": " + error;
      if (url == created) {
        EXPECT_EQ(error, created + " вернул HTTP 201");
      } else if (url == missing) {
        EXPECT_EQ(error, client_error(missing));
      } else {
        EXPECT_FALSE(error.empty());
      }
    }
    EXPECT_EQ(next_failure, c.failed_urls.size());
    EXPECT_EQ(*run.failure, message);
  }
}

// Only the head is read, and a head trickled a byte at a time still ends at twice the
// time-out.
TEST(HealthCheck, AProbeWhoseHeadTricklesEndsAtItsDeadline) {
  test::RawServer trickle([](test::RawConnection& c) {
    std::string rest;
    if (!c.read_head(rest) || !c.write("HTTP/1.1 200 OK\r\n")) return;
    while (c.pause(50ms) && c.write("X-Pad: x\r\n")) {
    }
  });
  const auto started = std::chrono::steady_clock::now();
  const detail::ProbeResult result = detail::probe(trickle.url("/"), 400ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(result.error.has_value());
  EXPECT_NE(result.error->find("Превышено общее время запроса"), std::string::npos) << *result.error;
  EXPECT_GE(took, 750ms);
  EXPECT_LT(took, 4s);
}

TEST(HealthCheck, IgnoresProxyEnvironment) {
  ProbeServer s;
  // Any connection reaching it would be a proxied request.
  test::RawServer proxy(test::RawServer::reply("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"));
  std::vector<std::unique_ptr<test::ScopedEnv>> env;
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    env.push_back(std::make_unique<test::ScopedEnv>(name, proxy.url("")));
  }
  for (const char* name : {"NO_PROXY", "no_proxy"})
    env.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));

  const CheckRun run = run_check({s.url("/ok"), s.url("/moved"), s.url("/no-content-mid")});
  EXPECT_FALSE(run.failure) << *run.failure;
  EXPECT_EQ(proxy.connection_count(), 0u);

  // The same environment does reach an ordinary request, so the check above means something.
  net::Request ordinary;
  ordinary.url = s.url("/ok");
  ordinary.timeout = SHORT_TIMEOUT;
  EXPECT_THROW(net::request(ordinary), net::HttpError);
  EXPECT_GT(proxy.connection_count(), 0u);
  EXPECT_EQ(s.server.request_count(), 4u);  // the redirect counts twice
}

}  // namespace
}  // namespace orvelvpn::engine
