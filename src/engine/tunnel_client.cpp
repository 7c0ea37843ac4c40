/*
 * Runs the tunnel through a separate local service instead of a child process. The host keeps one
 * checked connection, opened on demand, and sends requests over it one at a time. A detached
 * reader thread sorts what comes back: output and exit events go to the launched process object,
 * any other message becomes the reply the waiting request takes. That process object offers the
 * usual process interface, but its exit code comes from an exit event, from the loss of the
 * connection or from being replaced by a later launch. A broken connection is not repaired; the
 * next use that needs one connects and shakes hands again.
 */
#include "engine/tunnel_client.hpp"

#include <condition_variable>
#include <deque>
#include <thread>

#include "build_config.hpp"
#include "common/error.hpp"
#include "common/text.hpp"
#include "engine/tunnel_protocol.hpp"
#include "platform/paths.hpp"
#include "profile/data_files.hpp"

namespace orvelvpn::engine {
namespace {

// sing-box's lines as the service forwards them, read by the controller's reader.
class ForwardedOutput : public platform::ProcessOutput {
 public:
  // Never waits for the consumer, so a slow log reader cannot hold up the thread that also
  // receives replies; unread text simply accumulates. The line break is put back because the
  // messages carry lines without it.
  void push(const std::string& line) {
    {
      std::lock_guard guard(mutex_);
      pending_ += line;
      pending_ += '\n';
    }
    cv_.notify_all();
  }
  void end() {
    {
      std::lock_guard guard(mutex_);
      ended_ = true;
    }
    cv_.notify_all();
  }

 protected:
  // Blocks until there is text or the end has been marked. Text pushed before the end is still
  // handed out first, so 0 comes back only once the buffer is drained and ended. Bytes are cut
  // without regard to lines: 10 pending bytes read with a size of 4 come out as 4, 4 and 2.
  std::size_t read_bytes(char* buffer, std::size_t size) override {
    std::unique_lock guard(mutex_);
    cv_.wait(guard, [&] { return !pending_.empty() || ended_; });
    const std::size_t n = std::min(size, pending_.size());
    pending_.copy(buffer, n);
    pending_.erase(0, n);
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string pending_;
  bool ended_ = false;
};

}  // namespace

// One connection to the service: a reader thread takes every message; events go to the
// launched process, replies to the one request that waits for them.
class RemoteTunnelHost::Channel : public std::enable_shared_from_this<Channel> {
 public:
  class Process;

  explicit Channel(std::unique_ptr<platform::LocalConnection> connection)
      : connection_(std::move(connection)) {}

  // The thread holds its own reference, so the channel and its connection outlive every other
  // owner until the loop ends. The object must already be owned by a shared_ptr when this is
  // called.
  void start_reading() {
    std::thread([self = shared_from_this()] { self->read_loop(); }).detach();
  }

  bool broken() {
    std::lock_guard guard(mutex_);
    return broken_;
  }

  void shutdown() { connection_->shutdown(); }

  // Sends a request and waits for its reply; an "error" reply throws its message.
  Json request(const Json& message, std::chrono::milliseconds timeout) {
    // Replies carry no number that ties them to a request, so the lock is held from the send to
    // the reply; a second caller waits here for its turn.
    std::lock_guard one_at_a_time(request_mutex_);
    {
      std::lock_guard guard(mutex_);
      if (broken_) throw Error(NO_SERVICE_MESSAGE, ErrorKind::ConnectionError);
      // Drops any reply nobody took, which would otherwise be mistaken for the answer to this
      // request.
      reply_.reset();
    }
    if (!send_message(*connection_, message)) {
      mark_broken();
      throw Error(NO_SERVICE_MESSAGE, ErrorKind::ConnectionError);
    }
    std::unique_lock guard(mutex_);
    if (!cv_.wait_for(guard, timeout, [&] { return reply_.has_value() || broken_; })) {
      guard.unlock();
      // A service that does not answer is no service: the next use connects afresh.
      shutdown();
      throw Error(NO_SERVICE_MESSAGE, ErrorKind::TimeoutError);
    }
    // Woken without a reply means the channel broke. A reply that arrived just before the break is
    // still used.
    if (!reply_) throw Error(NO_SERVICE_MESSAGE, ErrorKind::ConnectionError);
    Json reply = std::move(*reply_);
    reply_.reset();
    guard.unlock();
    if (reply.value("type", "") == "error") {
      message_type(reply, {"message"});
      throw Error(text_member(reply, "message"), ErrorKind::RuntimeError);
    }
    return reply;
  }

