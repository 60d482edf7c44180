#define VLOG_TARGET "velkor_browser::client"
// BrowserClient::launch and the steps it is made of: the verdict on a held connection, re-use of the
// browser running on the managed profile, the headless upgrade, the profile locks and a fresh start.

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "browser/cdp_commands.hpp"
#include "browser/client.hpp"
#include "browser/devtools_port.hpp"
#include "browser/launch_args.hpp"
#include "browser/process_scan.hpp"
#include "browser/startup_watch.hpp"
#include "core/texts.hpp"
#include "net/net_diag.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::browser {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const char* kLockFiles[] = {"lockfile", "SingletonLock", "SingletonSocket"};
// util-linux's setpriv (Debian's util-linux is essential): runs a program with a parent-death signal.
constexpr const char* kSetpriv = "/usr/bin/setpriv";
// A display on another host is asked within these bounds: its name looked up, each of its first addresses
// connected to.
constexpr std::chrono::milliseconds kDisplayLookupBudget{1000};
constexpr std::chrono::milliseconds kDisplayConnectBudget{1000};
constexpr std::size_t kDisplayAddressesTried = 2;
// Asking a display longer than this is not repeated at every call while the browser runs headless for it.
constexpr std::chrono::milliseconds kSlowDisplayAnswer{250};

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

BrowserResult<void> ok() { return {}; }

// Whether something accepts a connection at the socket address within `budget`; nothing is sent.
bool accepts(const sockaddr* address, socklen_t size, int family,
             std::chrono::milliseconds budget = kDisplayConnectBudget) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool connected = ::connect(fd, address, size) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd waiting{.fd = fd, .events = POLLOUT, .revents = 0};
    int error = 0;
    socklen_t length = sizeof error;
    connected = ::poll(&waiting, 1, static_cast<int>(budget.count())) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  ::close(fd);
  return connected;
}

// Whether a server listens at the socket file or abstract name `path`.
bool unix_socket_answers(const std::string& path, bool abstract) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  const std::size_t at = abstract ? 1 : 0;  // an abstract name starts with a NUL byte
  if (path.empty() || path.size() + at + 1 > sizeof un.sun_path) return false;
  path.copy(un.sun_path + at, path.size());
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size() + (abstract ? 0 : 1));
  return accepts(reinterpret_cast<const sockaddr*>(&un), size, AF_UNIX);
}

// Whether something accepts a TCP connection at `host` (a name or an address) on `port`: its addresses are
// looked up within a bound and the first few tried, each within its own.
bool tcp_answers(const std::string& host, std::uint16_t port) {
  std::vector<std::string> addresses;
  if (in6_addr six{}; ::inet_pton(AF_INET6, host.c_str(), &six) == 1 || host.find(':') != std::string::npos) {
    addresses.push_back(host);
  } else if (in_addr four{}; ::inet_pton(AF_INET, host.c_str(), &four) == 1) {
    addresses.push_back(host);
  } else {
    auto found = net::DiagResolver::new_arc()->resolve(host, kDisplayLookupBudget);
    if (!found) return false;
    addresses = std::move(*found);
  }
  if (addresses.size() > kDisplayAddressesTried) addresses.resize(kDisplayAddressesTried);
  for (const std::string& address : addresses) {
    if (in_addr four{}; ::inet_pton(AF_INET, address.c_str(), &four) == 1) {
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_port = htons(port);
      in.sin_addr = four;
      if (accepts(reinterpret_cast<const sockaddr*>(&in), sizeof in, AF_INET)) return true;
    } else if (in6_addr six{}; ::inet_pton(AF_INET6, address.c_str(), &six) == 1) {
      sockaddr_in6 in{};
      in.sin6_family = AF_INET6;
      in.sin6_port = htons(port);
      in.sin6_addr = six;
      if (accepts(reinterpret_cast<const sockaddr*>(&in), sizeof in, AF_INET6)) return true;
    }
  }
  return false;
}

