#pragma once

#include <string>
#include <string_view>

namespace orvelvpn {

// The SHA-256 digest of bytes as lower-case hexadecimal. OpenSSL on POSIX, the system's
// CNG on Windows. Throws orvelvpn::Error (kind "OSError") when the digest cannot be made.
std::string sha256_hex(std::string_view bytes);

}  // namespace orvelvpn
