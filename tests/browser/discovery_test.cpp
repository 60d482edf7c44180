// Finding a managed browser on the machine: the DevToolsActivePort file, browser command lines, the process
// scan, the profile's lock files and the kill of a profile's browsers.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "browser/client.hpp"
#include "browser/devtools_port.hpp"
#include "browser/process_scan.hpp"
#include "coro_run.hpp"
#include "support/chromium.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"

namespace velkor::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::run;

TEST(DiscoveryTest, DevToolsActivePortFirstLine) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"  9222 \r\n/devtools/browser/x\n", 9222}, {"+9222\n", 9222}, {"09222\n", 9222}, {"9222", 9222},
      {"0\n/x\n", 0},         {"-1\n", std::nullopt},      {"\n/x\n", std::nullopt},  {"65536\n", std::nullopt},
      {"92 22\n", std::nullopt}, {"9222x\n", std::nullopt}, {"+\n", std::nullopt},     {"", std::nullopt},
      {"\xff\xfe\n", std::nullopt}, {"65535\n", 65535},
  };
  testing::TempDir dir;
  EXPECT_EQ(devtools_port_of(dir.path()), std::nullopt);  // no file at all
  for (const auto& c : cases) {
    dir.write(kDevToolsActivePortFile, c.text);
    EXPECT_EQ(devtools_port_of(dir.path()), c.port) << c.text;
  }
  dir.write(kDevToolsActivePortFile, "4444\n /devtools/browser/abc \n");
  EXPECT_EQ(resolve_debug_port(9222, dir.path()), 9222);  // a named port needs no file
  EXPECT_EQ(resolve_debug_port(0, dir.path()), 4444);
  EXPECT_EQ(resolve_debug_port(0, std::nullopt), std::nullopt);
  dir.write(kDevToolsActivePortFile, "0\n/x\n");
  EXPECT_EQ(resolve_debug_port(0, dir.path()), std::nullopt);

  const auto both = parse_devtools_active_port("4444\n /devtools/browser/abc \r\n");
  EXPECT_EQ(both.port, 4444);
  EXPECT_EQ(both.ws_path, "/devtools/browser/abc");
  EXPECT_EQ(parse_devtools_active_port("4444\n  \n").ws_path, std::nullopt);
  EXPECT_EQ(parse_devtools_active_port("4444").ws_path, std::nullopt);
}

TEST(DiscoveryTest, DebugSwitchesOfACommandLine) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    PortAndDir found;
  };
  const Case cases[] = {
      {{"chrome", "--remote-debugging-port=9222", "--user-data-dir=/p"}, {9222, fs::path("/p")}},
      {{"chrome", "--remote-debugging-port", "9333"}, {9333, std::nullopt}},
      {{"chrome", "--remote-debugging-port"}, {std::nullopt, std::nullopt}},
      {{"chrome", "--remote-debugging-port=9222", "--remote-debugging-port=x"}, {std::nullopt, std::nullopt}},
      {{"chrome", "--user-data-dir", "/p"}, {std::nullopt, std::nullopt}},
      {{"chrome", "\"--user-data-dir=/p q\""}, {std::nullopt, fs::path("/p q")}},
      {{"chrome", "--Remote-Debugging-Port=9222"}, {std::nullopt, std::nullopt}},
      {{"chrome", "--remote-debugging-port= 9222"}, {std::nullopt, std::nullopt}},
      {{"chrome", "--user-data-dir="}, {std::nullopt, fs::path("")}},
      {{"chrome", "--remote-debugging-port=0"}, {0, std::nullopt}},
      {{"chrome", "--user-data-dir=/a", "--user-data-dir=/b\xff"}, {std::nullopt, fs::path("/b\xef\xbf\xbd")}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_debug_cmdline(c.args), c.found) << c.args.back();
  EXPECT_EQ(split_proc_cmdline(std::string("a\0b c\0\0d\0", 9)), (Args{"a", "b c", "", "d"}));
  EXPECT_EQ(split_proc_cmdline(std::string("tail", 4)), (Args{"tail"}));
}

