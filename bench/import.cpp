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
#include <functional>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#if defined(__linux__)
#include <malloc.h>
#include <sched.h>
#endif

#include "common/error.hpp"
#include "profile/access.hpp"
#include "profile/access_internal.hpp"
#include "profile/links.hpp"
#include "profile/links_internal.hpp"
#include "support/base64.hpp"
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

constexpr std::size_t BODY_LIMIT = 2'000'000;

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

// Links the way a subscription carries them: mostly WSS and REALITY, about a quarter that
// the program cannot use, names in Cyrillic (mostly raw, now and then percent-encoded).
const std::vector<std::string>& realistic_links() {
  static const std::vector<std::string> links = [] {
    const std::vector<std::string> cities = {"Германия", "Финляндия", "Россия", "Нидерланды", "Швеция"};
    std::mt19937 rng(42);
    auto hex = [&](int n) {
      std::string out;
      for (int i = 0; i < n; ++i) out += "0123456789abcdef"[rng() % 16];
      return out;
    };
    std::vector<std::string> out;
    for (std::size_t size = 0; size < BODY_LIMIT;) {
      const std::string uuid = hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) + "-" + hex(12);
      const std::string host = "s" + std::to_string(rng() % 900 + 100) + ".example";
      const std::string name = cities[rng() % cities.size()] + " " + std::to_string(out.size() + 1);
      const std::string fragment = rng() % 8 == 0 ? percent_encode(name) : name;
      const std::string head = "vless://" + uuid + "@" + host;
      const unsigned kind = rng() % 25;
      std::string link;
      if (kind < 3) {
        link = head + ":80?security=none&type=grpc#" + fragment;
      } else if (kind < 6) {
        link = head + ":443?security=reality&sni=ya.example&pbk=" + hex(43) + "&type=tcp#" + fragment;
      } else if (kind < 15) {
        link = head + ":443?security=tls&sni=" + host + "&type=ws&path=%2F" + hex(6) + "#" + fragment;
      } else {
        link = head + ":443?security=reality&sni=ya.example&pbk=" + hex(43) + "&sid=" + hex(8) +
               "&type=tcp#" + fragment;
      }
      size += link.size() + 2;
      out.push_back(std::move(link));
    }
    return out;
  }();
  return links;
}

std::string base64_lines(const std::string& bytes, std::size_t width) {
  const std::string b64 = test::base64(bytes);
  std::string out;
  for (std::size_t i = 0; i < b64.size(); i += width) out += b64.substr(i, width) + "\n";
  return out;
}

// The most links, in order, whose body still fits the limit.
std::string fitting(const std::function<std::string(const std::string&)>& body_of, const std::string& eol,
                    std::size_t limit = BODY_LIMIT) {
  const auto& links = realistic_links();
  std::size_t lo = 1, hi = links.size();
  auto text_of = [&](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += links[i] + eol;
    return text;
  };
  while (lo < hi) {
    const std::size_t mid = (lo + hi + 1) / 2;
    if (body_of(text_of(mid)).size() <= limit) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return body_of(text_of(lo));
}

std::string repeated(const std::string& piece, std::size_t size) {
  std::string out;
  while (out.size() + piece.size() <= size) out += piece;
  return out;
}

struct Input {
  const char* name;
  std::string body;
};

const std::vector<Input>& inputs() {
  static const std::vector<Input> all = [] {
    const auto same = [](const std::string& text) { return text; };
    const auto mime = [](const std::string& text) { return base64_lines(text, 76); };
    const auto one_line = [](const std::string& text) { return test::base64(text); };
    std::string non_base64;
    const std::string outside = "!\"#$%&'()*,-.:;<>?@[\\]^_`{|}~";
    for (std::size_t i = 0; i < BODY_LIMIT; ++i) non_base64 += outside[i % outside.size()];
    return std::vector<Input>{
        {"base64-76col", fitting(mime, "\n")},
        // Smaller bodies of the same kind: where threads start to pay off, or not.
        {"base64-76col-1MB", fitting(mime, "\n", BODY_LIMIT / 2)},
        {"base64-76col-0.5MB", fitting(mime, "\n", BODY_LIMIT / 4)},
        {"base64-76col-0.25MB", fitting(mime, "\n", BODY_LIMIT / 8)},
        {"base64-one-line", fitting(one_line, "\n")},
        {"plain-lf", fitting(same, "\n")},
        {"plain-crlf", fitting(same, "\r\n")},
        {"plain-cr", fitting(same, "\r")},
        {"base64-cr-pieces", test::base64(repeated("x\r", BODY_LIMIT / 4 * 3))},
        {"non-base64", non_base64},
        {"tiny-links-kept", repeated("vless://u@h?type=ws&security=tls\n", BODY_LIMIT)},
        {"tiny-links-dropped", repeated("vless://u@h\n", BODY_LIMIT)},
    };
  }();
  return all;
}

// What import_input does with a downloaded body; a body without a usable link fails.
std::optional<profile::StoredProfile> after_transfer(const std::string& body) {
  try {
    const std::string text = profile::_decode_subscription_body(body);
    const auto links = profile::detail::_extract_vless_links(text);
    if (links.empty()) return std::nullopt;
    return profile::detail::_build_profile(links, "https://svc.example/sub", {});
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The same work on the calling thread alone, for comparison under the same mask and load.
std::optional<profile::StoredProfile> after_transfer_serial(const std::string& body) {
  try {
    const std::string text = profile::_decode_subscription_body(body, 1);
    const auto links = profile::detail::_extract_vless_links(text);
    if (links.empty()) return std::nullopt;
    profile::detail::UsableTunnels usable = profile::detail::_usable_tunnels(links, 1);
    if (usable.tunnels.empty()) return std::nullopt;
    profile::StoredProfile p;
    p.profiles = std::move(usable.tunnels);
    p.local_id = std::move(usable.local_id);
    p.source = profile::mask_link("https://svc.example/sub");
    return p;
  } catch (const Error&) {
    return std::nullopt;
  }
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
