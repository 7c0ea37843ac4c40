/*
 * Reads up to the last max_bytes of a regular file and reports the offset at which they start. The
 * type check, the size query and the read all use one handle, so the file that was checked is the
 * one read, even if the path is replaced meanwhile. A missing file gives nothing; other failures
 * throw an Error that begins with the path.
 */
#include "platform/files.hpp"

#include <windows.h>

#include <algorithm>

#include "common/error.hpp"
#include "platform/paths.hpp"
#include "platform/win32/system_message.hpp"

namespace orvelvpn::platform {

std::optional<FileTail> read_regular_file_tail(const std::filesystem::path& path, std::size_t max_bytes) {
  const std::string name = path_to_utf8(path);
  const auto fail = [&](DWORD code) {
    return Error(name + ": " + win32::system_message(code), ErrorKind::OSError);
  };
  // The reparse point itself, not what it leads to; shared, so the logs' writers go on.
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::nullopt;
    throw fail(code);
  }
  // Closes the handle on every way out from here, the throws included.
  struct Closer {
    HANDLE file;
    ~Closer() { CloseHandle(file); }
  } closer{file};
  FILE_ATTRIBUTE_TAG_INFO tag{};
  // The file type rules out pipes and consoles, the attributes rule out links and directories.
  // Attributes that cannot be read count as a refusal too.
  if (GetFileType(file) != FILE_TYPE_DISK ||
      !GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) ||
      (tag.FileAttributes &
       (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    throw Error(name + ": не обычный файл", ErrorKind::OSError);
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) throw fail(GetLastError());
  const auto total = static_cast<std::uint64_t>(size.QuadPart);
  FileTail tail;
  // With max_bytes 300, a file of 1000 bytes is read from offset 700, and one of 200 bytes from 0.
  tail.start = total > max_bytes ? total - max_bytes : 0;
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(tail.start);
  if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) throw fail(GetLastError());
  tail.bytes.resize(static_cast<std::size_t>(total - tail.start));
  std::size_t got = 0;
  while (got < tail.bytes.size()) {
    DWORD n = 0;
    // ReadFile takes a 32-bit count and may deliver less than asked, so the loop asks for at most
    // 1 MiB at a time and advances by what arrived.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(tail.bytes.size() - got, 1 << 20));
    if (!ReadFile(file, tail.bytes.data() + got, want, &n, nullptr)) throw fail(GetLastError());
    if (n == 0) break;  // cut shorter meanwhile
    got += n;
  }
  // Bytes appended after the size was taken are not read; if the file shrank, the unfilled end is
  // cut off here.
  tail.bytes.resize(got);
  return tail;
}

}  // namespace orvelvpn::platform
