/*
 * Reads at most the last max_bytes of a regular file. The file is opened once and both the type
 * check and the reads use that descriptor, so replacing the path meanwhile cannot swap in another
 * file. A missing file is an empty result; a link, a special file or any other failure throws.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/error.hpp"
#include "common/os_error.hpp"
#include "platform/paths.hpp"

namespace orvelvpn::platform {

std::optional<FileTail> read_regular_file_tail(const std::filesystem::path& path, std::size_t max_bytes) {
  const std::string name = path_to_utf8(path);
  // O_NONBLOCK: opening a FIFO without a writer would wait for one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    // O_NOFOLLOW makes open fail with ELOOP when the last path component is a symbolic link.
    if (err == ELOOP) throw Error(name + ": символическая ссылка", ErrorKind::OSError);
    throw Error(name + ": " + os_error_text(err), ErrorKind::OSError);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw Error(name + ": " + os_error_text(errno), ErrorKind::OSError);
  if (!S_ISREG(st.st_mode)) throw Error(name + ": не обычный файл", ErrorKind::OSError);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  FileTail tail;
  // A file of 1000 bytes with max_bytes 300 starts at 700; one of 200 bytes starts at 0 and is
  // read whole.
  tail.start = size > max_bytes ? size - max_bytes : 0;
  tail.bytes.resize(static_cast<std::size_t>(size - tail.start));
  std::size_t got = 0;
  while (got < tail.bytes.size()) {
    const ssize_t n =
        ::pread(fd, tail.bytes.data() + got, tail.bytes.size() - got, static_cast<off_t>(tail.start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(name + ": " + os_error_text(errno), ErrorKind::OSError);
    if (n == 0) break;  // cut shorter meanwhile
    got += static_cast<std::size_t>(n);
  }
  // Drops the zero bytes left over when the file shrank after fstat, so bytes holds only what was
  // read.
  tail.bytes.resize(got);
  return tail;
}

}  // namespace orvelvpn::platform
