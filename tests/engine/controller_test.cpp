#include "engine/controller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "common/error.hpp"
#include "common/json_file.hpp"
#include "common/text.hpp"
#include "engine/controller_internal.hpp"
#include "platform/memory_internet_settings.hpp"
#include "platform/paths.hpp"
#include "profile/data_files.hpp"
#include "profile/sing_box_config.hpp"
#include "support/local_server.hpp"
#include "support/os.hpp"
#include "support/processes.hpp"
#include "support/sing_box_standin.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace orvelvpn::engine {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Everything the controller logs, safe to read while other threads write.
class LogSink : public std::enable_shared_from_this<LogSink> {
 public:
  // The callback owns a share of the sink, so a line that comes late still has somewhere to go.
  // The sink must itself be held by a shared_ptr, otherwise shared_from_this() throws.
  LogCallback callback() {
    return [self = shared_from_this()](const std::string& line) { self->add(line); };
  }
  void add(const std::string& line) {
    {
      std::lock_guard guard(mutex_);
      lines_.push_back(line);
    }
    // Notified after the lock is released, so a woken waiter can take the mutex straight away.
    cv_.notify_all();
  }
  // Returns a copy, because a reference would be read outside the lock while other threads append.
  std::vector<std::string> lines() const {
    std::lock_guard guard(mutex_);
    return lines_;
  }
  // Counts lines that are equal as a whole; a line that only contains the text does not count.
  std::size_t count(const std::string& line) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }
  // Looks at the whole history, so a line logged before the call counts too. To wait for a line of
  // a second run, pass 2 for `times`. Returns false on a timeout.
  bool wait_for(const std::string& line, std::size_t times = 1, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock guard(mutex_);
    return cv_.wait_for(guard, timeout, [&] {
      return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line)) >= times;
    });
  }
  // The stand-in's "pid N" line, waited for.
  int wait_for_pid(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock guard(mutex_);
    // The result is not looked at: after a timeout standin_pid() finds no line and gives -1.
    cv_.wait_for(guard, timeout, [&] {
      return std::any_of(lines_.begin(), lines_.end(), [](const auto& l) { return l.rfind("pid ", 0) == 0; });
    });
    // standin_pid() takes the same mutex through lines(). Calling it with the lock still held
    // would deadlock.
    guard.unlock();
    return standin_pid();
  }
  // The stand-in's "pid N" line.
  int standin_pid() const {
    // The first pid line wins, so a sink shared by two launches keeps giving the first process.
    // For "pid 4321" the text from position 4 on is 4321.
    for (const auto& l : lines()) {
      if (l.rfind("pid ", 0) == 0) return std::stoi(l.substr(4));
    }
    return -1;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Health-check endpoints on a local HTTPS server; `on_request` runs inside each request
// before it is answered, so a test can act while the check is in flight.
class HealthServer {
 public:
  HealthServer() {
    for (const char* name : {"d1", "d2", "d3", "r1", "r2", "r3", "up", "down1", "down2"}) {
      // Names that begin with "down" answer 503 and the others 204, so a test picks passing and
      // failing checks by name.
      const int status = std::string(name).rfind("down", 0) == 0 ? 503 : 204;
      server_.on(std::string("/") + name, [this, status](const httplib::Request&, httplib::Response& res) {
        // The hook is copied under the lock and run outside it. A hook that blocks, for instance
        // by stopping the controller, then holds up neither the other requests nor a call that
        // replaces it.
        std::function<void()> hook;
        {
          std::lock_guard guard(mutex_);
          hook = on_request_;
        }
        if (hook) hook();
        res.status = status;
      });
    }
  }
  std::string url(const std::string& name) const { return server_.url("/" + name); }
  // Passing nullptr removes the hook. A request that has already copied the old one still runs it.
  void on_request(std::function<void()> hook) {
    std::lock_guard guard(mutex_);
    on_request_ = std::move(hook);
  }

 private:
  test::ScopedEnv trust_ = test::TestCa::shared().trust();
  test::LocalServer server_{test::LocalServer::Scheme::Https};
  std::mutex mutex_;
  std::function<void()> on_request_;
};

// "REALITY" gives a TCP tunnel with a key and a short id; any other kind gives TLS over WebSocket.
// The number makes names and servers differ, and taking it modulo 10 keeps the uuid at its proper
// length.
profile::VlessProfile tunnel(const std::string& kind, int n) {
  profile::VlessProfile p;
  p.name = "Германия " + std::to_string(n);
  p.uuid = "11111111-2222-3333-4444-55555555555" + std::to_string(n % 10);
  p.server = "de" + std::to_string(n) + ".orvelvpn.example";
  p.port = 443;
  p.sni = p.server;
  if (kind == "REALITY") {
    p.security = "reality";
    p.transport = "tcp";
    p.public_key = "pk";
    p.short_id = "ab";
  } else {
    p.security = "tls";
    p.transport = "ws";
    p.ws_path = "/ws";
    p.ws_host = p.server;
  }
  return p;
}

// Two WebSocket tunnels and one REALITY tunnel, which is where the "WSS: 2, REALITY: 1" in the
// expected log line comes from. Valid indices are 0 to 2.
profile::StoredProfile three_tunnels() {
  profile::StoredProfile p;
  p.local_id = "0123abcd";
  p.source = "test";
  p.profiles = {tunnel("WSS", 1), tunnel("REALITY", 2), tunnel("WSS", 3)};
  return p;
}

using test::process_gone;

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { test::install_sing_box_standin(base_.path()); }

  // The waits are cut to fractions of a second so that a start is quick. Tests that need a certain
  // moment to last longer raise a single wait in their own copy. The addresses are listed in
  // ascending order, which a comparison with sorted results relies on.
  ControllerOptions options() const {
    ControllerOptions o;
    o.base_dir = base_.path();
    o.settle_wait = 0ms;
    o.early_exit_wait = 100ms;
    o.tun_wait = 100ms;
    o.terminate_wait = 2s;
    o.kill_wait = 2s;
    o.default_health_urls = {health_.url("d1"), health_.url("d2"), health_.url("d3")};
    o.russia_health_urls = {health_.url("r1"), health_.url("r2"), health_.url("r3")};
    o.health_timeout = 2s;
    return o;
  }

  // Runs the stand-in with `script`.
  void script(const std::string& s) { script_.emplace("ORVELVPN_STANDIN_SCRIPT", s); }

  // Puts a system proxy on a managed loopback port where nothing answers: a restore or
  // clean-up switches it off.
  void dead_proxy() {
    store_.put("ProxyEnable", platform::SettingsValue::of_number(1));
    store_.put("ProxyServer", platform::SettingsValue::of_string("127.0.0.1:2080"));
  }
  // Gives 0 both for a proxy that is switched off and for a value that is not there.
  std::uint64_t proxy_enable() const {
    const auto v = store_.get("ProxyEnable");
    return v ? v->number : 0;
  }

  test::TempProfile home_;
  test::TempDir base_;
  std::optional<test::ScopedEnv> script_;
  platform::MemoryInternetSettings store_;
  // Refers to the store above it, so the order of these two members matters.
  platform::ScopedInternetSettings scoped_store_{store_};
  HealthServer health_;
  std::shared_ptr<LogSink> log_ = std::make_shared<LogSink>();
};

