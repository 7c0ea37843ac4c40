#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace orvelvpn {

// JSON that keeps member order; every document the program writes or reads is one.
using Json = nlohmann::ordered_json;

namespace json_file {

// The state-file layout: two-blank indent, ": " between key and value, non-ASCII
// unescaped (invalid UTF-8 replaced), CR LF line ends, no line break after the last line.
std::string dump_document(const Json& doc);

// Arrays and objects nested deeper than this make a document invalid: copying, dumping and
// comparing a document recurse once per level, and a 1 MB thread stack ends somewhere.
inline constexpr std::size_t MAX_DEPTH = 64;

// Parses text as JSON; throws orvelvpn::Error on invalid JSON, a leading byte-order mark
// (nlohmann's parser would skip the mark silently) or nesting deeper than MAX_DEPTH.
Json parse_strict(std::string_view text);

// Reads a whole file and parses it with parse_strict; throws orvelvpn::Error.
Json read(const std::filesystem::path& path);

// Writes dump_document(doc) through write_atomic.
void write(const std::filesystem::path& path, const Json& doc);

// Replaces a file atomically: a temporary file in the same directory, flushed, then
// renamed over the target. On failure the old file stays and no temporary file remains.
void write_atomic(const std::filesystem::path& path, std::string_view bytes);

// Writes a file piece by piece, for bodies too large to hold in memory, and puts it in place
// atomically on commit(). Until then the target stays as it was; a writer dropped without
// commit() removes its temporary file. Throws orvelvpn::Error.
class AtomicWriter {
 public:
  explicit AtomicWriter(std::filesystem::path path);
  ~AtomicWriter();
  AtomicWriter(const AtomicWriter&) = delete;
  AtomicWriter& operator=(const AtomicWriter&) = delete;

  void write(std::string_view bytes);
  void commit();

 private:
  void discard() noexcept;

  std::filesystem::path path_;
  std::filesystem::path tmp_;
  std::FILE* file_ = nullptr;
};

// Reads a whole file as bytes; throws orvelvpn::Error when it cannot.
std::string read_bytes(const std::filesystem::path& path);

// The temporary files of the atomic writes: on POSIX created new and for the owner only
// (0600); on Windows with the directory's inherited ACL. This is the one for path, a new
// random name each call.
namespace detail {
std::filesystem::path _temporary_path_for(const std::filesystem::path& path);
}  // namespace detail

// Whether file_name is a temporary made for a file named target_name
// ("<target_name>.tmp-<decimal number>"), as a process killed mid-write leaves behind.
bool is_temporary_of(std::string_view file_name, std::string_view target_name);

}  // namespace json_file
}  // namespace orvelvpn
