#pragma once

#include <chrono>
#include <cstdint>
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

// Sends "exit\n" to the instance port; every failure is ignored.
void request_existing_instance_exit(int port = INSTANCE_PORT,
                                    std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

// Stops other program processes (Windows PowerShell; nothing elsewhere). Failures ignored.
void kill_other_app_processes();

// A listening socket on 127.0.0.1:port (no address reuse, not inherited, backlog 4).
InstanceSocket bind_instance_socket(int port = INSTANCE_PORT);

// What a request to the listener asks for: true for exit, false to come to the front.
bool _is_exit_request(const std::string& request);

// How long the listener waits for a request; a client that stays silent longer counts as
// an empty request, so it cannot hold up a real one behind it.
inline constexpr std::chrono::milliseconds INSTANCE_RECEIVE_TIMEOUT{2000};

// Reads the one request of a connection to the instance port: true when it asks this
// instance to exit. Only a process of the same user may ask that (one whose owner cannot be
// found is taken at its word); from anyone else the request counts as empty.
bool _read_instance_request(platform::TcpConnection& connection,
                            std::chrono::milliseconds timeout = INSTANCE_RECEIVE_TIMEOUT);

// The PowerShell command that stops every OrvelVPN/NeritVPN process of our own session
// except pid_to_keep.
std::string _kill_other_app_processes_script(std::uint32_t pid_to_keep);

}  // namespace orvelvpn::app
