#include "service/tunnel_service.hpp"

#include <thread>

#include "build_config.hpp"
#include "common/error.hpp"
#include "engine/controller.hpp"
#include "engine/tunnel_protocol.hpp"

namespace orvelvpn::service {

using engine::TUNNEL_PROTOCOL;

class TunnelService::Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(std::unique_ptr<platform::LocalConnection> connection)
      : connection_(std::move(connection)) {}

  bool send(const Json& message) {
    std::lock_guard guard(send_mutex_);
    return engine::send_message(*connection_, message);
  }
  bool reply_error(const std::string& text) {
    Json message = engine::typed_message("error");
    message["message"] = text;
    return send(message);
  }
  platform::LocalConnection& connection() { return *connection_; }
  void shutdown() { connection_->shutdown(); }

 private:
  std::unique_ptr<platform::LocalConnection> connection_;
  std::mutex send_mutex_;
};

namespace {

// sing-box's lines to the window, then its exit code once the output has ended.
void forward_output(const std::shared_ptr<TunnelService::Session>& session,
                    const std::shared_ptr<platform::Process>& process) {
  try {
    const auto output = process->output();
    std::string line;
    while (output && output->read_line(line)) {
      if (line.size() > engine::MAX_LINE_BYTES) line.resize(engine::MAX_LINE_BYTES);
      Json event = engine::typed_message("output");
      event["line"] = line;
      session->send(event);
    }
  } catch (const std::exception&) {
  }
  while (!process->wait_for(std::chrono::seconds(1))) {
  }
  Json event = engine::typed_message("exited");
  event["code"] = process->exit_code().value_or(1);
  session->send(event);
}

}  // namespace

TunnelService::TunnelService(ServiceOptions options)
    : options_(std::move(options)),
      host_([dir = options_.base_dir] { return dir; },
            [dir = options_.state_dir] { return dir / "sing-box.json"; }) {}

TunnelService::~TunnelService() = default;

int TunnelService::run(platform::StopSignal& stop) {
  platform::make_private_directory(options_.state_dir);
  host_.cleanup_orphans();
  const auto listener = platform::listen_local(options_.endpoint);
  while (!stop.requested()) {
    auto connection = listener->accept(std::chrono::milliseconds(250));
    if (!connection) continue;
    auto session = std::make_shared<Session>(std::move(connection));
    std::thread([this, session] { serve(session); }).detach();
  }
  std::shared_ptr<platform::Process> process;
  {
    std::lock_guard guard(mutex_);
    if (tunnel_) process = tunnel_->process;
  }
  end_tunnel(process);
  return 0;
}

void TunnelService::stop_tunnel_of(Session* owner) {
  std::shared_ptr<platform::Process> process;
  {
    std::lock_guard guard(mutex_);
    if (!tunnel_ || tunnel_->owner != owner) return;
    process = tunnel_->process;
    tunnel_.reset();
  }
  end_tunnel(process);
}

void TunnelService::end_tunnel(const std::shared_ptr<platform::Process>& process) {
  if (process && process->running()) {
    process->terminate();
    if (!process->wait_for(options_.closed_stop_wait)) {
      process->kill();
      process->wait_for(std::chrono::seconds(2));
    }
  }
  host_.cleanup_orphans();
}

void TunnelService::serve(const std::shared_ptr<Session>& session) {
  engine::MessageReader reader(session->connection());
  try {
    const auto hello = reader.next();
    if (!hello) return;
    Json answer = engine::typed_message("hello");
    answer["protocol"] = TUNNEL_PROTOCOL;
    answer["version"] = build::APP_VERSION;
    const bool same =
        engine::message_type(*hello, {"protocol", "version"}) == "hello" &&
        engine::count_member(*hello, "protocol", 1u << 30) == static_cast<unsigned>(TUNNEL_PROTOCOL);
    session->send(answer);
    // Another protocol gets our hello, so that it can say which versions differ, and no more.
    if (!same) {
      session->shutdown();
      return;
    }
    const platform::PeerIdentity peer = session->connection().peer();

    while (auto message = reader.next()) {
      const std::string type = engine::text_member(*message, "type");
      if (type == "start") {
        const engine::LaunchRequest request = engine::launch_from_message(*message);
        {
          std::lock_guard guard(mutex_);
          if (tunnel_ && tunnel_->owner != session.get()) {
            const bool same_user = tunnel_->user == peer.user && tunnel_->session == peer.session;
            session->reply_error(same_user ? OTHER_WINDOW_MESSAGE : OTHER_USER_MESSAGE);
            continue;
          }
          if (tunnel_ && tunnel_->process && tunnel_->process->running()) {
            session->reply_error(OTHER_WINDOW_MESSAGE);
            continue;
          }
          tunnel_ = Tunnel{session.get(), peer.user, peer.session, nullptr};
        }
        std::shared_ptr<platform::Process> process;
        try {
          host_.cleanup_orphans();
          host_.check_ready();
          host_.write_config(request);
          process = host_.launch(request);
        } catch (const std::exception& e) {
          {
            std::lock_guard guard(mutex_);
            if (tunnel_ && tunnel_->owner == session.get()) tunnel_.reset();
          }
          session->reply_error(e.what());
          continue;
        }
        {
          std::lock_guard guard(mutex_);
          if (tunnel_ && tunnel_->owner == session.get()) tunnel_->process = process;
        }
        Json started = engine::typed_message("started");
        started["pid"] = process->pid();
        session->send(started);
        std::thread([this, session, process] {
          forward_output(session, process);
          std::lock_guard guard(mutex_);
          if (tunnel_ && tunnel_->process == process) tunnel_.reset();
        }).detach();
      } else if (type == "stop") {
        engine::message_type(*message, {"force"});
        const auto force = message->at("force");
        if (!force.is_boolean()) throw Error("stop", ErrorKind::ProtocolError);
        std::shared_ptr<platform::Process> process;
        {
          std::lock_guard guard(mutex_);
          if (tunnel_ && tunnel_->owner == session.get()) process = tunnel_->process;
        }
        if (process) force.get<bool>() ? process->kill() : process->terminate();
        session->send(engine::typed_message("done"));
      } else if (type == "io") {
        engine::message_type(*message, {});
        std::shared_ptr<platform::Process> process;
        {
          std::lock_guard guard(mutex_);
          if (tunnel_ && tunnel_->owner == session.get()) process = tunnel_->process;
        }
        const auto counters = process ? host_.io_counters(*process) : std::nullopt;
        if (!counters) {
          session->reply_error(NOT_YOURS_MESSAGE);
          continue;
        }
        Json io = engine::typed_message("io");
        io["read"] = counters->ReadTransferCount;
        io["write"] = counters->WriteTransferCount;
        session->send(io);
      } else if (type == "cleanup") {
        engine::message_type(*message, {});
        bool others;
        {
          std::lock_guard guard(mutex_);
          others = tunnel_ && tunnel_->owner != session.get();
        }
        // Never while someone else's tunnel runs: the clean-up would take it down.
        if (!others) host_.cleanup_orphans();
        session->send(engine::typed_message("done"));
      } else {
        throw Error("unknown request", ErrorKind::ProtocolError);
      }
    }
  } catch (const std::exception& e) {
    // A hostile or broken request ends the connection, and with it that window's tunnel.
    session->reply_error(e.what());
  }
  session->shutdown();
  stop_tunnel_of(session.get());
}

}  // namespace orvelvpn::service
