// The update archive goes to the disk as it arrives: downloading 1 GiB should leave the
// process's peak memory where it was, give or take libcurl's buffers.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/sha256.hpp"
#include "support/local_server.hpp"
#include "support/temp_dir.hpp"
#include "updater/update.hpp"

namespace {

using orvelvpn::test::LocalServer;

// The process's peak resident memory so far, in KiB (VmHWM).
double peak_rss_kib() {
  // The kernel writes one "name: value" row per line, so reading word by word finds the key as a
  // token of its own and the number right after it. Without that key, or if the file can't be
  // opened, the result is 0.
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      double kib = 0;
      status >> kib;
      return kib;
    }
  }
  return 0;
}

void BM_DownloadOneGibArchive(benchmark::State& state) {
  constexpr std::size_t CHUNK = 1024 * 1024;
  constexpr std::size_t CHUNKS = 1024;
  const std::string chunk = orvelvpn::test::repeat_text("OrvelVPN archive bytes ", CHUNK);
  orvelvpn::Sha256 hash;
  // Hashing the same 1 MiB chunk 1024 times gives the digest of the whole 1 GiB archive without
  // ever holding it in memory, which would raise the peak before the measurement starts.
  for (std::size_t i = 0; i < CHUNKS; ++i) hash.update(chunk);
  const std::string digest = hash.hex();

  LocalServer server;
  server.on("/a.zip", [&](const httplib::Request&, httplib::Response& res) {
    // The provider is called until the declared length has gone out. It can ignore the offset
    // because each call sends one whole chunk, and the length is an exact multiple of it: 1024 ×
    // 1,048,576 = 1,073,741,824 bytes.
    res.set_content_provider(CHUNK * CHUNKS, "application/zip",
                             [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                               return sink.write(chunk.data(), chunk.size());
                             });
  });
  orvelvpn::test::TempDir temp;
  orvelvpn::updater::UpdateOptions options;
  options.temp_dir = temp.path();
  options.max_archive_bytes = 2 * CHUNK * CHUNKS;
  const orvelvpn::updater::UpdateInfo info{"1.0.59", server.url("/a.zip"), digest, ""};

  // Read only after the setup, since the peak never falls: the counter shows just what the
  // download adds above it. The server's handler runs in this process too, so its buffers count as
  // well.
  const double before = peak_rss_kib();
  for (auto _ : state) {
    const auto path = orvelvpn::updater::download_update(info, {}, options);
    benchmark::DoNotOptimize(path);
    std::filesystem::remove(path);
  }
  state.counters["peak_rss_growth_MiB"] = (peak_rss_kib() - before) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * CHUNK * CHUNKS));
}

BENCHMARK(BM_DownloadOneGibArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
