#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "net/http_client.hpp"

// What the fuzz targets share. Each target defines LLVMFuzzerTestOneInput; libFuzzer drives it
// in the clang build, replay_main.cpp feeds it the corpus in the ordinary builds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace orvelvpn::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken property is a finding like a crash: it names itself and aborts.
void check(bool ok, const char* what);

// The part before the first NUL and the part after it (empty without a NUL).
std::pair<std::string_view, std::string_view> split_at_nul(std::string_view text);

// A user profile directory of this process's own: USERPROFILE points at it from the first
// call on, so the data files land there. Removed at exit.
const std::filesystem::path& home();

// Leaves a file as another program might: written in place, not atomically.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Every HTTP request of the program is answered by `answer` with HTTP 200 instead of the
// network, for the rest of the process.
void serve(std::function<std::string(const net::Request&)> answer);

// True for a whole UUID (8-4-4-4-12 hexadecimal digits of either case) anywhere in text.
bool holds_uuid(std::string_view text);

}  // namespace orvelvpn::fuzz
