/*
 * Turns JSON documents into text and back, and replaces files by way of a temporary. Reading takes
 * the raw bytes through a byte-order-mark check and a depth scan before the parser sees them.
 * Writing fills a randomly named file beside the target, syncs and closes it, then renames it over
 * the target. AtomicWriter spreads these steps over its constructor, its write calls and one
 * commit, while write_atomic does them in a single call. Write failures are reported under the
 * target's name, not the temporary's.
 */
#include "common/json_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "common/error.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace orvelvpn::json_file {
namespace fs = std::filesystem;

namespace {

std::string utf8_of(const fs::path& p) {
  // In C++20 u8string() holds char8_t, so the bytes are copied over into a plain std::string.
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

[[noreturn]] void fail_write(const fs::path& path, const std::string& reason) {
  throw Error("Не удалось записать файл " + utf8_of(path) + ": " + reason, ErrorKind::OSError);
}

constexpr std::string_view TEMP_MARK = ".tmp-";
constexpr unsigned long long TEMP_NUMBERS = 1000000000ULL;

// For "dir/a.json" this gives a name like "dir/a.json.tmp-42". Staying in the target's directory
// keeps the later rename within one directory.
fs::path temp_name_for(const fs::path& path) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  auto name = path.filename();
  name += std::string(TEMP_MARK) + std::to_string(rng() % TEMP_NUMBERS);
  return path.parent_path() / name;
}

// A new temporary file for writing, nullptr with errno set on failure. On POSIX it is the
// owner's alone and never one that someone placed under that name.
std::FILE* open_temporary(const fs::path& tmp) {
#ifdef _WIN32
  return ::_wfopen(tmp.c_str(), L"wb");
#else
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    // Closing and removing may overwrite errno, which the caller reads for its message.
    const int err = errno;
    ::close(fd);
    std::error_code ignored;
    fs::remove(tmp, ignored);
    errno = err;
  }
  return f;
#endif
}

bool sync_file(std::FILE* f) {
  // fsync and _commit cover only what the system already has, so the stdio buffer must be flushed
  // first.
  if (std::fflush(f) != 0) return false;
#ifdef _WIN32
  return _commit(_fileno(f)) == 0;
#else
  return ::fsync(fileno(f)) == 0;
#endif
}

// Counted before parsing, so no document deeper than MAX_DEPTH is ever built. Brackets
// outside strings are always structure, whatever else is wrong with the text.
bool nested_too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With MAX_DEPTH at 64, the 64th open bracket passes and the 65th stops the scan.
      if (++depth > MAX_DEPTH) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::string dump_document(const Json& doc) {
  // JSON escapes line feeds inside strings, so the CR LF conversion touches only the layout's own
  // line ends.
  return text::to_crlf(doc.dump(2, ' ', false, Json::error_handler_t::replace));
}

Json parse_strict(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    throw Error("Файл JSON начинается с метки порядка байтов", ErrorKind::JSONDecodeError);
  }
  if (nested_too_deep(text)) {
    throw Error("Некорректный JSON: вложенность глубже " + std::to_string(MAX_DEPTH) + " уровней",
                ErrorKind::JSONDecodeError);
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    throw Error(std::string("Некорректный JSON: ") + e.what(), ErrorKind::JSONDecodeError);
  }
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("Не удалось прочитать файл " + utf8_of(path), ErrorKind::OSError);
  std::ostringstream buf;
  // An empty file sets the fail state on buf, not on in, so it is returned as an empty string;
  // read() then fails in the parser.
  buf << in.rdbuf();
  if (in.bad()) throw Error("Не удалось прочитать файл " + utf8_of(path), ErrorKind::OSError);
  return buf.str();
}

Json read(const fs::path& path) { return parse_strict(read_bytes(path)); }

void write(const fs::path& path, const Json& doc) { write_atomic(path, dump_document(doc)); }

// tmp_ is built from path_, so path_ must stay declared before it in the class.
AtomicWriter::AtomicWriter(fs::path path) : path_(std::move(path)), tmp_(temp_name_for(path_)) {
  file_ = open_temporary(tmp_);
  if (!file_) fail_write(path_, os_error_text(errno));
}

AtomicWriter::~AtomicWriter() { discard(); }

// Can be called repeatedly: both members are reset, so the destructor finds nothing left to do
// after a failed write or a finished commit.
void AtomicWriter::discard() noexcept {
  // Closed before the removal, because Windows does not delete a file that is open this way.
  if (file_) std::fclose(file_);
  file_ = nullptr;
  if (!tmp_.empty()) {
    std::error_code ignored;
    fs::remove(tmp_, ignored);
    tmp_.clear();
  }
}

void AtomicWriter::write(std::string_view bytes) {
  if (!file_) fail_write(path_, "файл уже закрыт");
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    // Saved before discard(), whose calls may change errno; EIO stands in when no reason was set.
    const int saved_errno = errno;
    discard();
    fail_write(path_, os_error_text(saved_errno ? saved_errno : EIO));
  }
}

void AtomicWriter::commit() {
  if (!file_) fail_write(path_, "файл уже закрыт");
  const bool synced = sync_file(file_);
  const int saved_errno = errno;
  const bool closed = std::fclose(file_) == 0;
  // The stream is gone even when fclose fails, and discard() must not close it a second time.
  file_ = nullptr;
  if (!synced || !closed) {
    discard();
    fail_write(path_, os_error_text(saved_errno ? saved_errno : EIO));
  }
  std::error_code ec;
  fs::rename(tmp_, path_, ec);
  if (ec) {
    discard();
    fail_write(path_, os_error_text(ec));
  }
  // The temporary now is the target; clearing the name keeps the destructor from trying to remove
  // it.
  tmp_.clear();
}

void write_atomic(const fs::path& path, std::string_view bytes) {
  const fs::path tmp = temp_name_for(path);
  std::FILE* f = open_temporary(tmp);
  if (!f) fail_write(path, os_error_text(errno));
  // The sync runs only after a complete write, and errno is saved before fclose can change it.
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && sync_file(f);
  const int saved_errno = errno;
  const bool closed = std::fclose(f) == 0;
  std::error_code ec;
  if (!written || !closed) {
    fs::remove(tmp, ec);
    fail_write(path, os_error_text(saved_errno ? saved_errno : EIO));
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    // A separate code keeps the rename's reason in ec for the message below.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    fail_write(path, os_error_text(ec));
  }
}

fs::path detail::_temporary_path_for(const fs::path& path) { return temp_name_for(path); }

bool is_temporary_of(std::string_view file_name, std::string_view target_name) {
  // Requires at least one character after the mark, since all_of below would accept an empty
  // number. For target "a.json", "a.json.tmp-123" passes with 14 characters against 11, while
  // "a.json.tmp-" is refused.
  if (file_name.size() <= target_name.size() + TEMP_MARK.size()) return false;
  if (file_name.substr(0, target_name.size()) != target_name) return false;
  file_name.remove_prefix(target_name.size());
  if (file_name.substr(0, TEMP_MARK.size()) != TEMP_MARK) return false;
  const std::string_view number = file_name.substr(TEMP_MARK.size());
  // At most as many digits as the largest number the writer picks.
  return number.size() <= std::to_string(TEMP_NUMBERS - 1).size() &&
         std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace orvelvpn::json_file
