#pragma once

// The little step language the helper programs follow, so a test says in one string what
// the child should do. Steps are separated by ';':
//   out:TEXT     write TEXT to standard output (escapes: \n \r \t \\ \; \xHH)
//   err:TEXT     the same to standard error
//   sleep:MS     pause
//   exit:CODE    exit at once with CODE
//   pid          write "pid {N}" and a line feed to standard output
//   ignore-term  ignore the polite terminate request (SIGTERM)
//   io:N         write N bytes to a scratch file and read them back, so that the process's
//                read and write counters grow by at least N each
//   hang         run until ended from outside

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
//
#include <shellapi.h>
#define STANDIN_GETPID _getpid
#else
#include <unistd.h>
#define STANDIN_GETPID getpid
#endif

namespace standin {

// Arguments and environment in UTF-8. On Windows they come from the wide API: the C runtime's
// argv and getenv are in the ANSI code page, where every Cyrillic letter becomes "?".
#ifdef _WIN32
inline std::string utf8(const wchar_t* wide) {
  const int len = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len > 0 ? len - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), len, nullptr, nullptr);
  return out;
}

inline std::vector<std::string> arguments(int, char**) {
  std::vector<std::string> args;
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 0; i < n; ++i) args.push_back(utf8(wide[i]));
  LocalFree(wide);
  return args;
}

inline std::optional<std::string> environment(const std::string& name) {
  const std::wstring wname(name.begin(), name.end());  // names are ASCII
  const wchar_t* value = _wgetenv(wname.c_str());
  return value ? std::optional<std::string>(utf8(value)) : std::nullopt;
}
#else
inline std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

inline std::optional<std::string> environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}
#endif

// A path from UTF-8 text.
inline std::filesystem::path path(const std::string& utf8) { return std::u8string(utf8.begin(), utf8.end()); }

inline std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 'r') {
      out += '\r';
    } else if (c == 't') {
      out += '\t';
    } else if (c == 'x' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

inline std::vector<std::string> split_steps(const std::string& script) {
  std::vector<std::string> steps;
  std::string cur;
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] == '\\' && i + 1 < script.size()) {
      cur += script[i];
      cur += script[++i];
    } else if (script[i] == ';') {
      steps.push_back(cur);
      cur.clear();
    } else {
      cur += script[i];
    }
  }
  if (!cur.empty()) steps.push_back(cur);
  return steps;
}

inline void move_bytes(long long n) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("orvelvpn-standin-io-" + std::to_string(STANDIN_GETPID()) + ".bin");
  {
    std::ofstream out(path, std::ios::binary);
    const std::string chunk(64 * 1024, 'x');
    for (long long left = n; left > 0; left -= static_cast<long long>(chunk.size())) {
      out.write(chunk.data(), static_cast<std::streamsize>(std::min<long long>(left, chunk.size())));
      out.flush();
    }
  }
  {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(64 * 1024);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    }
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Runs the steps; returns when the script ends without exit or hang.
inline void run(const std::string& script) {
#ifdef _WIN32
  // Bytes as given: no LF to CR LF translation.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  for (const std::string& step : split_steps(script)) {
    const auto colon = step.find(':');
    const std::string name = step.substr(0, colon);
    const std::string arg = colon == std::string::npos ? std::string() : step.substr(colon + 1);
    if (name == "out" || name == "err") {
      const std::string bytes = unescape(arg);
      std::FILE* f = name == "out" ? stdout : stderr;
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fflush(f);
    } else if (name == "pid") {
      std::printf("pid %d\n", static_cast<int>(STANDIN_GETPID()));
      std::fflush(stdout);
    } else if (name == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(arg)));
    } else if (name == "exit") {
      std::fflush(nullptr);
      std::_Exit(static_cast<int>(std::stoul(arg)));
    } else if (name == "ignore-term") {
      std::signal(SIGTERM, SIG_IGN);
    } else if (name == "io") {
      move_bytes(std::stoll(arg));
    } else if (name == "hang") {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    } else {
      std::fprintf(stderr, "unknown step: %s\n", step.c_str());
      std::fflush(nullptr);
      std::_Exit(90);
    }
  }
}

}  // namespace standin
