// Instructions per import of a subscription body, after the transfer (decode, pick links,
// parse, filter, sort, local id), for every body shape. Callgrind counts a run of this
// program that imports once and one that imports three times; half the difference is one
// import, free of start-up and of making the body. The counted runs may use the CPUs this
// one may, as the program does (callgrind runs the helper threads one at a time and counts
// them too); --one-cpu holds them to one, so the import takes its one-thread path. Beside
// the count, the wall-time median of the same import on one CPU, measured without valgrind.
// Callgrind runs without the SHA extensions, so the local id's hashing counts several
// times what it costs natively: two more runs count only the instructions inside the
// digest, and the figure without them is printed beside the raw one (judge the hashing by
// the wall time, which has it at its native speed).
//
//   bench_import_instructions [--valgrind=PATH] [--shapes=NAME,...] [--one-cpu]
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "import_bodies.hpp"

namespace {

using namespace orvelvpn;
namespace fs = std::filesystem;

const bench::Shape* shape_named(const std::string& name) {
  for (const bench::Shape& shape : bench::shapes()) {
    if (name == shape.name) return &shape;
  }
  return nullptr;
}

// Holds the calling thread (and the threads it starts) to the first CPU it may use;
// returns the mask it had.
cpu_set_t hold_to_one_cpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      sched_setaffinity(0, sizeof one, &one);
      break;
    }
  }
  return allowed;
}

// The counted program: the body made, then `imports` imports, each profile kept until the
// next one replaces it, as the program keeps its profile (freeing the old one is part of
// the cost). A body without a usable tunnel fails each import, which is counted all the same.
void run_imports(const bench::Shape& shape, int imports) {
  const std::string& body = bench::body_of(shape);
  std::optional<profile::StoredProfile> p;
  for (int i = 0; i < imports; ++i) {
    p = bench::after_transfer(body);
  }
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The digest's own functions (Sha256 is the only way the import hashes).
constexpr const char* DIGEST_FUNCTIONS[] = {"orvelvpn::Sha256::Sha256*", "orvelvpn::Sha256::~Sha256*",
                                            "orvelvpn::Sha256::update*", "orvelvpn::Sha256::hex*"};

// The instructions callgrind counted in a run of this program, or nothing when it failed;
// digest_only: only those inside the digest.
std::optional<double> counted(const std::string& valgrind, const fs::path& dir, const bench::Shape& shape,
                              int imports, bool one_cpu, bool digest_only) {
  const fs::path out =
      dir / (std::string(shape.name) + "." + std::to_string(imports) + (digest_only ? ".sha" : ""));
  std::string collect;
  if (digest_only) {
    collect = " --collect-atstart=no";
    for (const char* function : DIGEST_FUNCTIONS) collect += " --toggle-collect=" + quoted(function);
  }
  const std::string command =
      quoted(valgrind) + " --tool=callgrind" + collect + " --callgrind-out-file=" + quoted(out.string()) +
      " " + quoted(fs::read_symlink("/proc/self/exe").string()) + " --child=" + quoted(shape.name) +
      " --imports=" + std::to_string(imports) + (one_cpu ? " --one-cpu" : "") + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  std::ifstream file(out);
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("summary:")) return std::stod(line.substr(8));
  }
  return std::nullopt;
}

double median_ms(const std::string& body, int runs) {
  const cpu_set_t before = hold_to_one_cpu();
  std::vector<double> ms;
  std::optional<profile::StoredProfile> p = bench::after_transfer(body);  // warm
  for (int i = 0; i < runs; ++i) {
    p.reset();
    const auto start = std::chrono::steady_clock::now();
    p = bench::after_transfer(body);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  sched_setaffinity(0, sizeof before, &before);
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string valgrind = "valgrind", child;
  std::vector<const bench::Shape*> chosen;
  int imports = 1;
  bool one_cpu = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--valgrind=")) {
      valgrind = arg.substr(11);
    } else if (arg.starts_with("--child=")) {
      child = arg.substr(8);
    } else if (arg.starts_with("--imports=")) {
      imports = std::atoi(arg.c_str() + 10);
    } else if (arg == "--one-cpu") {
      one_cpu = true;
    } else if (arg.starts_with("--shapes=")) {
      const std::string list = arg.substr(9);
      for (std::size_t pos = 0; pos <= list.size();) {
        const std::size_t comma = std::min(list.find(',', pos), list.size());
        const bench::Shape* shape = shape_named(list.substr(pos, comma - pos));
        if (!shape) {
          std::fprintf(stderr, "no body shape %s\n", list.substr(pos, comma - pos).c_str());
          return 2;
        }
        chosen.push_back(shape);
        pos = comma + 1;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--valgrind=PATH] [--shapes=NAME,...] [--one-cpu]\n", argv[0]);
      return 2;
    }
  }
  if (!child.empty()) {
    const bench::Shape* shape = shape_named(child);
    if (!shape) return 2;
    if (one_cpu) hold_to_one_cpu();
    run_imports(*shape, imports);
    return 0;
  }
  if (chosen.empty()) {
    for (const bench::Shape& shape : bench::shapes()) chosen.push_back(&shape);
  }

  const fs::path dir = fs::temp_directory_path() / ("orvelvpn-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::printf(
      "Ir: instructions per import; \"no SHA\": less those inside the local id's SHA-256, which\n"
      "callgrind runs without the SHA extensions (judge it by the wall time, the 1-CPU median)\n");
  std::printf("%-20s %6s %7s %7s %11s %11s %9s %10s %9s\n", "body", "MB", "links", "kept", "Ir/import",
              "no SHA", "SHA", "no SHA/B", "1-CPU ms");
  int status = 0;
  for (const bench::Shape* shape : chosen) {
    const std::string& body = bench::body_of(*shape);
    const std::optional<profile::StoredProfile> p = bench::after_transfer(body);
    const std::string text = profile::_decode_subscription_body(body);
    const std::size_t links = profile::detail::_extract_vless_links(text).size();
    const std::optional<double> one = counted(valgrind, dir, *shape, 1, one_cpu, false);
    const std::optional<double> three = counted(valgrind, dir, *shape, 3, one_cpu, false);
    const std::optional<double> digest_one = counted(valgrind, dir, *shape, 1, one_cpu, true);
    const std::optional<double> digest_three = counted(valgrind, dir, *shape, 3, one_cpu, true);
    const double ms = median_ms(body, 21);
    if (!one || !three || !digest_one || !digest_three) {
      std::printf("%-20s callgrind failed (is valgrind installed? --valgrind=PATH)\n", shape->name);
      status = 1;
      continue;
    }
    const double per_import = (*three - *one) / 2;
    const double digest = (*digest_three - *digest_one) / 2;
    std::printf("%-20s %6.2f %7zu %7zu %10.2fM %10.2fM %8.2fM %10.2f %9.2f\n", shape->name,
                static_cast<double>(body.size()) / 1e6, links, p ? p->profiles.size() : 0, per_import / 1e6,
                (per_import - digest) / 1e6, digest / 1e6,
                (per_import - digest) / static_cast<double>(body.size()), ms);
    std::fflush(stdout);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return status;
}
