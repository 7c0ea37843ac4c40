// The tunnel service as it runs: its own program on a Unix socket, sing-box a stand-in beside
// it, the window's controller on the other end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "common/error.hpp"
#include "common/json_file.hpp"
#include "engine/controller.hpp"
#include "engine/controller_internal.hpp"
#include "engine/tunnel_client.hpp"
#include "engine/tunnel_protocol.hpp"
#include "platform/local_channel.hpp"
#include "platform/memory_internet_settings.hpp"
#include "profile/data_files.hpp"
#include "service/tunnel_service.hpp"
#include "support/ci.hpp"
#include "support/local_server.hpp"
#include "support/processes.hpp"
#include "support/sing_box_standin.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace orvelvpn::service {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

// Gathers the log lines a controller reports so that a test can wait for one of them. The mutex
// covers every access to the vector, so lines may arrive on another thread while the test thread
// waits or copies.
class Lines {
 public:
  // The callback holds a bare `this`, so the object must outlive whatever keeps the callback. The
  // tests declare their Lines before the controller, which makes it the later of the two to be
  // destroyed.
  engine::LogCallback callback() {
    return [this](const std::string& line) {
      std::lock_guard guard(mutex_);
      lines_.push_back(line);
      cv_.notify_all();
    };
  }
  bool wait_for(const std::string& line, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock guard(mutex_);
    // The predicate searches the whole history, so a line that came before the call counts at once
    // and cannot be missed. The match is on the entire line, not a part of it, and false means the
    // timeout ran out.
    return cv_.wait_for(guard, timeout,
                        [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  std::vector<std::string> all() {
    std::lock_guard guard(mutex_);
    // A copy made under the lock lets the caller walk the lines while more are being added.
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Two valid records that differ in name, server and uuid. The loop number is the last digit of the
// uuid: eleven fives and "1" make the twelve-digit final group, so n must stay a single digit.
profile::StoredProfile two_tunnels() {
  profile::StoredProfile p;
  p.local_id = "0123abcd";
  for (int n = 1; n <= 2; ++n) {
    profile::VlessProfile t;
    t.name = "Германия " + std::to_string(n);
    t.uuid = "11111111-2222-3333-4444-55555555555" + std::to_string(n);
    t.server = "de" + std::to_string(n) + ".orvelvpn.example";
    t.sni = t.server;
    t.security = "tls";
    t.transport = "ws";
    t.ws_path = "/ws";
    p.profiles.push_back(t);
  }
  return p;
}

// The pid the stand-in's line "pid N" names, from the controller's log.
int standin_pid(Lines& lines) {
  for (const auto& l : lines.all()) {
    // `rfind` with position 0 is a prefix test: "pid 4242" yields 4242. Nothing here waits, so a
    // caller first waits for a line the script prints after the pid; otherwise the result may be
    // -1.
    if (l.rfind("pid ", 0) == 0) return std::stoi(l.substr(4));
  }
  return -1;
}

// Polls every 10 ms. The process is looked at before the clock, so even a zero timeout gets one
// real check.
bool gone_within(int pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!test::process_gone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Gives each test its own folder, socket path and state folder. The service is not started in
// SetUp because each test picks its own script, and some need no service on the socket at all.
class TunnelServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* path : {"/a", "/b", "/c"}) {
      health_.on(path, [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    }
    // Another uid must reach the socket: the folders on its way are open to all.
    ::chmod(base_.path().c_str(), 0755);
    std::filesystem::copy_file(test::test_program_path("orvelvpn-tunnel"), base_.path() / "orvelvpn-tunnel");
    test::install_sing_box_standin(base_.path());
  }
  void TearDown() override {
    // Tests that never call start_service leave this null. Waiting after terminate lets the
    // service end before the fixture's members, the temporary folder among them, are destroyed.
    if (service_) {
      service_->terminate();
      service_->wait_for(10s);
    }
  }

  void start_service(const std::string& script) {
    platform::ProcessSpec spec;
    spec.args = {(base_.path() / "orvelvpn-tunnel").string(), "--endpoint", socket_, "--state-dir",
                 state_.string()};
    spec.extra_env = {{"ORVELVPN_STANDIN_SCRIPT", script}};
    service_ = platform::Process::start(spec);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The socket file appearing is the sign of readiness. Checking that the process still runs
    // makes a failed launch show at once instead of after the full ten seconds.
    while (!std::filesystem::exists(socket_)) {
      ASSERT_TRUE(service_->running()) << "the service ended";
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(10ms);
    }
  }

  // Short waits keep the tests quick, and the health URLs are the three paths SetUp answers with
  // 204. The remote host makes the controller launch through the service on `socket_`; its server
  // check stays at the default, so the service started here has to pass it.
  engine::ControllerOptions options() {
    engine::ControllerOptions o;
    o.settle_wait = 0ms;
    o.early_exit_wait = 100ms;
    o.tun_wait = 200ms;
    o.terminate_wait = 2s;
    o.kill_wait = 2s;
    o.default_health_urls = {health_.url("/a"), health_.url("/b"), health_.url("/c")};
    o.health_timeout = 2s;
    engine::RemoteHostOptions remote;
    remote.endpoint = socket_;
    o.host = std::make_shared<engine::RemoteTunnelHost>(remote);
    return o;
  }

  // The test client program as `uid` ("-": ours), sending `messages`; its lines are the replies.
  std::shared_ptr<platform::Process> client(const std::string& uid, std::vector<std::string> messages) {
    platform::ProcessSpec spec;
    spec.args = {test::test_program_path("posix_tunnel_client").string(), uid, socket_};
    spec.args.insert(spec.args.end(), messages.begin(), messages.end());
    return platform::Process::start(spec);
  }

  static std::string hello() { return R"({"type":"hello","protocol":1,"version":"test"})"; }
  // Built by the engine's own serializer, so the message follows the protocol when that changes,
  // unlike the handwritten JSON in the tests below.
  static std::string start_message() {
    engine::LaunchRequest request;
    request.tunnels = two_tunnels().profiles;
    request.test_url = "https://example.org/204";
    return engine::launch_to_message(request).dump();
  }

  test::TempProfile home_;
  test::TempDir base_;
  // Initialised from `base_`, as is `state_`, so both must stay declared after it.
  std::string socket_ = (base_.path() / "tunnel.sock").string();
  std::filesystem::path state_ = base_.path() / "state";
  std::shared_ptr<platform::Process> service_;
  platform::MemoryInternetSettings store_;
  // Refers to `store_`, so it must be declared after it and is destroyed before it.
  platform::ScopedInternetSettings scoped_store_{store_};
  test::ScopedEnv trust_ = test::TestCa::shared().trust();
  test::LocalServer health_{test::LocalServer::Scheme::Https};
};

TEST_F(TunnelServiceTest, TheWindowsControllerRunsSingBoxInTheService) {
  start_service("pid;out:\\x1b[32mready\\x1b[0m\\n;sleep:400;io:2000000;out:moved\\n;hang");
  Lines lines;
  engine::SingBoxController c(lines.callback(), options());
  c.start(two_tunnels());
  EXPECT_TRUE(c.connected());
  EXPECT_EQ(c.core_status(), engine::CoreStatus::started);
  ASSERT_TRUE(lines.wait_for("ready"));
  const int pid = standin_pid(lines);
  ASSERT_GT(pid, 0);

  // The configuration sing-box runs is the service's own, in its private folder; the window
  // keeps the same document as its copy.
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  // The arguments in /proc are separated by NUL bytes. Reading through iterators into a
  // std::string keeps them all, and the substring search does not stop at the first one.
  std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  EXPECT_THAT(args, HasSubstr((state_ / "sing-box.json").string()));
  EXPECT_EQ(json_file::read_bytes(state_ / "sing-box.json"),
            json_file::read_bytes(profile::SING_BOX_CONFIG_PATH()));
  struct stat st {};
  ASSERT_EQ(::stat(state_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: access for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(lines.wait_for("moved"));
  // Read only after "moved", which the script prints once its transfer step is done. The checks
  // are lower bounds, so extra traffic does no harm.
  const auto [sent, received] = c.io_counters();
  EXPECT_GE(sent, 2000000u);
  EXPECT_GE(received, 2000000u);

  // Taken before the stop so that the exit code can still be asked for afterwards.
  const auto process = c.process();
  c.stop(false);
  EXPECT_FALSE(c.connected());
  EXPECT_TRUE(gone_within(pid, 5s));
  // SIGTERM is 15, so the expected code is 143. A sing-box that had to be killed with SIGKILL
  // would give 137 instead.
  EXPECT_EQ(process->exit_code(), 128u + SIGTERM);  // the service's report of sing-box's code
  // The log file is compared only after the reader thread has finished, since until then the last
  // lines may not have been written.
  ASSERT_TRUE(c.snapshot().reader_thread->wait_finished(10s));
  EXPECT_THAT(json_file::read_bytes(profile::LOG_DIR() / "sing-box.log"), HasSubstr("ready\nmoved\n"));
}

TEST_F(TunnelServiceTest, AnEarlyExitAndAMissingSingBoxReachTheWindowAsToday) {
  start_service("exit:3");
  Lines lines;
  engine::SingBoxController c(lines.callback(), options());
  try {
    c.start(two_tunnels());
    FAIL() << "started";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              std::string(engine::START_FAILED_PREFIX) + "sing-box завершился сразу после запуска, код 3");
  }
  // Removed while the service is running, so the service must look for the program at each start.
  // The same controller is used again, which also shows that a failed start leaves it usable.
  std::filesystem::remove(base_.path() / test::sing_box_file_name());
  try {
    c.start(two_tunnels());
    FAIL() << "started";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), std::string(engine::START_FAILED_PREFIX) + engine::NO_SING_BOX_MESSAGE);
  }
}

TEST_F(TunnelServiceTest, NoServiceSaysSoAndNamesTheSetup) {
  Lines lines;
  // No service was started, so nothing exists at the socket path when the controller tries to
  // connect.
  engine::SingBoxController c(lines.callback(), options());
  try {
    c.start(two_tunnels());
    FAIL() << "started";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), std::string(engine::START_FAILED_PREFIX) + engine::NO_SERVICE_MESSAGE);
  }
}

TEST_F(TunnelServiceTest, AServerThatIsNotTheServiceIsToldNothing) {
  // Our own listener on the endpoint: it runs as us, from the test program, not the service.
  const auto listener = platform::listen_local(socket_);
  engine::RemoteHostOptions remote;
  remote.endpoint = socket_;
  // Wraps the real check: the expectations first confirm that the peer is this test process, then
  // `check_tunnel_service` runs and its throw ends the connection attempt.
  remote.check_server = [](const platform::PeerIdentity& server) {
    EXPECT_EQ(server.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_NE(server.executable.filename(), engine::tunnel_service_file_name());
    engine::check_tunnel_service(server);
  };
  engine::RemoteTunnelHost host(remote);
  try {
    host.check_ready();
    FAIL() << "trusted";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), engine::IMPOSTOR_MESSAGE);
  }
  // The connection was queued by the listener while `check_ready` ran, so it can be accepted after
  // the refusal. A read of 0 bytes then means the host closed it without sending even a hello.
  auto accepted = listener->accept(2s);
  ASSERT_TRUE(accepted);
  char byte;
  EXPECT_EQ(accepted->read_some(&byte, 1), 0u);  // not a byte was sent
}

// Another version on either end: the service answers a hello of another protocol with its own
// and no more, and the window names both versions.
TEST_F(TunnelServiceTest, AWindowAndAServiceOfDifferentVersionsSaySo) {
  start_service("hang");
  // A well-formed start follows the mismatched hello. Replies are read until the client's output
  // ends, so exactly one reply, and no configuration file, shows that the start was not acted on.
  auto older = client("-", {R"({"type":"hello","protocol":99,"version":"v0.9"})", start_message()});
  std::vector<std::string> replies;
  std::string line;
  while (older->output()->read_line(line)) replies.push_back(line);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_THAT(replies[0], HasSubstr("\"protocol\":1"));
  EXPECT_FALSE(std::filesystem::exists(state_ / "sing-box.json"));

  // A service of another protocol, played by a listener of ours.
  const std::string other = (base_.path() / "other.sock").string();
  const auto listener = platform::listen_local(other);
  // Needs its own thread because `check_ready` blocks until the hello is answered. The accept has
  // a time limit, so the join below does not wait forever if no connection comes.
  std::thread serving([&] {
    auto connection = listener->accept(5s);
    if (!connection) return;
    engine::MessageReader reader(*connection);
    if (!reader.next()) return;
    engine::send_message(*connection,
                         json_file::parse_strict(R"({"type":"hello","protocol":2,"version":"v2.0.0"})"));
    reader.next();  // until the window lets go
  });
  engine::RemoteHostOptions remote;
  remote.endpoint = other;
  // Accepts any peer, because the listener belongs to the test program and the usual check would
  // refuse it before the versions were compared.
  remote.check_server = [](const platform::PeerIdentity&) {};
  engine::RemoteTunnelHost host(remote);
  try {
    host.check_ready();
    FAIL() << "connected";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("(v2.0.0)"));
    // The window's own version, matched by its major number only, so this line must change when
    // that number does.
    EXPECT_THAT(e.what(), HasSubstr("(v1."));
    EXPECT_THAT(e.what(), HasSubstr("Переустановите Orvel VPN"));
  }
  serving.join();
}