  void set_process(const std::shared_ptr<Process>& process);

 private:
  static void deliver(Process& process, const Json& event);
  void read_loop();
  void mark_broken();

  std::unique_ptr<platform::LocalConnection> connection_;
  // Taken before mutex_ when both are needed. mutex_ guards the fields below and is released
  // before anything is sent or delivered, so the reader thread can always store a reply.
  std::mutex request_mutex_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Json> reply_;
  bool broken_ = false;
  std::shared_ptr<Process> process_;
  // Events that came before the launch's reply was taken up (the process not yet set).
  std::deque<Json> early_events_;
};

// Stands in for the process the service runs. It refers to its channel weakly because the channel
// owns it; a strong reference would keep both alive forever.
class RemoteTunnelHost::Channel::Process : public platform::Process {
 public:
  Process(std::weak_ptr<Channel> channel, std::uint32_t pid) : channel_(std::move(channel)), pid_(pid) {}

  std::uint32_t pid() const override { return pid_; }
  bool running() override { return !exit_code().has_value(); }
  std::optional<std::uint32_t> exit_code() override {
    std::lock_guard guard(mutex_);
    return code_;
  }
  void terminate() override { ask_stop(false); }
  void kill() override { ask_stop(true); }
  bool wait_for(std::chrono::milliseconds timeout) override {
    std::unique_lock guard(mutex_);
    return cv_.wait_for(guard, timeout, [&] { return code_.has_value(); });
  }
  std::shared_ptr<platform::ProcessOutput> output() override { return output_; }

  void line(const std::string& text) { output_->push(text); }
  void exited(std::uint32_t code) {
    // The output ends before the code is published, so whoever sees the exit code also finds the
    // output complete.
    output_->end();
    {
      std::lock_guard guard(mutex_);
      // The first code wins: after a reported exit with 0, the 1 given when the connection closes
      // changes nothing.
      if (!code_) code_ = code;
    }
    cv_.notify_all();
  }

 private:
  // Returns when the service has answered, not when the process has gone; callers use wait_for for
  // that. It must not run on the reader thread, which has to receive the reply.
  void ask_stop(bool force) {
    if (exit_code()) return;
    const auto channel = channel_.lock();
    if (!channel) return;
    Json message = typed_message("stop");
    message["force"] = force;
    try {
      channel->request(message, std::chrono::seconds(10));
    } catch (const std::exception&) {
      // The channel is gone: so is the tunnel, which the service stops with it.
    }
  }

