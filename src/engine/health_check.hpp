#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orvelvpn::engine {

// Receives one line of text; callable from any thread.
using LogCallback = std::function<void(const std::string&)>;

// URL -> "ok ({status})" or "failed: {error}", in the order the entries were added.
using HealthResults = std::vector<std::pair<std::string, std::string>>;

// Reached through the tunnel: an IP-echo API, a messenger's site, a video platform's 204 page.
extern const std::vector<std::string> DEFAULT_HEALTH_URLS;
// For the Russian selection, whose domestic hosts bypass the tunnel: a mail portal, the largest
// social network, a blog and news platform.
extern const std::vector<std::string> RUSSIA_HEALTH_URLS;

// Connecting and every wait for data of one probe.
inline constexpr std::chrono::milliseconds HEALTH_TIMEOUT{10000};

// What one check found: a text per URL, the passes counted from the probes' statuses, and
// the failures.
struct HealthReport {
  HealthResults results;              // in completion order; a URL listed twice keeps its last result
  std::size_t passed = 0;             // URLs whose last probe answered 200 or 204
  std::vector<std::string> failures;  // "{url}: {error}" per failed probe, in completion order

  // Throws orvelvpn::Error with the failure list unless at least two URLs passed.
  void require_passed() const;
};

// Probes every URL at once, directly (no proxy), and logs each result through `log` on the
// calling thread, in completion order; waits for every probe before it returns.
HealthReport _check_system_connection(const LogCallback& log,
                                      const std::vector<std::string>& health_urls = DEFAULT_HEALTH_URLS,
                                      std::chrono::milliseconds timeout = HEALTH_TIMEOUT);

}  // namespace orvelvpn::engine