TEST_F(TunnelServiceTest, AnotherUsersClientCanNeitherStartNorStopNorWatchTheTunnel) {
  if (::geteuid() != 0) ORVELVPN_SKIP_UNLESS_CI("only root can run a client as another user");
  start_service("pid;out:ready\\n;hang");
  Lines lines;
  engine::SingBoxController c(lines.callback(), options());
  c.start(two_tunnels());
  ASSERT_TRUE(lines.wait_for("ready"));

  auto other = client("65534", {hello(), start_message(), R"({"type":"stop","force":true})",
                                R"({"type":"io"})", R"({"type":"cleanup"})"});
  std::string line;
  std::vector<std::string> replies;
  while (replies.size() < 5 && other->output()->read_line(line)) replies.push_back(line);
  // Five messages, five replies in the same order: 0 is the hello, 1 the start, 2 the stop, 3 the
  // io and 4 the cleanup. The loop checks the count first, so it does not wait for a sixth line
  // that would not come.
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_THAT(replies[1], HasSubstr(OTHER_USER_MESSAGE));
  // A stop from another user is answered "done" although it stops nothing, so the reply alone
  // proves little; the checks on the process and the controller below do.
  EXPECT_THAT(replies[2], HasSubstr("done"));
  EXPECT_THAT(replies[3], HasSubstr("error"));
  // The service answered each in turn, after acting on it: a stop it obeyed would have
  // signalled sing-box before its "done".
  EXPECT_FALSE(test::process_gone(standin_pid(lines)));
  EXPECT_TRUE(c.connected());
  other->kill();
  other->wait_for(5s);
  c.stop(false);
}

