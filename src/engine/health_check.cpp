/*
 * Checks a connection by requesting several URLs at once, one thread each, and counting those that
 * answer 200 or 204. Each probe turns its outcome, failure included, into a ProbeResult and pushes
 * it to a queue; the calling thread pops and logs them as they complete. The results are then
 * reduced to one per URL in a HealthReport, and require_passed turns too few passes into an error.
 */
#include "engine/health_check.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "common/error.hpp"
#include "engine/health_check_internal.hpp"
#include "net/http_client.hpp"

namespace orvelvpn::engine {

const std::vector<std::string> DEFAULT_HEALTH_URLS = {
    "https://api.ipify.org/",
    "https://telegram.org/",
    "https://www.youtube.com/generate_204",
};

const std::vector<std::string> RUSSIA_HEALTH_URLS = {
    "https://mail.ru/",
    "https://vk.com/",
    "https://dzen.ru/",
};

namespace detail {

ProbeResult probe(const std::string& url, std::chrono::milliseconds timeout) {
  // On return exactly one of status and error is set; the callers tell success from failure by
  // status alone.
  ProbeResult result{url, std::nullopt, std::nullopt};
  try {
    net::Request request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"User-Agent", "OrvelVPN-health/1.0"}};
    request.timeout = timeout;
    // Only the head is read: twice the time-out (20 s by default) is plenty, and a probe that
    // trickles its head cannot hold the connection attempt.
    request.deadline = 2 * timeout;
    request.max_body = 0;  // only the status matters
    request.proxy = net::ProxyMode::Direct;
    request.trust = net::Trust::System;
    const net::Response response = net::request(request);
    if (response.status == 200 || response.status == 204) {
      result.status = response.status;
    } else {
      result.error = url + " вернул HTTP " + std::to_string(response.status);
    }
  } catch (const std::exception& e) {
    result.error = e.what();
  } catch (...) {
    result.error = "неизвестная ошибка";
  }
  return result;
}

}  // namespace detail

namespace {

using detail::ProbeResult;

// Results handed from the probe threads to the checking thread, in completion order.
class Completions {
 public:
  void push(ProbeResult result) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      done_.push_back(std::move(result));
    }
    // One wake-up is enough, as a single thread pops.
    ready_.notify_one();
  }

  ProbeResult pop() {
    std::unique_lock<std::mutex> guard(mutex_);
    // The condition also covers a result pushed before the wait began, whose notification nobody
    // heard.
    ready_.wait(guard, [this] { return !done_.empty(); });
    ProbeResult result = std::move(done_.front());
    done_.pop_front();
    return result;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ProbeResult> done_;
};

// One entry per URL: a URL listed twice keeps the result that came last.
void record(std::vector<ProbeResult>& latest, ProbeResult result) {
  for (auto& entry : latest) {
    if (entry.url == result.url) {
      entry = std::move(result);
      return;
    }
  }
  latest.push_back(std::move(result));
}

}  // namespace

void HealthReport::require_passed() const {
  // The threshold is a fixed 2 whatever the length of the list, so a list with fewer than two
  // distinct URLs cannot pass.
  if (passed < 2) {
    std::string message = "health check: прошло меньше 2 из 3 проверок; ";
    for (std::size_t i = 0; i < failures.size(); ++i) {
      if (i > 0) message += "; ";
      message += failures[i];
    }
    throw Error(message, ErrorKind::RuntimeError);
  }
}

HealthReport _check_system_connection(const LogCallback& log, const std::vector<std::string>& health_urls,
                                      std::chrono::milliseconds timeout) {
  HealthReport report;
  std::vector<ProbeResult> latest;
  Completions completions;
  {
    // Joined on every way out, before `completions` goes, even when the log callback throws.
    std::vector<std::jthread> probes;
    probes.reserve(health_urls.size());
    for (const auto& url : health_urls) {
      // The URL is copied into the thread, while completions is shared by reference and so has to
      // outlive the joins.
      probes.emplace_back([&completions, url, timeout] { completions.push(detail::probe(url, timeout)); });
    }
    // One pop per thread, matching the one push each makes; a further pop would block for good.
    // Log lines and failures therefore follow completion order, not list order.
    for (std::size_t i = 0; i < probes.size(); ++i) {
      ProbeResult result = completions.pop();
      if (result.status) {
        if (log) log("Проверка подключения прошла: " + result.url);
      } else {
        const std::string error = result.error.value_or("");
        if (log) log("Проверка " + result.url + " не прошла: " + error);
        report.failures.push_back(result.url + ": " + error);
      }
      record(latest, std::move(result));
    }
  }
  // passed counts distinct URLs: one listed twice that fails and then answers 200 gives a single
  // "ok (200)" and one pass, though its failure stays in failures.
  for (const auto& entry : latest) {
    if (entry.status) {
      report.results.emplace_back(entry.url, "ok (" + std::to_string(*entry.status) + ")");
      ++report.passed;
    } else {
      report.results.emplace_back(entry.url, "failed: " + entry.error.value_or(""));
    }
  }
  return report;
}

}  // namespace orvelvpn::engine
