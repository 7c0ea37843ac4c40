/*
 * Gives tests scoped state and plain file access. TempDir owns a fresh directory and removes it at
 * the end; ScopedEnv changes one environment variable and puts the former value back. The get and
 * set helpers have a Windows and a POSIX form, and both keep an unset variable apart from an empty
 * one.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace orvelvpn::test {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    auto candidate = base / ("orvelvpn-test-" + std::to_string(rd()));
    std::error_code ec;
    // False when the name is already taken as well as on an error, so a directory is adopted only
    // if this call made it; otherwise another random name is tried.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restores the owner's rights on the top directory first, as a test may have removed them and so
  // blocked the removal. Errors go to ec because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ec);
  std::filesystem::remove_all(path_, ec);
}

namespace {

#ifdef _WIN32
// Through the C runtime, which also sets the process environment that GetEnvironmentVariableW
// and child processes see. Values are UTF-8 on our side, UTF-16 on Windows'.
std::wstring widen(const std::string& s) {
  // The length is passed explicitly, so n counts no terminator.
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::optional<std::string> get(const std::string& name) {
  const std::wstring wname = widen(name);
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  // The first call counts the terminator, the second does not: "abc" gives 4, then 3. An empty
  // variable gives 1, then 0, and comes back as an empty string instead of nullopt.
  value.resize(GetEnvironmentVariableW(wname.c_str(), value.data(), n));
  const int len = WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), out.data(), len, nullptr,
                      nullptr);
  return out;
}

void set(const std::string& name, const std::optional<std::string>& value) {
  // An empty value removes a variable in the C runtime; Windows keeps empty ones.
  _wputenv_s(widen(name).c_str(), value ? widen(*value).c_str() : L"");
  // Must come second: it puts back an empty value that the runtime call has just removed.
  SetEnvironmentVariableW(widen(name).c_str(), value ? widen(*value).c_str() : nullptr);
}
#else
std::optional<std::string> get(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void set(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}
#endif

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), old_(get(name_)) {
  set(name_, value);
}

// Scopes on the same variable must end in reverse order for the first value to return.
ScopedEnv::~ScopedEnv() { set(name_, old_); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  // An empty file sets the fail bit on out, yet str() still returns an empty string.
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // A bare file name has no parent, and there is then no directory to create.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::filesystem::path fixture_path(const std::string& name) {
  return std::filesystem::path(ORVELVPN_FIXTURES_DIR) / name;
}

}  // namespace orvelvpn::test