TEST(DiscoveryTest, ARewrittenProcessTitleIsReadAsItsArguments) {
  using Args = std::vector<std::string>;
  struct Case {
    std::string cmdline;
    Args args;
  };
  const Case cases[] = {
      // Chromium's own title, as /proc showed it for a browser started with the session bus switched off.
      {std::string("/usr/lib/chromium/chromium --headless --user-data-dir=/tmp/my profiles/shop 1 "
                   "--remote-debugging-port=0 --noerrdialogs about:blank\0", 131),
       {"/usr/lib/chromium/chromium", "--headless", "--user-data-dir=/tmp/my profiles/shop 1",
        "--remote-debugging-port=0", "--noerrdialogs", "about:blank"}},
      {"/opt/Shop Browser/chrome --remote-debugging-port 9333 --user-data-dir=/p",
       {"/opt/Shop Browser/chrome", "--remote-debugging-port", "9333", "--user-data-dir=/p"}},
      // Real argument lists, and single arguments that are no title, stay as they are.
      {std::string("chrome\0--user-data-dir=/a --b\0", 30), {"chrome", "--user-data-dir=/a --b"}},
      {std::string("/opt/My Browser/chrome\0", 23), {"/opt/My Browser/chrome"}},
      {"x --", {"x", "--"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(process_arguments(c.cmdline), c.args) << c.cmdline;
  EXPECT_EQ(parse_debug_cmdline(process_arguments(cases[0].cmdline)), (PortAndDir{0, fs::path("/tmp/my profiles/shop 1")}));
  EXPECT_EQ(parse_debug_cmdline(process_arguments(cases[1].cmdline)), (PortAndDir{9333, fs::path("/p")}));
}

TEST(DiscoveryTest, AProcessWhoseFilesCannotBeReadIsPassedOver) {
  // A fake process file system: 10 is whole, 11's command line fails its read as a process ending under the
  // read does (a folder fails with EISDIR where an ended process fails with ESRCH), 12 has no comm, and
  // "self" and "x1" are no processes.
  testing::TempDir proc;
  proc.write("10/comm", "chromium\n");
  proc.write("10/cmdline", std::string_view("chromium\0--user-data-dir=/p\0", 28));
  proc.write("11/comm", "chromium\n");
  fs::create_directories(proc / "11/cmdline");
  proc.write("12/cmdline", std::string_view("bash\0", 5));
  // 13 has rewritten its title: its switches are found all the same.
  proc.write("13/comm", "chromium\n");
  proc.write("13/cmdline", std::string_view("/usr/lib/chromium/chromium --user-data-dir=/p q --remote-debugging-port=0\0", 74));
  fs::create_symlink("/usr/lib/chromium/chromium", proc / "13/exe");
  fs::create_directories(proc / "self");
  fs::create_directories(proc / "x1");
  auto found = list_processes(proc.path());
  std::ranges::sort(found, {}, &ProcessInfo::pid);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].pid, 10);
  EXPECT_EQ(found[0].name, "chromium");
  EXPECT_EQ(found[0].args, (std::vector<std::string>{"chromium", "--user-data-dir=/p"}));
  EXPECT_FALSE(found[0].exe.has_value());
  EXPECT_EQ(found[1].pid, 13);
  EXPECT_EQ(find_identity_processes("/usr/lib/chromium/chromium", proc.path()),
            (std::vector<PortAndDir>{{0, fs::path("/p q")}}));
}

TEST(DiscoveryTest, ProfileBrowsersByLinuxNameAndExactProfile) {
  testing::TempDir dir;
  const fs::path profile = dir / "browser_profile_v2";
  fs::create_directories(profile);
  fs::create_symlink(profile, dir / "link");
  const std::string p = profile.string();
  const std::vector<ProcessInfo> processes = {
      {1, "chromium", {"/usr/lib/chromium/chromium", "--user-data-dir=" + p}, std::nullopt},
      {2, "chromium", {"/usr/lib/chromium/chromium", "--type=renderer", "--user-data-dir=" + p}, std::nullopt},
      {3, "chrome", {"chrome", "--user-data-dir=" + p + "_old"}, std::nullopt},
      {4, "Chrome", {"chrome", "--user-data-dir=" + (dir / "link").string()}, std::nullopt},
      {5, "chrome.exe", {"chrome.exe", "--user-data-dir=" + p}, std::nullopt},
      {6, "bash", {"bash", "-c", "echo --user-data-dir=" + p}, std::nullopt},
      {7, "msedge", {"msedge", "--user-data-dir=" + p + "/"}, std::nullopt},
      {8, "chromium", {"chromium", "--user-data-dir=" + (dir / "x/../browser_profile_v2").string()}, std::nullopt},
      {9, "chromium", {"chromium"}, std::nullopt},
  };
  EXPECT_EQ(find_profile_browsers(profile, processes), (std::vector<pid_t>{1, 4, 7, 8}));
}

TEST(DiscoveryTest, StaleLocksGoTheRestStays) {
  testing::TempDir dir;
  const fs::path profile = dir / "profile";
  dir.write("profile/lockfile", "");
  dir.write("profile/DevToolsActivePort", "9222\n/x\n");
  dir.write("profile/Default/Cookies", "c");
  fs::create_symlink("myhost-4242", profile / "SingletonLock");  // a link to nothing counts as absent
  // SingletonSocket: a link to a live socket goes, the socket stays.
  const fs::path socket_path = dir / "sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_symlink(socket_path, profile / "SingletonSocket");

  remove_stale_profile_locks(profile);
  EXPECT_FALSE(fs::exists(fs::symlink_status(profile / "lockfile")));
  EXPECT_TRUE(fs::is_symlink(profile / "SingletonLock"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(profile / "SingletonSocket")));
  EXPECT_TRUE(fs::exists(socket_path));
  EXPECT_TRUE(fs::exists(profile / "DevToolsActivePort"));
  EXPECT_TRUE(fs::exists(profile / "Default/Cookies"));
  ::close(fd);

  fs::create_directories(profile / "lockfile");  // a folder cannot be removed as a file: left, no failure
  remove_stale_profile_locks(profile);
  EXPECT_TRUE(fs::is_directory(profile / "lockfile"));
  remove_stale_profile_locks(dir / "missing");
}

struct RunningChromiumTest : ::testing::Test {
  testing::LogCapture log;
  testing::HeadlessChromium chromium;
  test::StartedRuntime runtime;
};

TEST_F(RunningChromiumTest, ScanFindsTheRunningBrowserByItsExecutable) {
  // Debian's /usr/bin/chromium is a script that starts the real executable.
  const auto found = find_identity_processes("/usr/lib//chromium/./chromium/");
  const PortAndDir ours{0, chromium.profile_dir()};
  EXPECT_NE(std::find(found.begin(), found.end(), ours), found.end());
  EXPECT_TRUE(find_identity_processes("/usr/bin/chromium").empty());
  EXPECT_TRUE(find_identity_processes("/opt/nothing/here").empty());
  EXPECT_EQ(resolve_debug_port(0, chromium.profile_dir()), chromium.port());
}

TEST_F(RunningChromiumTest, KillForProfileEndsOnlyThatProfilesMainProcess) {
  const auto pids = find_profile_browsers(chromium.profile_dir(), list_processes());
  ASSERT_EQ(pids.size(), 1u);
  testing::TempDir other;
  auto none = test::run(runtime.rt, kill_chrome_for_profile(other.path(), 0ms));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "no running Chrome for profile " + other.path().string() + " found to upgrade");

  auto killed = test::run(runtime.rt, kill_chrome_for_profile(chromium.profile_dir(), 800ms));
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(log.messages("INFO"), std::vector<std::string>{"[Browser] killed process Pid(" + std::to_string(pids[0]) +
                                                            ") for profile upgrade"});
  // SIGKILL is sent; on a loaded machine the kernel may take longer than the settle pause to tear the
  // browser down, so wait for its port to close (bounded) rather than look once.
  EXPECT_TRUE(testing::wait_until(
      [&] { return !test::run(runtime.rt, BrowserClient::loopback_port_alive(200, chromium.port())); }));
}

}  // namespace
}  // namespace velkor::browser
