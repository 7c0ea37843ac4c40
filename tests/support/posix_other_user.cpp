/*
 * Runs loopback clients and listeners in forked children that have given up root for another uid.
 * Everything a child needs, address and pause included, is prepared before the fork, and the child
 * reports back only through its exit code or, for the listener, one byte on a pipe. Each object
 * owns its child and reaps it at the latest in its destructor.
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
#include <csignal>
#include <ctime>
#include <stdexcept>

namespace orvelvpn::test {

bool OtherUserClient::can_run() { return ::geteuid() == 0; }

OtherUserClient::OtherUserClient(int port, std::string bytes, uid_t uid, bool close_at_once) {
  start(port, bytes, uid, close_at_once ? Ending::close_at_once : Ending::wait_for_close, {});
}

OtherUserClient::OtherUserClient(int port, std::string bytes, std::chrono::microseconds reset_after,
                                 uid_t uid) {
  start(port, bytes, uid, Ending::reset, reset_after);
}

void OtherUserClient::start(int port, const std::string& bytes, uid_t uid, Ending ending,
                            std::chrono::microseconds delay) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Splits microseconds into whole seconds and nanoseconds: 1500000 becomes 1 s and 500000000 ns.
  const timespec pause{static_cast<time_t>(delay.count() / 1000000),
                       static_cast<long>(delay.count() % 1000000) * 1000};
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // The order of the drop matters: setgroups and setgid need root, which setuid gives away for
  // good. _exit is used throughout because exit would run the handlers and flush the buffers
  // copied from the test program.
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on: the test program has other threads.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0 || ::getuid() != uid) {
      ::_exit(2);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      ::_exit(4);
    if (ending == Ending::close_at_once) ::_exit(0);
    if (ending == Ending::reset) {
      if (pause.tv_sec > 0 || pause.tv_nsec > 0) ::nanosleep(&pause, nullptr);
      // Lingering switched on with a time of 0 makes close drop the connection with a reset
      // instead of the usual closing handshake.
      const linger abortive{1, 0};
      if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive) != 0 || ::close(fd) != 0)
        ::_exit(5);
      ::_exit(0);
    }
    pollfd p{fd, POLLIN, 0};
    char sink[64];
    // Whatever arrives is thrown away. The loop ends at the peer's close, on an error, or after 10
    // s in which nothing came.
    while (::poll(&p, 1, 10000) > 0 && ::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    ::_exit(0);
  }
}

// Setting pid_ to -1 lets this be called again, as the destructor does: later calls answer from
// the stored status. A child ended by a signal gives -1.
int OtherUserClient::wait() {
  if (pid_ > 0) {
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

OtherUserClient::~OtherUserClient() { wait(); }

OtherUserListener::OtherUserListener(int port, uid_t uid) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on: the test program has other threads.
    ::close(ready[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0 || ::getuid() != uid) {
      ::_exit(2);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
      ::_exit(3);
    }
    const char yes = 1;
    if (::write(ready[1], &yes, 1) != 1) ::_exit(4);
    // Accepted and held, as the instance's listener holds a client while it reads.
    for (;;) ::accept(fd, nullptr, nullptr);
  }
  ::close(ready[1]);
  // The parent's copy of the write end had to be closed first: only then does a child that exits
  // early end this read, with 0 bytes, instead of leaving it blocked.
  char byte = 0;
  ssize_t n;
  do {
    n = ::read(ready[0], &byte, 1);
  } while (n < 0 && errno == EINTR);
  ::close(ready[0]);
  listening_ = n == 1;
}

// The child accepts for ever, so only a signal ends it; waitpid then keeps it from staying behind
// as a zombie.
OtherUserListener::~OtherUserListener() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace orvelvpn::test
