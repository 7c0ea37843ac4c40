#pragma once

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace orvelvpn {

// What failed. Logs and error reports carry the kind's name, exactly as listed here;
// Exception stands for a failure that is not an Error (a std::exception or anything else).
enum class ErrorKind {
  Error,
  Exception,
  OSError,
  ValueError,
  RuntimeError,
  FileNotFoundError,
  KeyError,
  OverflowError,
  UnicodeDecodeError,
  JSONDecodeError,
  UpdateCheckError,
  UpdateDownloadError,
  InvalidURL,
  NameResolutionError,
  ConnectionError,
  ProxyError,
  TLSError,
  TimeoutError,
  HTTPError,
  ProtocolError,
  ResponseTooLarge,
  InsecureRedirectError,
  NetworkError,
};

// The name logs and reports carry ("OSError", ...).
inline const std::string& kind_name(ErrorKind kind) {
  static const std::array<std::string, 23> names = {"Error",
                                                    "Exception",
                                                    "OSError",
                                                    "ValueError",
                                                    "RuntimeError",
                                                    "FileNotFoundError",
                                                    "KeyError",
                                                    "OverflowError",
                                                    "UnicodeDecodeError",
                                                    "JSONDecodeError",
                                                    "UpdateCheckError",
                                                    "UpdateDownloadError",
                                                    "InvalidURL",
                                                    "NameResolutionError",
                                                    "ConnectionError",
                                                    "ProxyError",
                                                    "TLSError",
                                                    "TimeoutError",
                                                    "HTTPError",
                                                    "ProtocolError",
                                                    "ResponseTooLarge",
                                                    "InsecureRedirectError",
                                                    "NetworkError"};
  static_assert(static_cast<std::size_t>(ErrorKind::NetworkError) + 1 == std::tuple_size_v<decltype(names)>);
  return names[static_cast<std::size_t>(kind)];
}

// Every failure of the program. what() is the user-readable Russian message; kind() names
// the failure for logs and error reports.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, ErrorKind kind = ErrorKind::Error)
      : std::runtime_error(message), kind_(kind) {}

  ErrorKind error_kind() const noexcept { return kind_; }
  const std::string& kind() const noexcept { return kind_name(kind_); }

 private:
  ErrorKind kind_;
};

}  // namespace orvelvpn
