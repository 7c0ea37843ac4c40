// Import of a large subscription. The work after the transfer (decode, pick links, parse,
// filter, sort, local id) is timed on bodies of up to 2,000,000 bytes of every shape the
// rules allow, each on 1, 2, 4 and all the CPUs the process may use (an affinity mask, so the
// import counts them as it does in the field), one row per body and CPU count. Each row is
// the median of several repetitions: the machine is shared, so wall time is noisy. cpu_ms
// is the CPU time of all threads; serial_ms the same work on one thread, run in turn with
// the timed one under the same mask; heap_MB is the most heap the work added at once.
//
//   bench_import [--cpus=1,2,4,all] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <vector>

#if defined(__linux__)
#include <malloc.h>
#include <sched.h>
#endif

#include "import_bodies.hpp"
#include "profile/access.hpp"
#include "support/local_server.hpp"
#include "support/temp_dir.hpp"

// Heap in use, counted only while a measurement asks for it.
namespace {
std::atomic<bool> g_counting{false};
std::atomic<long long> g_live{0}, g_peak{0};

void count_alloc(void* p) {
#if defined(__GLIBC__)
  if (!p || !g_counting.load(std::memory_order_relaxed)) return;
  const long long live = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                         static_cast<long long>(malloc_usable_size(p));
  for (long long peak = g_peak.load(); live > peak && !g_peak.compare_exchange_weak(peak, live);) {
  }
#else
  (void)p;
#endif
}

void count_free(void* p) {
#if defined(__GLIBC__)
  if (p && g_counting.load(std::memory_order_relaxed))
    g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
#else
  (void)p;
#endif
}
}  // namespace

// The replaced pair is matched; GCC only sees free() meet a pointer from new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  count_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  count_free(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace orvelvpn;

using bench::after_transfer;
using bench::after_transfer_serial;

struct Input {
  const char* name;
  std::string body;
};

const std::vector<Input>& inputs() {
  static const std::vector<Input> all = [] {
    std::vector<Input> out;
    for (const bench::Shape& shape : bench::shapes()) out.push_back({shape.name, bench::body_of(shape)});
    return out;
  }();
  return all;
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

#if defined(__linux__)
cpu_set_t allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  return set;
}

// The first n CPUs of those allowed at start.
cpu_set_t first_cpus(int n) {
  const cpu_set_t all = allowed_cpus();
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &set);
      ++taken;
    }
  }
  return set;
}

// Every thread of the process, the import's waiting helpers included, gets the mask: a
// helper keeps the mask it was started with.
void set_process_mask(const cpu_set_t& mask) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    sched_setaffinity(tid, sizeof mask, &mask);
  }
}
#endif

// The profile made is kept, as the program keeps it: freeing the previous one is not timed.
void BM_AfterTransfer(benchmark::State& state, const Input* input, int cpus) {
#if defined(__linux__)
  const cpu_set_t before = allowed_cpus();
  set_process_mask(first_cpus(cpus));
#endif
  std::optional<profile::StoredProfile> p;
  double cpu_ms = 0, serial_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    p.reset();
    const double cpu0 = process_cpu_ms();
    state.ResumeTiming();
    p = after_transfer(input->body);
    benchmark::DoNotOptimize(p);
    state.PauseTiming();
    cpu_ms += process_cpu_ms() - cpu0;
    // Serial runs interleaved with the timed ones see the same load, so the two compare.
    p.reset();
    const double start = now_ms();
    p = after_transfer_serial(input->body);
    serial_ms += now_ms() - start;
    state.ResumeTiming();
  }
  p.reset();
  // One more run with the heap counted, outside the timing.
  g_live = 0;
  g_peak = 0;
  g_counting = true;
  p = after_transfer(input->body);
  g_counting = false;
  state.counters["cpu_ms"] = cpu_ms / static_cast<double>(state.iterations());
  state.counters["serial_ms"] = serial_ms / static_cast<double>(state.iterations());
  state.counters["heap_MB"] = static_cast<double>(g_peak.load()) / 1e6;
  state.counters["body_MB"] = static_cast<double>(input->body.size()) / 1e6;
  state.counters["kept"] = p ? static_cast<double>(p->profiles.size()) : 0;
#if defined(__linux__)
  set_process_mask(before);
#endif
}

// The whole import of the realistic body from a loopback server, transfer included.
void BM_ImportFromLoopback(benchmark::State& state) {
  test::TempProfile profile;
  test::ScopedEnv no_proxy("http_proxy", std::nullopt), no_proxy_upper("HTTP_PROXY", std::nullopt),
      no_all("all_proxy", std::nullopt), no_all_upper("ALL_PROXY", std::nullopt);
  test::LocalServer server;
  server.on("/sub", test::LocalServer::text(200, inputs().front().body));
  profile::AccessOptions options;
  for (auto _ : state) {
    auto p = profile::import_input(server.url("/sub"), options);
    benchmark::DoNotOptimize(p);
  }
}

// Only the medians: one row per body and CPU count.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    const bool aggregates = std::any_of(runs.begin(), runs.end(),
                                        [](const Run& run) { return run.run_type == Run::RT_Aggregate; });
    std::vector<Run> kept;
    for (const Run& run : runs) {
      if (!aggregates || run.aggregate_name == "median") kept.push_back(run);
    }
    if (!kept.empty()) ConsoleReporter::ReportRuns(kept);
  }
};

std::vector<int> cpu_counts(const std::string& list) {
  int all = 1;
#if defined(__linux__)
  const cpu_set_t set = allowed_cpus();
  all = CPU_COUNT(&set);
#endif
  std::vector<int> out;
  for (std::size_t pos = 0; pos <= list.size();) {
    const std::size_t comma = std::min(list.find(',', pos), list.size());
    const std::string item = list.substr(pos, comma - pos);
    const int n = item == "all" ? all : std::atoi(item.c_str());
    if (n > 0 && std::find(out.begin(), out.end(), std::min(n, all)) == out.end())
      out.push_back(std::min(n, all));
    pos = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cpus = "1,2,4,all";
  std::vector<char*> args;
  bool repetitions = false;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--cpus=")) {
      cpus = arg.substr(7);
    } else {
      repetitions = repetitions || arg.starts_with("--benchmark_repetitions");
      args.push_back(argv[i]);
    }
  }
  std::string default_repetitions = "--benchmark_repetitions=9";
  std::string aggregates_only = "--benchmark_display_aggregates_only=true";
  if (!repetitions) args.push_back(default_repetitions.data());
  args.push_back(aggregates_only.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());

  for (const Input& input : inputs()) {
    for (int n : cpu_counts(cpus)) {
      const std::string name = std::string("AfterTransfer/") + input.name + "/cpus:" + std::to_string(n);
      benchmark::RegisterBenchmark(name.c_str(), BM_AfterTransfer, &input, n)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(0.05);
    }
  }
  benchmark::RegisterBenchmark("ImportFromLoopback/base64-76col", BM_ImportFromLoopback)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(0.2);

  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
