// Import of a large subscription: a 2,000,000-byte base64 body of about 10,000 links from a
// loopback server. The work after the transfer (decode, pick links, parse, filter, sort,
// local id) is timed on its own as well as step by step.
#include <benchmark/benchmark.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "profile/access.hpp"
#include "profile/access_internal.hpp"
#include "profile/links_internal.hpp"
#include "support/base64.hpp"
#include "support/local_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace orvelvpn;

constexpr std::size_t BODY_LIMIT = 2'000'000;

using test::base64;

std::string percent_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Links the way a subscription carries them: mostly WSS and REALITY, some unsupported,
// names in Cyrillic (mostly raw, now and then percent-encoded), one per line.
struct Subscription {
  std::string body;  // base64, at most BODY_LIMIT bytes
  std::size_t links = 0;
};

const Subscription& subscription() {
  static const Subscription s = [] {
    const std::vector<std::string> cities = {"Германия", "Финляндия", "Россия", "Нидерланды", "Швеция"};
    std::mt19937 rng(42);
    auto hex = [&](int n) {
      std::string out;
      for (int i = 0; i < n; ++i) out += "0123456789abcdef"[rng() % 16];
      return out;
    };
    std::string text;
    std::size_t links = 0;
    for (;;) {
      const std::string uuid = hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) + "-" + hex(12);
      const std::string host = "s" + std::to_string(rng() % 900 + 100) + ".example";
      const std::string name = cities[rng() % cities.size()] + " " + std::to_string(links + 1);
      const std::string fragment = rng() % 8 == 0 ? percent_encode(name) : name;
      std::string link;
      switch (rng() % 10) {
        case 0:  // unsupported
          link = "vless://" + uuid + "@" + host + ":80?security=none&type=grpc#" + fragment;
          break;
        case 1:
        case 2:
        case 3:
        case 4:
          link = "vless://" + uuid + "@" + host + ":443?security=tls&sni=" + host + "&type=ws&path=%2F" +
                 hex(6) + "#" + fragment;
          break;
        default:
          link = "vless://" + uuid + "@" + host + ":443?security=reality&sni=ya.example&pbk=" + hex(43) +
                 "&sid=" + hex(8) + "&type=tcp#" + fragment;
      }
      const std::size_t size = text.size() + link.size() + 1;
      if (4 * ((size + 2) / 3) > BODY_LIMIT) break;
      text += link;
      text += '\n';
      ++links;
    }
    return Subscription{base64(text), links};
  }();
  return s;
}

void BM_ImportFromLoopback(benchmark::State& state) {
  test::TempProfile profile;
  test::ScopedEnv no_proxy("http_proxy", std::nullopt), no_proxy_upper("HTTP_PROXY", std::nullopt),
      no_all("all_proxy", std::nullopt), no_all_upper("ALL_PROXY", std::nullopt);
  test::LocalServer server;
  server.on("/sub", test::LocalServer::text(200, subscription().body));
  profile::AccessOptions options;
  for (auto _ : state) {
    auto p = profile::import_input(server.url("/sub"), options);
    benchmark::DoNotOptimize(p);
  }
  state.counters["body_bytes"] = static_cast<double>(subscription().body.size());
  state.counters["links"] = static_cast<double>(subscription().links);
}
BENCHMARK(BM_ImportFromLoopback)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Everything after the transfer: the figure the import promises (10 ms at most). The
// profile made is kept, as the program keeps it: freeing the previous one is not timed.
void BM_AfterTransfer(benchmark::State& state) {
  const std::string& body = subscription().body;
  std::optional<profile::StoredProfile> p;
  for (auto _ : state) {
    state.PauseTiming();
    p.reset();
    state.ResumeTiming();
    const std::string text = profile::_decode_subscription_body(body);
    p = profile::_build_profile(profile::_extract_vless_links(text), "https://svc.example/sub", {});
    benchmark::DoNotOptimize(p);
  }
  state.counters["kept"] = static_cast<double>(p->profiles.size());
}
BENCHMARK(BM_AfterTransfer)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_Decode(benchmark::State& state) {
  const std::string& body = subscription().body;
  for (auto _ : state) benchmark::DoNotOptimize(profile::_decode_subscription_body(body));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->MinTime(0.5);

void BM_Extract(benchmark::State& state) {
  const std::string text = profile::_decode_subscription_body(subscription().body);
  for (auto _ : state) benchmark::DoNotOptimize(profile::_extract_vless_links(text));
}
BENCHMARK(BM_Extract)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// Parse, filter, stable sort and local id.
void BM_ParseFilterSortId(benchmark::State& state) {
  const std::string text = profile::_decode_subscription_body(subscription().body);
  const auto links = profile::_extract_vless_links(text);
  std::optional<profile::StoredProfile> p;
  for (auto _ : state) {
    state.PauseTiming();
    p.reset();
    state.ResumeTiming();
    p = profile::_build_profile(links, "https://svc.example/sub", {});
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ParseFilterSortId)->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
