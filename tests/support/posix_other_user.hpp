#pragma once

#include <sys/types.h>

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
  ~OtherUserClient();
  OtherUserClient(const OtherUserClient&) = delete;
  OtherUserClient& operator=(const OtherUserClient&) = delete;

  // Waits for the child: 0 when it ran as told, otherwise the step that failed (2 the uid
  // change, 3 the connect, 4 the send).
  int wait();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace orvelvpn::test

// These are the only tests that show another user refused: without root they skip, and
// under CI, which runs as root, they fail instead.
#define ORVELVPN_REQUIRE_OTHER_USER()                                        \
  do {                                                                       \
    if (!::orvelvpn::test::OtherUserClient::can_run())                       \
      ORVELVPN_SKIP_UNLESS_CI("needs root to run a client as another user"); \
  } while (false)