TEST_F(ControllerTest, StartsVerifiesAndStopsAndASecondStartChangesNothing) {
  script("pid;hang");
  SingBoxController c(log_->callback(), options());
  EXPECT_FALSE(c.connected());
  EXPECT_EQ(c.io_counters(), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));

  c.start(three_tunnels(), std::vector<int>{0, 1, 2}, "Германия");
  EXPECT_TRUE(c.connected());
  // On Windows in the program's kill-on-close job, so a crash of ours takes the tunnel down.
#ifdef _WIN32
  EXPECT_TRUE(test::os::process_in_job(log_->wait_for_pid()));
#endif
  EXPECT_EQ(c.snapshot().transport, "Германия · авто-выбор туннеля");
  EXPECT_EQ(c.core_status(), CoreStatus::started);
  EXPECT_EQ(c.last_error(), "");
  EXPECT_EQ(c.snapshot().health_results.size(), 3u);
  // Kept to compare with the log after the second start, which must not add a line.
  const auto lines = log_->lines();
  EXPECT_THAT(lines, Contains("Германия: перебираю все доступные туннели через авто-выбор sing-box: "
                              "WSS: 2, REALITY: 1..."));
  EXPECT_THAT(lines, Contains("Запускаю sing-box..."));
  EXPECT_EQ(lines.back(),
            "Подключено через Германия · авто-выбор туннеля. Системный прокси не используется.");

  const auto process = c.process();
  // Other indices and another country are passed on purpose. While a process runs they must have
  // no effect on the log, the process or the transport.
  c.start(three_tunnels(), std::vector<int>{0}, "Финляндия");
  EXPECT_EQ(log_->lines(), lines);
  EXPECT_EQ(c.process(), process);
  EXPECT_EQ(c.snapshot().transport, "Германия · авто-выбор туннеля");

  c.stop();
  EXPECT_FALSE(c.connected());
  EXPECT_EQ(c.process(), nullptr);
  // The test's own handle shows that the process really ended, and was not merely forgotten by the
  // controller.
  EXPECT_FALSE(process->running());
  EXPECT_EQ(c.core_status(), CoreStatus::stopped);
  EXPECT_EQ(c.snapshot().transport, "Германия · авто-выбор туннеля");  // still names the last connection
  EXPECT_EQ(log_->count("Останавливаю подключение..."), 1u);
  EXPECT_EQ(log_->lines().back(), "Отключено.");
}

