#include "utils/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "utils/cancel.hpp"
#include "utils/fs.hpp"
#include "utils/secret_name.hpp"
#include "utils/utf8.hpp"

extern char** environ;

namespace velkor {

namespace {

using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

std::string os_text(int err) { return std::system_category().message(err); }

// Why a child could not be started in `dir`: 0 when it is a folder this process may enter.
int enter_error(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  return ::access(dir.c_str(), X_OK) == 0 ? 0 : errno;
}

VelkorError process_error(std::string_view what, pid_t pid, int err) {
  return VelkorError::io(fmt::format("{} process {}: {}", what, pid, os_text(err)));
}

int poll_ms(SteadyClock::duration d) {
  const auto ms = std::chrono::ceil<Ms>(d).count();
  return ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1 << 30));
}

ExitStatus decode(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  else if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& changes,
                                           bool without_credentials) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    if (changes.contains(name) || (without_credentials && is_secret_env_name(name))) continue;
    env.emplace_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      status_(std::move(o.status_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0 && !status_) (void)try_wait();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    status_ = std::move(o.status_);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !status_) (void)try_wait();
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return fail(VelkorError::io("wait: no child process"));
  for (;;) {
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>{};
    if (r == pid_) {
      status_ = decode(raw);
      return status_;
    }
    if (errno == EINTR) continue;
    return fail(process_error("wait for", pid_, errno));
  }
}

bool Child::wait_exited(Ms timeout) const {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      const int r = ::poll(&p, 1, poll_ms(deadline - SteadyClock::now()));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    } else {
      siginfo_t info{};
      // WNOWAIT leaves the child to try_wait, which reaps it.
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
        return true;
      }
      std::this_thread::sleep_for(std::min<SteadyClock::duration>(Ms(10), deadline - SteadyClock::now()));
    }
    if (SteadyClock::now() >= deadline) return false;
  }
}

Result<std::optional<ExitStatus>> Child::wait_for(Ms timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return fail(VelkorError::io("wait: no child process"));
  if (!wait_exited(timeout)) return try_wait();  // one last look: it may have exited just now
  // The pidfd turned readable, so the child has exited and reaping does not block for long.
  const auto deadline = SteadyClock::now() + Ms(1000);
  for (;;) {
    auto r = try_wait();
    if (!r || *r || SteadyClock::now() >= deadline) return r;
    std::this_thread::sleep_for(Ms(1));
  }
}

Status Child::kill_group(int signal) {
  if (pid_ <= 0) return fail(VelkorError::io("signal: no child process"));
  if (::kill(-pid_, signal) != 0 && errno != ESRCH) return fail(process_error("signal", pid_, errno));
  return {};
}

Result<ExitStatus> Child::terminate_group(Ms grace) {
  if (pid_ <= 0) return fail(VelkorError::io("terminate: no child process"));
  if (auto s = kill_group(SIGTERM); !s) return std::unexpected(s.error());
  if (status_) {
    // Already reaped: only the rest of the group can be left. It is gone once no member answers.
    const auto deadline = SteadyClock::now() + grace;
    while (::kill(-pid_, 0) == 0 && SteadyClock::now() < deadline) std::this_thread::sleep_for(Ms(10));
    if (auto s = kill_group(SIGKILL); !s) return std::unexpected(s.error());
    return *status_;
  }
  // The unreaped child (even as a zombie) keeps the group id from being reused, so the group is
  // killed before it is reaped.
  wait_exited(grace);
  if (auto s = kill_group(SIGKILL); !s) return std::unexpected(s.error());
  auto waited = wait_for(Ms(5000));
  if (!waited) return std::unexpected(waited.error());
  if (!*waited) return fail(VelkorError::io(fmt::format("process {} did not exit after SIGKILL", pid_)));
  return **waited;
}

namespace {

// A child that exits while we write to its stdin must fail that write (EPIPE), not end this process with
// SIGPIPE. The application ignores the signal from main(); this covers every other host (tests, tools).
// A disposition someone set on purpose is left alone.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

}  // namespace

