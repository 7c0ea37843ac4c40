#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "support/ci.hpp"

namespace orvelvpn::test {

// A loopback client run as another user: a child process that drops to `uid` (65534,
// "nobody", unless told otherwise), connects to 127.0.0.1:port, sends `bytes` and keeps
// its end open until the other side closes it (at most 10 s), or closes it at once when told
// to. Only root can drop to another uid, so can_run() is false elsewhere (see
// ORVELVPN_REQUIRE_OTHER_USER). The destructor waits for the child.
class OtherUserClient {
 public:
  static bool can_run();

  OtherUserClient(int port, std::string bytes, uid_t uid = 65534, bool close_at_once = false);
  // Sends `bytes`, waits `reset_after` and resets the connection (SO_LINGER 0), so that
  // neither end is left in the connection table.
  OtherUserClient(int port, std::string bytes, std::chrono::microseconds reset_after, uid_t uid = 65534);
  ~OtherUserClient();
  OtherUserClient(const OtherUserClient&) = delete;
  OtherUserClient& operator=(const OtherUserClient&) = delete;

  // Waits for the child: 0 when it ran as told, otherwise the step that failed (2 the uid
  // change, 3 the connect, 4 the send, 5 the reset).
  int wait();

 private:
  enum class Ending { wait_for_close, close_at_once, reset };
  void start(int port, const std::string& bytes, uid_t uid, Ending ending, std::chrono::microseconds delay);

  pid_t pid_ = -1;
  int status_ = -1;
};

// A loopback listener of another user: a child process that drops to `uid`, listens on
// 127.0.0.1:port and accepts and holds every client until it is ended. The constructor returns once it
// listens (or has failed: listening() is false). The destructor ends it.
class OtherUserListener {
 public:
  explicit OtherUserListener(int port, uid_t uid = 65534);
  ~OtherUserListener();
  OtherUserListener(const OtherUserListener&) = delete;
  OtherUserListener& operator=(const OtherUserListener&) = delete;

  bool listening() const { return listening_; }

 private:
  pid_t pid_ = -1;
  bool listening_ = false;
};

}  // namespace orvelvpn::test

// These are the only tests that show another user refused: without root they skip, and
// under CI, which runs as root, they fail instead.
#define ORVELVPN_REQUIRE_OTHER_USER()                                        \
  do {                                                                       \
    if (!::orvelvpn::test::OtherUserClient::can_run())                       \
      ORVELVPN_SKIP_UNLESS_CI("needs root to run a client as another user"); \
  } while (false)
