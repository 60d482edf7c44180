// The window shell against the real main page (WebKitGTK under Xvfb): what the page is sent reaches it in
// the order the program sent it, events and command answers alike.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/event_samples.hpp"
#include "app/emitter.hpp"
#include "src/commands/toolbar.hpp"
#include "src/window/capture_windows.hpp"
#include "src/window/font_families.hpp"
#include "support/gate.hpp"
#include "support/http_server.hpp"
#include "support/shell_thread.hpp"
#include "support/test_commands.hpp"
#include "support/wait_until.hpp"
#include "support/x_display.hpp"

namespace velkor::shell::window {
namespace {

using namespace std::chrono_literals;

using velkor::testing::Gate;

class WindowPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    velkor::testing::shared_x_display();
    page = new Page();
    // Ready once its bridge answers and the test's loopback server is among the origins it may reach (the
    // phone ports, which the page's policy names as it loads): loaded again until both hold.
    ready = velkor::testing::wait_until(
        [] {
          const auto said = page->host.ask(
              "fetch('" + page->server.url("/ping") + "', {mode: 'no-cors'}).then("
              "function () { return 'reached'; }, function () { return 'refused'; }).then(report);",
              2s);
          if (said == "reached") return true;
          if (said) (void)page->host.evaluate("location.reload()");
          return false;
        },
        90s);
    if (!ready) not_ready = windows_shown();
  }
  static void TearDownTestSuite() {
    delete page;
    page = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ready) << "the main page never answered through its bridge (" << not_ready << ")"; }

  // A window kept back for its first page is shown once that page has committed or its load has ended
  // (failed, or its web process gone): one still hidden never got as far as its page.
  static std::string windows_shown() {
    auto shown = std::make_shared<std::promise<std::string>>();
    auto said = shown->get_future();
    (void)page->host.shell().post_to_ui([shown] {
      std::string out;
      for (const char* label : {"splash", "main"}) {
        out += std::string(out.empty() ? "" : ", ") + label +
               (page->host.shell().is_visible(label).value_or(false) ? " shown" : " not shown");
      }
      shown->set_value(out);
    });
    return said.wait_for(30s) == std::future_status::ready ? said.get() : "the windows' loop did not answer";
  }

  struct Page {
    Page() {
      host.shell().set_phone_ports([port = server.port()] { return std::vector<std::uint16_t>{port}; });
      server.reply("GET", "/ping", 204, "");
      server.route("GET", "/answered",
                   [this](const velkor::testing::ReceivedRequest&, velkor::testing::HttpResponder& out) {
                     answered.release();
                     out.respond(204, {}, "");
                   });
      auto registry = std::make_shared<CommandRegistry>();
      registry->add_typed<NoArgs>(velkor::testing::test_command<NoArgs>("page_test_held"), [this](NoArgs) {
        (void)command.wait();
        return std::string("answered");
      });
      // Every answer is counted once it is on its way to the UI thread.
      host.serve(std::move(registry), [this](std::function<void()> task) {
        ui::post(std::move(task));
        answers_posted.fetch_add(1);
      });
    }

    // The gates the test holds the held command and the UI thread at; they outlive a test that fails
    // while a thread waits at one.
    Gate command;
    Gate loop;
    Gate answered;  // the page told the server it has the held command's answer
    velkor::testing::HttpServer server;
    std::atomic<int> answers_posted{0};
    velkor::testing::ShellPage host{"page_test_report"};
  };
  static inline Page* page = nullptr;
  static inline bool ready = false;
  static inline std::string not_ready;
};

// The run's last events and the answer to the send that started it leave the program together when the
// run ends; a main loop that was busy then must still hand them over in that order, however long it takes
// to come back to the events after the answer.
TEST_F(WindowPageTest, EventsSentBeforeAnAnswerReachThePageBeforeIt) {
  Gate& command = page->command;
  Gate& loop = page->loop;
  const std::int64_t ask = page->host.reports.next_ask();
  ASSERT_TRUE(page->host.evaluate(page->host.reporting(ask,
      "window.__order = [];"
      "window.__VELKOR__.listen('page-test-order', function (p) { window.__order.push('event ' + p.n); });"
      "window.__VELKOR__.invoke('page_test_held').then(function (a) {"
      "  window.__order.push(a);"
      "  var said = window.__order.join(', ');"
      "  fetch('" + page->server.url("/answered") + "', {mode: 'no-cors'});"
      "  return report(said);"
      "});")));
  ASSERT_TRUE(command.wait_arrived()) << "the page's call never reached its command";

  // The loop is held while the events and then the answer are handed to it, as under load; once it has
  // sent the answer it is held again, until the page has the answer.
  ASSERT_TRUE(page->host.shell().post_to_ui([&loop] { (void)loop.wait(); }));
  ASSERT_TRUE(loop.wait_arrived());
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(page->host.shell().emit_all("page-test-order", "{\"n\":" + std::to_string(n) + "}"));
  }
  const int posted = page->answers_posted.load();
  command.release();
  ASSERT_TRUE(velkor::testing::wait_until([&] { return page->answers_posted.load() > posted; }, 30s));
  ASSERT_TRUE(page->host.shell().post_to_ui([] { (void)page->answered.wait(); }));
  loop.release();

  const auto order = page->host.reports.take(ask, 60s);
  ASSERT_TRUE(order) << "the page never reported what it heard";
  EXPECT_EQ(*order, "event 1, event 2, event 3, answered");
}

