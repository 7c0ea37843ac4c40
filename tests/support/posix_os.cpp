#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/os.hpp"

namespace orvelvpn::test::os {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

void no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

// With port 0 the kernel chooses, and getsockname reads back what was really bound. On failure
// `port` keeps its old value.
Socket listen_loopback(int& port) {
  // Non-blocking, so a connection that went away between poll and accept cannot hang us.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return NO_SOCKET;
  sockaddr_in addr = loopback(port);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return NO_SOCKET;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

Socket accept(Socket listener) {
  // accept4 does not pass on the listener's non-blocking mode, so receive and send on the new
  // connection block.
  const int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return NO_SOCKET;
  no_delay(fd);
  return fd;
}

Socket connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return NO_SOCKET;
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return NO_SOCKET;
  }
  no_delay(fd);
  return fd;
}

// With three sockets, the first and third ready, the result is 1 | 4 = 5. A wait broken by a
// signal gives 0, so 0 can come before `wait` has passed.
int wait_readable(std::initializer_list<Socket> sockets, std::chrono::milliseconds wait) {
  std::vector<pollfd> fds;
  for (Socket s : sockets) fds.push_back({static_cast<int>(s), POLLIN, 0});
  const int r = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
  if (r <= 0) return r < 0 && errno != EINTR ? -1 : 0;
  int ready = 0;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // poll reports POLLHUP and POLLERR unasked; they count as ready so that the caller's next
    // receive meets the close or the error.
    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ready |= 1 << i;
  }
  return ready;
}

long receive(Socket s, char* buf, std::size_t size) { return ::recv(static_cast<int>(s), buf, size, 0); }

long send(Socket s, const char* data, std::size_t size) {
  return ::send(static_cast<int>(s), data, size, MSG_NOSIGNAL);
}

void shutdown(Socket s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }

void close(Socket s) { ::close(static_cast<int>(s)); }

bool process_exists(int pid) {
  // Signal 0 sends nothing and only tests the pid. EPERM still means that the process exists, so
  // only ESRCH counts as gone.
  if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) return false;
  // A zombie has ended, as a Windows process with its exit code has: only its parent has not
  // reaped it yet. The state follows the command name, which may hold blanks and parentheses.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = line.rfind(')');
  // With no state to read, the answer from kill stands.
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

bool process_in_job(int) { return false; }

bool under_wine() { return false; }

}  // namespace orvelvpn::test::os