TEST_F(TunnelServiceTest, AClientThatDiesTakesItsTunnelWithIt) {
  start_service("pid;out:ready\\n;hang");
  auto window = client("-", {hello(), start_message()});
  std::string line;
  ASSERT_TRUE(window->output()->read_line(line));  // hello
  ASSERT_TRUE(window->output()->read_line(line));  // started
  const auto reply = json_file::parse_strict(line);
  ASSERT_EQ(reply.at("type"), "started") << line;
  const int pid = reply.at("pid").get<int>();
  ASSERT_FALSE(test::process_gone(pid));
  // A killed client cannot send a stop, so the closed connection is all the service has to go by
  // when it ends sing-box.
  window->kill();
  ASSERT_TRUE(window->wait_for(5s));
  EXPECT_TRUE(gone_within(pid, 5s));
}

TEST_F(TunnelServiceTest, HostileMessagesAreRefusedAndTheServiceServesOn) {
  start_service("hang");
  // Each case is a label and the messages to send. Apart from the first, whose hello is itself the
  // bad message, they open with a good hello so that the refusal falls on the message after it. In
  // the bad record the raw string keeps `\n` as two characters, which JSON turns into a line break
  // inside the server name.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"unknown member", {R"({"type":"hello","protocol":1,"version":"x","path":"/etc/shadow"})"}},
      {"too deep", {hello(), R"({"type":"io","x":)" + std::string(100, '[') + std::string(100, ']') + "}"}},
      {"a path for a record",
       {hello(),
        R"({"type":"start","tunnels":["/etc/passwd"],"test_url":"https://a/","direct_suffixes":"builtin"})"}},
      {"a document", {hello(), R"({"type":"start","config":{"log":{"output":"/etc/cron.d/x"}}})"}},
      {"a bad record",
       {hello(),
        R"({"type":"start","tunnels":[{"name":"x","uuid":"u","server":"a\nb","port":1,"security":"tls","transport":"ws"}],"test_url":"https://a/","direct_suffixes":"builtin"})"}},
      {"unknown request", {hello(), R"({"type":"run","command":"rm -rf /"})"}},
  };
  for (const auto& [what, messages] : cases) {
    SCOPED_TRACE(what);
    auto c = client("-", messages);
    std::vector<std::string> replies;
    std::string line;
    while (c->output()->read_line(line)) replies.push_back(line);  // to the service's close
    ASSERT_TRUE(c->wait_for(5s));
    EXPECT_EQ(c->exit_code(), 0u);
    ASSERT_FALSE(replies.empty());
    // Only the last reply is checked, since a good hello is answered before the error comes.
    EXPECT_THAT(replies.back(), HasSubstr("\"error\""));
    EXPECT_FALSE(std::filesystem::exists(state_ / "sing-box.json"));
  }
  // Too big: refused by its length, before a byte of the body is sent or held.
  const auto big = platform::connect_local(socket_, 2s);
  // The length is little-endian: 0x00500000 is 5 × 1048576 bytes. The explicit size 4 is needed
  // because the literal starts with a NUL, at which the plain constructor would stop and give an
  // empty string.
  const std::string header("\x00\x00\x50\x00", 4);  // 5 MiB
  ASSERT_TRUE(big->write_all(header.data(), header.size()));
  engine::MessageReader reader(*big);
  const auto refusal = reader.next();
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->at("type"), "error");
  // No second message means the service closed the connection after its refusal.
  EXPECT_FALSE(reader.next().has_value());
  ASSERT_TRUE(service_->running());
  engine::RemoteHostOptions remote;
  remote.endpoint = socket_;
  // A fresh handshake after all the refusals shows that the service still answers, not merely that
  // its process exists.
  engine::RemoteTunnelHost host(remote);
  EXPECT_NO_THROW(host.check_ready());
}

}  // namespace
}  // namespace orvelvpn::service