// Whether a window is on screen, as the windows' loop has it (nothing when it has no such window or the
// loop does not answer).
std::optional<bool> shown(GtkWindowShell& shell, std::string_view label = app::kMainWindow) {
  auto answer = std::make_shared<std::promise<std::optional<bool>>>();
  auto said = answer->get_future();
  (void)shell.post_to_ui([&shell, answer, label] { answer->set_value(shell.is_visible(label)); });
  return said.wait_for(30s) == std::future_status::ready ? said.get() : std::nullopt;
}

// A capture that ends while the windows' loop is busy elsewhere (a loaded machine; longer than the capture
// waits for the loop's answers) gives the main window back all the same, once the loop comes round to it:
// the user is never left without it.
TEST_F(WindowPageTest, ACaptureEndedWhileTheWindowsLoopIsBusyGivesTheMainWindowBack) {
  toolbar::CaptureService capture(toolbar::CaptureDeps{
      .windows = gtk_capture_windows(page->host.shared()),
      .photograph = [] { return std::expected<toolbar::Picture, std::string>(toolbar::Picture(8, 8)); },
      .captures_dir = [] { return Result<std::filesystem::path>(std::filesystem::temp_directory_path()); },
      .desktop_dir = [] { return std::optional<std::filesystem::path>(); },
      .now = [] { return std::chrono::system_clock::now(); },
      .sleep = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }});
  ASSERT_TRUE(velkor::testing::wait_until([&] { return shown(page->host.shell()) == true; }, 60s))
      << "the main window never came up";
  ASSERT_TRUE(capture.start("screenshot").has_value());
  ASSERT_TRUE(velkor::testing::wait_until([&] { return shown(page->host.shell()) == false; }, 30s))
      << "the capture left the main window on screen";

  // The loop is held until the capture has ended.
  Gate busy;
  ASSERT_TRUE(page->host.shell().post_to_ui([&busy] { (void)busy.wait(60s); }));
  ASSERT_TRUE(busy.wait_arrived());
  capture.cancel();
  busy.release();
  EXPECT_TRUE(velkor::testing::wait_until([&] { return shown(page->host.shell()) == true; }, 30s))
      << "the main window stayed hidden after the capture ended";
  EXPECT_TRUE(velkor::testing::wait_until([&] { return shown(page->host.shell(), toolbar::kOverlayWindow) == false; }, 30s))
      << "the overlay stayed on screen after the capture ended";
}

// A probe the test gave up on may still answer, after the next probe has begun: that late answer is its own,
// never the next one's (a test that took it would read every later answer one behind).
TEST_F(WindowPageTest, ALateAnswerIsNeverTakenForTheNextAsks) {
  EXPECT_EQ(page->host.ask("window.__late = new Promise(function (r) { window.__release = r; })"
                           ".then(function () { return report('late'); });",
                           200ms),
            std::nullopt);
  // Asked once the late answer is in.
  EXPECT_EQ(page->host.ask("window.__release(); window.__late.then(function () { return report('own'); });", 30s)
                .value_or("no answer"),
            "own");
}

// A page loaded in a window that is not shown (the HUD's, loaded once start-up ends; the main window's
// behind the splash) has its window's size from its first layout on: laid out at 0x0, it would be laid
// out again, its first frame waiting for that, once the window maps. Another test of the suite may have
// shown the HUD and hidden it again just before (the order is shuffled): the page then learns of the hide
// a moment later, so the size and the state are asked again until the page is hidden (bounded); a page laid
// out at 0x0 stays so while its window is not shown.
TEST_F(WindowPageTest, APageInAWindowNotShownHasTheWindowsSize) {
  page->host.shell().end_startup();
  std::optional<std::string> size;
  const bool hidden = velkor::testing::wait_until(
      [&] {
        if (auto said = page->host.ask("report(innerWidth + 'x' + innerHeight + ' ' + document.visibilityState);", 2s,
                                       "hud")) {
          size = said;
        }
        return size && size->ends_with(" hidden");
      },
      60s);
  ASSERT_TRUE(size.has_value()) << "the HUD's page never reported its size";
  ASSERT_TRUE(hidden) << "the HUD's page stayed visible: " << *size;
  EXPECT_EQ(*size, "300x58 hidden");
}

