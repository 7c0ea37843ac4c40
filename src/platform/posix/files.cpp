#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/os_error.hpp"
#include "platform/paths.hpp"

namespace orvelvpn::platform {

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Error file_error(const std::filesystem::path& path, const std::string& what) {
  return Error(path_to_utf8(path) + ": " + what, ErrorKind::OSError);
}

// The components of a relative path of plain names; anything else is the caller's mistake.
std::vector<std::string> components_of(const FileBelow& file) {
  std::vector<std::string> names;
  if (file.relative.has_root_path()) throw file_error(file.path(), "недопустимый путь");
  for (const auto& part : file.relative) {
    const std::string& name = part.native();
    if (name.empty() || name == "." || name == "..") throw file_error(file.path(), "недопустимый путь");
    names.push_back(name);
  }
  if (names.empty()) throw file_error(file.path(), "недопустимый путь");
  return names;
}

// Why an entry that must not be followed could not be opened.
Error refused(int dir, const std::string& name, const std::filesystem::path& path, int err) {
  struct stat st {};
  if ((err == ELOOP || err == ENOTDIR || err == ENXIO) &&
      ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return file_error(path, "символическая ссылка");
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return file_error(path, "не обычный файл");
  }
  return file_error(path, os_error_text(err));
}

// The folder that holds the file, reached one component at a time from the base; its name
// goes into `name`. Nothing when a folder on the way does not exist.
std::optional<Descriptor> open_folder(const FileBelow& file, std::string& name) {
  const std::vector<std::string> names = components_of(file);
  Descriptor dir(::open(file.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    throw file_error(file.base, os_error_text(err));
  }
  std::filesystem::path reached = file.base;
  for (std::size_t k = 0; k + 1 < names.size(); ++k) {
    reached /= names[k];
    Descriptor next(::openat(dir.get(), names[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      const int err = errno;
      if (err == ENOENT) return std::nullopt;
      throw refused(dir.get(), names[k], reached, err);
    }
    dir = std::move(next);
  }
  name = names.back();
  return dir;
}

// The file itself, never through a link; O_NONBLOCK so that a FIFO in its place does not
// wait for a partner. Only a regular file is kept.
std::optional<Descriptor> open_file(int dir, const std::string& name, const std::filesystem::path& path,
                                    int flags) {
  Descriptor fd(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    throw refused(dir, name, path, err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw file_error(path, os_error_text(errno));
  if (!S_ISREG(st.st_mode)) throw file_error(path, "не обычный файл");
  return fd;
}

std::uint64_t size_of(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw file_error(path, os_error_text(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

std::optional<FileTail> read_regular_file_tail(const FileBelow& file, std::size_t max_bytes) {
  const std::filesystem::path path = file.path();
  std::string name;
  const auto dir = open_folder(file, name);
  if (!dir) return std::nullopt;
  const auto fd = open_file(dir->get(), name, path, O_RDONLY);
  if (!fd) return std::nullopt;
  const std::uint64_t size = size_of(fd->get(), path);
  FileTail tail;
  tail.start = size > max_bytes ? size - max_bytes : 0;
  tail.bytes.resize(static_cast<std::size_t>(size - tail.start));
  std::size_t got = 0;
  while (got < tail.bytes.size()) {
    const ssize_t n = ::pread(fd->get(), tail.bytes.data() + got, tail.bytes.size() - got,
                              static_cast<off_t>(tail.start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw file_error(path, os_error_text(errno));
    if (n == 0) break;  // cut shorter meanwhile
    got += static_cast<std::size_t>(n);
  }
  tail.bytes.resize(got);
  return tail;
}

void append_to_log(const FileBelow& file, std::string_view bytes, std::uint64_t cap) {
  static std::mutex lock;
  std::lock_guard guard(lock);
  const std::filesystem::path path = file.path();
  std::string name;
  const auto dir = open_folder(file, name);
  if (!dir) throw file_error(path.parent_path(), os_error_text(ENOENT));
  constexpr int APPEND = O_WRONLY | O_APPEND | O_CREAT;
  auto fd = open_file(dir->get(), name, path, APPEND);
  if (!fd) throw file_error(path, os_error_text(ENOENT));
  const std::uint64_t size = size_of(fd->get(), path);
  if (size > 0 && size + bytes.size() > cap) {
    // By name, but inside the folder already reached: a link put in place of the log
    // meanwhile is what gets renamed, never followed.
    const std::string rotated = name + ".1";
    if (::renameat(dir->get(), name.c_str(), dir->get(), rotated.c_str()) == 0) {
      fd = open_file(dir->get(), name, path, APPEND);
      if (!fd) throw file_error(path, os_error_text(ENOENT));
    }
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd->get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw file_error(path, os_error_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace orvelvpn::platform
