/*
 * Reads the I/O counters of a process from its /proc entry, turning every failure, exceptions
 * included, into an empty result.
 */
#include "platform/io_counters.hpp"

#include <fstream>
#include <string>

namespace orvelvpn::platform {

std::optional<ProcessIoCounters> read_process_io_counters(std::uint32_t pid) noexcept {
  try {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    if (!in) return std::nullopt;
    ProcessIoCounters c;
    bool seen_read = false, seen_write = false;
    std::string key;
    std::uint64_t value = 0;
    // A line such as "rchar: 4096" splits into the key with its colon and the number. Unknown keys
    // are skipped.
    while (in >> key >> value) {
      if (key == "rchar:") {
        c.ReadTransferCount = value;
        seen_read = true;
      } else if (key == "wchar:") {
        c.WriteTransferCount = value;
        seen_write = true;
      } else if (key == "syscr:") {
        c.ReadOperationCount = value;
      } else if (key == "syscw:") {
        c.WriteOperationCount = value;
      }
    }
    // Both transfer counts are required, so a file that opened but could not be read is not
    // reported as zeros. Operation counts not found stay 0.
    if (!seen_read || !seen_write) return std::nullopt;
    return c;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace orvelvpn::platform
