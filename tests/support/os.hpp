#pragma once

// The few operating-system calls the test helpers make, over POSIX sockets or Winsock
// (posix_os.cpp, win32_os.cpp), so the helpers themselves are the same everywhere.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace orvelvpn::test::os {

using Socket = std::intptr_t;
inline constexpr Socket NO_SOCKET = -1;

// A non-blocking TCP socket listening on 127.0.0.1; port 0 picks a free one, and `port`
// then holds the bound port. NO_SOCKET on failure. No socket here is inherited by children.
Socket listen_loopback(int& port);
// A waiting connection, or NO_SOCKET.
Socket accept(Socket listener);
// A blocking TCP connection to 127.0.0.1:port, or NO_SOCKET.
Socket connect_loopback(int port);

// Waits up to `wait` for bytes, a close or an error on any of the sockets. Bit i of the
// result is set when sockets[i] is ready; 0 on time-out, -1 when the wait itself fails.
int wait_readable(std::initializer_list<Socket> sockets, std::chrono::milliseconds wait);
// One receive call: bytes read, 0 at the peer's close, negative on error.
long receive(Socket s, char* buf, std::size_t size);
// One send call, raising no signal when the peer has gone: bytes sent, negative on error.
long send(Socket s, const char* data, std::size_t size);
// Sends every byte; false when the connection fails first.
inline bool send_all(Socket s, std::string_view bytes) {
  while (!bytes.empty()) {
    const long n = send(s, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}
void shutdown(Socket s);
void close(Socket s);

// Whether a process with this id still runs (an ended one that its parent has not reaped yet
// does not).
bool process_exists(int pid);

// Whether the process is in a job object (Windows); always false elsewhere.
bool process_in_job(int pid);

// Whether this runs under Wine, which leaves out a few things Windows does.
bool under_wine();

}  // namespace orvelvpn::test::os
