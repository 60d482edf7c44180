#pragma once
// The one way the program starts child processes: posix_spawn (no shell unless the caller runs `sh -c`),
// the child leading its own process group so that everything it starts can be stopped together, and
// every wait bounded.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace velkor {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

enum class Stdio : std::uint8_t { Inherit, Null, Pipe };

struct SpawnOptions {
  // A path, or a bare name looked up in this process's PATH.
  std::string program;
  // Arguments after the program name.
  std::vector<std::string> args;
  // Changes to the inherited environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  // Leave out of the inherited environment every variable whose name marks a credential (API keys, tokens,
  // passwords: is_secret_env_name), for a child that runs what a model, a page or a shared file wrote.
  // What `env` sets is given all the same: that is what the child was configured to need.
  bool without_credentials = false;
  std::optional<std::filesystem::path> cwd;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  // Descriptors of this process the child gets as its 3, 4, ... in this order (a channel of its own, such as
  // a pipe pair); the child has no other descriptor beyond its standard three.
  std::vector<int> extra_fds;
};

struct ExitStatus {
  std::optional<int> code;    // the exit code when the child exited
  std::optional<int> signal;  // the signal that ended it otherwise
  bool success() const { return code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// A started child. Owns its pipe ends and, where the kernel has pidfd_open(2), a pidfd, which pins the
// process so waits and signals never reach a different process that later got the same pid.
// Destroying a Child that still runs leaves it running (stop it first with terminate_group); the
// destructor reaps it only when it has already exited.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The process group: the child leads it, so it equals the pid.
  pid_t pgid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }

  // The parent's ends of the pipes asked for with Stdio::Pipe (-1 otherwise). take_* hands ownership over.
  int stdin_fd() const { return in_.get(); }
  int stdout_fd() const { return out_.get(); }
  int stderr_fd() const { return err_.get(); }
  UniqueFd take_stdin() { return std::move(in_); }
  UniqueFd take_stdout() { return std::move(out_); }
  UniqueFd take_stderr() { return std::move(err_); }
  void close_stdin() { in_.reset(); }

  // The exit status once the child has exited (reaping it), nullopt while it runs.
  [[nodiscard]] Result<std::optional<ExitStatus>> try_wait();
  // Waits up to `timeout` for the child to exit; nullopt when it still runs.
  [[nodiscard]] Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // Sends `signal` to the whole process group.
  [[nodiscard]] Status kill_group(int signal);
  // SIGTERM to the group, up to `grace` for the child to exit, then SIGKILL to whatever is left of the
  // group; answers the child's exit status. The group is signalled before the child is reaped, while
  // its id cannot have been reused.
  [[nodiscard]] Result<ExitStatus> terminate_group(std::chrono::milliseconds grace);

  // The exit status, once reaped.
  const std::optional<ExitStatus>& status() const { return status_; }

 private:
  friend Result<Child> spawn(const SpawnOptions& options);
  Child() = default;
  // Waits for the exit without reaping; true when exited.
  bool wait_exited(std::chrono::milliseconds timeout) const;

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd in_, out_, err_;
  std::optional<ExitStatus> status_;
};

[[nodiscard]] Result<Child> spawn(const SpawnOptions& options);

struct Captured {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;  // the group was killed because the time ran out
  bool cancelled = false;  // the group was killed because the cancel flag was set
  // Bytes of each stream read but not kept, beyond the byte cap; the kept text then ends with the cut note.
  std::uint64_t out_cut = 0;
  std::uint64_t err_cut = 0;
};

// After the child exits, how long output is still read from descendants that kept the pipes open.
inline constexpr std::chrono::milliseconds kCaptureDrainAfterExit{200};
// The most bytes kept of each stream: far more than any command's useful answer, far less than memory.
inline constexpr std::size_t kCaptureMaxBytes = std::size_t{16} << 20;

// The line that ends a stream cut at the byte cap, saying how much was left out.
std::string capture_cut_note(std::uint64_t cut_bytes);

// Runs a program with stdin from /dev/null and collects its output. Of each stream at most `max_bytes` are
// kept (cut back to a whole UTF-8 character), followed by capture_cut_note; the rest is read and dropped,
// so the child never blocks on a full pipe. On time-out or a stop of `stop` the whole group is killed and the
// output read so far is returned with the flag set; the stop wakes the wait at once.
[[nodiscard]] Result<Captured> run_capture(SpawnOptions options, std::chrono::milliseconds timeout,
                             std::stop_token stop = {}, std::size_t max_bytes = kCaptureMaxBytes);
[[nodiscard]] Result<Captured> run_capture(const std::string& program, const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout, std::stop_token stop = {},
                             std::size_t max_bytes = kCaptureMaxBytes);

// Keeps this process's environment, memory and open files from the user's other processes, which is what
// the commands, MCP servers and scripts the program starts run as: /proc/<pid>/environ, mem, fd and
// ptrace answer them "permission denied", whatever their sandbox leaves open (a process holding
// CAP_SYS_PTRACE, as root does, reads them all the same: the shell's sandbox drops it). The process writes
// no core dump from then on; the children it starts are not affected.
[[nodiscard]] Status keep_process_private();

// The start time of process `pid` (field 22 of /proc/<pid>/stat, clock ticks after boot). Together
// with the pid it identifies a process across pid reuse.
[[nodiscard]] Result<std::uint64_t> process_start_time(pid_t pid);

}  // namespace velkor
