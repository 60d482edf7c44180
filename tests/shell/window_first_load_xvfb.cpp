// The window shell's first page against a web process that ends before that page is there (WebKitGTK under
// Xvfb): the windows load their pages again and the main page comes up as at any start.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/shell_thread.hpp"
#include "support/wait_until.hpp"
#include "support/x_display.hpp"

namespace velkor::shell::window {
namespace {

using namespace std::chrono_literals;

// The state letter and the parent of process `pid` and its name, from its stat line; nothing once it is gone.
struct ProcessStat {
  std::string name;
  char state = '?';
  pid_t parent = 0;
};
std::optional<ProcessStat> stat_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) return std::nullopt;
  ProcessStat stat{line.substr(open + 1, close - open - 1), line[close + 2], 0};
  stat.parent = static_cast<pid_t>(std::stol(line.substr(close + 4)));
  return stat;
}

// The live WebKit web processes this test program started.
std::vector<pid_t> own_web_processes() {
  std::vector<pid_t> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = stat_of(static_cast<pid_t>(std::stol(name)));
    if (stat && stat->parent == ::getpid() && stat->state != 'Z' && stat->name.starts_with("WebKitWebProces")) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

// Kills the web processes with SIGKILL, as the out-of-memory killer does (WebKit's network process ends one
// the same way under load), and waits until each has ended; answers how many there were.
int kill_web_processes() {
  const std::vector<pid_t> pids = own_web_processes();
  for (const pid_t pid : pids) ::kill(pid, SIGKILL);
  // Reaped by the loop this runs on only once it is given back: ended is a zombie or gone.
  const bool ended = velkor::testing::wait_until(
      [&] {
        for (const pid_t pid : pids) {
          if (auto stat = stat_of(pid); stat && stat->state != 'Z') return false;
        }
        return true;
      },
      30s);
  return ended ? static_cast<int>(pids.size()) : -1;
}

// The web process ends while the window answers its first request for a page (the splash's or the main
// page's, which share it): no page of the program has reached the screen yet. The windows load their pages
// in a new web process all the same, and the main page answers through its bridge.
TEST(WindowFirstLoadTest, AWebProcessEndedBeforeTheFirstPageIsFollowedByThePages) {
  velkor::testing::shared_x_display();
  std::atomic<int> killed{0};
  std::atomic<bool> main_shown_at_the_kill{true};
  velkor::testing::ShellPage host{"first_load_report"};
  host.serve(std::make_shared<CommandRegistry>());
  // Asked on the UI thread as each page is answered: the first answer goes to a web process just killed.
  host.shell().set_phone_ports([&] {
    if (killed.load() == 0) {
      main_shown_at_the_kill = host.shell().is_visible(app::kMainWindow).value_or(true);
      killed = kill_web_processes();
    }
    return std::vector<std::uint16_t>{};
  });
  ASSERT_TRUE(velkor::testing::wait_until([&] { return killed.load() != 0; }, 60s)) << "no page was asked for";
  ASSERT_GT(killed.load(), 0) << "the web process did not end within the bound";
  ASSERT_FALSE(main_shown_at_the_kill.load()) << "the main page had come up before its web process ended";

  for (const char* window : {"main", "splash"}) {
    std::optional<std::string> said;
    const bool up = velkor::testing::wait_until(
        [&] {
          said = host.ask("report(location.href + ' ' + typeof window.__VELKOR__.listen);", 2s, window);
          return said.has_value();
        },
        90s);
    ASSERT_TRUE(up) << "the " << window << " window's page never came up after its web process ended";
    EXPECT_EQ(*said, "velkor://app/" + std::string(window == std::string("main") ? "index" : "splash") +
                         ".html function");
  }
}

}  // namespace
}  // namespace velkor::shell::window
