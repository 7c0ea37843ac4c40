#include "fuzz_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#include "common/text.hpp"

namespace orvelvpn::fuzz {

namespace fs = std::filesystem;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

std::pair<std::string_view, std::string_view> split_at_nul(std::string_view text) {
  const std::size_t nul = text.find('\0');
  // Both parts are views into the caller's bytes. A text without a NUL and one that ends in its
  // only NUL give the same pair.
  if (nul == std::string_view::npos) return {text, {}};
  return {text.substr(0, nul), text.substr(nul + 1)};
}

namespace {

struct Home {
  fs::path path;

  Home() {
    // Memory-backed where there is one: every state-file write is flushed to its disk.
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::random_device random;
    for (int i = 0; i < 100 && path.empty(); ++i) {
      const fs::path candidate = base / ("orvelvpn-fuzz-" + std::to_string(random()));
      // create_directory returns false for a name that already exists, so a directory of another
      // process is not taken over; the loop tries another random name, up to 100 in all.
      if (fs::create_directory(candidate, ec)) path = candidate;
    }
    if (path.empty()) throw std::runtime_error("cannot make a temporary directory");
#ifdef _WIN32
    // The C runtime passes it on to the process environment that the data directory reads.
    _wputenv_s(L"USERPROFILE", path.wstring().c_str());
#else
    setenv("USERPROFILE", path.c_str(), 1);
#endif
  }
  ~Home() {
    // The error code overload keeps a failed removal from throwing out of a destructor at exit.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::function<std::string(const net::Request&)>& answer_function() {
  static std::function<std::string(const net::Request&)> answer;
  return answer;
}

net::Response answer_request(const net::Request& request) {
  net::Response response;
  response.status = 200;
  response.reason = "OK";
  response.url = request.url;
  response.body = answer_function()(request);
  return response;
}

}  // namespace

const fs::path& home() {
  static const Home home;
  return home.path;
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  check(static_cast<bool>(out.flush()), "the fuzz input is written to its file");
}

void serve(std::function<std::string(const net::Request&)> answer) {
  // The answer is stored before the transport is installed, because calling an empty std::function
  // throws.
  answer_function() = std::move(answer);
  net::install_transport(&answer_request);
}

bool holds_uuid(std::string_view s) {
  constexpr std::size_t LENGTH = 36;
  // Adding to i rather than subtracting from the size keeps texts shorter than 36 from wrapping
  // around. The dashes follow from the groups: 8, then 8+1+4 = 13, 18 and 23.
  for (std::size_t i = 0; i + LENGTH <= s.size(); ++i) {
    bool match = true;
    for (std::size_t k = 0; match && k < LENGTH; ++k) {
      const bool dash = k == 8 || k == 13 || k == 18 || k == 23;
      match = dash ? s[i + k] == '-' : text::is_hex_digit(s[i + k]);
    }
    if (match) return true;
  }
  return false;
}

}  // namespace orvelvpn::fuzz
