#include "app/single_instance.hpp"

#include <QCoreApplication>
#include <cstdint>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "profile/data_files.hpp"
#include "window_fixture.hpp"

namespace orvelvpn::test {
namespace {

using namespace std::chrono_literals;

TEST_F(WindowTest, RequestsToTheRunningInstance) {
  struct Case {
    const char* name;
    std::vector<std::string> sends;  // each a separate send, the next once the instance has read
    bool exits;
  } cases[] = {
      {"exit in capitals with blanks", {"  EXIT\r\n"}, true},
      {"exit followed by text", {"exit now"}, true},
      {"the newer instance's request", {"exit\n"}, true},
      {"another word", {"show\n"}, false},
      {"only blanks", {" \r\n"}, false},
      {"closed without data", {}, false},
      {"first receive holds only two letters", {"ex", "it\n"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::InstanceSocket socket = app::bind_instance_socket(0);
    ASSERT_TRUE(socket);
    const int port = socket->port();
    auto& w = start(socket);
    socket.reset();
    ASSERT_FALSE(w.isVisible());

    auto connection = platform::connect_loopback(port, 1000ms);
    ASSERT_TRUE(connection);
    for (size_t i = 0; i < c.sends.size(); ++i) {
      // The instance reads once and then drops the connection (a reset): the next part goes
      // after that. A receive that waits out its time means the connection was kept.
      if (i) {
        const auto asked = std::chrono::steady_clock::now();
        try {
          EXPECT_EQ(connection->receive(1, 10000ms), "");
        } catch (const std::exception&) {
        }
        ASSERT_LT(std::chrono::steady_clock::now() - asked, 9000ms) << "the instance kept the connection";
      }
      try {
        connection->send_all(c.sends[i]);
      } catch (const std::exception&) {
        // A send after the instance's close may meet a reset.
        EXPECT_GT(i, 0u);
      }
    }
    // Open until the instance has read the request, as the program's own client stays, so
    // that the owner of this end can be looked up.
    try {
      connection->receive(1, 3000ms);
    } catch (const std::exception&) {
    }
    connection->close();

    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isNull() || window->isVisible(); }, 5000));
    EXPECT_EQ(window.isNull(), c.exits);
    if (window) {
      // The window came to the front and still listens: a real exit request ends it.
      app::request_existing_instance_exit(port);
      EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 5000));
    }
    // Once the window is gone the port is free again.
    EXPECT_TRUE(QTest::qWaitFor([&] { return app::bind_instance_socket(port) != nullptr; }, 2000));
  }
}

// Each connection is read on its own: silent clients, more of them than the older instance
// could wait out one after another within a newer one's claim, hold up no real exit.
TEST_F(WindowTest, SilentClientsDoNotHoldUpARealExit) {
  app::InstanceSocket socket = app::bind_instance_socket(0);
  ASSERT_TRUE(socket);
  const int port = socket->port();
  start(std::move(socket));
  std::vector<platform::TcpConnection> silent;
  for (int i = 0; i < 16; ++i) {
    // Beyond a few, a connection may wait for the kernel's queue: its first SYN is dropped
    // and sent again after a second.
    auto connection = platform::connect_loopback(port, 5000ms);
    ASSERT_TRUE(connection) << i;
    silent.push_back(std::move(*connection));
  }
  // Read one after another, the silent ones would hold the exit back for 16 times 2 s.
  app::request_existing_instance_exit(port, 5000ms);
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 10000));
}

// The client stays until the listener is done, so that its end is still listed when the
// listener looks up its owner; the listener's close lets it go at once.
TEST(SingleInstance, TheExitRequestWaitsForTheListenerToClose) {
  platform::TcpListener listener(0, 4);
  auto asked = std::async(std::launch::async,
                          [port = listener.port()] { app::request_existing_instance_exit(port, 5000ms); });
  auto connection = listener.accept();
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->receive(32, 5000ms), "exit\n");
  EXPECT_EQ(asked.wait_for(300ms), std::future_status::timeout);
  connection->close();
  EXPECT_EQ(asked.wait_for(3000ms), std::future_status::ready);
}

