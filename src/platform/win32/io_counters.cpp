#include "platform/io_counters.hpp"

#include <windows.h>

namespace orvelvpn::platform {

std::optional<ProcessIoCounters> read_process_io_counters(std::uint32_t pid) noexcept {
  // The one right GetProcessIoCounters needs, not inheritable.
  HANDLE handle = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (handle == nullptr) return std::nullopt;
  IO_COUNTERS io{};
  const BOOL ok = ::GetProcessIoCounters(handle, &io);
  ::CloseHandle(handle);
  if (!ok) return std::nullopt;
  ProcessIoCounters c;
  c.ReadOperationCount = io.ReadOperationCount;
  c.WriteOperationCount = io.WriteOperationCount;
  c.OtherOperationCount = io.OtherOperationCount;
  c.ReadTransferCount = io.ReadTransferCount;
  c.WriteTransferCount = io.WriteTransferCount;
  c.OtherTransferCount = io.OtherTransferCount;
  return c;
}

}  // namespace orvelvpn::platform
