#include "platform/files.hpp"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "platform/paths.hpp"
#include "platform/win32/system_message.hpp"

namespace orvelvpn::platform {

namespace {

class FileHandle {
 public:
  explicit FileHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  ~FileHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  FileHandle(FileHandle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

Error file_error(const std::filesystem::path& path, const std::string& what) {
  return Error(path_to_utf8(path) + ": " + what, ErrorKind::OSError);
}

bool is_missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// The components of a relative path of plain names; anything else is the caller's mistake.
std::vector<std::wstring> components_of(const FileBelow& file) {
  std::vector<std::wstring> names;
  if (file.relative.has_root_path()) throw file_error(file.path(), "недопустимый путь");
  for (const auto& part : file.relative) {
    const std::wstring& name = part.native();
    if (name.empty() || name == L"." || name == L"..") throw file_error(file.path(), "недопустимый путь");
    names.push_back(name);
  }
  if (names.empty()) throw file_error(file.path(), "недопустимый путь");
  return names;
}

DWORD attributes_of(HANDLE handle, const std::filesystem::path& path) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    throw file_error(path, win32::system_message(GetLastError()));
  }
  return tag.FileAttributes;
}

// Where the system says a handle leads, links and drive mappings resolved.
std::wstring final_path(HANDLE handle, const std::filesystem::path& path) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                              FILE_NAME_NORMALIZED);
    if (n == 0) throw file_error(path, win32::system_message(GetLastError()));
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(n + 1);
  }
}

// The base and every folder on the way, held open and shared for reading and writing but not
// for deletion: while they are held, none can be renamed or removed and put back as a link.
struct Folder {
  std::vector<FileHandle> held;
  std::wstring expected;  // the final path the file must have
};

// Opens the folders that hold the file, one at a time from the base. Nothing when a folder
// on the way does not exist.
std::optional<Folder> open_folder(const FileBelow& file) {
  const std::vector<std::wstring> names = components_of(file);
  constexpr DWORD ACCESS = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  constexpr DWORD SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE;
  Folder folder;
  FileHandle base(CreateFileW(file.base.c_str(), ACCESS, SHARE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!base.valid()) {
    const DWORD code = GetLastError();
    if (is_missing(code)) return std::nullopt;
    throw file_error(file.base, win32::system_message(code));
  }
  folder.expected = final_path(base.get(), file.base);
  folder.held.push_back(std::move(base));
  std::filesystem::path reached = file.base;
  for (std::size_t k = 0; k + 1 < names.size(); ++k) {
    reached /= names[k];
    // The reparse point itself, never what it leads to.
    FileHandle next(CreateFileW(reached.c_str(), ACCESS, SHARE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!next.valid()) {
      const DWORD code = GetLastError();
      if (is_missing(code)) return std::nullopt;
      throw file_error(reached, win32::system_message(code));
    }
    const DWORD attributes = attributes_of(next.get(), reached);
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      throw file_error(reached, "точка повторного анализа");
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) throw file_error(reached, "не папка");
    folder.held.push_back(std::move(next));
  }
  for (const std::wstring& name : names) {
    if (!folder.expected.empty() && folder.expected.back() != L'\\') folder.expected += L'\\';
    folder.expected += name;
  }
  return folder;
}

// The file itself, never what a reparse point in its place leads to; only a disk file that
// lies where it should. Nothing when it does not exist.
std::optional<FileHandle> open_file(const Folder& folder, const std::filesystem::path& path, DWORD access,
                                    DWORD disposition) {
  // Shared, so that the logs' writers and a rotation go on while a tail is read.
  FileHandle file(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, disposition, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    const DWORD code = GetLastError();
    if (is_missing(code)) return std::nullopt;
    throw file_error(path, win32::system_message(code));
  }
  if (GetFileType(file.get()) != FILE_TYPE_DISK ||
      (attributes_of(file.get(), path) &
       (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    throw file_error(path, "не обычный файл");
  }
  // The folders were checked one by one and are held; this also catches a folder made a
  // junction between its check and the open.
  const std::wstring found = final_path(file.get(), path);
  if (CompareStringOrdinal(found.data(), static_cast<int>(found.size()), folder.expected.data(),
                           static_cast<int>(folder.expected.size()), TRUE) != CSTR_EQUAL) {
    throw file_error(path, "путь ведёт в другое место");
  }
  return file;
}

std::uint64_t size_of(HANDLE file, const std::filesystem::path& path) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) throw file_error(path, win32::system_message(GetLastError()));
  return static_cast<std::uint64_t>(size.QuadPart);
}

}  // namespace

std::optional<FileTail> read_regular_file_tail(const FileBelow& file, std::size_t max_bytes) {
  const std::filesystem::path path = file.path();
  const auto folder = open_folder(file);
  if (!folder) return std::nullopt;
  const auto handle = open_file(*folder, path, GENERIC_READ, OPEN_EXISTING);
  if (!handle) return std::nullopt;
  const std::uint64_t total = size_of(handle->get(), path);
  FileTail tail;
  tail.start = total > max_bytes ? total - max_bytes : 0;
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(tail.start);
  if (!SetFilePointerEx(handle->get(), at, nullptr, FILE_BEGIN)) {
    throw file_error(path, win32::system_message(GetLastError()));
  }
  tail.bytes.resize(static_cast<std::size_t>(total - tail.start));
  std::size_t got = 0;
  while (got < tail.bytes.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(tail.bytes.size() - got, 1 << 20));
    if (!ReadFile(handle->get(), tail.bytes.data() + got, want, &n, nullptr)) {
      throw file_error(path, win32::system_message(GetLastError()));
    }
    if (n == 0) break;  // cut shorter meanwhile
    got += n;
  }
  tail.bytes.resize(got);
  return tail;
}

void append_to_log(const FileBelow& file, std::string_view bytes, std::uint64_t cap) {
  static std::mutex lock;
  std::lock_guard guard(lock);
  const std::filesystem::path path = file.path();
  const auto folder = open_folder(file);
  if (!folder) throw file_error(path.parent_path(), win32::system_message(ERROR_PATH_NOT_FOUND));
  constexpr DWORD APPEND = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  auto handle = open_file(*folder, path, APPEND, OPEN_ALWAYS);
  if (!handle) throw file_error(path, win32::system_message(ERROR_FILE_NOT_FOUND));
  const std::uint64_t size = size_of(handle->get(), path);
  if (size > 0 && size + bytes.size() > cap) {
    // By name, with the folders held: a link put in place of the log meanwhile is what gets
    // renamed, never followed.
    *handle = FileHandle();
    std::filesystem::path rotated = path;
    rotated += ".1";
    // Refused (a reader holds the older one open without sharing it, say): the bytes go on
    // into the current file.
    MoveFileExW(path.c_str(), rotated.c_str(), MOVEFILE_REPLACE_EXISTING);
    handle = open_file(*folder, path, APPEND, OPEN_ALWAYS);
    if (!handle) throw file_error(path, win32::system_message(ERROR_FILE_NOT_FOUND));
  }
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    if (!WriteFile(handle->get(), bytes.data(), chunk, &written, nullptr)) {
      throw file_error(path, win32::system_message(GetLastError()));
    }
    bytes.remove_prefix(written);
  }
}

}  // namespace orvelvpn::platform