// Whether an X server accepts clients at `display` ("[host]:number[.screen]"): its socket in /tmp/.X11-unix
// (abstract or in the file system), or its TCP port (6000 + number) on the host the display names.
bool x_display_answers(std::string_view display) {
  const auto colon = display.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = display.substr(0, colon);
  std::string_view number = display.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  if (number.empty() || number.size() > 5 || number.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const int n = std::stoi(std::string(number));
  // "host/unix:0" is the local socket named the long way; "[::1]" an address in brackets.
  if (const auto slash = host.find('/'); slash != std::string_view::npos) {
    if (host.substr(slash + 1) != "unix") return false;
    host = host.substr(0, slash);
    if (host.empty() || host == "localhost") host = {};
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host != "unix") {
    if (n > 65535 - 6000) return false;
    return tcp_answers(std::string(host), static_cast<std::uint16_t>(6000 + n));
  }
  const std::string path = "/tmp/.X11-unix/X" + std::string(number);
  return unix_socket_answers(path, true) || unix_socket_answers(path, false);
}

// Whether a Wayland compositor accepts clients at `display`: a socket path, or a name in XDG_RUNTIME_DIR.
bool wayland_display_answers(std::string_view display) {
  fs::path socket{std::string(display)};
  if (!socket.is_absolute()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime != '/') return false;
    socket = fs::path(runtime) / socket;
  }
  return unix_socket_answers(socket.string(), false);
}

