// BrowserClient::launch with Debian's Chromium: a fresh headless start, the live connection kept, a second
// client re-using the running browser, a killed browser replaced, a profile held by a live browser refused,
// a browser path that cannot be run told as a failed spawn, a headed start as root refused before it
// starts, and a headed start whose sandbox fails with the browser's own words, after which a start where a
// window is only wished for runs headless.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>

#include "browser/cdp_commands.hpp"
#include "browser/client.hpp"
#include "browser/devtools_port.hpp"
#include "browser/process_scan.hpp"
#include "coro_run.hpp"
#include "utils/socket_temp_dir.hpp"
#include "support/chromium.hpp"
#include "support/file_mode.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/refusing_port.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"

namespace velkor::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::run;

// A browser starting on a busy machine may take longer than the 20 s a user's launch waits.
constexpr std::chrono::milliseconds kSlowMachineStartup = std::chrono::minutes(2);

// A browser started with a debugging port on the program's profile, as an earlier build left it: once it has
// written the port it announced into its profile, where the program looks for it (it may do so after it
// announced the address).
std::unique_ptr<testing::HeadlessChromium> left_on_profile(const fs::path& profile) {
  auto left = std::make_unique<testing::HeadlessChromium>(testing::ChromiumOptions{.profile = profile});
  const std::uint16_t port = left->port();
  EXPECT_TRUE(velkor::testing::wait_until([&] {
    std::ifstream in(profile / kDevToolsActivePortFile, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto recorded = parse_devtools_active_port(text);
    return recorded.port == port && recorded.ws_path;
  })) << "the browser wrote no DevToolsActivePort for port " << port;
  return left;
}

struct LaunchTest : ::testing::Test {
  testing::TempHome home;
  testing::LogCapture log{nullptr, "velkor=debug,velkor_browser=debug"};
  test::StartedRuntime runtime;
  Runtime& rt = runtime.rt;
  std::vector<BrowserClient*> made;

  BrowserClient make() {
    auto c = BrowserClient::create();
    if (!c) throw std::runtime_error(c.error().to_string());
    c->monitor_lister = [] { return Result<std::vector<MonitorSize>>(std::vector<MonitorSize>{{1920, 1080}}); };
    c->tunables.startup_deadline = kSlowMachineStartup;
    return std::move(*c);
  }
  void launch(BrowserClient& c, bool headless) {
    auto r = run(rt, c.launch(headless));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  std::string user_agent(BrowserClient& c) {
    auto v = run(rt, cdp::get_version(*c.browser));
    return v ? v->user_agent : "<" + v.error().to_string() + ">";
  }
  std::string launch_error(BrowserClient& c, bool headless) {
    auto r = run(rt, c.launch(headless));
    return r ? std::string("<launched>") : r.error().to_string();
  }
  // What a launch on a profile that process `holder` holds answers: the profile and the holder, not the words
  // about a recorded debugging port that the profile does not have.
  static std::string in_use(const BrowserClient& c, pid_t holder) {
    return "Browser launch error: the browser profile " + c.profile_dir.string() +
           " is in use by another running browser (process " + std::to_string(holder) + "); close that browser, then retry";
  }
};

TEST_F(LaunchTest, FreshStartKeepReuseAndRelaunchAfterAKill) {
  auto first = make();
  launch(first, true);
  ASSERT_TRUE(first.browser && first.child);
  EXPECT_EQ(first.launched_headless, true);
  EXPECT_EQ(first.child_process_alive(), true);
  EXPECT_NE(user_agent(first).find("HeadlessChrome"), std::string::npos);
  // Driven over its pipe alone: it opens no debugging port another process could drive it through.
  EXPECT_FALSE(fs::exists(first.profile_dir / "DevToolsActivePort"));

  const auto held = first.browser;
  launch(first, true);
  EXPECT_EQ(first.browser, held);  // a live connection is kept

  // Another client cannot take it over, and starts no second browser on the profile it holds.
  auto second = make();
  EXPECT_EQ(launch_error(second, true), in_use(second, first.child->pid()));
  EXPECT_FALSE(second.browser || second.child);

  const pid_t old_pid = first.child->pid();
  ASSERT_TRUE(first.child->child().kill_group(SIGKILL).has_value());
  ASSERT_TRUE(first.child->child().wait_for(30s).value().has_value());
  launch(first, true);
  EXPECT_EQ(log.matching("[Browser] CDP connection is dead (browser process gone); relaunching").size(), 1u);
  ASSERT_TRUE(first.child);
  EXPECT_NE(first.child->pid(), old_pid);
  EXPECT_EQ(first.child_process_alive(), true);
  EXPECT_NE(user_agent(first).find("HeadlessChrome"), std::string::npos);

  EXPECT_EQ(launch_error(second, true), in_use(second, first.child->pid()));
  run(rt, first.close());
}

// A browser an earlier build left running on the profile with a debugging port is taken over through it.
TEST_F(LaunchTest, ABrowserLeftWithADebuggingPortIsAttached) {
  auto client = make();
  const auto left = left_on_profile(client.profile_dir);
  launch(client, true);
  EXPECT_TRUE(client.browser);
  EXPECT_FALSE(client.child);
  EXPECT_EQ(client.launched_headless, std::nullopt);
  EXPECT_EQ(log.matching("[Browser] attached to running Chrome instance (port=" + std::to_string(left->port()) + ")").size(),
            1u);
  EXPECT_NE(user_agent(client).find("HeadlessChrome"), std::string::npos);
  run(rt, client.close());
}

// The value of `name` in the environment process `pid` was started with; empty when absent.
std::string started_with(pid_t pid, std::string_view name) {
  const std::string environ = testing::read_file(fs::path("/proc") / std::to_string(pid) / "environ");
  const std::string key = std::string(name) + "=";
  for (std::size_t at = 0; at < environ.size();) {
    const std::size_t end = std::min(environ.find('\0', at), environ.size());
    if (environ.compare(at, key.size(), key) == 0) return environ.substr(at + key.size(), end - at - key.size());
    at = end + 1;
  }
  return {};
}

// Below a temporary folder too deep for the browser's single-instance socket (nested test folders, a long
// TMPDIR) the browser starts all the same, in a short temporary folder of its own that goes with it.
TEST_F(LaunchTest, UnderADeepTemporaryFolderTheBrowserStartsInAShortFolderOfItsOwn) {
  const fs::path deep = home.root() / std::string(std::max<std::size_t>(80, home.root().native().size()), 'd');
  fs::create_directories(deep);
  home.env().set("TMPDIR", deep.string());
  fs::path given;
  {
    auto client = make();
    launch(client, true);
    ASSERT_TRUE(client.child);
    given = started_with(client.child->pid(), "TMPDIR");
    ASSERT_FALSE(given.empty());
    EXPECT_NE(given, deep);
    EXPECT_LE(given.native().size() + kChromiumSocketTail.size(), kSocketPathMax) << given;
    EXPECT_EQ(testing::file_mode(given), 0700);
    EXPECT_NE(user_agent(client).find("HeadlessChrome"), std::string::npos);
    run(rt, client.close());
  }
  EXPECT_FALSE(fs::exists(given)) << given;
}

// A lock naming a live process holds the profile only when that process is a main browser process on it:
// after a crash of the managed browser its number may have gone to another browser's process (a renderer of
// the user's own browser, say), and that one does not stop the start.
TEST_F(LaunchTest, ProfileHeldByALiveBrowserIsRefused) {
  auto client = make();
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const fs::path lock = client.profile_dir / "SingletonLock";
  const auto lock_to = [&](pid_t pid) {
    fs::remove(lock);
    fs::create_symlink(std::string(host) + "-" + std::to_string(pid), lock);
  };
  {
    // A browser running on the profile without a debugging port we can read: the lock it made names it.
    testing::HeadlessChromium other(testing::ChromiumOptions{.profile = client.profile_dir, .debugging_port = false});
    const fs::path names_other = std::string(host) + "-" + std::to_string(other.pid());
    ASSERT_TRUE(testing::wait_until([&] {
      std::error_code ec;
      return fs::read_symlink(lock, ec) == names_other;
    })) << "the browser made no lock naming itself";
    EXPECT_EQ(launch_error(client, true), in_use(client, other.pid()));
    EXPECT_FALSE(client.child || client.browser);
    EXPECT_TRUE(fs::is_symlink(lock));
  }

  // Live processes named like the browser, as the lock names them after a crash: only one on this profile
  // that is no helper of a browser holds it.
  const fs::path fake = home.root() / "chromium";
  fs::copy_file("/bin/sh", fake);
  fs::permissions(fake, fs::perms::owner_all);
  struct Case {
    const char* what;
    std::vector<std::string> switches;
    bool holds;
  };
  const std::string ours = "--user-data-dir=" + client.profile_dir.string();
  const std::vector<Case> cases{
      {"a browser on our profile", {ours}, true},
      {"a browser on another profile", {"--user-data-dir=" + (home.root() / "own-profile").string()}, false},
      {"a browser with its default profile", {}, false},
      {"a helper of a browser on our profile", {"--type=renderer", ours}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"-c", "read line", "chromium"};
    args.insert(args.end(), c.switches.begin(), c.switches.end());
    auto held = spawn(SpawnOptions{.program = fake.string(), .args = args, .in = Stdio::Pipe});
    ASSERT_TRUE(held.has_value()) << held.error().to_string();
    const fs::path proc = fs::path("/proc") / std::to_string(held->pid());
    ASSERT_TRUE(testing::wait_until([&] {
      std::ifstream cmdline(proc / "cmdline", std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      return text.find("read line") != std::string::npos;
    })) << "the stand-in did not start";
    lock_to(held->pid());
    if (c.holds) {
      EXPECT_EQ(launch_error(client, true), in_use(client, held->pid()));
      EXPECT_FALSE(client.child || client.browser);
      EXPECT_TRUE(fs::is_symlink(lock));
    } else {
      launch(client, true);
      EXPECT_TRUE(client.child);
      run(rt, client.close());
    }
    ASSERT_TRUE(held->terminate_group(10s).has_value());
  }

  // A lock naming a process that is no browser is stale as well.
  lock_to(::getpid());
  launch(client, true);
  EXPECT_TRUE(client.child);
  run(rt, client.close());
}

// What the finder takes for the browser (whatever exists at a known place) but cannot be run: the start
// fails as a start that could not be made, in the system's words, and nothing is left running.
TEST_F(LaunchTest, ABrowserPathThatCannotBeRunIsToldAsAFailedSpawn) {
  testing::TempDir root;
  fs::create_directories(root.path() / "usr/bin");
  struct Case {
    const char* what;
    const char* place;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases{
      {"a script without its execute bit", "usr/bin/google-chrome", [](const fs::path& p) { std::ofstream(p) << "#!/bin/sh\n"; }},
      {"a folder", "usr/bin/google-chrome", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path place = root.path() / c.place;
    fs::remove_all(place);
    c.make(place);
    auto client = BrowserClient::create(
        ChromeSearch{root.path(), [](const std::vector<std::string>&) { return std::optional<std::string>(); }});
    ASSERT_TRUE(client) << client.error().to_string();
    ASSERT_EQ(client->chrome_path, place);
    EXPECT_EQ(launch_error(*client, true), "Browser launch error: Chrome spawn failed: spawn " + place.string() +
                                               ": Permission denied");
    EXPECT_FALSE(client->child || client->browser);
  }
}

TEST_F(LaunchTest, RecordedPortThatCannotBeAttachedIsRefused) {
  testing::HttpServer not_a_browser;  // accepts TCP, speaks no WebSocket
  auto client = make();
  const auto port = std::stoi(not_a_browser.url().substr(not_a_browser.url().rfind(':') + 1));
  std::ofstream(client.profile_dir / "DevToolsActivePort") << port << "\n/devtools/browser/gone\n";
  std::ofstream(client.profile_dir / "lockfile") << "";
  EXPECT_EQ(launch_error(client, true), std::string("Browser launch error: ") + kLockRefusalText);
  EXPECT_TRUE(fs::exists(client.profile_dir / "lockfile"));
  EXPECT_FALSE(client.child);
}

TEST_F(LaunchTest, HeadedAsRootIsRefusedBeforeAnyBrowserStarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a headed browser keeps its sandbox, which root cannot use";
  auto client = make();
  const auto error = launch_error(client, false);
  EXPECT_NE(error.find("No browser window can be shown: the program runs as root"), std::string::npos) << error;
  EXPECT_FALSE(client.child);
  EXPECT_TRUE(find_profile_browsers(client.profile_dir, list_processes()).empty());
}

}  // namespace
}  // namespace velkor::browser

namespace velkor::browser {
namespace {

// An X display of 1920x1080 with a window manager, for headed browsers.
// With `tcp` it also takes clients on TCP port 6000 + its number.
struct Display {
  explicit Display(bool tcp = false) {
    auto x = spawn(SpawnOptions{.program = "Xvfb",
                                .args = {"-displayfd", "1", "-screen", "0", "1920x1080x24", tcp ? "-listen" : "-nolisten", "tcp"},
                                .out = Stdio::Pipe});
    if (!x) throw std::runtime_error("cannot start Xvfb: " + x.error().to_string());
    xvfb.emplace(std::move(*x));
    // Xvfb writes the display number once it accepts clients.
    std::string number;
    char c = 0;
    while (::read(xvfb->stdout_fd(), &c, 1) == 1 && c != '\n') number += c;
    if (number.empty()) throw std::runtime_error("Xvfb announced no display");
    name = ":" + number;
    this->number = number;
    auto wm = spawn(SpawnOptions{.program = "openbox", .env = {{"DISPLAY", name}}, .out = Stdio::Null, .err = Stdio::Null});
    if (!wm) throw std::runtime_error("cannot start openbox: " + wm.error().to_string());
    openbox.emplace(std::move(*wm));
  }
  ~Display() {
    if (openbox) (void)openbox->terminate_group(5s);
    if (xvfb) (void)xvfb->terminate_group(5s);
  }
  std::optional<Child> xvfb, openbox;
  std::string name;
  std::string number;
};

// A visible browser whose sandbox cannot start (as root, told it is not): Chromium's own words come back,
// and a start where a window is only wished for then runs the browser headless, saying why.
// The tools' start, where a window is only wished for, ran the browser headless and its note says `why`.
void expect_started_headless(Runtime& rt, BrowserClient& client, const std::string& why) {
  auto started = run(rt, client.launch_headed_where_possible());
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  EXPECT_EQ(client.launched_headless, true);
  EXPECT_EQ(client.launch_note, "The browser runs headless, with no window on the desktop: " + why + ".");
}

// An X display for a root test whose headed browser's sandbox cannot start, with the home, log and
// runtime of the test.
struct HeadedSandboxTest : ::testing::Test {
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: there a headed browser's sandbox cannot start";
    env.set("DISPLAY", display.name);
    env.set("WAYLAND_DISPLAY", std::nullopt);
  }
  Display display;
  testing::ScopedEnv env;
  testing::TempHome home;
  testing::LogCapture log{nullptr, "velkor=debug,velkor_browser=debug"};
  test::StartedRuntime runtime;
};

TEST_F(HeadedSandboxTest, ASandboxThatCannotStartMakesTheWindowlessStartHeadless) {
  auto client = BrowserClient::create();
  ASSERT_TRUE(client.has_value());
  client->tunables.startup_deadline = kSlowMachineStartup;
  client->tunables.as_root = false;
  ASSERT_FALSE(client->window_refusal()) << *client->window_refusal();

  auto headed = run(runtime.rt, client->launch(false));
  ASSERT_FALSE(headed.has_value());
  EXPECT_NE(headed.error().to_string().find("Chrome sandbox initialization failed"), std::string::npos)
      << headed.error().to_string();
  EXPECT_FALSE(client->child);
  EXPECT_EQ(client->window_refusal(), "a visible browser cannot start its sandbox in this session");

  expect_started_headless(runtime.rt, *client, "a visible browser cannot start its sandbox in this session");
  // The headless start kept its own retry without the sandbox.
  EXPECT_EQ(log.matching("starting it once more without the sandbox").size(), 1u);
  run(runtime.rt, client->close());
}

// The sandbox failure holds for the headless browser started in its place, not for the client's life:
// once the cause is gone (here: the browser is started in a way whose sandbox works) and that browser has
// ended or was closed, the next start shows a window.
TEST_F(HeadedSandboxTest, ASandboxFailureHoldsOnlyForTheHeadlessBrowserStartedInItsPlace) {
  // Debian's Chromium, started without its sandbox once the file `fixed` exists: as root that is the
  // difference between a sandbox that cannot start and a browser that runs.
  const fs::path fixed = home.root() / "fixed";
  const fs::path chromium = home.root() / "chromium";
  {
    std::ofstream script(chromium);
    script << "#!/bin/sh\nif [ -e '" << fixed.string() << "' ]; then exec '" << testing::kChromiumPath
           << "' --no-sandbox \"$@\"; fi\nexec '" << testing::kChromiumPath << "' \"$@\"\n";
  }
  fs::permissions(chromium, fs::perms::owner_all);
  auto client = BrowserClient::create();
  ASSERT_TRUE(client.has_value());
  client->chrome_path = chromium;
  client->tunables.startup_deadline = kSlowMachineStartup;
  client->tunables.as_root = false;

  auto fallback = run(runtime.rt, client->launch_headed_where_possible());
  ASSERT_TRUE(fallback.has_value()) << fallback.error().to_string();
  ASSERT_EQ(client->launched_headless, true);
  ASSERT_EQ(client->window_refusal(), "a visible browser cannot start its sandbox in this session");

  { std::ofstream made(fixed); }
  // While that browser runs, a window is not had at the price of its tabs.
  auto shown = run(runtime.rt, client->launch(false));
  ASSERT_FALSE(shown.has_value());
  EXPECT_NE(shown.error().to_string().find("keeps running headless with its tabs"), std::string::npos)
      << shown.error().to_string();

  // The browser ends (its process killed) or is closed: the next start shows a window, and says nothing.
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "closed");
    if (killed) {
      ASSERT_TRUE(client->child);
      ASSERT_TRUE(client->child->child().kill_group(SIGKILL).has_value());
      ASSERT_TRUE(client->child->child().wait_for(30s).value().has_value());
    } else {
      run(runtime.rt, client->close());
      EXPECT_FALSE(client->window_refusal()) << *client->window_refusal();
    }
    client->launch_note.reset();
    auto started = run(runtime.rt, client->launch_headed_where_possible());
    ASSERT_TRUE(started.has_value()) << started.error().to_string();
    EXPECT_EQ(client->launched_headless, false);
    EXPECT_EQ(client->launch_note.value_or("").find("runs headless"), std::string::npos) << *client->launch_note;
    auto version = run(runtime.rt, cdp::get_version(*client->browser));
    ASSERT_TRUE(version.has_value()) << version.error().to_string();
    EXPECT_EQ(version->user_agent.find("HeadlessChrome"), std::string::npos) << version->user_agent;
    if (killed) {
      // Back to the refusing start for the second round.
      run(runtime.rt, client->close());
      fs::remove(fixed);
      auto again = run(runtime.rt, client->launch_headed_where_possible());
      ASSERT_TRUE(again.has_value()) << again.error().to_string();
      ASSERT_EQ(client->launched_headless, true);
      { std::ofstream made(fixed); }
    }
  }
  run(runtime.rt, client->close());
}

// Where a window could be shown: a Wayland compositor or an X server that answers, local or on another host
// (here another loopback address, reached by TCP); a display named that nothing answers at is no window,
// and the reason names it.
TEST(WindowRefusalTest, EachNamedDisplayIsAskedAndOneThatAnswersIsEnough) {
  Display local;
  Display over_tcp(true);
  const testing::RefusingPort refusing;  // no X server can listen at 6000 + its display number
  ASSERT_GT(refusing.port(), 6000);
  const std::string dead = "127.0.0.2:" + std::to_string(refusing.port() - 6000);
  testing::TempDir runtime_dir;
  testing::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", runtime_dir.path().string());
  testing::TempHome home;
  auto client = BrowserClient::create();
  ASSERT_TRUE(client.has_value());
  client->tunables.as_root = false;
  struct Case {
    std::optional<std::string> wayland, x;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases{
      {std::nullopt, "127.0.0.2:" + over_tcp.number, std::nullopt},
      {std::nullopt, "localhost:" + over_tcp.number, std::nullopt},
      {std::nullopt, dead, "no X server answers at DISPLAY=" + dead},
      {std::nullopt, "[127.0.0.2]:" + over_tcp.number + ".0", std::nullopt},
      {"wayland-none", local.name, std::nullopt},
      {"wayland-none", std::nullopt, "no Wayland compositor answers at WAYLAND_DISPLAY=wayland-none and DISPLAY is empty"},
      {(runtime_dir / "none").string(), dead,
       "no Wayland compositor answers at WAYLAND_DISPLAY=" + (runtime_dir / "none").string() +
           " and no X server answers at DISPLAY=" + dead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wayland.value_or("-") + " " + c.x.value_or("-"));
    env.set("WAYLAND_DISPLAY", c.wayland);
    env.set("DISPLAY", c.x);
    EXPECT_EQ(client->window_refusal(), c.refusal);
  }
}

// A client as a user who is not root has it, with the start-up bound of a slow machine.
BrowserClient unprivileged_client() {
  BrowserClient client = BrowserClient::create().value();
  client.tunables.startup_deadline = kSlowMachineStartup;
  client.tunables.as_root = false;
  return client;
}

// A Wayland display named that no compositor answers at, and no X display: the tools' start runs the
// browser headless and says why, where the headed start failed outright.
TEST(WindowRefusalTest, AWaylandDisplayNobodyAnswersAtStartsTheBrowserHeadless) {
  testing::TempDir runtime_dir;
  testing::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", runtime_dir.path().string());
  env.set("WAYLAND_DISPLAY", "wayland-none");
  env.set("DISPLAY", std::nullopt);
  testing::TempHome home;
  test::StartedRuntime runtime;
  BrowserClient client = unprivileged_client();
  expect_started_headless(runtime.rt, client, "no Wayland compositor answers at WAYLAND_DISPLAY=wayland-none and DISPLAY is empty");
  run(runtime.rt, client.close());
}

// A loopback port above 6000 that takes connections and never accepts them: its queue is full after the
// first, so a further one is left unanswered (its SYN dropped), as a host that drops what is sent.
class SilentPort {
 public:
  SilentPort() {
    for (std::uint16_t port = 6100; port < 6400 && listener_ < 0; ++port) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(port);
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 && ::listen(fd, 0) == 0) {
        listener_ = fd;
        port_ = port;
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(filler_, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
      } else {
        ::close(fd);
      }
    }
  }
  ~SilentPort() {
    if (filler_ >= 0) ::close(filler_);
    if (listener_ >= 0) ::close(listener_);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  std::string display() const { return "127.0.0.1:" + std::to_string(port_ - 6000); }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

// A display on a host that leaves the asking unanswered costs the start its bound once: while the headless
// browser started in its place runs, later calls do not ask again; closed, the next start asks anew.
TEST(WindowRefusalTest, ASilentDisplayIsAskedOnceForTheHeadlessBrowserItLeadsTo) {
  const SilentPort silent;
  ASSERT_NE(silent.display(), "127.0.0.1:-6000");
  testing::ScopedEnv env;
  env.set("WAYLAND_DISPLAY", std::nullopt);
  env.set("DISPLAY", silent.display());
  testing::TempHome home;
  test::StartedRuntime runtime;
  BrowserClient client = unprivileged_client();
  const std::string why = "no X server answers at DISPLAY=" + silent.display();
  expect_started_headless(runtime.rt, client, why);
  EXPECT_EQ(client.display_refused, why);
  const CdpConnection* first = client.browser.get();
  for (int call = 0; call < 3; ++call) {
    auto again = run(runtime.rt, client.launch_headed_where_possible());
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(client.browser.get(), first);
    EXPECT_EQ(client.display_refused, why);
  }
  run(runtime.rt, client.close());
  EXPECT_FALSE(client.display_refused);
}

constexpr const char* kUpgradeRunVar = "VELKOR_BROWSER_UPGRADE_RUN";

void headed_replaces_headless() {
  testing::TempHome home;
  testing::LogCapture log;
  test::StartedRuntime runtime;
  Runtime& rt = runtime.rt;
  auto visible = BrowserClient::create();
  ASSERT_TRUE(visible.has_value());
  visible->tunables.startup_deadline = kSlowMachineStartup;
  // The headless browser an earlier build left on the profile, with its debugging port.
  const auto background = left_on_profile(visible->profile_dir);
  auto upgraded = run(rt, visible->launch(false));
  ASSERT_TRUE(upgraded.has_value()) << upgraded.error().to_string();
  EXPECT_EQ(log.matching("[Browser] attached to headless instance; upgrading to headed (profile=" +
                         visible->profile_dir.string() + ")").size(), 1u);
  // The close before the kill asks the headless browser to quit: the kill finds it still there, or gone.
  EXPECT_LE(log.matching("for profile upgrade").size(), 1u);
  EXPECT_EQ(visible->launched_headless, false);
  auto version = run(rt, cdp::get_version(*visible->browser));
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->user_agent.find("HeadlessChrome"), std::string::npos) << version->user_agent;

  // The headless browser made way; the window is fitted to the display's first monitor.
  const auto pids = find_profile_browsers(visible->profile_dir, list_processes());
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_NE(pids[0], background->pid()) << "the headless browser still runs";
  const auto args = split_proc_cmdline(testing::read_file("/proc/" + std::to_string(pids[0]) + "/cmdline"));
  EXPECT_NE(std::find(args.begin(), args.end(), "--window-size=1280,800"), args.end());
  EXPECT_EQ(std::find(args.begin(), args.end(), "--no-sandbox"), args.end());
  run(rt, visible->close());
}

TEST(HeadedUpgradeTest, HeadedBrowserReplacesTheHeadlessOneOnTheProfile) {
  if (std::getenv(kUpgradeRunVar) != nullptr) {
    headed_replaces_headless();
    return;
  }
  Display display;
  if (::geteuid() != 0) {
    testing::ScopedEnv env;
    env.set("DISPLAY", display.name);
    headed_replaces_headless();
    return;
  }
  // Root cannot keep the sandbox a headed browser needs: the scenario runs again as an ordinary user.
  testing::TempDir scratch;
  fs::permissions(scratch.path(), fs::perms::all);
  // The build folder may sit where that user cannot reach (a checkout in a 0700 temporary folder): the user
  // runs a copy of this program from the scratch folder.
  const fs::path self = scratch / fs::read_symlink("/proc/self/exe").filename();
  fs::copy_file(fs::read_symlink("/proc/self/exe"), self);
  fs::permissions(self, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  auto ran = run_capture(SpawnOptions{.program = "runuser",
                                      .args = {"-u", "nobody", "--", "env", "HOME=" + scratch.path().string(),
                                               "TMPDIR=" + scratch.path().string(), "DISPLAY=" + display.name,
                                               std::string(kUpgradeRunVar) + "=1", self.string(),
                                               "--gtest_filter=HeadedUpgradeTest.*"},
                                      // The report of the run is this program's, in a folder that user may not write.
                                      .env = {{"GTEST_OUTPUT", std::nullopt}},
                                      .cwd = scratch.path()},
                         std::chrono::minutes(8));
  ASSERT_TRUE(ran.has_value()) << ran.error().to_string();
  EXPECT_TRUE(ran->status.success()) << ran->out << ran->err;
}

}  // namespace
}  // namespace velkor::browser
