#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/constants.hpp"
#include "platform/socket.hpp"

namespace orvelvpn::app {

// The listening socket of the instance port; null for none. Shared, so that the listener
// worker keeps it alive until it has left accept().
using InstanceSocket = std::shared_ptr<platform::TcpListener>;

struct InstanceOptions {
  int port = INSTANCE_PORT;
  bool installed_build = false;
  std::chrono::milliseconds connect_timeout{500};
  std::chrono::milliseconds settle{700};
  int bind_attempts = 20;
  std::chrono::milliseconds bind_pause{200};
};

// Asks an older instance to exit, kills leftovers (installed build only) and takes the
// port. None when the port cannot be had.
InstanceSocket claim_single_instance(const InstanceOptions& options);
InstanceSocket claim_single_instance();

// Sends "exit\n" to the instance port and keeps the connection open until the listener
// closes it or the time-out passes, so that the listener finds our end in the system's
// connection table. Every failure is ignored.
void request_existing_instance_exit(int port = INSTANCE_PORT,
                                    std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

// Stops other program processes (Windows PowerShell; nothing elsewhere). Failures ignored.
void kill_other_app_processes();

// Who holds the instance port when it could not be had: another user's instance (the port
// is one per machine), or nobody we can name (a port the system has reserved, say).
enum class InstancePortHolder { nobody, same_user, other_user };
InstancePortHolder instance_port_holder(int port = INSTANCE_PORT,
                                        std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

// What main says when the claim failed: the log line, and the text of a message box (empty
// when no box is shown).
struct LostClaim {
  std::string log;
  std::string message;
};
LostClaim lost_claim(InstancePortHolder holder, int port = INSTANCE_PORT);

// A listening socket on 127.0.0.1:port (no address reuse, not inherited, backlog 4).
InstanceSocket bind_instance_socket(int port = INSTANCE_PORT);

namespace detail {

// What a request to the listener asks for: true for exit, false to come to the front.
bool _is_exit_request(const std::string& request);

}  // namespace detail

// How long the listener waits for a request; a client that stays silent longer counts as
// an empty request.
inline constexpr std::chrono::milliseconds INSTANCE_RECEIVE_TIMEOUT{2000};

// Connections read at the same time, each on a thread of its own, so that a silent one
// holds up nobody; one more is closed unread.
inline constexpr int MAX_INSTANCE_READERS = 64;

namespace detail {

// Reads the one request of a connection to the instance port: true when it asks this
// instance to exit. `owner` is the peer's, looked up as soon as the connection was accepted.
// Only the same user may ask that; a request from a peer whose owner cannot be found is
// refused and logged, except on a system that names no owners at all (Wine, as found once
// when the listener starts), where it is obeyed and the log says why. From anyone else the
// request counts as empty.
bool _read_instance_request(platform::TcpConnection& connection, platform::PeerOwner owner,
                            const std::function<void(const std::string&)>& log,
                            std::chrono::milliseconds timeout = INSTANCE_RECEIVE_TIMEOUT);

}  // namespace detail

inline constexpr const char* EXIT_REFUSED_UNKNOWN_OWNER =
    "Запрос на выход отклонён: владелец соединения не найден.";
inline constexpr const char* EXIT_OBEYED_NO_OWNERS =
    "Запрос на выход принят: система не сообщает владельцев соединений.";

namespace detail {

// The PowerShell command that stops every OrvelVPN/NeritVPN process of our own session
// except pid_to_keep.
std::string _kill_other_app_processes_script(std::uint32_t pid_to_keep);

}  // namespace detail

}  // namespace orvelvpn::app
