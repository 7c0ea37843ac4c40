/*
 * Forks a child that gives up root, connects to a loopback port under the other uid and reports
 * the failed step as its exit status. The parent only keeps the pid; wait() reaps it once and
 * remembers the status, so the destructor may call it again.
 */
#include "support/posix_other_user.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace orvelvpn::test {

bool OtherUserClient::can_run() { return ::geteuid() == 0; }

OtherUserClient::OtherUserClient(int port, std::string bytes, uid_t uid, bool close_at_once) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // Groups are changed before the uid, since after setuid the child no longer has the right to do
  // so.
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on: the test program has other threads.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0 || ::getuid() != uid) {
      ::_exit(2);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      ::_exit(4);
    if (close_at_once) ::_exit(0);
    pollfd p{fd, POLLIN, 0};
    char sink[64];
    // Drops whatever arrives; a close or an error makes recv return 0 or less and ends the loop.
    while (::poll(&p, 1, 10000) > 0 && ::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    ::_exit(0);
  }
}

int OtherUserClient::wait() {
  if (pid_ > 0) {
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  // -1 stands for a child that a signal ended.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

OtherUserClient::~OtherUserClient() { wait(); }

}  // namespace orvelvpn::test
