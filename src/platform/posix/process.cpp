#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/error.hpp"
#include "common/os_error.hpp"
#include "platform/paths.hpp"

extern char** environ;

namespace orvelvpn::platform {
namespace {

std::string system_message(int err) { return os_error_text(err); }

[[noreturn]] void fail(const std::string& what, int err) {
  throw Error(what + ": " + system_message(err), ErrorKind::OSError);
}

// Owns the read end of the child's output pipe. It is held by shared_ptr, so a reader may keep it
// after the process object is gone.
class PipeOutput : public ProcessOutput {
 public:
  explicit PipeOutput(int fd) : fd_(fd) {}
  ~PipeOutput() override { ::close(fd_); }

 protected:
  std::size_t read_bytes(char* buffer, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      // A read error is reported as 0 bytes, the same as the end of the output.
      if (errno != EINTR) return 0;
    }
  }

 private:
  int fd_;
};

class PosixProcess : public Process {
 public:
  PosixProcess(pid_t pid, int output_fd) : pid_(pid), output_(std::make_shared<PipeOutput>(output_fd)) {}

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

  bool running() override {
    std::lock_guard lock(mutex_);
    return !reap_locked();
  }

  std::optional<std::uint32_t> exit_code() override {
    std::lock_guard lock(mutex_);
    if (!reap_locked()) return std::nullopt;
    return code_;
  }

  void terminate() override { signal(SIGTERM); }
  void kill() override { signal(SIGKILL); }

  // Polls with growing pauses of 1, 2, 4, 8, 16 and then 32 ms, the last one cut to the time left.
  // The mutex is released during each pause so that other threads can query or signal the child. A
  // zero timeout still checks once.
  bool wait_for(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto step = std::chrono::milliseconds(1);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (reap_locked()) return true;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
      if (step < std::chrono::milliseconds(20)) step *= 2;
    }
  }

  std::shared_ptr<ProcessOutput> output() override { return output_; }

 private:
  // With the mutex held: true once the child has been reaped, reaping it when it has
  // just exited. After that the id may belong to someone else, so nothing signals it.
  bool reap_locked() {
    if (reaped_) return true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // With WNOHANG, 0 means the child exists and has not exited yet.
    if (r == 0) return false;
    reaped_ = true;
    if (r < 0) {
      code_ = 255;  // reaped elsewhere; the code is lost
    } else if (WIFEXITED(status)) {
      code_ = static_cast<std::uint32_t>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      // The shell convention: a child killed by SIGKILL, signal 9, reports 137.
      code_ = 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    }
    return true;
  }

  void signal(int sig) {
    std::lock_guard lock(mutex_);
    // Checked and signalled under one lock. A child that has exited but is not yet reaped keeps
    // its id, so the id cannot pass to another process between the two steps.
    if (!reap_locked()) ::kill(pid_, sig);
  }

  const pid_t pid_;
  std::mutex mutex_;
  bool reaped_ = false;
  std::uint32_t code_ = 0;
  std::shared_ptr<ProcessOutput> output_;
};

// A name with a slash is used as given, without a check; if it cannot be run, execve reports that
// through the error pipe.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = get_env("PATH");
  if (path.empty()) path = "/usr/bin:/bin";
  // As execvp searches: an empty entry is the working directory.
  const auto found = find_on_path(
      name, path,
      [](const std::filesystem::path& candidate) { return ::access(candidate.c_str(), X_OK) == 0; }, ".");
  if (found) return found->string();
  throw Error(name + ": " + system_message(ENOENT), ErrorKind::OSError);
}

void close_descriptors_from(int first, int limit) {
  // close_range may be missing on older kernels; then close one by one.
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0u) == 0) return;
  for (int fd = first; fd < limit; ++fd) ::close(fd);
}

// Closes its descriptor on scope exit, so a throw part way through start leaks none. release hands
// the descriptor over and leaves -1, which reset ignores.
struct Fd {
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
  int fd;
};

// The one thread that forks the children that must end with the program. A parent-death
// signal fires when the forking thread ends, not the process: forked from a worker, the
// child would get it as soon as that worker returns. This thread lives as long as the
// program, so the signal comes when the program itself ends, however it ends.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // never destroyed: its thread runs to the end
    return *spawner;
  }

  void run(const std::function<void()>& job) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = ++queued_;
    jobs_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_ >= ticket; });
  }

 private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      const auto* job = jobs_.front();
      jobs_.erase(jobs_.begin());
      lock.unlock();
      (*job)();
      lock.lock();
      ++done_;
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<const std::function<void()>*> jobs_;
  std::uint64_t queued_ = 0;
  std::uint64_t done_ = 0;
};

}  // namespace

bool prepare_kill_with_parent() {
  Spawner::instance();
  return true;
}

std::shared_ptr<Process> Process::start(const ProcessSpec& spec) {
  if (spec.args.empty()) throw Error("no program to start", ErrorKind::OSError);
  const std::string program = find_program(spec.args[0]);

  std::vector<std::string> env_strings;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [extra, value] : spec.extra_env) replaced = replaced || extra == name;
    if (!replaced) env_strings.push_back(entry);
  }
  for (const auto& [name, value] : spec.extra_env) {
    std::string entry = name;
    entry += '=';
    entry += value;
    env_strings.push_back(std::move(entry));
  }

  // Everything the child needs is made before fork: after it only async-signal-safe calls.
  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 1);
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = spec.working_dir.string();
  const int fd_limit = static_cast<int>(::sysconf(_SC_OPEN_MAX));

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe", errno);
  Fd out_r{out[0]}, out_w{out[1]};
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) fail("pipe", errno);
  Fd err_r{err[0]}, err_w{err[1]};
  Fd null_in{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  if (null_in.fd < 0) fail("/dev/null", errno);

  const bool with_parent = spec.kill_with_parent;
  const pid_t parent = ::getpid();
  pid_t pid = -1;
  int fork_errno = 0;
  const std::function<void()> fork_child = [&] {
    pid = ::fork();
    if (pid < 0) fork_errno = errno;
    if (pid != 0) return;
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    int e = 0;
    // SIGTERM, not SIGKILL: sing-box takes its routes and its TUN down on a terminate.
    // A parent that died before the prctl has already gone: the child must not outlive it.
    if (with_parent && (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent)) ::_exit(127);
    if (::dup2(null_in.fd, 0) < 0 || ::dup2(out_w.fd, 1) < 0 || ::dup2(out_w.fd, 2) < 0) e = errno;
    if (e == 0 && !cwd.empty() && ::chdir(cwd.c_str()) != 0) e = errno;
    if (e == 0) {
      // Only the pipe and the error channel (closed by exec) stay open.
      const int keep = err_w.fd;
      if (keep > 3) {
        if (::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) != 0) {
          for (int fd = 3; fd < keep; ++fd) ::close(fd);
        }
      }
      close_descriptors_from(keep + 1, fd_limit);
      ::execve(program.c_str(), argv.data(), envp.data());
      e = errno;
    }
    [[maybe_unused]] ssize_t w = ::write(err_w.fd, &e, sizeof e);
    ::_exit(127);
  };
  if (with_parent) {
    Spawner::instance().run(fork_child);
  } else {
    fork_child();
  }
  if (pid < 0) fail(program, fork_errno);

  out_w.reset();
  err_w.reset();
  null_in.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(err_r.fd, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    fail(program, child_errno);
  }
  return std::make_shared<PosixProcess>(pid, out_r.release());
}

}  // namespace orvelvpn::platform
