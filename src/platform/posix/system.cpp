/*
 * Answers questions about the host through gethostname and uname, and opens a URL by running
 * xdg-open as a child and waiting for it. A failed system call becomes an empty string in the
 * queries and a result with opened false in open_url, so the caller sees no system error code. The
 * functions share no state.
 */
#include "platform/system.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

extern char** environ;

namespace orvelvpn::platform {

std::string host_name() {
  // The array is zeroed and the call is given one byte less than its size, so even a name cut at
  // the limit ends in NUL.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string os_description() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return std::string(u.sysname) + "-" + u.release + "-" + u.version;
}

std::string machine_architecture() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return u.machine;
}

UrlOpenResult open_url(const std::string& url) {
  // xdg-open hands the URL to the desktop's browser and returns; its exit code says whether
  // a handler took it. The URL is one argument, never a shell word.
  std::vector<char*> argv{const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself instead of setting errno; after a failure there
  // is no child to wait for.
  if (rc != 0) return {};
  int status = 0;
  // Waiting also reaps the child, which would otherwise stay a zombie. A signal handled meanwhile
  // interrupts the call with EINTR, and the wait is then simply repeated.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {};
  }
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, ""};
}

void hold_running_marker() {}

}  // namespace orvelvpn::platform