// Each case starts a fresh controller and reads the outcome from two places: the addresses that
// were probed, and the configuration written for sing-box.
TEST_F(ControllerTest, TheExitChoosesTheUrlSetAndTheDirectSuffixesAndTheNameTheTransport) {
  script("hang");
  const auto o = options();
  struct Case {
    std::optional<std::string> name;
    TunnelExit exit;
    std::vector<std::string> urls;
    bool suffixes;
  } cases[] = {
      {"Россия", TunnelExit::domestic, o.russia_health_urls, false},
      {"Германия", TunnelExit::abroad, o.default_health_urls, true},
      {"Финляндия", TunnelExit::abroad, o.default_health_urls, true},
      {std::nullopt, TunnelExit::abroad, o.default_health_urls, true},
  };
  for (const auto& k : cases) {
    SingBoxController c(log_->callback(), o);
    // Without a name the short form of start is called, which tries the profile's tunnels as an
    // exit abroad and names the transport "Авто".
    if (k.name) {
      c.start(three_tunnels(), std::nullopt, *k.name, k.exit);
    } else {
      c.start(three_tunnels());
    }
    std::vector<std::string> probed;
    for (const auto& [url, result] : c.snapshot().health_results) probed.push_back(url);
    // Sorted so that the comparison does not depend on the order in which the results are kept.
    std::sort(probed.begin(), probed.end());
    EXPECT_EQ(probed, k.urls);
    const Json config = json_file::read(profile::SING_BOX_CONFIG_PATH());
    EXPECT_EQ(config["outbounds"][0]["type"], "urltest");
    // sing-box's own choice of tunnel tests against the first address of the same set that the
    // controller probes.
    EXPECT_EQ(config["outbounds"][0]["url"], k.urls.front());
    // Only a tunnel that ends abroad gets DNS rules; for the domestic exit the list is written
    // empty.
    EXPECT_EQ(config["dns"]["rules"].empty(), !k.suffixes);
    EXPECT_EQ(c.snapshot().transport, k.name.value_or("Авто") + " · авто-выбор туннеля");
    c.stop();
  }
}

TEST_F(ControllerTest, ABadSelectionFailsWithoutWritingTheConfiguration) {
  script("hang");
  // An empty choice, an index below the range, one just past the end, and a valid index together
  // with a bad one. The last shows that a single bad index rejects the whole choice.
  const std::vector<int> selections[] = {{}, {-1}, {3}, {0, 3}};
  for (const auto& selection : selections) {
    SingBoxController c(log_->callback(), options());
    try {
      c.start(three_tunnels(), selection, "Германия");
      ADD_FAILURE() << "started";
    } catch (const Error& e) {
      // The thrown text carries a prefix, while last_error() holds the bare reason, so the two are
      // compared separately.
      EXPECT_EQ(std::string(e.what()), std::string(START_FAILED_PREFIX) + NO_TUNNELS_MESSAGE);
    }
    EXPECT_EQ(c.last_error(), NO_TUNNELS_MESSAGE);
    EXPECT_EQ(c.core_status(), CoreStatus::stopped);
  }
  EXPECT_FALSE(std::filesystem::exists(profile::SING_BOX_CONFIG_PATH()));
  EXPECT_THAT(log_->lines(), Not(Contains("Запускаю sing-box...")));
  // The four controllers share one sink, so the count is one line for each choice in the list.
  EXPECT_EQ(log_->count(std::string("Автовыбор профиля не прошёл проверку: ") + NO_TUNNELS_MESSAGE), 4u);
}

