#pragma once

#include <chrono>
#include <functional>
#include <mutex>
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

// Probes every URL at once, directly (no proxy), and fails unless at least two answer 200 or 204.
// Results are recorded into `health_results` under `lock` and logged through `log`, on the
// calling thread, in completion order; waits for every probe before deciding. Throws
// orvelvpn::Error with the failure list.
void _check_system_connection(const LogCallback& log, std::mutex& lock, HealthResults& health_results,
                              const std::vector<std::string>& health_urls = DEFAULT_HEALTH_URLS,
                              std::chrono::milliseconds timeout = HEALTH_TIMEOUT);

}  // namespace orvelvpn::engine
