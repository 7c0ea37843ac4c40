#pragma once

#include <stdexcept>
#include <string>

namespace orvelvpn {

// Every failure of the program. what() is the user-readable Russian message; kind() names
// the failure for logs and error reports ("ValueError", "HTTPError", ...).
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::string kind = "Error")
      : std::runtime_error(message), kind_(std::move(kind)) {}

  const std::string& kind() const noexcept { return kind_; }

 private:
  std::string kind_;
};

}  // namespace orvelvpn