TEST_F(ControllerTest, AMissingSingBoxFailsBeforeAnythingIsWritten) {
  std::filesystem::remove(sing_box_path(base_.path()));
  SingBoxController c(log_->callback(), options());
  try {
    c.start(three_tunnels());
    ADD_FAILURE() << "started";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), std::string(START_FAILED_PREFIX) + NO_SING_BOX_MESSAGE);
  }
  EXPECT_EQ(c.last_error(), NO_SING_BOX_MESSAGE);
  // Not even the data directory may exist, which puts the check for the program ahead of every
  // write.
  EXPECT_FALSE(std::filesystem::exists(profile::APP_DIR()));
}

TEST_F(ControllerTest, AnEarlyExitGivesItsCode) {
  script("err:FATAL decode config\\n;exit:1");
  auto o = options();
  o.early_exit_wait = 2s;  // room for a slow start of the stand-in on a busy machine
  SingBoxController c(log_->callback(), o);
  EXPECT_THROW(c.start(three_tunnels()), Error);
  EXPECT_EQ(c.last_error(), "sing-box завершился сразу после запуска, код 1");
  EXPECT_EQ(c.core_status(), CoreStatus::stopped);
  EXPECT_EQ(c.process(), nullptr);
  // The process was already gone, so there was nothing to stop and the line must not appear.
  EXPECT_EQ(log_->count("Останавливаю подключение..."), 0u);
  // The output is read on another thread, so the line may come only after start has thrown.
  EXPECT_TRUE(log_->wait_for("FATAL decode config"));
}

TEST_F(ControllerTest, AFailedHealthCheckStopsSingBoxAndLeavesTheProxyAlone) {
  script("pid;hang");
  auto o = options();
  // One of three checks passes, which is below the two that are needed.
  o.default_health_urls = {health_.url("down1"), health_.url("up"), health_.url("down2")};
  // Set while the check runs, after the proxy clean-up before the launch.
  health_.on_request([this] { dead_proxy(); });
  SingBoxController c(log_->callback(), o);
  try {
    c.start(three_tunnels());
    ADD_FAILURE() << "started";
  } catch (const Error& e) {
    // The message goes on with the address of a failed check. Only the common start of the two
    // names is compared, since either may come first.
    EXPECT_THAT(e.what(), StartsWith(std::string(START_FAILED_PREFIX) +
                                     "health check: прошло меньше 2 из 3 проверок; " + health_.url("down")));
  }
  EXPECT_THAT(c.last_error(), StartsWith("health check: "));
  EXPECT_EQ(c.core_status(), CoreStatus::stopped);
  EXPECT_FALSE(c.connected());
  EXPECT_EQ(log_->count("Останавливаю подключение..."), 1u);
  EXPECT_EQ(log_->count("Отключено."), 0u);
  // The clean-up after a failed check must not touch the proxy settings: the value put in during
  // the check is still 1, and no change was announced.
  EXPECT_EQ(proxy_enable(), 1u);
  EXPECT_TRUE(store_.notifications().empty());
  // Stopped before it may even have said its pid (a slow start): its output has ended.
  ASSERT_TRUE(c.snapshot().reader_thread->wait_finished(10s));
  // Without a pid there is nothing to look up; the ended output above is then the only sign that
  // the process is gone.
  if (const int pid = log_->standin_pid(); pid > 0) {
    EXPECT_TRUE(process_gone(pid)) << pid;
  }
}