// Why the system would refuse to run `program` (0: it would run it), as the spawn would find it.
int exec_refusal(const fs::path& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  if (::faccessat(AT_FDCWD, program.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

// How long a browser started through setpriv that closed its end before DevTools answered is given to exit.
constexpr std::chrono::milliseconds kEndedStartExitWait{2000};

// Whether `status` is the exit by which setpriv (as a shell does) tells it could not run the program it was
// given: 126 found but not run, 127 not found.
bool unrunnable_exit(const std::optional<ExitStatus>& status) {
  return status && (status->code == 126 || status->code == 127);
}

// Why the system refuses to run `program`, asked of a start of it alone as without setpriv; none when it
// starts, and then it is ended at once (it was only asked).
std::optional<std::string> spawn_refusal(const fs::path& program) {
  SpawnOptions probe;
  probe.program = program.string();
  probe.args = {"--version"};
  probe.out = Stdio::Null;
  probe.err = Stdio::Null;
  auto started = spawn(probe);
  if (!started) return started.error().detail().empty() ? started.error().to_string() : started.error().detail();
  (void)started->kill_group(SIGKILL);
  (void)started->wait_for(kCloseStepBudget);
  return std::nullopt;
}

std::string no_window_text(std::string_view why, bool keeps_headless) {
  return fmt::format("No browser window can be shown: {}{}", why,
                     keeps_headless ? "; the browser keeps running headless with its tabs" : "");
}

}  // namespace

std::optional<std::string> BrowserClient::window_refusal() const {
  if (headed_refused) return headed_refused;
  if (tunables.as_root.value_or(::geteuid() == 0)) {
    return std::string("the program runs as root, where Chromium opens no window while its sandbox is on");
  }
  // A Wayland session is asked first, then the X server (Chromium falls back to X where Wayland does not
  // answer): a window needs one of them answering.
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool has_wayland = wayland != nullptr && *wayland != '\0';
  if (has_wayland && wayland_display_answers(wayland)) return std::nullopt;
  const char* x = std::getenv("DISPLAY");
  const bool has_x = x != nullptr && *x != '\0';
  if (has_x && x_display_answers(x)) return std::nullopt;
  if (!has_wayland && !has_x) return std::string("no display is set (DISPLAY and WAYLAND_DISPLAY are empty)");
  const std::string no_x = has_x ? fmt::format("no X server answers at DISPLAY={}", x) : std::string("DISPLAY is empty");
  if (!has_wayland) return no_x;
  return fmt::format("no Wayland compositor answers at WAYLAND_DISPLAY={} and {}", wayland, no_x);
}

awaitable<void> list_targets_after_attach(std::shared_ptr<CdpConnection> browser, std::string_view what) {
  auto op = cdp::get_targets(*browser, kAttachBudget);
  auto targets = co_await std::move(op);
  if (!targets) {
    if (targets.error().kind() == CdpError::Kind::Timeout) {
      VLOG_WARN("[Browser] fetch_targets after {} timed out (existing tabs may be missing)", what);
    } else {
      VLOG_WARN("[Browser] fetch_targets after {} failed (existing tabs may be missing): {}", what, targets.error().to_string());
    }
  }
}

std::optional<std::uint16_t> BrowserClient::devtools_port_of(const fs::path& dir) {
  return browser::devtools_port_of(dir);
}

awaitable<ConnectionLiveness> BrowserClient::classify_connection_liveness() {
  if (browser && browser->is_closed()) co_return ConnectionLiveness::Dead;
  auto probe = is_connection_alive();
  if (co_await std::move(probe)) co_return ConnectionLiveness::Alive;
  if (auto alive = child_process_alive()) co_return *alive ? ConnectionLiveness::ProcessAlive : ConnectionLiveness::Dead;
  const auto port = devtools_port_of(profile_dir);
  if (!port) co_return ConnectionLiveness::ProcessAlive;
  auto tcp = loopback_port_alive(kPortProbeBudgetMs, *port);
  co_return (co_await std::move(tcp)) ? ConnectionLiveness::ProcessAlive : ConnectionLiveness::Dead;
}

awaitable<BrowserResult<void>> BrowserClient::try_attach() {
  const fs::path file = profile_dir / kDevToolsActivePortFile;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    co_return std::unexpected(BrowserError::launch(
        fmt::format("no attachable instance: {}", std::error_code(errno, std::generic_category()).message())));
  }
  std::ostringstream text;
  text << in.rdbuf();
  const auto recorded = parse_devtools_active_port(text.str());
  if (!recorded.port) co_return std::unexpected(BrowserError::launch("DevToolsActivePort: bad port"));
  if (!recorded.ws_path) co_return std::unexpected(BrowserError::launch("DevToolsActivePort: missing ws path"));
  auto op = connect_and_pump(fmt::format("ws://127.0.0.1:{}{}", *recorded.port, *recorded.ws_path), handler_config,
                             kAttachBudget);
  auto connected = co_await std::move(op);
  if (!connected) co_return std::unexpected(BrowserError::launch("attach connect failed: " + connected.error().to_string()));
  if (browser) forget_connection();  // what was set up on an earlier connection is not this one's
  browser = std::move(*connected);
  child.reset();
  launched_headless.reset();
  VLOG_INFO("[Browser] attached to running Chrome instance (port={})", *recorded.port);
  auto list = list_targets_after_attach(browser, "attach");
  co_await std::move(list);
  co_return ok();
}

awaitable<BrowserResult<bool>> BrowserClient::probe_headless_instance() {
  if (!browser) co_return false;
  auto handle = browser;
  auto op = cdp::get_version(*handle, kHeadlessProbeBudget);
  auto version = co_await std::move(op);
  if (!version) {
    if (version.error().kind() == CdpError::Kind::Timeout) {
      co_return std::unexpected(BrowserError::launch("headless probe timed out (CDP unresponsive)"));
    }
    co_return std::unexpected(BrowserError::launch("headless probe failed: " + version.error().to_string()));
  }
  co_return version->user_agent.find("HeadlessChrome") != std::string::npos;
}

awaitable<BrowserResult<void>> kill_chrome_for_profile(const fs::path& profile_dir, std::chrono::milliseconds settle) {
  const auto pids = find_profile_browsers(profile_dir, list_processes());
  if (pids.empty()) {
    co_return std::unexpected(
        BrowserError::launch(fmt::format("no running Chrome for profile {} found to upgrade", profile_dir.string())));
  }
  for (const pid_t pid : pids) {
    (void)::kill(pid, SIGKILL);
    VLOG_INFO("[Browser] killed process Pid({}) for profile upgrade", pid);
  }
  auto pause = sleep_for(settle);
  co_await std::move(pause);
  co_return ok();
}

void remove_stale_profile_locks(const fs::path& profile_dir) {
  for (const char* name : kLockFiles) {
    const fs::path p = profile_dir / name;
    std::error_code ec;
    (void)fs::status(p, ec);
    if (ec) continue;  // missing, or a link to nothing
    (void)::unlink(p.c_str());  // a link goes itself, never its target; a folder stays
  }
}

std::optional<pid_t> live_profile_lock_holder(const fs::path& profile_dir) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(profile_dir / "SingletonLock", ec);
  if (ec) return std::nullopt;
  const std::string text = target.string();
  const auto dash = text.rfind('-');
  if (dash == std::string::npos) return std::nullopt;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || text.substr(0, dash) != host) return std::nullopt;
  pid_t pid = 0;
  try {
    std::size_t used = 0;
    pid = static_cast<pid_t>(std::stol(text.substr(dash + 1), &used));
    if (used != text.size() - dash - 1 || pid <= 0) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // /proc/<pid>/stat: "pid (name) state ...". A zombie (a killed browser nobody has reaped yet) holds
  // nothing.
  const auto stat = read_file_bytes(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return std::nullopt;  // gone, or ended under the read
  const std::string line = stat->substr(0, stat->find('\n'));
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= line.size()) return std::nullopt;
  if (line[close + 2] == 'Z') return std::nullopt;
  // After a crash the number may have gone to a process of another browser (a renderer of the user's own,
  // say): only a main browser process on this profile holds it.
  const auto cmdline = read_file_bytes(fs::path("/proc") / std::to_string(pid) / "cmdline");
  if (!cmdline) return std::nullopt;
  const ProcessInfo holder{.pid = pid, .name = line.substr(open + 1, close - open - 1), .args = process_arguments(*cmdline)};
  if (find_profile_browsers(profile_dir, {holder}).empty()) return std::nullopt;
  return pid;
}

