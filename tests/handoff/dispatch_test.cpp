/*
 * Drives dispatch_brief from the request to the delivery steps and checks the traces it leaves:
 * the answer, the agent's board, the brief file and the HUD messages. The first test stops at
 * refusals and needs no desktop; the other two replace the fixture's client and deliver to real
 * windows on an X display. A test registers its agent by writing team.toml, dispatches, then reads
 * the board back, and later dispatches start from the board the earlier ones left. The order of
 * the blocks inside a test therefore matters.
 */
#include "handoff/dispatch.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "handoff/status.hpp"
#include "handoff/team_toml.hpp"
#include "handoff_fixture.hpp"
#include "support/fake_clock.hpp"
#include "support/wait_until.hpp"
#include "support/x_display.hpp"
#include "tools/registry.hpp"

// libxdo's keyboard map, made once by the input device and kept for the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:XkbGetMap\n"; }

namespace velkor::handoff {
namespace {
namespace fs = std::filesystem;
using testing::HandoffTree;

std::string state_of(const HandoffTree& tree, const char* agent) {
  auto board = read_status_at(tree.root(), agent);
  return board && board->is_object() ? board->value("state", std::string()) : std::string("<none>");
}

// The block is the entire team file, so registering again swaps the agent's steps and window hint
// instead of adding to them.
void register_agent(const HandoffTree& tree, const std::string& block) {
  write_file_atomic(team_toml_path(tree.places.plugin_root), block).value();
}

// Each test gets a fresh tree, HUD record and host. The host's tools and clock are not set here;
// tests that run delivery steps supply what they need.
struct Dispatch : ::testing::Test {
  HandoffTree tree;
  std::vector<std::pair<std::string, std::string>> hud;
  DispatchHost host;
  void SetUp() override {
    host.places = std::make_shared<HandoffPlaces>(tree.places);
    host.locks = std::make_shared<DispatchLocks>();
    // No desktop client by default, which is what the refusal test relies on; the delivery tests
    // put a real one in its place.
    host.client = [] { return std::optional<desktop::DesktopClient>(); };
    host.hud = [this](std::string text, std::string phase) { hud.emplace_back(std::move(text), std::move(phase)); };
  }
};

TEST_F(Dispatch, RefusalsBeforeAndAfterTheBoard) {
  // The fourth row shows that a brief of the wrong type counts as missing. The last has an empty
  // brief and still gets as far as the agent name check, so an empty text is a valid brief.
  for (const auto& [request, error] : std::vector<std::pair<Json, std::string>>{
           {Json::object(), "agent 必填"},
           {Json{{"agent", ""}}, "agent 必填"},
           {Json{{"agent", "coder"}}, "task_id 必填"},
           {Json{{"agent", "coder"}, {"task_id", "t1"}, {"brief", 5}}, "brief 必填"},
           {Json{{"agent", "co/der"}, {"task_id", "t1"}, {"brief", ""}}, "agent 名只能包含字母、数字、下划线、连字符"}}) {
    auto refused = dispatch_brief(host, request);
    ASSERT_FALSE(refused) << request.dump();
    EXPECT_EQ(refused.error(), error);
  }
  EXPECT_FALSE(fs::exists(tree.root())) << "nothing recorded before the request is whole";

  const Json request{{"agent", "coder"}, {"task_id", "t1"}, {"brief", ""}};
  // From here on the request is complete, so a refusal is also recorded on the board. The error
  // state does not block the agent: the same request is taken up again below.
  auto unregistered = dispatch_brief(host, request);
  EXPECT_EQ(unregistered.error(), "agent「coder」未在 team.toml 登记，请先在外部 Agent 配置中心登记");
  EXPECT_EQ(state_of(tree, "coder"), "error");

  register_agent(tree, "[coder]\nwindow_hint = \"velkor-term\"\nnote = \" tested \"\n");
  auto no_desktop = dispatch_brief(host, request);
  EXPECT_EQ(no_desktop.error(), "桌面自动化不可用（desktop_client 未连接）：agent 进程与窗口无从捕获");
  EXPECT_EQ(state_of(tree, "coder"), "error");
  // The board was written first: an empty brief is the separator and the contract.
  const std::string brief = tree.read(tree.root() / "coder/briefs/t1-brief.md");
  EXPECT_TRUE(brief.starts_with("\n\n---\n外部 Agent 交接契约（handoff contract）\n")) << brief.substr(0, 80);
  EXPECT_TRUE(brief.ends_with("\n\n"));
  EXPECT_EQ(hud.at(0), (std::pair<std::string, std::string>{"agent_dispatch 上板 coder::t1", "running"}));

  // Another task of the agent in flight refuses the dispatch and leaves its board alone.
  Json board = *read_status_at(tree.root(), "coder");
  // Changes two fields of a board the program wrote itself, so the rest stays as a real dispatch
  // leaves it. The task id must differ from the request's t1 for this to be another task.
  board["state"] = "in_progress";
  board["task_id"] = "t0";
  ASSERT_TRUE(write_status_at(tree.root(), "coder", board));
  auto in_flight = dispatch_brief(host, request);
  ASSERT_FALSE(in_flight);
  EXPECT_TRUE(in_flight.error().starts_with("agent 有在途任务未到终态（task_id=t0，state=in_progress）")) << in_flight.error();
  EXPECT_EQ(state_of(tree, "coder"), "in_progress");

  // A finished task frees the agent, so t2 gets past the in-flight check and reaches the check of
  // the project name.
  board["state"] = "done";
  ASSERT_TRUE(write_status_at(tree.root(), "coder", board));
  auto bad_project = dispatch_brief(host, Json{{"agent", "coder"}, {"task_id", "t2"}, {"brief", "b"}, {"project", "a b"}});
  EXPECT_EQ(bad_project.error(), "project 只能包含字母、数字、下划线、连字符");
  EXPECT_EQ(state_of(tree, "coder"), "error");
  EXPECT_TRUE(fs::exists(tree.root() / "coder/briefs/t2-brief.md")) << "refused after the brief was written";
  // Accepted as a new task because the refusal of t2 left the board in error, which is a final
  // state like done.
  auto bad_workspace = dispatch_brief(host, Json{{"agent", "coder"}, {"task_id", "t3"}, {"brief", "b"}, {"workspace", "/no/such"}});
  EXPECT_EQ(bad_workspace.error(), "workspace 不是已存在的目录: /no/such");
}

// The brief typed into a real terminal window: found through the process chain of the program inside it, and
// by its title.
TEST_F(Dispatch, TheInstructionReachesTheAgentsTerminal) {
  velkor::testing::shared_x_display();
  const fs::path typed = tree.dir / "typed.txt";
  // Ends the terminal's process group when the test leaves its scope, also when an ASSERT returns
  // early. Without it a failed run would leave xterm open on the shared display.
  struct Terminal {
    Child child;
    ~Terminal() { (void)child.terminate_group(std::chrono::seconds(5)); }
  } terminal{spawn(SpawnOptions{.program = "xterm",
                                .args = {"-T", "velkor-agent-term", "-e", "sh", "-c", "cat > '" + typed.string() + "'"},
                                .out = Stdio::Null,
                                .err = Stdio::Null})
                 .value()};
  Child& term = terminal.child;
  const desktop::DesktopClient client = desktop::DesktopClient::make(nullptr, {});
  // The host belongs to the fixture and outlives this local client, so the closure may be called
  // only while the test body runs.
  host.client = [&] { return std::optional<desktop::DesktopClient>(client); };
  host.tools = [] { return std::make_shared<const tools::ToolRegistry>(); };
  // The shell inside the terminal: its window is the terminal's, one level up.
  std::int32_t shell = 0;
  // Spawning returns before xterm has started its shell or shown its window, so both are polled
  // for. The chain goes from the inner process outwards: the shell owns no window, and its parent,
  // the terminal, does.
  ASSERT_TRUE(velkor::testing::wait_until([&] {
    for (const auto& [pid, parent] : read_parent_table()) {
      if (parent == term.pid()) shell = pid;
    }
    if (shell == 0) return false;
    auto windows = desktop_windows();
    return windows && resolve_hwnd_by_pid_chain(*windows, {shell, term.pid()}).has_value();
  }));
  // The placeholders are filled at delivery: {hwnd} with the window that was found, {message} with
  // the instruction line. The pause gives the window time to take the focus before the typing.
  register_agent(tree, R"([coder]
window_hint = "velkor-agent-term"
[[coder.dispatch_steps]]
tool = "desktop_window_activate"
with = { hwnd = "{hwnd}" }
[[coder.dispatch_steps]]
tool = "__sleep"
with = { ms = 300 }
[[coder.dispatch_steps]]
tool = "desktop_input"
with = { hwnd = "{hwnd}", text = "{message}", send = "enter" }
)");
  // The pid is passed as text and names the shell, so the dispatcher has to climb to the terminal
  // by itself.
  auto answer = dispatch_brief(host, Json{{"agent", "coder"}, {"task_id", "t1"}, {"brief", "写网页"}, {"pid", std::to_string(shell)}});
  ASSERT_TRUE(answer) << answer.error();
  const Json result = Json::parse(*answer);
  EXPECT_EQ(result["ok"], true) << *answer;
  EXPECT_EQ(result["steps_executed"], 3);
  EXPECT_EQ(result["window"]["pid"], std::to_string(term.pid())) << "the terminal's id, not the shell's";
  EXPECT_EQ(result["steps"], Json::parse(R"(["desktop_window_activate", "__sleep", "desktop_input"])"));
  const std::string brief_path = (tree.root() / "coder/briefs/t1-brief.md").string();
  const std::string line = "Read " + brief_path + " and execute it exactly as written.\n";
  // The keys are handled after the dispatch has returned, hence the wait. The terminal passes a
  // line on to cat when Enter arrives, so the closing newline proves the send key as well as the
  // text.
  EXPECT_TRUE(velkor::testing::wait_until([&] { return tree.read(typed) == line; })) << tree.read(typed);
  // Delivery alone does not move the board to in_progress.
  EXPECT_EQ(state_of(tree, "coder"), "dispatched");
  EXPECT_EQ(hud.back().second, "done");

  // By the title, with a step that fails: the run stops there and says how to take over.
  register_agent(tree, R"([coder]
window_hint = "VELKOR-AGENT"
[[coder.dispatch_steps]]
tool = "desktop_window_activate"
with = { hwnd = "{hwnd}" }
[[coder.dispatch_steps]]
tool = "desktop_mouse"
with = { action = "wiggle" }
)");
  // No pid this time, so the hint has to find the window: VELKOR-AGENT matches velkor-agent-term
  // as a part of the title, regardless of case. The board still has t1 as dispatched, and sending
  // that same task again is allowed.
  auto failed = dispatch_brief(host, Json{{"agent", "coder"}, {"task_id", "t1"}, {"brief", "again"}});
  // A step that fails is not a failed call. The answer is still a value, with ok false and the
  // details inside, unlike the refusals of the first test.
  ASSERT_TRUE(failed) << failed.error();
  const Json failure = Json::parse(*failed);
  EXPECT_EQ(failure["ok"], false);
  // The index counts from zero while the messages count from one: index 1 here is
  // dispatch_steps[2] in the error text and step 2 in the hint.
  EXPECT_EQ(failure["failed_step"], Json::parse(R"({"index": 1, "tool": "desktop_mouse"})"));
  EXPECT_EQ(failure["error"], "dispatch_steps[2] 工具「desktop_mouse」执行失败: desktop_mouse 不支持 action=wiggle（click/double_click/move/position）");
  EXPECT_NE(failure["hint"].get<std::string>().find("投递序列在第 2 步「desktop_mouse」后中断"), std::string::npos);
  EXPECT_EQ(state_of(tree, "coder"), "error");
  // The board and the HUD say which step of which tool stopped the delivery, and why.
  const std::string stopped_at = "投递失败（第 2 步 desktop_mouse）：desktop_mouse 不支持 action=wiggle（click/double_click/move/position）";
  const Json failed_board = read_status_at(tree.root(), "coder").value_or(Json());
  EXPECT_EQ(failed_board.value("error_reason", std::string()), stopped_at) << failed_board.dump();
  EXPECT_EQ(failed_board.value("error_task_id", std::string()), "t1");
  EXPECT_EQ(hud.back(), (std::pair<std::string, std::string>{"agent_dispatch coder::t1 " + stopped_at, "error"}));

  // A step the desktop client refuses: the model and the board read the client's own words.
  register_agent(tree, R"([coder]
window_hint = "velkor-agent-term"
[[coder.dispatch_steps]]
tool = "desktop_window_screenshot"
with = { title = "velkor-agent-term" }
)");
  auto refused = dispatch_brief(host, Json{{"agent", "coder"}, {"task_id", "t4"}, {"brief", "look"}});
  ASSERT_TRUE(refused) << refused.error();
  const Json refusal = Json::parse(*refused);
  EXPECT_EQ(refusal["error"], "dispatch_steps[1] 工具「desktop_window_screenshot」执行失败: 按标题查找窗口仅支持 Windows，请传入 hwnd")
      << *refused;
  EXPECT_EQ(read_status_at(tree.root(), "coder").value_or(Json()).value("error_reason", std::string()),
            "投递失败（第 1 步 desktop_window_screenshot）：按标题查找窗口仅支持 Windows，请传入 hwnd");

  // A modal window raised over the terminal before the typing step: the window manager hands the focus to
  // it, so the terminal cannot be brought back in front and the run stops before any key goes out.
  register_agent(tree, R"([coder]
window_hint = "velkor-agent-term"
[[coder.dispatch_steps]]
tool = "desktop_window_activate"
with = { hwnd = "{hwnd}" }
[[coder.dispatch_steps]]
tool = "desktop_input"
with = { hwnd = "{hwnd}", text = "{message}", send = "enter" }
)");
  const std::string terminal_window = result["window"]["hwnd"].get<std::string>();
  // Declared outside the hook so that the window stays up after the hook returns and its log can
  // be read once the dispatch has ended.
  std::optional<velkor::testing::TestWindow> intruder;
  // Takes the place of the fixture's recorder, so the hud list gets no more entries from here on.
  // The message for step 2 of 2 comes before that step runs, which makes it the moment to raise
  // the window.
  host.hud = [&](std::string text, std::string) {
    if (text != "agent_dispatch[2/2] desktop_input") return;
    intruder.emplace("intruder", 300, 300, 160, 120);
    intruder->log().send("modal " + std::to_string(static_cast<std::uint32_t>(std::stol(terminal_window))));
    // Holds the dispatch inside the hook until the modal window reports itself active. Otherwise
    // the typing step could start while the terminal still had the focus.
    EXPECT_TRUE(intruder->log().wait_line([](const std::string& l) { return l.starts_with("dialog "); }))
        << "the modal window was not made active";
  };
  auto stopped = dispatch_brief(host, Json{{"agent", "coder"}, {"task_id", "t5"}, {"brief", "third"}});
  ASSERT_TRUE(stopped) << stopped.error();
  const Json stop = Json::parse(*stopped);
  EXPECT_EQ(stop["ok"], false) << *stopped;
  EXPECT_EQ(stop["failed_step"], Json::parse(R"({"index": 1, "tool": "desktop_input"})"));
  EXPECT_EQ(stop["error"], "dispatch_steps[2] 工具「desktop_input」执行失败: HWND(" + terminal_window +
                               ") 窗口自动置前失败，为避免输入误入其他窗口已中止");
  ASSERT_TRUE(intruder.has_value());
  for (const auto& l : intruder->log().lines()) EXPECT_FALSE(l.starts_with("key_")) << "a key reached the window in front: " << l;
  // The file still holds the single line of the first dispatch; none of the three later ones added
  // to it.
  EXPECT_EQ(tree.read(typed), line) << "nothing more reached the terminal";
  EXPECT_EQ(state_of(tree, "coder"), "error");
}

// The pauses of a delivery sequence as its team file writes them: a whole number of milliseconds pauses that
// long; a text (also one a placeholder fills) or a negative number does not pause.
TEST_F(Dispatch, TheDeliveryPausesLastAsTheTeamFileWritesThem) {
  velkor::testing::shared_x_display();
  const velkor::testing::TestWindow agent_window("velkor-paused-agent", 40, 40, 160, 120);
  // The dispatch looks the agent up by title, so the window must be in the desktop's list before
  // the request is made.
  ASSERT_TRUE(velkor::testing::wait_until([&] {
    auto windows = desktop_windows();
    return windows && windows->dump().find("velkor-paused-agent") != std::string::npos;
  }));
  const desktop::DesktopClient client = desktop::DesktopClient::make(nullptr, {});
  host.client = [&] { return std::optional<desktop::DesktopClient>(client); };
  host.tools = [] { return std::make_shared<const tools::ToolRegistry>(); };
  // Stands in for real waiting and adds up the pauses asked for, so the test can check exact
  // durations. The host keeps a plain pointer to it, so it has to live until the dispatch returns.
  velkor::testing::FakeClock clock;
  host.clock = &clock;
  register_agent(tree, R"([coder]
window_hint = "velkor-paused-agent"
[[coder.dispatch_steps]]
tool = "__sleep"
with = { ms = 1500 }
[[coder.dispatch_steps]]
tool = "__sleep"
with = { ms = "1500" }
[[coder.dispatch_steps]]
tool = "__sleep"
with = { ms = "{hwnd}" }
[[coder.dispatch_steps]]
tool = "__sleep"
with = { ms = -1 }
[[coder.dispatch_steps]]
tool = "__sleep"
with = { ms = 250 }
)");
  auto answer = dispatch_brief(host, Json{{"agent", "coder"}, {"task_id", "t1"}, {"brief", "等一等"}});
  ASSERT_TRUE(answer) << answer.error();
  const Json result = Json::parse(*answer);
  EXPECT_EQ(result["ok"], true) << *answer;
  // The three steps that do not pause still count as executed; a pause value that cannot be used
  // does not stop the run.
  EXPECT_EQ(result["steps_executed"], 5);
  EXPECT_EQ(result["window"]["hwnd"], std::to_string(agent_window.id()));
  // 1500 from the first step and 250 from the last; the two texts and the -1 add nothing. Had the
  // text "1500" been read as a number, the sum would be at least 3250.
  EXPECT_EQ(clock.total_slept(), std::chrono::milliseconds(1750));
}

}  // namespace
}  // namespace velkor::handoff
