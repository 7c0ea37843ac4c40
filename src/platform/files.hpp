#pragma once

// Files of the data directory that other programs may have replaced (the logs, and what an
// error report reads): reached one component at a time from the directory the program trusts,
// and never through a symbolic link, junction or other reparse point on the way, so that no
// link planted in the data directory can send a read or a write elsewhere. Only a regular
// file is read or written, and never in a way that blocks on a FIFO or a device. Failures
// throw orvelvpn::Error (kind "OSError") with the system's message.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvelvpn::platform {

// A file below a trusted directory. `base` is opened as it is; every component of
// `relative` (plain names only: no root, "." or "..") is opened on its own below it.
struct FileBelow {
  std::filesystem::path base;
  std::filesystem::path relative;

  std::filesystem::path path() const { return base / relative; }
  // The file a log becomes when it is rotated: "<name>.1" beside it.
  FileBelow previous() const {
    FileBelow rotated = *this;
    rotated.relative += ".1";
    return rotated;
  }
};

struct FileTail {
  std::string bytes;        // the last bytes of the file, at most the number asked for
  std::uint64_t start = 0;  // where they begin in the file
};

// The end of a regular file. Nothing when the file, or a folder on its way, does not exist.
std::optional<FileTail> read_regular_file_tail(const FileBelow& file, std::size_t max_bytes);

// Where a log is rotated.
inline constexpr std::uint64_t LOG_SIZE_CAP = std::uint64_t{10} * 1024 * 1024;

// Appends `bytes` to a log whose folders exist, creating it for this user alone (mode 0600 on
// POSIX; on Windows with its folder's ACL). When the bytes would take a non-empty log past
// `cap`, the log is renamed to "<name>.1" first, replacing an older one, and a new file takes
// them: a log grows past its cap only by an entry larger than the cap itself. Appends and
// rotations of this process happen one at a time. A rotation that fails leaves the bytes in
// the current file.
void append_to_log(const FileBelow& file, std::string_view bytes, std::uint64_t cap = LOG_SIZE_CAP);

}  // namespace orvelvpn::platform
