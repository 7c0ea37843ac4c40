#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace orvelvpn {

// SHA-256 over bytes that arrive in pieces. OpenSSL on POSIX, the system's CNG on Windows.
// Throws orvelvpn::Error (kind "OSError") when the digest cannot be made.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything so far as lower-case hexadecimal; ends the hashing.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The SHA-256 digest of bytes as lower-case hexadecimal.
std::string sha256_hex(std::string_view bytes);

}  // namespace orvelvpn