// A download's progress as the native side sends it reaches the splash page in its window and shows as the
// user sees it, under the page's own policy (its style sheet admitted by the nonce the response carries):
// the panel with the percentage and the file in place of the mark and the status line, then, on a plain
// status line, the mark and that line again.
TEST_F(WindowPageTest, TheSplashShowsADownloadsProgressAsTheNativeSideSendsIt) {
  const std::string seen =
      "[getComputedStyle(document.body).backgroundColor, document.getElementById('pct').textContent,"
      " document.getElementById('file').textContent, document.getElementById('hint').textContent,"
      " getComputedStyle(document.getElementById('mark')).display !== 'none' ? 'mark' : 'no mark',"
      " getComputedStyle(document.getElementById('panel')).display,"
      " getComputedStyle(document.getElementById('skip')).display].join(' | ')";
  std::string last;
  const auto shows = [&](const std::string& payload, const std::string& expected) {
    return velkor::testing::wait_until(
        [&] {
          if (!page->host.shell().emit_all("splash:progress", payload)) return false;
          last = page->host.ask("report(" + seen + ");", 2s, "splash").value_or("(no answer)");
          return last == expected;
        },
        60s);
  };
  EXPECT_TRUE(shows(R"({"pct":45,"text":"正在下载视觉模型… det.onnx 45%"})",
                    "rgb(255, 255, 255) | 45% | det.onnx | 正在下载视觉模型… det.onnx 45% | no mark | flex | none"))
      << last;
  EXPECT_TRUE(shows(R"({"pct":130,"text":""})",
                    "rgb(255, 255, 255) | 100% | det.onnx | 正在下载视觉模型… det.onnx 45% | no mark | flex | none"))
      << last;
  EXPECT_TRUE(shows(R"({"pct":null,"text":"继续启动…"})", "rgb(255, 255, 255) |  | 继续启动… | 继续启动… | mark | none | none"))
      << last;
}

// The windows as the window system holds them: each carries the application's icon at 32 × 32 (the task
// switcher's picture), the main window cannot be made smaller than 900 × 600, and the splash and the HUD
// keep one fixed size.
TEST_F(WindowPageTest, TheWindowsCarryTheApplicationIconAndTheirSizeBounds) {
  using velkor::testing::run_tool;
  // The X windows of this process (visible ones only when asked), as xdotool lists them.
  const auto our_windows = [](bool visible_only) {
    std::vector<std::string> args{"search"};
    if (visible_only) args.emplace_back("--onlyvisible");
    args.insert(args.end(), {"--pid", std::to_string(::getpid())});
    std::vector<std::string> ids;
    const std::string out = run_tool("xdotool", args);
    for (std::size_t a = 0, e = 0; a < out.size(); a = e + 1) {
      e = out.find('\n', a);
      if (e == std::string::npos) e = out.size();
      if (e > a) ids.push_back(out.substr(a, e - a));
    }
    return ids;
  };
  // The HUD's size hints are set once it is shown.
  page->host.shell().hud_show("图标", "info");
  const bool hud_shown = velkor::testing::wait_until(
      [&] {
        for (const auto& id : our_windows(true)) {
          if (run_tool("xprop", {"-id", id, "WM_NORMAL_HINTS"}).find("300 by 58") != std::string::npos) return true;
        }
        return false;
      },
      30s);
  ASSERT_TRUE(hud_shown) << "the HUD never came up";
  struct Seen {
    std::string icon;
    std::string hints;
  };
  std::map<std::string, Seen> by_title;
  for (const auto& id : our_windows(false)) {
    const std::string hints = run_tool("xprop", {"-id", id, "WM_NORMAL_HINTS"});
    if (hints.find("minimum size") == std::string::npos) continue;  // GTK's helper windows
    std::string title = run_tool("xprop", {"-id", id, "_NET_WM_NAME"});
    const auto quote = title.find('"');
    title = quote == std::string::npos ? "" : title.substr(quote + 1, title.rfind('"') - quote - 1);
    by_title[title] = {run_tool("xprop", {"-id", id, "_NET_WM_ICON"}), hints};
  }
  const struct {
    const char* title;
    const char* hints;
  } windows[] = {
      {"Velkor", "program specified minimum size: 320 by 320"},
      {"Velkor - 智慧协作伙伴", "program specified minimum size: 900 by 600"},
      {"", "program specified minimum size: 300 by 58"},
  };
  for (const auto& w : windows) {
    std::string titles;
    for (const auto& [t, seen] : by_title) titles += "'" + t + "' ";
    ASSERT_TRUE(by_title.contains(w.title)) << "no window titled '" << w.title << "' among " << titles;
    const Seen& seen = by_title[w.title];
    EXPECT_NE(seen.icon.find("Icon (32 x 32)"), std::string::npos) << w.title << ": " << seen.icon.substr(0, 200);
    EXPECT_NE(seen.hints.find(w.hints), std::string::npos) << w.title << ": " << seen.hints;
  }
  EXPECT_NE(by_title["Velkor"].hints.find("program specified maximum size: 320 by 320"), std::string::npos);
  EXPECT_NE(by_title[""].hints.find("program specified maximum size: 300 by 58"), std::string::npos);
  EXPECT_EQ(by_title["Velkor - 智慧协作伙伴"].hints.find("maximum size"), std::string::npos);
  page->host.shell().hud_hide();
}

