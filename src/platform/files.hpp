#pragma once

// Reading the end of a file the program did not necessarily write itself (the logs that go
// into an error report): only a regular file, never through a symbolic link or reparse
// point, and never blocking on a FIFO or a device. Failures throw orvelvpn::Error (kind
// "OSError") with the system's message.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orvelvpn::platform {

struct FileTail {
  std::string bytes;        // the last bytes of the file, at most the number asked for
  std::uint64_t start = 0;  // where they begin in the file
};

// Nothing when the file does not exist.
std::optional<FileTail> read_regular_file_tail(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace orvelvpn::platform