// The proxy of the client, started once: its refusals are told in the client's egress notes.
BrowserResult<std::optional<std::uint16_t>> BrowserClient::ensure_egress() {
  BrowserClient& c = *this;
  if (!c.egress_rules) return std::optional<std::uint16_t>();
  if (!c.egress_proxy) {
    net::EgressRules rules = *c.egress_rules;
    rules.refused = [notes = c.egress_notes, asked = c.page_requests,
                     told = std::move(rules.refused)](const net::EgressRefusal& r) {
      // The browser's own connections (update, account and autofill checks) are no page's doing: only
      // the log tells of their refusal.
      notes->record_refusal(r.host, r.port, r.reason);
      if (asked->asked(r.host, r.port)) {
        const bool v6 = r.host.find(':') != std::string::npos;
        notes->add(fmt::format("Connection to {}{}{}:{} refused: {}", v6 ? "[" : "", r.host, v6 ? "]" : "", r.port, r.reason));
      }
      if (told) told(r);
    };
    auto started = net::EgressProxy::start(std::move(rules));
    if (!started) return std::unexpected(BrowserError::launch(started.error()));
    c.egress_proxy = std::move(*started);
  }
  return std::optional<std::uint16_t>(c.egress_proxy->port());
}

namespace {

// Whether every main browser process on the profile was started behind this client's proxy (always so for
// a client without one). A browser left by an earlier run of the program points at a proxy that is gone,
// or at none.
bool behind_own_proxy(const BrowserClient& c) {
  if (!c.egress_rules) return true;
  if (!c.egress_proxy) return false;
  const std::string wanted = egress_proxy_switch(c.egress_proxy->port());
  const auto processes = list_processes();
  const auto pids = find_profile_browsers(c.profile_dir, processes);
  if (pids.empty()) return false;
  for (const pid_t pid : pids) {
    const auto it = std::ranges::find(processes, pid, &ProcessInfo::pid);
    if (it == processes.end() || std::ranges::find(it->args, wanted) == it->args.end()) return false;
  }
  return true;
}

// A new browser on the profile: locks, command, process, the start-up watch, the connection.
awaitable<BrowserResult<void>> fresh_launch(BrowserClient& c, bool headless) {
  if (!headless) {
    if (auto why = c.window_refusal()) co_return std::unexpected(BrowserError::launch(no_window_text(*why, false)));
  }
  if (auto holder = live_profile_lock_holder(c.profile_dir)) {
    // A browser still starting, or one opened on the profile without a debugging port: a second one would
    // fight it over the profile.
    VLOG_WARN("[Browser] profile {} is held by running process {}; not starting a second browser on it",
              c.profile_dir.string(), *holder);
    co_return std::unexpected(
        BrowserError::launch(render(TextCode::BrowserProfileInUse, {c.profile_dir.string(), std::to_string(*holder)})));
  }
  remove_stale_profile_locks(c.profile_dir);
  // Headless pages are arbitrary sites fetched for the web tools: the sandbox stays on unless it cannot
  // work at all (as root, or after it failed to start once).
  bool sandbox_off = headless && c.tunables.as_root.value_or(::geteuid() == 0);
  const auto proxy_port = c.ensure_egress();
  if (!proxy_port) co_return std::unexpected(proxy_port.error());
  for (;;) {
    // A display that did not answer is not asked for its screens: a silent one holds the asking for minutes.
    const ScreenSize screen = headless && c.display_unanswered ? kFallbackScreen : detect_screen_size(c.monitor_lister);
    SpawnOptions options;
    options.program = c.chrome_path.string();
    options.args = browser_switches(c.profile_dir, headless, screen, sandbox_off, *proxy_port);
    // The browser ends with the program, however the program ends: it is started with a parent-death
    // signal (through setpriv, which sets it and runs the browser in its place).
    const bool through_setpriv = [] {
      std::error_code ec;
      return fs::exists(kSetpriv, ec);
    }();
    if (through_setpriv) {
      // setpriv tells a browser it cannot run only by its exit, as if the browser had ended: asked first,
      // the refusal is told as the spawn's own, as without setpriv.
      if (const int refused = exec_refusal(c.chrome_path); refused != 0) {
        co_return std::unexpected(BrowserError::launch(fmt::format(
            "Chrome spawn failed: spawn {}: {}", options.program, std::error_code(refused, std::generic_category()).message())));
      }
      options.args.insert(options.args.begin(), {"--pdeathsig", "KILL", "--", options.program});
      options.program = kSetpriv;
    } else {
      VLOG_WARN("[Browser] {} is missing: the browser will outlive a program that is killed", kSetpriv);
    }
    // Its crash reports go into its own profile, not into the user's ~/.config/chromium.
    options.env["BREAKPAD_DUMP_LOCATION"] = (c.profile_dir / "Crash Reports").string();
    // Below a deep temporary folder its single-instance socket would not fit a socket's address and the
    // browser would abort at start: it is then given a short folder of its own.
    std::optional<SocketTempDir> temp;
    if (auto made = SocketTempDir::make(inherited_temp_dir(), kChromiumSocketTail); !made) {
      VLOG_WARN("[Browser] {}: the browser keeps the inherited temporary folder", made.error().to_string());
    } else if (made->own()) {
      options.env["TMPDIR"] = made->path().string();
      temp.emplace(std::move(*made));
    }
    options.out = Stdio::Null;
    options.err = Stdio::Pipe;
    // The DevTools connection is a pipe pair only this program holds: a debugging port on loopback would let
    // any local process (a sandboxed command among them) drive the browser and its signed-in sessions.
    const auto no_pipe = [] {
      return BrowserError::launch("Chrome spawn failed: pipe: " + std::error_code(errno, std::generic_category()).message());
    };
    int commands[2];
    int replies[2];
    if (::pipe2(commands, O_CLOEXEC) != 0) co_return std::unexpected(no_pipe());
    UniqueFd browser_reads(commands[0]), to_browser(commands[1]);
    if (::pipe2(replies, O_CLOEXEC) != 0) co_return std::unexpected(no_pipe());
    UniqueFd from_browser(replies[0]), browser_writes(replies[1]);
    options.extra_fds = {browser_reads.get(), browser_writes.get()};
    auto spawned = spawn(options);
    browser_reads.reset();
    browser_writes.reset();
    if (!spawned) {
      const auto& e = spawned.error();
      co_return std::unexpected(BrowserError::launch(
          "Chrome spawn failed: " + (e.detail().empty() ? e.to_string() : e.detail())));
    }
    auto process = std::make_unique<BrowserProcess>(std::move(*spawned), std::move(temp));
    UniqueFd err = process->child().take_stderr();
    if (!err) co_return std::unexpected(BrowserError::launch("no stderr pipe"));
    auto connected = connect_cdp_pipe(co_await asio::this_coro::executor, std::move(to_browser), std::move(from_browser),
                                      c.handler_config);
    if (!connected) co_return std::unexpected(BrowserError::launch("CDP connect failed: " + connected.error().to_string()));
    std::shared_ptr<CdpConnection> connection = std::move(connected->browser);
    const auto starting = std::make_shared<std::atomic<bool>>(true);
    spawn_cdp_handler(co_await asio::this_coro::executor, std::move(connected->handler), starting);
    auto watch = watch_startup(*process, std::move(err), connection, c.tunables.startup_deadline);
    auto started = co_await std::move(watch);
    if (!started) {
      connection.reset();
      if (started.error().kind == LaunchFailureKind::Sandbox && headless && !sandbox_off) {
        VLOG_WARN("[Browser] headless Chrome could not start its sandbox; starting it once more without the sandbox");
        sandbox_off = true;
        continue;
      }
      if (started.error().kind == LaunchFailureKind::Sandbox && !headless) {
        c.headed_refused = std::string("a visible browser cannot start its sandbox in this session");
      }
      // The check before the start cannot see every refusal (a script's missing interpreter, a file of no
      // format the system runs): setpriv tells one only by its exit, after which the system is asked.
      if (through_setpriv && started.error().kind == LaunchFailureKind::Other) {
        Child& ended = process->child();
        const auto status = ended.status() ? Result<std::optional<ExitStatus>>(ended.status())
                                           : ended.wait_for(kEndedStartExitWait);
        if (status && unrunnable_exit(*status)) {
          if (auto refused = spawn_refusal(c.chrome_path)) {
            co_return std::unexpected(BrowserError::launch("Chrome spawn failed: " + *refused));
          }
        }
      }
      co_return std::unexpected(started.error().error);
    }
    starting->store(false);
    c.child = std::move(process);
    c.browser = std::move(connection);
    c.launched_headless = headless;
    co_return ok();
  }
}

}  // namespace