// The window gives its page the text's faces that the machine has, before the page's own style sheet: the
// same list as measuring each face on a canvas gives (WebKit passes over a family it does not find), and the
// one the page's text is set in. On a machine just booted fontconfig may still be listing the families when
// the page loads; the page gets its faces once they are listed, so the page waits for them and for its style
// sheet to set the body in them (bounded).
TEST_F(WindowPageTest, ThePageSetsItsTextInTheFacesTheMachineHas) {
  std::string faces = "[";
  for (const auto face : kTextFaces) faces += "'\"" + std::string(face) + "\"', ";
  faces += "]";
  const auto said = page->host.ask(R"JS(
    (function look(since) {
      var given = getComputedStyle(document.documentElement).getPropertyValue('--text-faces').trim();
      var body = getComputedStyle(document.body).fontFamily;
      // The faces are set, and the page's style sheet (which sets the text in them) has reached the body.
      if ((!given || body !== given) && Date.now() - since < 50000) { setTimeout(function () { look(since); }, 50); return; }
      var canvas = document.createElement('canvas').getContext('2d');
      var width = function (font) { canvas.font = '14px ' + font; return canvas.measureText('mmmwwwilI1\u4e2d\u6587\u5b57').width; };
      var measured = )JS" + faces + R"JS(.filter(function (f) { return width(f + ', monospace') !== width('monospace'); });
      measured.push(')JS" + std::string(kTextGeneric) + R"JS(');
      report([given, body, measured.join(', ')].join('|'));
    })(Date.now());)JS", 60s);
  ASSERT_TRUE(said) << "the page never reported its faces";
  const auto first = said->find('|');
  const auto second = said->find('|', first + 1);
  ASSERT_NE(second, std::string::npos) << *said;
  const std::string given = said->substr(0, first);
  EXPECT_FALSE(given.empty()) << "the window set no faces";
  EXPECT_EQ(given, said->substr(second + 1)) << "given, the page's text, measured: " << *said;
  EXPECT_EQ(said->substr(first + 1, second - first - 1), given) << *said;
}

// Every agent event, as a run's window emitter sends it, reaches the page's listeners of "velkor-event" with
// its number and each of its fields as sent: one of every variant with every member filled, then values
// that a script reads specially (member names such as "__proto__", the line separators, a NUL) or that
// stretch a page's numbers. The page writes back what it heard, read here as JSON and compared whole.
TEST_F(WindowPageTest, EveryAgentEventReachesThePageFieldByField) {
  const std::vector<agent::VelkorEvent> events = agent::testing::every_sample();
  // One ask, two reports: that it listens, then what it heard.
  const std::int64_t ask = page->host.reports.next_ask();
  ASSERT_TRUE(page->host.evaluate(page->host.reporting(ask,
      "window.__heard = [];"
      "window.__VELKOR__.listen('velkor-event', function (p) {"
      "  window.__heard.push(p);"
      "  if (window.__heard.length === " + std::to_string(events.size()) + ") report(JSON.stringify(window.__heard));"
      "}).then(function () { return report('listening'); });")));
  ASSERT_EQ(page->host.reports.take(ask, 30s).value_or("no answer"), "listening");

  auto counter = std::make_shared<std::atomic<std::uint64_t>>(7);
  app::WindowEventEmitter emitter(page->host.shared(), counter);
  for (const auto& e : events) emitter.emit(e);
  const auto heard = page->host.reports.take(ask, 60s);
  page->host.shell().hud_hide();  // the heads-up event showed it; the other tests expect it hidden
  ASSERT_TRUE(heard) << "the page never reported what it heard";

  const Json frames = Json::parse(*heard);
  ASSERT_EQ(frames.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto sent = agent::event_to_json(events[i]);
    ASSERT_TRUE(sent) << sent.error().to_string();
    EXPECT_EQ(frames[i], (Json{{"seq", 7 + i}, {"event", *sent}})) << agent::event_type(events[i]) << " (" << i << ")";
  }
}

}  // namespace
}  // namespace velkor::shell::window
