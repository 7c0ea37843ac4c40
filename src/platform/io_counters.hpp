#pragma once

#include <cstdint>
#include <optional>

namespace orvelvpn::platform {

// The byte and operation counts the system keeps for a process, in the order of the
// Windows IO_COUNTERS record. On Linux the transfer counts are rchar and wchar of
// /proc/<pid>/io (every read and write, sockets included) and the operation counts
// syscr and syscw.
struct ProcessIoCounters {
  std::uint64_t ReadOperationCount = 0;
  std::uint64_t WriteOperationCount = 0;
  std::uint64_t OtherOperationCount = 0;
  std::uint64_t ReadTransferCount = 0;
  std::uint64_t WriteTransferCount = 0;
  std::uint64_t OtherTransferCount = 0;
};

// The counters of the process with this id; empty when it cannot be opened or queried.
// Never throws.
std::optional<ProcessIoCounters> read_process_io_counters(std::uint32_t pid) noexcept;

}  // namespace orvelvpn::platform