[[nodiscard]] Result<Child> spawn(const SpawnOptions& options) {
  if (options.program.empty()) return fail(VelkorError::io("spawn: no program given"));
  // An extra descriptor may be a pipe this process writes to, as the child's standard input is.
  if (options.in == Stdio::Pipe || !options.extra_fds.empty()) ignore_sigpipe_once();

  FileActions fa;
  SpawnAttr sa;
  Child child;
  UniqueFd child_ends[3];
  UniqueFd* parent_ends[3] = {&child.in_, &child.out_, &child.err_};
  const Stdio modes[3] = {options.in, options.out, options.err};

  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case Stdio::Inherit:
        break;
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&fa.actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) {
          return fail(VelkorError::io(fmt::format("spawn {}: pipe: {}", options.program, os_text(errno))));
        }
        // p[0] reads, p[1] writes: the child reads its stdin and writes its stdout/stderr.
        child_ends[i].reset(i == 0 ? p[0] : p[1]);
        parent_ends[i]->reset(i == 0 ? p[1] : p[0]);
        posix_spawn_file_actions_adddup2(&fa.actions, child_ends[i].get(), i);
        break;
      }
    }
  }
  // The extra descriptors are first copied above the numbers they take in the child, so that placing one
  // never overwrites another that is still to be placed; the copies close at the exec.
  const int first_free = 3 + static_cast<int>(options.extra_fds.size());
  std::vector<UniqueFd> extra_copies;
  for (std::size_t i = 0; i < options.extra_fds.size(); ++i) {
    UniqueFd copy(::fcntl(options.extra_fds[i], F_DUPFD_CLOEXEC, first_free));
    if (!copy) {
      return fail(VelkorError::io(
          fmt::format("spawn {}: descriptor {}: {}", options.program, options.extra_fds[i], os_text(errno))));
    }
    posix_spawn_file_actions_adddup2(&fa.actions, copy.get(), 3 + static_cast<int>(i));
    extra_copies.push_back(std::move(copy));
  }
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&fa.actions, options.cwd->c_str());
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors other threads opened without O_CLOEXEC (sockets, files) must not leak into children.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, first_free);
#endif

  // The child gets its own group, an empty signal mask and default dispositions: a signal this process
  // ignores or blocks (SIGPIPE, say) must not change how the child's pipelines behave.
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&sa.attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);

  std::vector<std::string> argv_strings;
  argv_strings.reserve(options.args.size() + 1);
  argv_strings.push_back(options.program);
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  auto argv = pointers(argv_strings);
  auto env_strings = child_environment(options.env, options.without_credentials);
  auto envp = pointers(env_strings);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, options.program.c_str(), &fa.actions, &sa.attr, argv.data(), envp.data());
  if (rc != 0) {
    // The spawn reports a folder it could not enter with the same error as a missing program; a caller
    // told "No such file or directory" would look for the program.
    if (options.cwd) {
      if (const int cwd_err = enter_error(*options.cwd); cwd_err != 0) {
        return fail(VelkorError::io(fmt::format("spawn {}: cannot enter the working directory {}: {}", options.program,
                                                options.cwd->string(), os_text(cwd_err))));
      }
    }
    return fail(VelkorError::io(fmt::format("spawn {}: {}", options.program, os_text(rc))));
  }
  child.pid_ = pid;
  // Nothing else reaps our children, so the pid is still this child's when the pidfd is opened.
  child.pidfd_.reset(pidfd_open(pid));
  return child;
}

std::string capture_cut_note(std::uint64_t cut_bytes) {
  return fmt::format("\n[output cut here: {} more bytes were not kept]\n", cut_bytes);
}

namespace {

// One output stream, kept up to the cap. A few bytes past it are held until the end, so the cut can fall
// back to the start of a UTF-8 character without losing one that ended exactly at the cap.
struct CappedText {
  static constexpr std::size_t kCharSlack = 4;
  std::string* text;
  std::size_t cap;
  std::uint64_t total = 0;

  void append(const char* data, std::size_t n) {
    total += n;
    const std::size_t limit = cap > SIZE_MAX - kCharSlack ? SIZE_MAX : cap + kCharSlack;
    if (text->size() < limit) text->append(data, std::min(n, limit - text->size()));
  }

  // Answers how many bytes were not kept.
  std::uint64_t finish() {
    if (total <= cap) return 0;
    const std::size_t keep = floor_char_boundary(*text, std::min(cap, text->size()));
    text->resize(keep);
    const std::uint64_t cut = total - keep;
    text->append(capture_cut_note(cut));
    return cut;
  }
};

}  // namespace

