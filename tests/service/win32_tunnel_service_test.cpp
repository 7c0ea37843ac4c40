// The named pipe and the tunnel service on Windows. Under Wine every process runs as the
// same elevated user and no service runs as SYSTEM, so the check of the service's identity
// is shown with the identity Wine reports; on a real PC the pipe's owner is SYSTEM.
#include <winsock2.h>
// After winsock2.h, which must come first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>

#include "common/error.hpp"
#include "engine/controller.hpp"
#include "engine/controller_internal.hpp"
#include "engine/tunnel_client.hpp"
#include "engine/tunnel_protocol.hpp"
#include "platform/local_channel.hpp"
#include "platform/memory_internet_settings.hpp"
#include "support/local_server.hpp"
#include "support/os.hpp"
#include "support/processes.hpp"
#include "support/sing_box_standin.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace orvelvpn::service {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string unique_pipe() {
  return "\\\\.\\pipe\\OrvelVPN.Test." + std::to_string(::GetCurrentProcessId()) + "." +
         std::to_string(::GetTickCount64());
}

TEST(Win32LocalChannel, BothEndsKnowEachOtherAndAReadDoesNotHoldUpAWrite) {
  const std::string name = unique_pipe();
  const auto listener = platform::listen_local(name);
  // The name is ours alone while we hold it (FILE_FLAG_FIRST_PIPE_INSTANCE; Wine 8 ignores the
  // flag and makes a second first instance).
  if (!test::os::under_wine()) {
    EXPECT_THROW(platform::listen_local(name), Error);
  }

  std::unique_ptr<platform::LocalConnection> server;
  std::thread accepting([&] {
    for (int i = 0; i < 40 && !server; ++i) server = listener->accept(250ms);
  });
  auto client = platform::connect_local(name, 2s);
  accepting.join();
  ASSERT_TRUE(server);
  EXPECT_EQ(client->peer().pid, ::GetCurrentProcessId());
  EXPECT_FALSE(client->peer().user.empty());

  // A read blocked on the client must not stop the client's own write (overlapped handles).
  std::atomic<bool> got{false};
  std::thread reading([&] {
    char byte = 0;
    got = client->read_some(&byte, 1) == 1 && byte == 'y';
  });
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(client->write_all("x", 1));
  char byte = 0;
  ASSERT_EQ(server->read_some(&byte, 1), 1u);
  EXPECT_EQ(byte, 'x');
  EXPECT_EQ(server->peer().pid, ::GetCurrentProcessId());
  EXPECT_FALSE(server->peer().user.empty());
  ASSERT_TRUE(server->write_all("y", 1));
  reading.join();
  EXPECT_TRUE(got);

  // The server's end goes: the client's read ends.
  server->shutdown();
  EXPECT_EQ(client->read_some(&byte, 1), 0u);
}

class Win32TunnelServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* path : {"/a", "/b", "/c"}) {
      health_.on(path, [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    }
    std::filesystem::copy_file(test::test_program_path("orvelvpn-tunnel"),
                               base_.path() / "orvelvpn-tunnel.exe");
    test::install_sing_box_standin(base_.path());
    platform::ProcessSpec spec;
    spec.args = {(base_.path() / "orvelvpn-tunnel.exe").string(),
                 "--console",
                 "--endpoint",
                 pipe_,
                 "--state-dir",
                 (base_.path() / "state").string()};
    spec.extra_env = {{"ORVELVPN_STANDIN_SCRIPT", "pid;out:ready\\n;hang"}};
    // The DLLs of the test programs sit beside them.
    spec.extra_env.push_back({"PATH", test::test_program_path("orvelvpn-tunnel").parent_path().string() +
                                          ";" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")});
    service_ = platform::Process::start(spec);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!::WaitNamedPipeW(std::wstring(pipe_.begin(), pipe_.end()).c_str(), 100)) {
      ASSERT_TRUE(service_->running()) << "the service ended";
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(50ms);
    }
  }
  void TearDown() override {
    service_->kill();
    service_->wait_for(10s);
  }

  engine::ControllerOptions options() {
    engine::ControllerOptions o;
    o.settle_wait = 0ms;
    o.early_exit_wait = 200ms;
    o.tun_wait = 200ms;
    o.default_health_urls = {health_.url("/a"), health_.url("/b"), health_.url("/c")};
    o.health_timeout = 5s;
    engine::RemoteHostOptions remote;
    remote.endpoint = pipe_;
    // Wine: the service runs as the one user there is, not as SYSTEM.
    remote.check_server = [](const platform::PeerIdentity& server) {
      EXPECT_EQ(server.executable.filename(), engine::tunnel_service_file_name());
    };
    o.host = std::make_shared<engine::RemoteTunnelHost>(remote);
    return o;
  }

  static int standin_pid(const std::vector<std::string>& lines) {
    for (const auto& l : lines) {
      if (l.rfind("pid ", 0) == 0) return std::stoi(l.substr(4));
    }
    return -1;
  }

  test::TempProfile home_;
  test::TempDir base_;
  std::string pipe_ = unique_pipe();
  std::shared_ptr<platform::Process> service_;
  platform::MemoryInternetSettings store_;
  platform::ScopedInternetSettings scoped_store_{store_};
  test::ScopedEnv trust_ = test::TestCa::shared().trust();
  test::LocalServer health_{test::LocalServer::Scheme::Https};
};

TEST_F(Win32TunnelServiceTest, TheControllerRunsSingBoxInTheServiceAndAGoneWindowTakesItsTunnel) {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> lines;
  const auto log = [&](const std::string& line) {
    std::lock_guard guard(mutex);
    lines.push_back(line);
    cv.notify_all();
  };
  int pid = -1;
  {
    engine::SingBoxController c(log, options());
    profile::StoredProfile stored;
    stored.local_id = "0123abcd";
    profile::VlessProfile t;
    t.name = "n";
    t.uuid = "11111111-2222-3333-4444-555555555555";
    t.server = "de1.orvelvpn.example";
    t.security = "tls";
    t.transport = "ws";
    stored.profiles = {t};
    c.start(stored);
    EXPECT_TRUE(c.connected());
    {
      std::unique_lock guard(mutex);
      ASSERT_TRUE(cv.wait_for(guard, 10s, [&] { return standin_pid(lines) > 0; }));
      pid = standin_pid(lines);
    }
    ASSERT_FALSE(test::process_gone(pid));
    // The window goes without a stop, as a killed one would: its pipe closes.
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!test::process_gone(pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(test::process_gone(pid));
  EXPECT_TRUE(std::filesystem::exists(base_.path() / "state" / "sing-box.json"));
}

}  // namespace
}  // namespace orvelvpn::service