TEST_F(ControllerTest, AFailingProxyRestoreBeforeTheLaunchIsNotWrapped) {
  script("hang");
  // With the settings key missing, the proxy restore at the beginning of start fails.
  store_.set_key_exists(false);
  SingBoxController c(log_->callback(), options());
  try {
    c.start(three_tunnels());
    ADD_FAILURE() << "started";
  } catch (const Error& e) {
    // The error comes from before the part of start that adds the prefix, so it arrives with its
    // own text. For the same reason nothing is logged and no configuration is written.
    EXPECT_THAT(e.what(), Not(HasSubstr(START_FAILED_PREFIX)));
  }
  EXPECT_TRUE(log_->lines().empty());
  EXPECT_FALSE(std::filesystem::exists(profile::SING_BOX_CONFIG_PATH()));
}

TEST_F(ControllerTest, StopWithoutRestoreKillsAStandInThatIgnoresTerminate) {
  script("ignore-term;pid;hang");
  auto o = options();
  // Shortens the time given to a polite stop, so that the forced kill follows after 200 ms and not
  // after the fixture's 2 seconds.
  o.terminate_wait = 200ms;
  SingBoxController c(log_->callback(), o);
  c.start(three_tunnels());
  const int pid = log_->wait_for_pid();  // it ignores the terminate request from now on
  dead_proxy();
  c.stop(false);
  EXPECT_TRUE(process_gone(pid)) << pid;
  EXPECT_EQ(c.core_status(), CoreStatus::stopped);
  EXPECT_EQ(log_->count("Останавливаю подключение..."), 1u);
  // A stop without a restore leaves out the closing line as well as the proxy: the value set above
  // stays 1.
  EXPECT_EQ(log_->count("Отключено."), 0u);
  EXPECT_EQ(proxy_enable(), 1u);
}

TEST_F(ControllerTest, StopOfAnExitedProcessSkipsTheStoppingLine) {
  // The sleep leaves time for start to finish its waits and checks before the process ends by
  // itself.
  script("out:running\\n;sleep:3000;exit:0");
  SingBoxController c(log_->callback(), options());
  c.start(three_tunnels());
  const auto process = c.process();
  ASSERT_TRUE(process->wait_for(10s));
  // connected() looks at the process, while the status is only what was last recorded, so the two
  // can differ until a stop or a tick.
  EXPECT_FALSE(c.connected());
  EXPECT_EQ(c.core_status(), CoreStatus::started);  // until someone notices
  dead_proxy();
  c.stop();
  // The process had already ended, so the stopping line is left out. The restore and the closing
  // line still follow, as a plain stop() does them whether or not a process was left.
  EXPECT_EQ(log_->count("Останавливаю подключение..."), 0u);
  EXPECT_EQ(log_->lines().back(), "Отключено.");
  EXPECT_EQ(c.core_status(), CoreStatus::stopped);
  EXPECT_EQ(proxy_enable(), 0u);  // restored and cleared
}

TEST_F(ControllerTest, OfTwoThreadsStoppingAtOnceOneStopsTheProcess) {
  script("pid;hang");
  SingBoxController c(log_->callback(), options());
  c.start(three_tunnels());
  std::atomic<int> done{0};
  // The counter goes up only after stop has returned, so the main thread's loop lasts as long as
  // either stop does.
  std::thread a([&] { c.stop(), ++done; });
  std::thread b([&] { c.stop(), ++done; });
  while (done < 2) c.connected(), c.io_counters(), c.snapshot(), std::this_thread::yield();
  a.join();
  b.join();
  // One caller finds the process and stops it, the other finds none, but both finish the restore
  // and log the closing line: one line against two.
  EXPECT_EQ(log_->count("Останавливаю подключение..."), 1u);
  EXPECT_EQ(log_->count("Отключено."), 2u);
  EXPECT_TRUE(process_gone(log_->standin_pid()));
}

