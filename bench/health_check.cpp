// The health check's three probes run in parallel: with three servers that each answer after
// 300 ms, one check should take about 300 ms, not 900 ms.
#include "engine/health_check.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/local_server.hpp"
#include "support/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
using orvelvpn::test::LocalServer;

void BM_HealthCheckThreeSlowServers(benchmark::State& state) {
  const auto trust = orvelvpn::test::TestCa::shared().trust();
  std::vector<std::unique_ptr<LocalServer>> servers;
  std::vector<std::string> urls;
  for (int i = 0; i < 3; ++i) {
    auto server = std::make_unique<LocalServer>(LocalServer::Scheme::Https);
    server->on("/slow", server->stall_before_answer(300ms, LocalServer::text(204, "")));
    urls.push_back(server->url("/slow"));
    servers.push_back(std::move(server));
  }

  for (auto _ : state) {
    auto report = orvelvpn::engine::_check_system_connection([](const std::string&) {}, urls);
    benchmark::DoNotOptimize(report);
  }
  state.counters["probes"] = static_cast<double>(urls.size());
}

BENCHMARK(BM_HealthCheckThreeSlowServers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
