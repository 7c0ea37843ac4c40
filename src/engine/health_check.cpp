#include "engine/health_check.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>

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

ProbeResult probe(const std::string& url, std::chrono::milliseconds timeout) {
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

namespace {

// Results handed from the probe threads to the checking thread, in completion order.
class Completions {
 public:
  void push(ProbeResult result) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      done_.push_back(std::move(result));
    }
    ready_.notify_one();
  }

  ProbeResult pop() {
    std::unique_lock<std::mutex> guard(mutex_);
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

void record(std::mutex& lock, HealthResults& results, const std::string& url, std::string text) {
  std::lock_guard<std::mutex> guard(lock);
  for (auto& entry : results) {
    if (entry.first == url) {
      entry.second = std::move(text);
      return;
    }
  }
  results.emplace_back(url, std::move(text));
}

}  // namespace

void _check_system_connection(const LogCallback& log, std::mutex& lock, HealthResults& health_results,
                              const std::vector<std::string>& health_urls,
                              std::chrono::milliseconds timeout) {
  {
    std::lock_guard<std::mutex> guard(lock);
    health_results.clear();
  }
  std::vector<std::string> failures;

  Completions completions;
  // Joined on every way out, so no probe thread outlives `completions`, even when the log
  // callback throws.
  struct Joiner {
    std::vector<std::thread> threads;
    ~Joiner() {
      for (auto& t : threads) t.join();
    }
  } pool;
  pool.threads.reserve(health_urls.size());
  for (const auto& url : health_urls) {
    pool.threads.emplace_back([&completions, url, timeout] { completions.push(probe(url, timeout)); });
  }
  const std::size_t started = pool.threads.size();

  for (std::size_t i = 0; i < started; ++i) {
    ProbeResult result = completions.pop();
    if (result.status) {
      record(lock, health_results, result.url, "ok (" + std::to_string(*result.status) + ")");
      if (log) log("Проверка подключения прошла: " + result.url);
    } else {
      const std::string error = result.error.value_or("");
      record(lock, health_results, result.url, "failed: " + error);
      if (log) log("Проверка " + result.url + " не прошла: " + error);
      failures.push_back(result.url + ": " + error);
    }
  }

  std::size_t passed = 0;
  {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& entry : health_results) {
      if (entry.second.rfind("ok", 0) == 0) ++passed;
    }
  }
  if (passed < 2) {
    std::string message = "health check: прошло меньше 2 из 3 проверок; ";
    for (std::size_t i = 0; i < failures.size(); ++i) {
      if (i > 0) message += "; ";
      message += failures[i];
    }
    throw Error(message, "RuntimeError");
  }
}

}  // namespace orvelvpn::engine
