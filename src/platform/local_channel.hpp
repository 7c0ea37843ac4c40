#pragma once

// A local channel between the window and the tunnel service: a Unix socket on POSIX, a named
// pipe on Windows. Each end learns who is at the other: the system, not the peer, says so.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace orvelvpn::platform {

// Who is at the other end of a connection, as the system reports it.
struct PeerIdentity {
  // POSIX: the user id in decimal. Windows: the user's SID in string form ("S-1-5-18"); on
  // the window's side, the owner of the pipe, whom only its creator's token can name.
  std::string user;
  // Windows: the logon session of the client (0 for services); POSIX: 0.
  std::uint32_t session = 0;
  std::uint32_t pid = 0;
  // The other process's executable, with links resolved; empty when it cannot be read.
  std::filesystem::path executable;
};

class LocalConnection {
 public:
  virtual ~LocalConnection() = default;
  // Sends every byte; false when the other end has gone. Safe beside a read on another
  // thread; one writer at a time.
  virtual bool write_all(const char* data, std::size_t size) = 0;
  // Blocks until some bytes arrive; 0 once the other end has gone or the connection is shut.
  virtual std::size_t read_some(char* data, std::size_t size) = 0;
  // Ends the connection: a read blocked on this end returns 0, and the other end sees it go.
  virtual void shutdown() = 0;
  // On a server, known once the first bytes have been read; ask it on the reading thread.
  virtual const PeerIdentity& peer() const = 0;
};

class LocalListener {
 public:
  virtual ~LocalListener() = default;
  // The next client, or nothing when none came within `timeout`. Throws orvelvpn::Error
  // when the endpoint fails.
  virtual std::unique_ptr<LocalConnection> accept(std::chrono::milliseconds timeout) = 0;
};

// Opens the endpoint `name` for clients: a socket path on POSIX (a stale socket file there is
// replaced; the socket admits every local user), a pipe name (\\.\pipe\…) on Windows, made as
// its first instance, so that a process that took the name first makes this fail, with a DACL
// for SYSTEM, Administrators and interactive users that lets no client make a server
// instance. Throws orvelvpn::Error with the system's message.
std::unique_ptr<LocalListener> listen_local(const std::string& name);

// Connects to the endpoint `name`. Throws orvelvpn::Error when nobody listens there.
std::unique_ptr<LocalConnection> connect_local(const std::string& name, std::chrono::milliseconds timeout);

}  // namespace orvelvpn::platform
