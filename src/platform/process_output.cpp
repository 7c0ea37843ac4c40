/*
 * Turns the raw chunks from read_bytes into decoded lines or one remaining text. fill replaces
 * buffer_ once pos_ has reached its end, and read_line and read_all both consume from there, so
 * calls to them can be mixed on one stream. skip_lf_ remembers between calls that the last line
 * ended in CR.
 */
#include "common/text.hpp"
#include "platform/process.hpp"

namespace orvelvpn::platform {

bool ProcessOutput::fill() {
  if (eof_) return false;
  buffer_.resize(4096);
  const std::size_t n = read_bytes(buffer_.data(), buffer_.size());
  pos_ = 0;
  if (n == 0) {
    eof_ = true;
    buffer_.clear();
    return false;
  }
  buffer_.resize(n);
  return true;
}

bool ProcessOutput::read_line(std::string& line) {
  // Splitting on the bytes CR and LF is safe before decoding: in UTF-8 they only ever
  // stand for themselves.
  std::string raw;
  for (;;) {
    if (pos_ >= buffer_.size() && !fill()) {
      if (raw.empty()) return false;
      line = text::utf8_lossy(raw);
      return true;
    }
    // The LF of a CR LF is dropped on the next read, since looking for it right after the CR could
    // block until the child writes more. Chunks "a\r" and "\nb\n" thus give "a" at once, then "b",
    // with no empty line between.
    if (skip_lf_) {
      skip_lf_ = false;
      if (buffer_[pos_] == '\n') {
        ++pos_;
        continue;
      }
    }
    const std::size_t end = buffer_.find_first_of("\r\n", pos_);
    if (end == std::string::npos) {
      // The line goes on in the next chunk. Its bytes are gathered undecoded, so a UTF-8 character
      // split between two chunks is whole again when it is decoded.
      raw.append(buffer_, pos_, std::string::npos);
      pos_ = buffer_.size();
      continue;
    }
    raw.append(buffer_, pos_, end - pos_);
    skip_lf_ = buffer_[end] == '\r';
    pos_ = end + 1;
    line = text::utf8_lossy(raw);
    return true;
  }
}

std::string ProcessOutput::read_all() {
  std::string raw;
  for (;;) {
    if (pos_ >= buffer_.size() && !fill()) break;
    if (skip_lf_) {
      skip_lf_ = false;
      if (buffer_[pos_] == '\n') ++pos_;
    }
    raw.append(buffer_, pos_, std::string::npos);
    pos_ = buffer_.size();
  }
  return text::utf8_lossy(raw);
}

}  // namespace orvelvpn::platform
