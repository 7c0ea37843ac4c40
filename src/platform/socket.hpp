#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Loopback TCP: the probe of a local port, and the single-instance port. Every socket made
// here is kept from child processes (close-on-exec, not inheritable). Failures throw
// orvelvpn::Error (kind "OSError") with the system's message.
namespace orvelvpn::platform {

// A connected TCP stream; closed on destruction. Move-only.
class TcpConnection {
 public:
  TcpConnection() = default;
  explicit TcpConnection(std::intptr_t handle) : handle_(handle) {}
  ~TcpConnection();
  TcpConnection(TcpConnection&& other) noexcept;
  TcpConnection& operator=(TcpConnection&& other) noexcept;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  bool is_open() const { return handle_ != INVALID; }

  // Sends every byte.
  void send_all(std::string_view bytes);

  // One receive call: up to `limit` bytes, empty when the peer has closed. With a time-out,
  // nothing arriving in time throws.
  std::string receive(std::size_t limit, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Idempotent; errors are ignored.
  void close() noexcept;

  std::intptr_t native_handle() const { return handle_; }

  static constexpr std::intptr_t INVALID = -1;

 private:
  std::intptr_t handle_ = INVALID;
};

// Connects to 127.0.0.1:port. Nothing when the connection is refused, does not complete
// within the time-out, or fails in any other way.
std::optional<TcpConnection> connect_loopback(int port, std::chrono::milliseconds timeout);

// A socket listening on 127.0.0.1. It sets no address-reuse option, so a port that another
// socket holds cannot be had.
//
// close() may be called from another thread while accept() blocks: accept() then returns
// nothing. The handle itself is released once no accept() is running any more, so keep the
// object alive (e.g. in a shared_ptr) until the accepting thread has left accept().
class TcpListener {
 public:
  // Binds 127.0.0.1:port (0: a free port the system picks) and listens.
  TcpListener(int port, int backlog);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The bound port.
  int port() const { return port_; }

  // Blocks until a client connects. Nothing once the listener is closed; throws on other
  // socket errors.
  std::optional<TcpConnection> accept();

  // Stops listening and releases the port; idempotent, errors ignored.
  void close() noexcept;

  std::intptr_t native_handle() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  int port_ = 0;
};

// Who runs the program at the other end of a loopback connection, by the owner of the
// peer's TCP endpoint in the system's connection table (Windows: its process's token user;
// Linux: the uid column of /proc/net/tcp and tcp6).
enum class PeerOwner {
  same_user,   // the user of this process
  other_user,  // anyone else, or a process that refuses to let us read its token
  unknown,     // not listed on a system that lists owners: the peer has closed or reset its end
  unreported,  // the system lists no owners at all (Wine: pid 0), as found at start
};

// Whether the system's connection table names the owners of connections, found from a
// loopback connection of this process's own, both of whose ends must be listed with an
// owner. Decided once, before any peer is looked up: a peer that resets its connection
// leaves no row behind, and that must not pass for a system that lists no owners.
bool connection_owners_listed();

// `owners_listed` is the answer of connection_owners_listed(): a peer whose row cannot be
// found is `unknown` where owners are listed, `unreported` only where they are not.
PeerOwner peer_owner(const TcpConnection& connection, bool owners_listed);

// Whether a handle would be inherited by a child process (close-on-exec not set, or
// HANDLE_FLAG_INHERIT set).
bool is_inheritable(std::intptr_t handle);

}  // namespace orvelvpn::platform
