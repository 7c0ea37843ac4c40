#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvelvpn::platform {

// What to start: the program (a full path, or a bare name looked up on PATH) followed by
// its arguments, the working directory (empty: ours) and variables added to our own
// environment (a name given here replaces an inherited one).
struct ProcessSpec {
  std::vector<std::string> args{};
  std::filesystem::path working_dir{};
  std::vector<std::pair<std::string, std::string>> extra_env{};
  // The child ends with the program, however the program ends. Windows: the child joins the
  // program's kill-on-close job. POSIX: the child gets SIGTERM when the program ends (a
  // parent-death signal, from a thread that lives as long as the program).
  bool kill_with_parent = false;
  // Told of a trouble that does not stop the start (Windows: the job refused the child, which
  // then runs outside it); may be empty.
  std::function<void(const std::string&)> on_warning{};
};

// Makes the job that kill_with_parent children join (Windows), or the thread that forks them
// (POSIX; answers true). Called once at start-up; the first such start makes it otherwise. False
// when the system refuses: those children then start outside any job.
bool prepare_kill_with_parent();

// The read end of a child's combined standard output and error. Held apart from the
// Process, so a reader keeps its stream when the owner lets go of the process. Meant for
// one reader thread.
class ProcessOutput {
 public:
  virtual ~ProcessOutput() = default;

  // The next line as UTF-8 (invalid bytes replaced), without its line end; CR LF, LF and a
  // lone CR each end a line. A last line without an end is returned too. False at the end
  // of the output, once every writer has closed the pipe.
  bool read_line(std::string& line);

  // Everything that is left, decoded the same way, line ends kept as they came.
  std::string read_all();

 protected:
  // Raw bytes from the pipe; blocks until some arrive; 0 at the end.
  virtual std::size_t read_bytes(char* buffer, std::size_t size) = 0;

 private:
  bool fill();

  std::string buffer_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool skip_lf_ = false;
};

// A started child process. Every member may be called from any thread at the same time;
// the child is reaped once, and no signal reaches a process id after it has been reaped.
// Destroying the object neither stops nor waits for the child.
class Process {
 public:
  virtual ~Process() = default;

  // Starts the child with its output and error in one pipe, no console window, and no
  // handle, descriptor or socket of ours except the pipe. Throws orvelvpn::Error with the
  // system's message when it cannot be started.
  static std::shared_ptr<Process> start(const ProcessSpec& spec);

  virtual std::uint32_t pid() const = 0;

  // Non-blocking: true until the child has exited.
  virtual bool running() = 0;

  // Non-blocking: the exit code once the child has exited. A child ended by a signal on
  // POSIX reports 128 plus the signal number.
  virtual std::optional<std::uint32_t> exit_code() = 0;

  // Asks the child to stop (SIGTERM; on Windows a forced termination).
  virtual void terminate() = 0;

  // Ends the child (SIGKILL; on Windows a forced termination).
  virtual void kill() = 0;

  // Waits until the child has exited or the time is up; true when it has exited.
  virtual bool wait_for(std::chrono::milliseconds timeout) = 0;

  // The output pipe. Whoever reads it should take it once; it stays open as long as a
  // reference to it lives.
  virtual std::shared_ptr<ProcessOutput> output() = 0;
};

}  // namespace orvelvpn::platform