// What a request means by its sender's owner, as looked up when it was accepted.
TEST(SingleInstance, AnExitIsObeyedByTheOwnerOfItsSender) {
  using platform::PeerOwner;
  const struct {
    PeerOwner owner;
    std::string request;
    bool exits;
    std::vector<std::string> logged;
  } cases[] = {
      {PeerOwner::same_user, "exit\n", true, {}},
      {PeerOwner::other_user, "exit\n", false, {}},
      {PeerOwner::unknown, "exit\n", false, {app::EXIT_REFUSED_UNKNOWN_OWNER}},
      {PeerOwner::unreported, "exit\n", true, {app::EXIT_OBEYED_NO_OWNERS}},
      {PeerOwner::unknown, "show\n", false, {}},
      {PeerOwner::unreported, "show\n", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.owner));
    SCOPED_TRACE(c.request);
    platform::TcpListener listener(0, 4);
    auto client = platform::connect_loopback(listener.port(), 1000ms);
    ASSERT_TRUE(client);
    auto accepted = listener.accept();
    ASSERT_TRUE(accepted);
    client->send_all(c.request);
    client->close();  // gone already: the owner given counts, not a late lookup
    std::vector<std::string> logged;
    EXPECT_EQ(app::detail::_read_instance_request(
                  *accepted, c.owner, [&](const std::string& l) { logged.push_back(l); }, 1000ms),
              c.exits);
    EXPECT_EQ(logged, c.logged);
  }
}

TEST_F(WindowTest, ANewerInstanceTakesOverThePort) {
  app::InstanceSocket first = app::bind_instance_socket(0);
  ASSERT_TRUE(first);
  const int port = first->port();
  EXPECT_FALSE(platform::is_inheritable(first->native_handle()));
  EXPECT_EQ(app::bind_instance_socket(port), nullptr);  // no address reuse
  start(std::move(first));

  app::InstanceOptions options;
  options.port = port;
  options.settle = 100ms;
  auto claimed = std::async(std::launch::async, [options] { return app::claim_single_instance(options); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return claimed.wait_for(0ms) == std::future_status::ready; }, 10000));
  app::InstanceSocket second = claimed.get();
  EXPECT_TRUE(window.isNull());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->port(), port);
}

TEST_F(WindowTest, OnceTheInstanceIsClaimedTheWindowClearsLeftoverTemporaries) {
  profile::ensure_dirs();
  write_file(app_dir() / "profile.json.tmp-123", "torn by a kill during a save");
  int port = 0;
  {
    app::InstanceSocket probe = app::bind_instance_socket(0);
    ASSERT_TRUE(probe);
    port = probe->port();
  }
  start();  // before the claim: another instance may still be saving
  EXPECT_TRUE(std::filesystem::exists(app_dir() / "profile.json.tmp-123"));
  delete window.data();

  app::InstanceOptions options;
  options.port = port;
  options.settle = 1ms;
  app::InstanceSocket socket = app::claim_single_instance(options);
  ASSERT_TRUE(socket);
  start(std::move(socket));
  EXPECT_FALSE(std::filesystem::exists(app_dir() / "profile.json.tmp-123"));
  profile::set_instance_claimed(false);
}

TEST_F(WindowTest, ClaimGivesUpWhenThePortStaysTaken) {
  app::InstanceSocket holder = app::bind_instance_socket(0);  // not a window: never answers
  ASSERT_TRUE(holder);
  app::InstanceOptions options;
  options.port = holder->port();
  options.settle = 1ms;
  options.bind_attempts = 3;
  options.bind_pause = 1ms;
  EXPECT_EQ(app::claim_single_instance(options), nullptr);
}

// The kill script stops the processes of both program names except the given pid, any
// pid a process can have. That it parses is checked with the other generated scripts
// (posix_powershell_syntax_test.cpp).
TEST(SingleInstance, KillScriptStopsBothProgramsButTheGivenPid) {
  for (const std::uint32_t pid : {4u, 4242u, 4294967295u}) {
    SCOPED_TRACE(pid);
    const std::string script = app::detail::_kill_other_app_processes_script(pid);
    std::smatch bound, named;
    ASSERT_TRUE(std::regex_search(script, bound, std::regex(R"(\$(\w+) = (\d+);)"))) << script;
    EXPECT_EQ(bound[2].str(), std::to_string(pid));
    ASSERT_TRUE(std::regex_search(script, named, std::regex(R"(Get-Process -Name ([\w,]+) )"))) << script;
    std::set<std::string> names;
    std::stringstream list(named[1].str());
    for (std::string name; std::getline(list, name, ',');) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"NeritVPN", "OrvelVPN"}));
    // The pipeline filters the listed processes by that pid and by our own session before
    // it stops any.
    EXPECT_NE(script.find("; $ownSession = (Get-Process -Id $PID).SessionId; Get-Process"), std::string::npos)
        << script;
    const auto filter =
        script.find("| Where-Object { $_.Id -ne $" + bound[1].str() + " -and $_.SessionId -eq $ownSession }");
    ASSERT_NE(filter, std::string::npos) << script;
    EXPECT_LT(static_cast<std::size_t>(named.position(0)), filter);
    EXPECT_EQ(script.find("Stop-Process"), script.find("| Stop-Process -Force", filter) + 2);
  }
}

}  // namespace
}  // namespace orvelvpn::test