// Another thread stops the controller while start still runs (the tick finding sing-box
// dead, the expiry, exit): start must fail, never report a connection without a running
// process, and the process launched is stopped once.
TEST_F(ControllerTest, AStopFromAnotherThreadDuringStartFailsIt) {
  enum class When { BeforeTheLaunch, TunWait, HealthCheck };
  for (const When when : {When::BeforeTheLaunch, When::TunWait, When::HealthCheck}) {
    SCOPED_TRACE(static_cast<int>(when));
    script("pid;out:ready\\n;hang");
    auto o = options();
    // The chosen wait is stretched so that the stop surely falls inside it: 1.5 seconds before the
    // launch, or 3 seconds after it. The health check needs no stretching, since the stop runs
    // inside a request.
    if (when == When::BeforeTheLaunch) o.settle_wait = 1500ms;
    if (when == When::TunWait) o.tun_wait = 3s;
    // A new sink for each pass, so that counts, the "ready" line and the pid do not mix with those
    // of the pass before.
    auto log = std::make_shared<LogSink>();
    SingBoxController c(log->callback(), o);
    std::thread tick;
    std::once_flag once;
    if (when == When::BeforeTheLaunch) {
      // Start sets the status afresh before it settles: the stop comes after that.
      c.mark_failed("before the start");
      tick = std::thread([&] {
        // The deadline keeps the thread from spinning for good if the status does not change; it
        // then calls stop anyway.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (c.core_status() != CoreStatus::stopped && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(1ms);
        c.stop();
      });
    } else if (when == When::TunWait) {
      tick = std::thread([&] {
        // A failed ASSERT leaves only this lambda. The start then goes on undisturbed, and the
        // checks below report it.
        ASSERT_TRUE(log->wait_for("ready"));
        c.stop();
      });
    } else {
      // Three checks run the hook, but only the first one stops the controller. The others wait in
      // call_once until that stop is done, so no check is answered before it.
      health_.on_request([&] { std::call_once(once, [&] { c.stop(); }); });
    }
    try {
      c.start(three_tunnels());
      ADD_FAILURE() << "started";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string(START_FAILED_PREFIX) + STOPPED_DURING_START_MESSAGE);
    }
    // In the health check case no thread was created, and joining an empty std::thread throws.
    if (tick.joinable()) tick.join();
    // The hook refers to variables of this pass by reference, so it is removed before they go out
    // of scope.
    health_.on_request(nullptr);
    EXPECT_FALSE(c.connected());
    EXPECT_EQ(c.core_status(), CoreStatus::stopped);
    EXPECT_EQ(c.last_error(), STOPPED_DURING_START_MESSAGE);
    EXPECT_EQ(log->count("Останавливаю подключение..."), 1u);
    EXPECT_THAT(log->lines(), Not(Contains(HasSubstr("Подключено через"))));
    ASSERT_TRUE(c.snapshot().reader_thread->wait_finished(10s));  // the output has ended: sing-box is gone
    const int pid = log->standin_pid();
    if (pid > 0) {
      EXPECT_TRUE(process_gone(pid)) << pid;
    }
  }
}

TEST_F(ControllerTest, OutputGoesToTheFileWithEmptyLinesAndToTheLogWithout) {
  const auto log_path = profile::LOG_DIR() / "sing-box.log";
  // Text from an earlier run must still be at the front of the file afterwards, which shows that
  // the log is appended to.
  test::write_file(log_path, std::string("earlier run") + SING_BOX_LOG_LINE_BREAK);
  script(
      "out:first  \\n\\n\\tsecond\\t \\r\\nthird\\rлиния\\xc2\\xa0\\n;err:bad \\xff\\n;"
      "out:\\x1b[36mINFO\\x1b[0m tun \\x1b[0m\\n;hang");
  SingBoxController c(log_->callback(), options());
  c.start(three_tunnels());
  ASSERT_TRUE(log_->wait_for("bad \xEF\xBF\xBD"));  // all of it written, however slow the start
  c.stop(false);
  // The process is stopped, but its last output may still be on its way. The file is complete only
  // when the reader thread has ended.
  ASSERT_TRUE(c.snapshot().reader_thread->wait_finished(10s));
  const std::string nl = SING_BOX_LOG_LINE_BREAK;
  // Blanks at the end of a line are cut, the no-break space included, while the leading tab stays.
  // A lone carriage return ends a line too, the invalid byte becomes U+FFFD, and the colour codes
  // are gone.
  EXPECT_EQ(test::read_file(log_path), "earlier run" + nl + "first" + nl + nl + "\tsecond" + nl + "third" +
                                           nl + "линия" + nl + "bad \xEF\xBF\xBD" + nl + "INFO tun" + nl);
  std::vector<std::string> output;
  for (const auto& l : log_->lines()) {
    if (l == "first" || l == "\tsecond" || l == "third" || l == "линия" || l.rfind("bad", 0) == 0 ||
        l.find("tun") != std::string::npos || l.empty()) {
      output.push_back(l);
    }
  }
  EXPECT_EQ(output, (std::vector<std::string>{"first", "\tsecond", "third", "линия", "bad \xEF\xBF\xBD",
                                              "INFO tun"}));
}

