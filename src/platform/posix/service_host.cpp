#include "platform/service_host.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/error.hpp"
#include "common/os_error.hpp"

namespace orvelvpn::platform {

int run_foreground(const ServiceBody& body) {
  // The signals are taken by one thread of ours, blocked everywhere else (threads started
  // from here inherit the mask).
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Outlives the body: the signal thread may still wait when it returns.
  static auto* stop = new StopSignal();
  std::thread([set] {
    int sig = 0;
    if (::sigwait(&set, &sig) == 0) stop->request();
  }).detach();
  return body(*stop);
}

int run_service(const std::string&, const ServiceBody& body) { return run_foreground(body); }

void install_service(const std::string&, const std::string&, const std::string&,
                     const std::filesystem::path&) {
  throw Error("service registration exists on Windows only", ErrorKind::OSError);
}

void uninstall_service(const std::string&, std::chrono::milliseconds) {
  throw Error("service registration exists on Windows only", ErrorKind::OSError);
}

std::filesystem::path service_state_dir() { return "/var/lib/orvelvpn"; }

void make_private_directory(const std::filesystem::path& dir) {
  const auto fail = [&](int err) {
    throw Error(dir.string() + ": " + os_error_text(err), ErrorKind::OSError);
  };
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail(errno);
  // Opened without following a link, so the checks and the mode are of the folder itself.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail(errno);
  struct stat st {};
  int err = ::fstat(fd, &st) != 0 ? errno : 0;
  if (err == 0 && st.st_uid != ::geteuid()) err = EPERM;
  if (err == 0 && ::fchmod(fd, 0700) != 0) err = errno;
  ::close(fd);
  if (err) fail(err);
}

}  // namespace orvelvpn::platform