  const std::weak_ptr<Channel> channel_;
  const std::uint32_t pid_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::uint32_t> code_;
  const std::shared_ptr<ForwardedOutput> output_ = std::make_shared<ForwardedOutput>();
};

void RemoteTunnelHost::Channel::set_process(const std::shared_ptr<Process>& process) {
  std::shared_ptr<Process> previous;
  std::deque<Json> early;
  bool broken;
  {
    std::lock_guard guard(mutex_);
    previous = std::exchange(process_, process);
    early.swap(early_events_);
    broken = broken_;
  }
  // One tunnel per connection: a new start means the service let the old one go.
  if (previous && previous != process) previous->exited(1);
  for (const Json& event : early) deliver(*process, event);
  // If the break came before the process was installed, mark_broken found nothing to end, so that
  // is made up for here. Reading broken_ under the same lock as the exchange leaves no gap between
  // the two cases.
  if (broken) process->exited(1);
}

void RemoteTunnelHost::Channel::deliver(Process& process, const Json& event) {
  if (text_member(event, "type") == "output") {
    process.line(text_member(event, "line"));
  } else {
    process.exited(static_cast<std::uint32_t>(count_member(event, "code", 0xffffffffu)));
  }
}

// May run twice, from a failed send and again when the reader loop ends; the repeat is harmless
// because an exit code is set once.
void RemoteTunnelHost::Channel::mark_broken() {
  std::shared_ptr<Process> process;
  {
    std::lock_guard guard(mutex_);
    broken_ = true;
    process = process_;
  }
  cv_.notify_all();
  // The service stops the tunnel of a connection that closes.
  if (process) process->exited(1);
}

void RemoteTunnelHost::Channel::read_loop() {
  MessageReader reader(*connection_);
  try {
    while (auto message = reader.next()) {
      const std::string type = message->value("type", "");
      if (type == "output" || type == "exited") {
        message_type(*message, {type == "output" ? "line" : "code"});
        std::shared_ptr<Process> process;
        {
          std::lock_guard guard(mutex_);
          process = process_;
          // The service may send output right behind its launch reply, before the launching thread
          // has built the process object. Such events wait here until set_process replays them.
          if (!process) early_events_.push_back(*message);
        }
        if (process) deliver(*process, *message);
        if (process && type == "exited") {
          // Lines after this belong to the next launch, whose reply may still be on its way.
          std::lock_guard guard(mutex_);
          // Compared first because a new launch may have installed its own process since the copy
          // was taken.
          if (process_ == process) process_.reset();
        }
      } else {
        {
          std::lock_guard guard(mutex_);
          reply_ = std::move(*message);
        }
        cv_.notify_all();
      }
    }
  } catch (const std::exception&) {
    // A message out of bounds ends the connection like its close.
  }
  // Reached after a normal close as well as an exception; it wakes a request still waiting and
  // gives the process its exit code.
  mark_broken();
}

std::string default_tunnel_endpoint() {
#ifdef _WIN32
  return "\\\\.\\pipe\\OrvelVPN.Tunnel";
#else
  return "/run/orvelvpn/tunnel.sock";
#endif
}

std::string tunnel_service_file_name() {
#ifdef _WIN32
  return "orvelvpn-tunnel.exe";
#else
  return "orvelvpn-tunnel";
#endif
}

// Accepts the server only when both its owner and its executable's name fit; either one alone is
// not enough.
void check_tunnel_service(const platform::PeerIdentity& server) {
#ifdef _WIN32
  bool trusted_owner = false;
  // The added separator closes the last entry, so the loop needs no special case: "A;B" becomes
  // "A;B;" and yields "A", then "B". Empty entries are skipped by to > from and match no user.
  const std::string owners = std::string(build::SERVICE_OWNERS) + ";";
  for (std::size_t from = 0, to; (to = owners.find(';', from)) != std::string::npos; from = to + 1) {
    trusted_owner = trusted_owner || (to > from && server.user == owners.substr(from, to - from));
  }
  const bool named =
      text::ascii_lower(platform::path_to_utf8(server.executable.filename())) == tunnel_service_file_name();
#else
  const bool trusted_owner = server.user == "0";
  const bool named = server.executable.filename() == tunnel_service_file_name();
#endif
  if (!trusted_owner || !named) throw Error(IMPOSTOR_MESSAGE, ErrorKind::RuntimeError);
}

RemoteTunnelHost::RemoteTunnelHost(RemoteHostOptions options) : options_(std::move(options)) {}

// Only shuts the connection down and joins nothing; the reader thread keeps the channel alive
// until its loop is over.
RemoteTunnelHost::~RemoteTunnelHost() {
  std::lock_guard guard(mutex_);
  if (channel_) channel_->shutdown();
}

// Holds the host's lock through connecting and the handshake, so concurrent callers share one
// connection instead of opening two.
std::shared_ptr<RemoteTunnelHost::Channel> RemoteTunnelHost::channel() {
  std::lock_guard guard(mutex_);
  if (channel_ && !channel_->broken()) return channel_;
  channel_.reset();
  std::unique_ptr<platform::LocalConnection> connection;
  // A service that has just started may not listen yet: a few tries within the time-out.
  const auto deadline = std::chrono::steady_clock::now() + options_.connect_timeout;
  for (;;) {
    try {
      connection = platform::connect_local(options_.endpoint, options_.connect_timeout);
      break;
    } catch (const std::exception&) {
      // Checked only after a failed try, so at least one attempt is made whatever the time-out.
      if (std::chrono::steady_clock::now() >= deadline)
        throw Error(NO_SERVICE_MESSAGE, ErrorKind::ConnectionError);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Nothing is sent before the server has shown that it is the service.
  options_.check_server(connection->peer());
  auto channel = std::make_shared<Channel>(std::move(connection));
  channel->start_reading();
  Json hello = typed_message("hello");
  hello["protocol"] = TUNNEL_PROTOCOL;
  hello["version"] = build::APP_VERSION;
  const Json reply = channel->request(hello, options_.reply_timeout);
  message_type(reply, {"protocol", "version"});
  const auto protocol = count_member(reply, "protocol", 1u << 30);
  if (protocol != static_cast<std::uint64_t>(TUNNEL_PROTOCOL)) {
    // Letting go of the pointer would not be enough, since the reader thread holds its own
    // reference.
    channel->shutdown();
    throw Error("Служба туннеля другой версии (" + text_member(reply, "version") + "), чем программа (" +
                    build::APP_VERSION + "). Переустановите Orvel VPN.",
                ErrorKind::RuntimeError);
  }
  // Stored only after the handshake has passed; a failure before this leaves the host without a
  // channel, and the next call starts over.
  channel_ = channel;
  return channel;
}

void RemoteTunnelHost::check_ready() { channel(); }

// Writes a local copy of the configuration; launch does not read it but sends the request itself
// to the service.
void RemoteTunnelHost::write_config(const LaunchRequest& request) {
  json_file::write(profile::SING_BOX_CONFIG_PATH(), config_for(request));
}

std::shared_ptr<platform::Process> RemoteTunnelHost::launch(const LaunchRequest& request) {
  const auto ch = channel();
  const Json reply = ch->request(launch_to_message(request), options_.reply_timeout);
  if (message_type(reply, {"pid"}) != "started") throw Error(NO_SERVICE_MESSAGE, ErrorKind::ProtocolError);
  auto process = std::make_shared<Channel::Process>(
      ch, static_cast<std::uint32_t>(count_member(reply, "pid", 0xffffffffu)));
  // Replays early events, so a process that died at once may already have its exit code when
  // launch returns.
  ch->set_process(process);
  return process;
}

// Uses the existing channel and never opens one, so polling cannot trigger a connection attempt.
// The process argument is ignored: the connection has one tunnel. A poll left unanswered for 5
// seconds shuts the channel down, as any request does.
std::optional<platform::ProcessIoCounters> RemoteTunnelHost::io_counters(platform::Process&) {
  try {
    std::shared_ptr<Channel> ch;
    {
      std::lock_guard guard(mutex_);
      ch = channel_;
    }
    if (!ch || ch->broken()) return std::nullopt;
    Json message = typed_message("io");
    const Json reply = ch->request(message, std::chrono::seconds(5));
    if (message_type(reply, {"read", "write"}) != "io") return std::nullopt;
    platform::ProcessIoCounters counters;
    counters.ReadTransferCount = count_member(reply, "read", UINT64_MAX);
    counters.WriteTransferCount = count_member(reply, "write", UINT64_MAX);
    return counters;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Unlike io_counters, this connects when there is no channel yet.
void RemoteTunnelHost::cleanup_orphans() {
  try {
    Json message = typed_message("cleanup");
    channel()->request(message, options_.reply_timeout);
  } catch (const std::exception&) {
    // Never fails; a missing service shows at the launch.
  }
}

}  // namespace orvelvpn::engine
