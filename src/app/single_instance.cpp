// One running instance per user: a newer instance asks the older one to exit through a
// loopback port and then takes the port itself.
#include "app/single_instance.hpp"

#include <QCoreApplication>
#include <filesystem>
#include <thread>

#include "app/services.hpp"
#include "common/text.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "profile/data_files.hpp"

namespace orvelvpn::app {

void request_existing_instance_exit(int port, std::chrono::milliseconds timeout) {
  try {
    if (auto connection = platform::connect_loopback(port, timeout)) {
      connection->send_all("exit\n");
      // Open until the listener is done with us: it looks our end up in the connection
      // table, and a closed end has no owner there.
      try {
        connection->receive(1, timeout);
      } catch (...) {
      }
      connection->close();
    }
  } catch (...) {
    // No older instance, or one that does not listen: nothing to do.
  }
}

std::string detail::_kill_other_app_processes_script(std::uint32_t pid_to_keep) {
  // The program runs elevated and so sees every signed-in user's processes: only those of
  // our own session are stopped.
  return "$pidToKeep = " + std::to_string(pid_to_keep) +
         "; $ownSession = (Get-Process -Id $PID).SessionId"
         "; Get-Process -Name OrvelVPN,NeritVPN -ErrorAction SilentlyContinue "
         "| Where-Object { $_.Id -ne $pidToKeep -and $_.SessionId -eq $ownSession } "
         "| Stop-Process -Force -ErrorAction SilentlyContinue";
}

void kill_other_app_processes() {
#ifdef _WIN32
  try {
    const auto powershell = platform::system_powershell_path();
    if (!powershell) return;
    platform::ProcessSpec spec;
    spec.args = {platform::path_to_utf8(*powershell),
                 "-NoProfile",
                 "-ExecutionPolicy",
                 "Bypass",
                 "-Command",
                 detail::_kill_other_app_processes_script(
                     static_cast<std::uint32_t>(QCoreApplication::applicationPid()))};
    auto process = platform::Process::start(spec);
    // The output is not wanted, but it is drained so the script never blocks on a full pipe.
    std::thread([output = process->output()] { output->read_all(); }).detach();
    if (!process->wait_for(std::chrono::seconds(5))) process->kill();
  } catch (...) {
    // PowerShell missing or failing: the bind attempts still run.
  }
#endif
}

InstancePortHolder instance_port_holder(int port, std::chrono::milliseconds timeout) {
  try {
    const bool listed = platform::connection_owners_listed();
    if (auto connection = platform::connect_loopback(port, timeout)) {
      // Our end's peer is the listener's: its owner is whoever holds the port. A connection
      // still in the listener's queue has no owner in the table yet.
      auto owner = platform::peer_owner(*connection, listed);
      for (int i = 0; i < 10 && owner == platform::PeerOwner::unknown; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        owner = platform::peer_owner(*connection, listed);
      }
      connection->close();
      if (owner == platform::PeerOwner::other_user) return InstancePortHolder::other_user;
      if (owner == platform::PeerOwner::same_user) return InstancePortHolder::same_user;
    }
  } catch (...) {
  }
  return InstancePortHolder::nobody;
}

LostClaim lost_claim(InstancePortHolder holder, int port) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  switch (holder) {
    case InstancePortHolder::other_user:
      return {"Порт " + where + " занят программой другого пользователя этого компьютера: запуск отменён.",
              OTHER_USER_INSTANCE_MESSAGE};
    case InstancePortHolder::same_user:
      return {"Порт " + where + " занят и не освободился: прежний экземпляр не вышел, запуск отменён.", ""};
    case InstancePortHolder::nobody:
      break;
  }
  return {"Порт " + where + " недоступен (занят или зарезервирован системой): запуск отменён.", ""};
}

InstanceSocket bind_instance_socket(int port) {
  try {
    return std::make_shared<platform::TcpListener>(port, 4);
  } catch (...) {
    return nullptr;
  }
}

InstanceSocket claim_single_instance(const InstanceOptions& options) {
  request_existing_instance_exit(options.port, options.connect_timeout);
  std::this_thread::sleep_for(options.settle);
  if (options.installed_build) kill_other_app_processes();
  for (int attempt = 0; attempt < options.bind_attempts; ++attempt) {
    if (auto socket = bind_instance_socket(options.port)) {
      profile::set_instance_claimed(true);
      return socket;
    }
    std::this_thread::sleep_for(options.bind_pause);
  }
  return nullptr;
}

InstanceSocket claim_single_instance() {
  InstanceOptions options;
  options.installed_build = AppServices::default_installed_build();
  return claim_single_instance(options);
}

bool detail::_is_exit_request(const std::string& request) {
  // ASCII white space only, as the older instances send it.
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t begin = 0, end = request.size();
  while (begin < end && is_space(request[begin])) ++begin;
  while (end > begin && is_space(request[end - 1])) --end;
  return text::ascii_lower(request.substr(begin, end - begin)).rfind("exit", 0) == 0;
}

bool detail::_read_instance_request(platform::TcpConnection& connection, platform::PeerOwner owner,
                                    const std::function<void(const std::string&)>& log,
                                    std::chrono::milliseconds timeout) {
  std::string request;
  try {
    request = connection.receive(32, timeout);
  } catch (...) {
    return false;  // a receive error or silence counts as an empty request
  }
  if (!detail::_is_exit_request(request)) return false;
  switch (owner) {
    case platform::PeerOwner::same_user:
      return true;
    case platform::PeerOwner::other_user:
      return false;
    case platform::PeerOwner::unknown:
      if (log) log(EXIT_REFUSED_UNKNOWN_OWNER);
      return false;
    case platform::PeerOwner::unreported:
      if (log) log(EXIT_OBEYED_NO_OWNERS);
      return true;
  }
  return false;
}

}  // namespace orvelvpn::app