awaitable<BrowserResult<void>> BrowserClient::launch(bool headless) {
  if (external_cdp_url) {
    // The user's own browser, or nothing: the managed one never stands in for it.
    auto attach = attach_external();
    co_return co_await std::move(attach);
  }

  if (browser) {
    auto classify = classify_connection_liveness();
    switch (co_await std::move(classify)) {
      case ConnectionLiveness::Alive:
        if (launched_headless != true || headless) co_return ok();
        // A headless browser gives way only to a headed one that can start: its tabs are not given up for
        // a window that cannot be shown.
        if (auto why = window_refusal()) co_return std::unexpected(BrowserError::launch(no_window_text(*why, true)));
        {
          auto closing = close();
          co_await std::move(closing);
        }
        break;
      case ConnectionLiveness::ProcessAlive:
        VLOG_DEBUG("[Browser] liveness probe did not confirm alive but the browser process is alive; trusting existing connection");
        co_return ok();
      case ConnectionLiveness::Dead: {
        VLOG_INFO("[Browser] CDP connection is dead (browser process gone); relaunching instead of returning a connection that cannot serve commands");
        auto closing = close();
        co_await std::move(closing);
        // The user may have closed its last window: the agent's tabs went with it.
        launch_note = kBrowserReplacedNote;
        break;
      }
    }
  }

  if (const auto port = devtools_port_of(profile_dir)) {
    auto probe = loopback_port_alive(kPortProbeBudgetMs, *port);
    bool reusable = co_await std::move(probe);
    if (reusable && !behind_own_proxy(*this)) {
      // Its connections would not go through this client's proxy: it gives way to one that does.
      VLOG_WARN("[Browser] the browser running on profile {} is not behind this program's proxy; starting a new one",
                profile_dir.string());
      auto kill = kill_chrome_for_profile(profile_dir, tunables.upgrade_settle);
      if (auto killed = co_await std::move(kill); !killed) VLOG_WARN("[Browser] {}", killed.error().to_string());
      reusable = false;
    }
    if (reusable) {
      auto first = try_attach();
      if (co_await std::move(first)) {
        if (headless) co_return ok();
        auto headless_probe = probe_headless_instance();
        const auto is_headless = co_await std::move(headless_probe);
        if (!is_headless || !*is_headless) co_return ok();
        if (auto why = window_refusal()) co_return std::unexpected(BrowserError::launch(no_window_text(*why, true)));
        VLOG_INFO("[Browser] attached to headless instance; upgrading to headed (profile={})", profile_dir.string());
        auto closing = close();
        co_await std::move(closing);
        auto kill = kill_chrome_for_profile(profile_dir, tunables.upgrade_settle);
        if (auto killed = co_await std::move(kill); !killed) {
          // The close asked the browser to quit, and it may have done so before the scan. Its main process
          // holds the debugging port: when that no longer answers there is nothing left to replace.
          auto still = loopback_port_alive(kPortProbeBudgetMs, *port);
          if (co_await std::move(still)) co_return std::unexpected(killed.error());
        }
      } else {
        auto second = try_attach();
        if (co_await std::move(second)) co_return ok();
        co_return std::unexpected(BrowserError::launch(kLockRefusalText));
      }
    }
  }

  auto start = fresh_launch(*this, headless);
  co_return co_await std::move(start);
}