[[nodiscard]] Result<Captured> run_capture(SpawnOptions options, Ms timeout, std::stop_token stop, std::size_t max_bytes) {
  // A stop is one more event the wait below listens to, so it ends the wait at once.
  UniqueFd stop_event;
  if (stop.stop_possible()) {
    stop_event = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_event) return fail(VelkorError::io(fmt::format("start {}: {}", options.program, os_text(errno))));
  }
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (stop_event) {
    on_stop.emplace(stop, [fd = stop_event.get()] {
      const std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }
  options.in = Stdio::Null;
  options.out = Stdio::Pipe;
  options.err = Stdio::Pipe;
  auto spawned = spawn(options);
  if (!spawned) return std::unexpected(spawned.error());
  Child& child = *spawned;
  UniqueFd streams[2] = {child.take_stdout(), child.take_stderr()};
  for (auto& fd : streams) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);

  Captured result;
  CappedText sinks[2] = {{&result.out, max_bytes}, {&result.err, max_bytes}};
  const auto deadline = SteadyClock::now() + timeout;
  std::optional<SteadyClock::time_point> exited_at;
  char buffer[65536];

  for (;;) {
    pollfd fds[4];
    nfds_t n = 0;
    for (auto& fd : streams) {
      if (fd) fds[n++] = pollfd{fd.get(), POLLIN, 0};
    }
    if (!exited_at && child.pidfd() >= 0) fds[n++] = pollfd{child.pidfd(), POLLIN, 0};
    if (!exited_at && stop_event) fds[n++] = pollfd{stop_event.get(), POLLIN, 0};
    auto limit = deadline - SteadyClock::now();
    // Without a pidfd the exit raises no event: look for it every 20 ms.
    if (child.pidfd() < 0) limit = std::min<SteadyClock::duration>(limit, Ms(20));
    if (exited_at) limit = std::min<SteadyClock::duration>(limit, *exited_at + kCaptureDrainAfterExit - SteadyClock::now());
    if (::poll(fds, n, poll_ms(limit)) < 0 && errno != EINTR) {
      const int err = errno;
      (void)child.terminate_group(Ms(0));
      return fail(VelkorError::io(fmt::format("read output of {}: {}", options.program, os_text(err))));
    }
    for (int i = 0; i < 2; ++i) {
      while (streams[i]) {
        const ssize_t got = ::read(streams[i].get(), buffer, sizeof buffer);
        if (got > 0) {
          sinks[i].append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          streams[i].reset();
        } else if (errno == EAGAIN) {
          break;
        }
      }
    }
    if (!exited_at) {
      auto status = child.try_wait();
      if (!status) return std::unexpected(status.error());
      if (*status) exited_at = SteadyClock::now();
    }
    const auto now = SteadyClock::now();
    if (exited_at) {
      // Descendants left running (a daemon started in the background) may hold the pipes open for good.
      if ((!streams[0] && !streams[1]) || now >= *exited_at + kCaptureDrainAfterExit) break;
      continue;
    }
    const bool cancelled = stop.stop_requested();
    if (cancelled || now >= deadline) {
      result.cancelled = cancelled;
      result.timed_out = !cancelled;
      if (auto s = child.kill_group(SIGKILL); !s) return std::unexpected(s.error());
      auto waited = child.wait_for(Ms(5000));
      if (!waited) return std::unexpected(waited.error());
      break;
    }
  }
  if (child.status()) result.status = *child.status();
  result.out_cut = sinks[0].finish();
  result.err_cut = sinks[1].finish();
  return result;
}

[[nodiscard]] Result<Captured> run_capture(const std::string& program, const std::vector<std::string>& args, Ms timeout,
                             std::stop_token stop, std::size_t max_bytes) {
  SpawnOptions options;
  options.program = program;
  options.args = args;
  return run_capture(std::move(options), timeout, std::move(stop), max_bytes);
}

[[nodiscard]] Status keep_process_private() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return fail(VelkorError::io(fmt::format("prctl(PR_SET_DUMPABLE): {}", os_text(errno))));
  }
  return {};
}

Result<std::uint64_t> process_start_time(pid_t pid) {
  auto stat = read_file_bytes(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::unexpected(stat.error());
  // The command name (field 2) is in parentheses and may itself hold spaces and ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return fail(VelkorError::io(fmt::format("process {}: unreadable stat", pid)));
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // Fields after the name start with field 3 (state); the start time is field 22.
  int field = 2;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find(' '), rest.size());
    if (++field == 22) {
      std::uint64_t value = 0;
      const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + end, value);
      if (ec != std::errc{} || ptr != rest.data() + end) break;
      return value;
    }
    rest.remove_prefix(end);
  }
  return fail(VelkorError::io(fmt::format("process {}: unreadable stat", pid)));
}

}  // namespace velkor
