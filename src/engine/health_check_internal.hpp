#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace orvelvpn::engine::detail {

struct ProbeResult {
  std::string url;
  std::optional<int> status;         // only on success
  std::optional<std::string> error;  // only on failure
};

// One GET of `url`, directly and with system trust; never throws.
ProbeResult probe(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace orvelvpn::engine::detail