TEST(OutputLines, TerminalSequencesAreRemovedAndTheTextKept) {
  // A sequence cut off by the end of the line takes the rest with it, while an ESC that starts no
  // sequence stays. When a byte that cannot belong to the sequence breaks it off, only its opening
  // is removed, so "12" and the letter after it are kept. Some literals are split so that a hex
  // escape does not take in the characters after it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\x1b[36mINFO\x1b[0m[0000] inbound/tun started", "INFO[0000] inbound/tun started"},
      {"\x1b[1;31mERROR\x1b[0m x", "ERROR x"},
      {"a\x1b]0;title\x07"
       "b",
       "ab"},
      {"a\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\b", "alinkb"},
      {"\xc2\x9b"
       "32mgreen\xc2\x9b"
       "0m \xc2\x9d"
       "2;t\xc2\x9cok",
       "green ok"},
      {"cut \x1b[3", "cut "},
      {"cut \x1b]0;never ended", "cut "},
      {"plain ESC \x1b alone, линия [0m", "plain ESC \x1b alone, линия [0m"},
      {"\x1b[12\xd0\xbb", "12\xd0\xbb"},
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(detail::_strip_escape_sequences(line), expected) << line;
  }
}

TEST_F(ControllerTest, ByteCountersCountFromEachConnectionsOwnStart) {
  if (test::os::under_wine()) GTEST_SKIP() << "Wine's GetProcessIoCounters answers zeros";
  // Moves bytes before the counters' bases are taken, then again well after.
  script("io:4000000;out:early\\n;sleep:2000;io:1000000;out:moved\\n;hang");
  auto o = options();
  // The bases are taken after this wait. Within 800 ms the first four million bytes have been
  // moved, and the second burst comes only after the 2 second sleep.
  o.tun_wait = 800ms;
  SingBoxController c(log_->callback(), o);
  c.start(three_tunnels());
  const auto [sent0, received0] = c.io_counters();
  // A counter that included the traffic from before the bases were taken would show at least
  // 4000000 here.
  EXPECT_LT(sent0, 4000000u);
  EXPECT_LT(received0, 4000000u);
  ASSERT_TRUE(log_->wait_for("moved"));
  const auto [sent1, received1] = c.io_counters();
  // The lower bound shows that the later burst is counted; the upper bound below shows that the
  // early one is still left out.
  EXPECT_GE(sent1, 1000000u);
  EXPECT_GE(received1, 1000000u);
  EXPECT_LT(sent1, 4000000u);
  const auto first_bases = c.snapshot().io_bases;
  c.stop();
  EXPECT_EQ(c.io_counters(), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
  EXPECT_EQ(c.snapshot().io_bases, first_bases);  // stop keeps them

  // The second process moves less in all than the first one's bases: counting from
  // those would stay at 0.
  script("out:early\\n;sleep:2000;io:1000000;out:moved\\n;hang");
  c.start(three_tunnels());
  // The first run's "moved" is still in the sink, so the second run's line is the second one.
  ASSERT_TRUE(log_->wait_for("moved", 2));
  const auto [sent2, received2] = c.io_counters();
  EXPECT_GE(sent2, 1000000u);
  EXPECT_GE(received2, 1000000u);
  // The new bases are lower than the old ones, which shows that they were taken afresh from the
  // second process.
  EXPECT_LT(c.snapshot().io_bases.first, first_bases.first);
  c.stop();
}

TEST(OrphanCleanup, ThePathsTravelInTheEnvironmentOnly) {
  // The paths hold blanks and an apostrophe, characters that would need quoting if they were put
  // into the script's text.
  const std::filesystem::path base = "C:\\Program Files\\Orvel VPN";
  const std::filesystem::path config = "C:\\Users\\O'Brien\\AppData\\Roaming\\OrvelVPN\\sing-box.json";
  const std::filesystem::path powershell = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  const auto spec = detail::_orphan_cleanup_command(base, config, powershell);
  EXPECT_TRUE(spec.kill_with_parent);
  // The program, four fixed arguments and the script.
  ASSERT_EQ(spec.args.size(), 6u);
  EXPECT_EQ(spec.args[0], platform::path_to_utf8(powershell));
  EXPECT_EQ(std::vector<std::string>(spec.args.begin() + 1, spec.args.begin() + 5),
            (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command"}));
  const std::string& script = spec.args[5];
  // The script is the same fixed text whatever the paths are; it reads them from the two variables
  // checked below.
  EXPECT_EQ(script, detail::_orphan_cleanup_script());
  EXPECT_THAT(script, Not(HasSubstr("Orvel VPN")));
  EXPECT_THAT(script, Not(HasSubstr("O'Brien")));
  EXPECT_THAT(spec.extra_env, (std::vector<std::pair<std::string, std::string>>{
                                  {"ORVELVPN_BASE_DIR", platform::path_to_utf8(base) + "\\"},
                                  {"ORVELVPN_CONFIG_PATH", platform::path_to_utf8(config)}}));
  // The process must have the right name, run from below the base directory and carry the
  // configuration's path on its command line before it is ended.
  for (const char* part :
       {"$ErrorActionPreference = 'SilentlyContinue'", "$env:ORVELVPN_BASE_DIR", "$env:ORVELVPN_CONFIG_PATH",
        "Get-CimInstance -ClassName Win32_Process", "-Filter \"name = 'sing-box.exe'\"",
        "$_.ExecutablePath.StartsWith($base, [System.StringComparison]::OrdinalIgnoreCase)",
        "$_.CommandLine.Contains($config)", "Stop-Process -Id $_.ProcessId -Force"}) {
    EXPECT_THAT(script, HasSubstr(part));
  }
  cleanup_orphaned_sing_box();  // nothing to do here, and never a failure
}

// The script keeps a sing-box.exe whose ExecutablePath starts with ORVELVPN_BASE_DIR,
// ignoring case: the value must end with a separator, or a sibling folder matches too.
TEST(OrphanCleanup, TheBaseDirectoryMatchesOnlyItselfAndBelow) {
  // Repeats the script's prefix test in C++, so the rule can be checked without PowerShell.
  // Lower-casing ASCII is enough for the paths used here.
  const auto starts_with = [](std::string text, std::string prefix) {
    return text::ascii_lower(text).rfind(text::ascii_lower(prefix), 0) == 0;
  };
  struct Case {
    std::string base, exe;
    bool kept;
  } cases[] = {
      {"C:\\Users\\A\\AppData\\Local\\OrvelVPN", "C:\\Users\\A\\AppData\\Local\\OrvelVPN\\sing-box.exe",
       true},
      {"C:\\Users\\A\\AppData\\Local\\OrvelVPN", "c:\\users\\a\\appdata\\local\\orvelvpn\\bin\\sing-box.exe",
       true},
      {"C:\\Users\\A\\AppData\\Local\\OrvelVPN", "C:\\Users\\A\\AppData\\Local\\OrvelVPN2\\sing-box.exe",
       false},
      {"C:\\Users\\A\\AppData\\Local\\OrvelVPN\\", "C:\\Users\\A\\AppData\\Local\\OrvelVPN\\sing-box.exe",
       true},
      {"D:\\", "D:\\sing-box.exe", true},
  };
  for (const auto& c : cases) {
    const auto spec = detail::_orphan_cleanup_command(c.base, "C:\\x\\sing-box.json", "powershell.exe");
    ASSERT_EQ(spec.extra_env.at(0).first, "ORVELVPN_BASE_DIR");
    const std::string& base = spec.extra_env.at(0).second;
    EXPECT_EQ(starts_with(c.exe, base), c.kept) << c.base << " / " << c.exe;
    // A base that already ends with a separator, such as "D:\", must not get a second one, or no
    // path below it would match.
    EXPECT_EQ(base.find("\\\\"), std::string::npos) << base;  // one separator, not two
  }
  EXPECT_EQ(
      detail::_orphan_cleanup_command("", "C:\\x\\sing-box.json", "powershell.exe").extra_env.at(0).second,
      "");
}

TEST(BaseDirectory, SingBoxLivesInTheBaseDirectory) {
  EXPECT_TRUE(app_base_dir().is_absolute());
  EXPECT_EQ(sing_box_path(), app_base_dir() / test::sing_box_file_name());
}

}  // namespace
}  // namespace orvelvpn::engine