// Tells a headless start in place of a window while it lives (a coroutine's frame holds it, so an abandoned
// call ends it too).
class HeadlessStartTold {
 public:
  HeadlessStartTold(std::function<void(std::optional<std::string>)> tell, std::string refusal) : tell_(std::move(tell)) {
    if (tell_) tell_(std::move(refusal));
  }
  HeadlessStartTold(const HeadlessStartTold&) = delete;
  HeadlessStartTold& operator=(const HeadlessStartTold&) = delete;
  ~HeadlessStartTold() {
    if (tell_) tell_(std::nullopt);
  }

 private:
  std::function<void(std::optional<std::string>)> tell_;
};

awaitable<BrowserResult<void>> BrowserClient::launch_headed_where_possible() {
  if (external_cdp_url) {
    auto attach = launch(false);
    co_return co_await std::move(attach);
  }
  // A sandbox refusal learned for a headless browser that has ended no longer holds: this start tries a
  // window again.
  const bool ended = !browser || browser->is_closed() || child_process_alive() == false;
  if (headed_refused && ended) headed_refused.reset();
  // A display found silent is asked again at each call where asking is quick; one whose asking took long
  // (a host that drops what is sent, a name that does not resolve) is not, while the headless browser
  // started in its place runs. A browser with windows running needs no asking.
  if (display_refused && ended) display_refused.reset();
  std::optional<std::string> why = display_refused;
  bool slow_to_ask = false;
  if (!why && (ended || launched_headless != false)) {
    const auto asked = std::chrono::steady_clock::now();
    why = window_refusal();
    slow_to_ask = std::chrono::steady_clock::now() - asked >= kSlowDisplayAnswer;
  }
  if (!why) {
    auto headed = launch(false);
    auto shown = co_await std::move(headed);
    // A start that failed for want of a window (its sandbox, a display gone meanwhile) is made headless.
    why = window_refusal();
    if (shown || !why) co_return shown;
  }
  const CdpConnection* before = browser.get();
  display_unanswered = !headed_refused && !tunables.as_root.value_or(::geteuid() == 0);
  // Told for as long as the start runs, however it ends (an abandoned call included).
  const HeadlessStartTold told(tell_headless_start, BrowserError::launch(no_window_text(*why, false)).to_string());
  auto background = launch(true);
  auto started = co_await std::move(background);
  display_unanswered = false;
  if (started && launched_headless == true && slow_to_ask && !headed_refused) display_refused = why;
  if (started && browser.get() != before && launched_headless == true) {
    VLOG_WARN("[Browser] the browser runs headless: {}", *why);
    const std::string headless_note = fmt::format("The browser runs headless, with no window on the desktop: {}.", *why);
    launch_note = launch_note ? *launch_note + " " + headless_note : headless_note;
  }
  co_return started;
}

}  // namespace velkor::browser
