// The end of a run and the session refine as the program has them: the registered commands over the run
// service, the session shelf and a real database, with the real model client talking to the loopback
// model server.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/pending_requests.hpp"
#include "agent_tools/interaction_tools.hpp"
#include "app/application.hpp"
#include "config/model_registry.hpp"
#include "core/command_registry.hpp"
#include "fake_window_shell.hpp"
#include "runtime/runtime.hpp"
#include "runtime/workflow_agent.hpp"
#include "runtime/workflow_tools.hpp"
#include "runtime/runtime_fixture.hpp"
#include "app/emitter.hpp"
#include "src/interaction/commands.hpp"
#include "src/commands/config_settings.hpp"
#include "src/commands/run_commands.hpp"
#include "app/run/run_service.hpp"
#include "app/run/start_and_exit.hpp"
#include "src/window/exit_flush.hpp"
#include "app/run/live_agents.hpp"
#include "app/settings_service.hpp"
#include "app/shelf/history.hpp"
#include "app/shelf/shelf.hpp"
#include "store/db.hpp"
#include "store/memory.hpp"
#include "store/unsaved_snapshots.hpp"
#include "support/leader_conversation.hpp"
#include "support/full_database.hpp"
#include "support/log_capture.hpp"
#include "support/mock_model_server.hpp"
#include "support/temp_env.hpp"
#include "tools/builtin/registrations.hpp"
#include "tools/definitions/tool_specs.hpp"
#include "tools/registry.hpp"
#include "run_test_support.hpp"
#include "support/gate.hpp"
#include "support/http_server.hpp"
#include "handoff/boards.hpp"
#include "handoff/contract.hpp"
#include "handoff/doorbell_server.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/runtime.hpp"
#include "../handoff/handoff_fixture.hpp"
#include "support/wait_until.hpp"

namespace velkor::app::run {}
namespace velkor::shell::run {
using namespace velkor::app;
using namespace velkor::app::run;
namespace {

using namespace std::chrono_literals;
using shell::testing::FakeWindowShell;
using velkor::testing::wait_until;
using velkor::runtime::testing::call;
using velkor::runtime::testing::text_answer;
using velkor::runtime::testing::tool_answer;
using velkor::testing::MockAnswer;
using velkor::testing::MockModelServer;
using velkor::testing::MockReply;
using velkor::testing::MockUsage;
using velkor::testing::WireProtocol;

constexpr std::string_view kSummary = "整理下载目录的会话\n\n用户要求整理下载目录，已按类型归档。";

class RunRefineTest : public ::testing::Test {
 protected:
  RunRefineTest() { state = shell::testing::state_with_database(home); }
  void SetUp() override {
    RunOptions o;
    o.hooks = hooks();
    o.load_registry = [this] { return config::ModelRegistry::from_toml_text(config_text()); };
    o.leader_tools = [this] { return leader_tools(); };
    o.exec_tools = [] { return tools::ToolRegistry(); };
    o.plugin_root = home.root() / "plugin";
    o.context_window = [](const std::string&, const std::string&) { return std::optional<std::uint64_t>(128000); };
    // No workflow engine here (the application's would be filled in); the workflow fixture gives its own.
    o.workflow_engine = [] { return std::shared_ptr<runtime::WorkflowEngine>(); };
    o.shelf = run::run_service_hooks(state->conversations().shelf());
    o.shelf.persist_and_mirror = [shelf = state->conversations().shelf()](std::string_view label,
                                                                          const session::Session& session) {
      shelf->persist_and_mirror(label, session);
    };
    adjust(o);
    EXPECT_TRUE(state->replace_runs(std::move(o)));
    service = state->runs();
    // The windows hear the run's events through the application's hub, as the program's window does.
    windows_listen = state->events().subscribe(
        std::make_shared<WindowEventEmitter>(shell, state->event_sources().event_seq), shell.get());
    state->conversations().shelf()->set_event_sinks(
        std::make_shared<CompoundEmitter>(CompoundEmitter::create(shell, state->event_sources())),
        nullptr);
    interaction::register_interaction_commands(registry, state->services(), state->runs(), state->automation(),
                                               state->conversations(), state->approvals());
    register_run_commands(registry, service);
  }
  void TearDown() override {
    service->stop();
    state->conversations().shelf()->set_event_sinks(nullptr, nullptr);
  }
  virtual hooks::HookConfig hooks() { return {}; }
  virtual void adjust(RunOptions&) {}

  std::string config_text() const { return shell::testing::mock_model_config(server); }

  // A tool that only counts its runs, and the model's request for input as the program files it.
  tools::ToolRegistry leader_tools() {
    tools::ToolRegistry r;
    const Json no_args{{"type", "object"}, {"properties", Json::object()}};
    r.register_tool(tools::ToolDef{.name = "tidy",
                                   .description = "tidies the downloads",
                                   .parameters = no_args,
                                   .category = ToolCategory::General,
                                   .handler = [this](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome {
                                     std::lock_guard l(m);
                                     ++tidy_runs;
                                     return ToolResult{.success = true, .output = "tidied", .error = std::nullopt, .exit_code = 0};
                                   }});
    r.register_tool(tools::ToolDef{.name = "request_user_input",
                                   .description = "asks the user",
                                   .parameters = no_args,
                                   .category = ToolCategory::General,
                                   .handler = [](const Json& args, const tools::ToolCtx& ctx) -> tools::ToolOutcome {
                                     agent::PendingInput request;
                                     request.title = args.value("title", "");
                                     request.prompt = args.value("prompt", "");
                                     request.sensitive = true;
                                     const std::string id = agent::user_input::add(ctx.signals, std::move(request));
                                     return ToolResult{.success = true, .output = "已向用户请求输入。action_id=" + id + "。",
                                                       .error = std::nullopt, .exit_code = 0};
                                   },
                                   .depends = {},
                                   // The loop waits for the answer of a tool that declares the user-input role.
                                   .declared = tools::find_tool_spec("request_user_input")->declared});
    return r;
  }

  // `r` and the leader's tools that the loop carries out itself (a sub-agent's task, a workflow's check or
  // run), as the program declares them; their handlers never run.
  static tools::ToolRegistry with_loop_tools(tools::ToolRegistry r) {
    for (const char* name : {"task_dispatch", "workflow_validate", "workflow_run"}) {
      r.register_tool(tools::ToolDef{.name = name,
                                     .description = name,
                                     .parameters = Json{{"type", "object"}, {"properties", Json::object()}},
                                     .category = ToolCategory::General,
                                     .handler = [](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome {
                                       return ToolResult::failure("carried out by the loop");
                                     },
                                     .depends = {},
                                     .declared = tools::find_tool_spec(name)->declared});
    }
    return r;
  }

  void push(MockAnswer a) { server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(a))); }

  // The agent events the windows received, in order.
  std::vector<Json> events() const {
    std::vector<Json> out;
    for (const auto& [name, payload] : shell->emits()) {
      if (name == "velkor-event") out.push_back(Json::parse(payload)["event"]);
    }
    return out;
  }
  std::vector<Json> events_of(std::string_view type) const {
    std::vector<Json> out;
    for (auto& e : events()) {
      if (e["type"] == type) out.push_back(std::move(e));
    }
    return out;
  }
  // Where the windows were told the instruction sent as `send_id` joined the round, that the queue was taken
  // after it, and that a round ended after that; npos for what they were not told.
  struct AppendTold {
    std::size_t accepted = std::string::npos, taken = std::string::npos, ended = std::string::npos;
  };
  AppendTold append_told(std::string_view send_id) const {
    const std::vector<Json> all = events();
    AppendTold at;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const Json& e = all[i];
      if (at.accepted == std::string::npos) {
        if (e["type"] == "message_accepted" && e.value("send_id", "") == send_id) at.accepted = i;
      } else if (at.taken == std::string::npos) {
        if (e["type"] == "append_queue_updated" && e["messages"].empty()) at.taken = i;
      } else if (e["type"] == "execution_completed") {
        at.ended = i;
        break;
      }
    }
    return at;
  }

  // The kept leader conversation.
  std::optional<session::Session> conversation() {
    std::optional<session::Session> kept;
    (void)state->agents().with_leader([&](runtime::Runtime& leader) { kept = leader.session(); });
    return kept;
  }

  std::vector<memory::MemoryEntry> refine_entries(const std::string& session_id) {
    std::vector<memory::MemoryEntry> out;
    auto all = store::get_entries_by_session(*state->services().database, session_id);
    EXPECT_TRUE(all) << all.error().to_string();
    if (!all) return out;
    for (auto& e : *all) {
      if (e.id.starts_with("refine-")) out.push_back(std::move(e));
    }
    return out;
  }

  CommandResult refine() { return registry.invoke("execute_session_refine", Json::object()); }
  // A refine under way whose answer (the summary) waits at the model server until `gate` is released; let
  // go at the end of the test at the latest.
  struct HeldRefine {
    std::shared_ptr<velkor::testing::Gate> gate = std::make_shared<velkor::testing::Gate>();
    std::future<CommandResult> answer;
    HeldRefine() = default;
    HeldRefine(HeldRefine&&) = default;
    ~HeldRefine() {
      if (gate) gate->release();
    }
  };
  HeldRefine held_refine() {
    HeldRefine held;
    MockReply reply = MockReply::sse(velkor::testing::chat_completions_sse(text_answer(std::string(kSummary))));
    reply.before_piece = [gate = held.gate](std::size_t) { gate->wait(); };
    server.push(WireProtocol::ChatCompletions, std::move(reply));
    held.answer = std::async(std::launch::async, [this] { return refine(); });
    return held;
  }

  // The conversation the next start resumes: a new state over the same database.
  std::optional<std::pair<std::string, session::Session>> latest_at_next_start() {
    Services services = Services::create();
    services.database = std::make_shared<store::Database>(store::DatabaseOptions{.path = home.root() / "velkor.db"});
    Application next(std::move(services));
    next.conversations().shelf()->start_up();
    return next.conversations().shelf()->load_latest_mirror();
  }

  // A turn whose model call reports `input_tokens` of context.
  void long_turn(std::uint32_t input_tokens) {
    MockAnswer long_answer = text_answer("长答");
    long_answer.usage = MockUsage{input_tokens, 10, 0};
    push(long_answer);
    auto done = run::window_answer(service->submit({.message = "长"}));
    ASSERT_TRUE(done) << done.error();
  }

  void chat(const std::string& message, const std::string& answer) {
    push(text_answer(answer));
    auto done = run::window_answer(service->submit({.message = message}));
    ASSERT_TRUE(done) << done.error();
    ASSERT_TRUE(done->success);
  }

  velkor::testing::TempHome home;
  MockModelServer server;
  std::shared_ptr<FakeWindowShell> shell = std::make_shared<FakeWindowShell>();
  EventHub::Subscription windows_listen;
  std::unique_ptr<Application> state;
  std::shared_ptr<RunService> service;
  CommandRegistry registry;
  std::mutex m;
  int tidy_runs = 0;
};

TEST_F(RunRefineTest, WithoutAConversationTheRefineHasNoAgent) {
  EXPECT_EQ(refine().error(), "No active agent — refine requires an active session.");
  EXPECT_EQ(state->signals().execution_stage(), kStageIdle);
}

TEST_F(RunRefineTest, TheRefineCondensesTheConversationStoresItsEntryAndTheNextMessageContinuesIt) {
  chat("整理下载目录", "整理好了");
  const auto before = conversation();
  ASSERT_TRUE(before);
  const std::size_t n = before->messages.size();

  // The model calls a tool although told not to: nothing runs, and the user sees the attempt.
  push(tool_answer({call("t1", "tidy", "{}")}));
  push(text_answer(std::string(kSummary)));
  auto done = refine();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, fmt::format("上下文已提炼（原始 {} 条已存档）。", n));
  EXPECT_EQ(tidy_runs, 0);
  EXPECT_EQ(events_of("tool_call_start").size(), 1u);
  ASSERT_EQ(events_of("session_refined").size(), 1u);
  EXPECT_EQ(events_of("session_refined")[0]["message_count"], n);

  const auto after = conversation();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->id, before->id);
  EXPECT_TRUE(after->refined);
  ASSERT_EQ(after->messages.size(), 1u);
  auto mirrored = state->conversations().shelf()->read_mirror(before->id);
  ASSERT_TRUE(mirrored);
  EXPECT_TRUE(mirrored->second.refined);

  const auto entries = refine_entries(before->id);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].intent, "整理下载目录的会话");
  EXPECT_EQ(entries[0].summary, kSummary);
  EXPECT_EQ(entries[0].agent_type, memory::AgentType::Leader);
  EXPECT_EQ(entries[0].tags, (std::vector<std::string>{"session_refine", "user_session_refine"}));
  EXPECT_EQ(state->signals().execution_stage(), kStageIdle);

  // The tools are back for the next message, which continues the refined conversation.
  push(tool_answer({call("t2", "tidy", "{}")}));
  chat("再整理一次", "又整理好了");
  EXPECT_EQ(tidy_runs, 1);
  EXPECT_EQ(conversation()->id, before->id);
}

// A conversation of the custom mode stays that mode's when refined: the next message sent in the mode, as
// the window sends it, continues it with the summary, and the list shows it under the mode.
TEST_F(RunRefineTest, ARefinedCustomModeConversationIsTheOneTheModesNextMessageContinues) {
  ASSERT_TRUE(service->set_mode("custom"));
  push(text_answer("整理好了"));
  auto first = run::window_answer(service->submit({.message = "整理下载目录", .mode = "custom"}));
  ASSERT_TRUE(first && first->success) << (first ? first->message : first.error());
  const auto before = conversation();
  ASSERT_TRUE(before);

  push(text_answer(std::string(kSummary)));
  ASSERT_TRUE(refine());
  const auto listed_mode = [&] {
    const Json listing(state->conversations().shelf()->list_sessions());
    for (const auto& item : listing["items"]) {
      if (item["id"] == before->id) return item["mode"].get<std::string>();
    }
    return std::string("(not listed)");
  };
  EXPECT_EQ(listed_mode(), "custom");

  push(text_answer("又整理好了"));
  auto next = run::window_answer(service->submit({.message = "再整理一次", .mode = "custom"}));
  ASSERT_TRUE(next && next->success) << (next ? next->message : next.error());
  ASSERT_TRUE(conversation());
  EXPECT_EQ(conversation()->id, before->id);
  EXPECT_NE(server.requests().back().body.find("已按类型归档"), std::string::npos) << "the summary goes on";
  EXPECT_EQ(listed_mode(), "custom");
}

TEST_F(RunRefineTest, ASecondRefineKeepsTheFirstSummaryAndCondensesWhatCameSince) {
  constexpr std::string_view kFirst = "用户要求整理下载目录，已按类型归档。";
  constexpr std::string_view kSecond = "图片已按年份分开，共三个文件夹。";
  chat("整理下载目录", "整理好了");
  push(text_answer(std::string(kSummary)));
  ASSERT_TRUE(refine());
  chat("再把图片按年份分开", "分好了");
  push(text_answer("按年份分图片\n\n" + std::string(kSecond)));
  auto done = refine();
  ASSERT_TRUE(done) << done.error();
  ASSERT_EQ(events_of("session_refined").size(), 2u);
  // Each refine keeps its memory entry, also when both fall in one second (as they mostly do here).
  const auto entries = refine_entries(conversation()->id);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[0].intent, entries[1].intent);

  // The model is given both summaries, each once, and none of what they condense.
  chat("还剩什么", "都整理完了");
  const std::string body = server.requests().back().body;
  const auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (auto at = body.find(what); at != std::string::npos; at = body.find(what, at + what.size())) ++n;
    return n;
  };
  EXPECT_EQ(count(kFirst), 1u) << body;
  EXPECT_EQ(count(kSecond), 1u) << body;
  EXPECT_EQ(count("再把图片按年份分开"), 0u) << body;
  EXPECT_EQ(count("开始进行上下文提炼"), 0u) << "the refine's own turn stays out: " << body;

  // The window shows each summary once, in order, live and after the next start alike.
  const auto refines = [](const std::vector<HistoryMessage>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) {
      if (r.role == "refine") out.push_back(r.content);
    }
    return out;
  };
  const std::vector<std::string> expected{std::string(kSummary), "按年份分图片\n\n" + std::string(kSecond)};
  auto history = service->chat_history();
  ASSERT_TRUE(history) << history.error().text;
  EXPECT_EQ(refines(*history), expected);
  EXPECT_EQ(history->back().content, "都整理完了");
  service->stop();
  auto latest = latest_at_next_start();
  ASSERT_TRUE(latest);
  EXPECT_EQ(refines(shelf::extract_history(latest->second)), expected);
}

TEST_F(RunRefineTest, ARefineThatFailsLeavesTheConversationAsItWas) {
  chat("第一句", "第一答");
  chat("第二句", "第二答");
  const auto before = conversation();
  ASSERT_TRUE(before);

  // The model refuses the request: the instruction the refine added goes again with the failed turn.
  server.push(WireProtocol::ChatCompletions, MockReply::json(400, R"({"error":{"message":"bad request"}})"));
  auto done = refine();
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("提炼失败：")) << done.error();
  ASSERT_EQ(events_of("refine_failed").size(), 1u);
  const auto after = conversation();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->to_json_text(), before->to_json_text());
  EXPECT_TRUE(refine_entries(before->id).empty());
  EXPECT_FALSE(state->conversations()
                   .shelf()
                   ->read_mirror(before->id)
                   .value_or(std::pair{std::string(), session::Session::create()})
                   .second.refined);
  EXPECT_EQ(state->signals().execution_stage(), kStageIdle);

  // The conversation goes on from where it was.
  chat("第三句", "第三答");
  EXPECT_EQ(conversation()->messages.size(), before->messages.size() + 2);
}

// An external agent's report waiting for the leader's next prompt when the user refines: the refine's turn
// does not take it (a refine that fails gives its turn back whole, and one that succeeds keeps only the
// summary), so it reaches the leader's next request either way.
TEST_F(RunRefineTest, AHandOffReportWaitingForTheLeaderIsNotTakenByARefine) {
  chat("整理下载目录", "整理好了");
  const auto next_request_after = [&](auto refine_answer) {
    ASSERT_TRUE(state->services().doorbell->push_event({.id = "coder::t1", .status = "progress", .summary = "网页写了一半"}));
    refine_answer();
    (void)refine();
    const std::size_t before = server.request_count();
    chat("继续", "好的");
    ASSERT_EQ(server.request_count(), before + 1);
    EXPECT_NE(server.requests().back().body.find("网页写了一半"), std::string::npos)
        << "the report went into the refine's turn and never reached the leader";
  };
  next_request_after([&] { server.push(WireProtocol::ChatCompletions, MockReply::json(400, R"({"error":{"message":"bad request"}})")); });
  next_request_after([&] { push(text_answer(std::string(kSummary))); });
}

// The refine takes the stage from the run service for its whole turn: a run and a refine keep each other
// out, and a message sent meanwhile is refused rather than taken into the refine's turn.
TEST_F(RunRefineTest, TheRefineHoldsTheStageAndARunAndARefineKeepEachOtherOut) {
  chat("整理下载目录", "整理好了");
  constexpr std::string_view kMeanwhile = "顺便清空回收站";

  // The refine's answer waits at the model server until the test lets it go.
  HeldRefine refining = held_refine();
  const auto& held = refining.gate;
  ASSERT_TRUE(held->wait_arrived());
  EXPECT_EQ(service->stage(), RoundStage::Running);
  EXPECT_FALSE(service->claim_stage()) << "the stage is lent once";
  const auto refused = service->submit({.message = std::string(kMeanwhile)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, SubmitRefusal::Busy);
  EXPECT_EQ(service->append_instruction("during-refine", std::string(kMeanwhile)).error().code, TextCode::AppendIdle);
  EXPECT_FALSE(service->execution_state().append_accepting);
  EXPECT_TRUE(service->execution_state().busy);
  held->release();
  auto done = refining.answer.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(state->signals().execution_stage(), kStageIdle);
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[1].body.find(kMeanwhile), std::string::npos) << "the refused message reached the refine";
  EXPECT_TRUE(service->append_queue().empty());

  // A lease taken from the service moves the stage as the service's own runs do; a refine waits its end.
  {
    auto lent = service->claim_stage();
    ASSERT_TRUE(lent);
    lent->finalizing();
    EXPECT_EQ(service->stage(), RoundStage::Finalizing);
    EXPECT_EQ(refine().error(), "当前轮次仍在收尾（记忆写入 / 自动提炼），请稍候再试。");
    EXPECT_EQ(service->submit({.message = std::string(kMeanwhile)}).error().code, SubmitRefusal::Finalizing);
  }
  EXPECT_EQ(service->stage(), RoundStage::Idle);
  EXPECT_EQ(server.request_count(), 2u);

  // A run that waits for the user holds the stage: the refine is refused and the run goes on as it was.
  push(tool_answer({call("u1", "request_user_input", R"({"title":"确认","prompt":"继续吗"})")}));
  push(text_answer("继续整理好了"));
  auto running = std::async(std::launch::async, [&] { return run::window_answer(service->submit({.message = "继续整理"})); });
  ASSERT_TRUE(wait_until([&] { return !events_of("user_input_request").empty(); }));
  const auto busy = refine();
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().starts_with("automation_busy: ")) << busy.error();
  EXPECT_EQ(service->stage(), RoundStage::Running);
  EXPECT_TRUE(service->execution_state().append_accepting) << "the run's own round still takes appends";
  const std::string action = events_of("user_input_request")[0]["action_id"];
  ASSERT_TRUE(agent::user_input::submit(state->signals(), action, std::string("好")));
  auto answered = running.get();
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->message, "继续整理好了");
  EXPECT_EQ(state->signals().execution_stage(), kStageIdle);
  EXPECT_EQ(server.request_count(), 4u) << "the refused refine asked the model nothing";
}

// An external agent (a real child process running the report command of its brief) reports done while a
// refine holds the stage: the doorbell's wake-up waits, and once the refine gives the stage back the leader
// is woken once, with the report in its request.
TEST_F(RunRefineTest, ADoneReportThatArrivesDuringARefineWakesTheLeaderOnceTheRefineEnds) {
  namespace fs = std::filesystem;
  chat("写一个网页交给 coder", "已派发");
  handoff::testing::HandoffTree tree;
  const std::shared_ptr<handoff::HandoffDoorbell> bell = state->services().doorbell;
  tree.places.executable = fs::path(VELKOR_PROGRAM);
  tree.places.doorbell = [bell] { return bell->doorbell_info(); };
  tree.places.agent_token = [bell](std::string_view agent) { return bell->agent_token(agent); };
  velkor::Runtime runtime{1};
  ASSERT_TRUE(runtime.start());
  velkor::BlockingPool pool{1};
  auto doorbell = handoff::DoorbellServer::start(
      runtime, pool,
      handoff::DoorbellHost{.bell = bell, .places = std::make_shared<handoff::HandoffPlaces>(tree.places), .hidden = std::nullopt,
                            .wake = [this](std::string wake) { service->try_spawn_leader_round(std::move(wake)); }},
      velkor::testing::unused_loopback_port());
  ASSERT_TRUE(doorbell);
  struct StopDoorbell {
    std::function<void()> stop;
    ~StopDoorbell() { stop(); }
  } stop_doorbell{[&] {
    doorbell->stop();
    runtime.stop();
  }};
  const fs::path agent_dir = handoff::handoff_root(tree.places) / "coder";
  const std::string contract = handoff::build_contract(tree.places, "coder", "t1", agent_dir);
  ASSERT_TRUE(handoff::ensure_handoff_at(tree.places, "coder", "t1", "写一个网页\n\n---\n" + contract + "\n", std::nullopt));
  const fs::path brief = agent_dir / "briefs" / "t1-brief.md";
  write_file_atomic(agent_dir / "briefs" / "t1-report.md", "✅完成项\n").value();

  HeldRefine refining = held_refine();
  push(text_answer("已验收 coder 的网页"));
  ASSERT_TRUE(refining.gate->wait_arrived());
  ASSERT_EQ(handoff::testing::agent_reports(brief, "done", agent_dir), (std::pair<int, std::string>{0, "[ok] 已通知 Velkor\n"}));
  EXPECT_EQ(server.request_count(), 2u) << "the leader is not woken into the refine's turn";
  refining.gate->release();
  auto done = refining.answer.get();
  ASSERT_TRUE(done) << done.error();

  ASSERT_TRUE(wait_until([&] { return server.request_count() == 3 && !service->is_busy(); }))
      << "the wake-up put off during the refine was not replayed";
  ASSERT_EQ(events_of("message_accepted").size(), 2u);
  EXPECT_EQ(events_of("message_accepted")[1]["source"], "handoff");
  const Json woken = Json::parse(server.requests()[2].body);
  std::string users;
  for (const auto& m : woken["messages"]) {
    if (m["role"] == "user") users += m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
  }
  EXPECT_NE(users.find(kHandoffWakeInstruction), std::string::npos) << users;
  EXPECT_NE(users.find("[done] coder::t1"), std::string::npos) << users;
  EXPECT_FALSE(bell->has_pending_terminal());
  // Woken once: the next message is a round of its own.
  chat("还有别的吗", "没有了");
  EXPECT_EQ(server.request_count(), 4u);
}

TEST_F(RunRefineTest, ASensitiveAnswerNeverReachesTheRefinedConversationOrItsEntry) {
  constexpr std::string_view kSecret = "hunter2-7781";
  push(tool_answer({call("u1", "request_user_input", R"({"title":"登录","prompt":"请输入密码"})")}));
  push(text_answer("已登录"));
  auto run = std::async(std::launch::async, [&] { return run::window_answer(service->submit({.message = "登录邮箱"})); });
  ASSERT_TRUE(wait_until([&] { return !events_of("user_input_request").empty(); }));
  const std::string action = events_of("user_input_request")[0]["action_id"];
  ASSERT_TRUE(agent::user_input::submit(state->signals(), action, std::string(kSecret)));
  auto answered = run.get();
  ASSERT_TRUE(answered && answered->success);

  // A model that repeats the secret in its summary (it may have seen it elsewhere).
  push(text_answer(fmt::format("登录邮箱\n\n用户的密码是 {}，已登录。", kSecret)));
  ASSERT_TRUE(refine());
  const auto after = conversation();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->to_json_text().find(kSecret), std::string::npos);
  const auto entries = refine_entries(after->id);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].summary.find(kSecret), std::string::npos);
  EXPECT_NE(entries[0].summary.find("[[sensitive-input:"), std::string::npos);
  for (const auto& e : events_of("session_refined")) EXPECT_EQ(e.dump().find(kSecret), std::string::npos);
}

TEST_F(RunRefineTest, ALongRunEndsWithARefinePromptAndTheUserMaySkipIt) {
  chat("短", "短答");
  EXPECT_TRUE(events_of("refine_prompt").empty());

  long_turn(100000);
  const auto prompts = events_of("refine_prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["tier"], "small");
  EXPECT_EQ(prompts[0]["forced"], true);
  EXPECT_EQ(prompts[0]["current_tokens"], 100000);
  EXPECT_EQ(prompts[0]["refine_limit"], 96000);
  EXPECT_EQ(prompts[0]["context_window"], 128000);
  // The prompt comes after the run's token count, and the runtime is back for the next message.
  const auto usage = events_of("token_usage");
  ASSERT_FALSE(usage.empty());
  EXPECT_EQ(usage.back()["input_tokens"], 100010);
  EXPECT_EQ(state->agents().leader_refine_prompts(), 1u);

  EXPECT_EQ(registry.invoke("refine_skip", Json::object()).value(), "refine skipped");
  EXPECT_EQ(registry.invoke("refine_skip", Json::object()).value(), "refine skipped");
  EXPECT_EQ(events_of("refine_skipped").size(), 2u);
  EXPECT_TRUE(conversation().has_value());
}

// A model of a million tokens: the forced refine starts at the share of the window the user sets.
class RunLargeWindowRefineTest : public RunRefineTest {
 protected:
  void adjust(RunOptions& o) override {
    o.context_window = [](const std::string&, const std::string&) { return std::optional<std::uint64_t>(1000000); };
  }
};

TEST_F(RunLargeWindowRefineTest, TheForcedRefineWaitsForTheShareTheUserSetWhileTheConversationGoesOn) {
  // The file the threshold is kept in, and the refine dialog's commands.
  home.dir().write("home/.velkor/config.toml", config_text());
  register_config_settings_commands(registry, config_settings_deps(state->services(), state->model(), state->automation()));
  chat("短", "短答");
  ASSERT_EQ(registry.invoke("set_session_refine_config", Json{{"forceThreshold", 0.7}}).value(), "Refinement config updated");
  ASSERT_EQ(registry.invoke("get_session_refine_config", Json::object()).value()["force_threshold"], 0.7);

  // Six tenths of the window: past the 50 % the conversation began with, short of the 70 % set since.
  long_turn(600000);
  const auto prompts = events_of("refine_prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["tier"], "large");
  EXPECT_EQ(prompts[0]["forced"], false) << "the conversation was condensed before the share the user set";
  EXPECT_EQ(prompts[0]["force_threshold"], 0.7);
  EXPECT_EQ(prompts[0]["force_limit"], 700000);
  EXPECT_EQ(state->agents().leader_refine_prompts(), 0u);
}

// ---- the program's start and end ----

TEST_F(RunRefineTest, TheConversationWrittenAtExitIsTheOneTheNextStartFinds) {
  chat("记住：我喜欢蓝色", "好的，记住了");
  // What the conversation gained since its last mirror (a refine, a model notice) is written at exit too.
  ASSERT_EQ(state->agents().with_leader([](runtime::Runtime& leader) {
    leader.agent().session.push_user_internal("since the last mirror");
  }), AgentAccess::Reach::Done);
  const std::string id = conversation()->id;
  const std::size_t n = conversation()->messages.size();

  std::atomic<int> exits{0};
  {
    ExitFlush exit(
        {.cancel = state->cancel_flag(),
         .signals = state->signals(),
         .flush = [this] { write_kept_conversations(kept_conversations(state->agents(), state->runs(), state->conversations())); },
         .exit = [&] { exits++; }});
    ASSERT_TRUE(exit.start());
    ASSERT_TRUE(wait_until([&] { return exit.finished(); }));
    exit.join();
  }
  EXPECT_GE(exits.load(), 1);
  service->stop();

  auto latest = latest_at_next_start();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->first, "leader");
  EXPECT_EQ(latest->second.id, id);
  ASSERT_EQ(latest->second.messages.size(), n);
  const auto& messages = latest->second.messages;
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const auto& m) { return m.text_content() == "记住：我喜欢蓝色"; }));
  EXPECT_EQ(messages.back().text_content(), "since the last mirror");
}

// A full disk at the end of a turn: send_message_cmd does not answer success, its answer says the
// conversation was not saved and why (with the model's answer after it), and once there is room the
// turn is stored whole and a later start finds it.
TEST_F(RunRefineTest, ATurnTheDiskCannotHoldIsNoSuccessAndIsStoredOnceThereIsRoom) {
  chat("你好", "你好，我在。");
  const std::string id = conversation()->id;
  std::string long_answer;
  for (int i = 0; i < 4000; ++i) long_answer += "长答";  // more than a page of the file, so it must grow
  push(text_answer(long_answer));
  velkor::testing::set_database_full(*state->services().database, true);
  const CommandResult sent = registry.invoke("send_message_cmd", Json{{"message", "再写一段"}, {"sendId", "full-1"}});
  velkor::testing::set_database_full(*state->services().database, false);
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_FALSE((*sent)["success"].get<bool>()) << dump_compact(*sent);
  const std::string message = (*sent)["message"].get<std::string>();
  EXPECT_TRUE(message.starts_with("⚠ 对话未能保存：")) << message.substr(0, 300);
  EXPECT_NE(message.find("database or disk is full"), std::string::npos) << message.substr(0, 300);
  EXPECT_TRUE(message.ends_with(long_answer)) << "the answer itself is still given";
  EXPECT_TRUE(store::unsaved_snapshot_error(*state->services().database, id).has_value());

  EXPECT_EQ(store::retry_unsaved_snapshots(*state->services().database), 0u);
  EXPECT_FALSE(store::unsaved_snapshot_error(*state->services().database, id).has_value());
  service->stop();
  auto latest = latest_at_next_start();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->second.id, id);
  ASSERT_FALSE(latest->second.messages.empty());
  EXPECT_EQ(latest->second.messages.back().text_content(), long_answer);
}

// A veto script named by the hooks file stops every tool call of the runtime.
class RunHooksTest : public RunRefineTest {
 protected:
  hooks::HookConfig hooks() override {
    home.dir().write("config/hooks/veto.sh", "#!/bin/bash\nexit 1\n");
    home.dir().write("config/hooks/hooks.yaml", "pre_tool_call: veto.sh\ntimeout_ms: 20000\n");
    return startup_hooks(hooks_file(home.root() / "config"));
  }
};

TEST_F(RunHooksTest, AHooksFileIsLoadedIntoTheRuntime) {
  push(tool_answer({call("t1", "tidy", "{}")}));
  chat("整理下载目录", "没能整理");
  EXPECT_EQ(tidy_runs, 0);
  const auto ends = events_of("tool_call_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].value("error", std::string()), "Hook vetoed: tidy") << ends[0].dump();
}

// With the leader's tools that the loop carries out itself (a sub-agent's task, a workflow's check or run).
class RunHooksOverLoopToolsTest : public RunHooksTest {
 protected:
  void adjust(RunOptions& o) override {
    o.leader_tools = [this] { return with_loop_tools(leader_tools()); };
  }
};

TEST_F(RunHooksOverLoopToolsTest, AVetoAlsoStopsTheCallsTheLoopCarriesOutItself) {
  push(tool_answer({call("d1", "task_dispatch", R"({"brief":"整理下载目录"})"),
                    call("w1", "workflow_validate", R"({"id":"tidy"})"),
                    call("w2", "workflow_run", R"({"id":"tidy"})")}));
  chat("派个任务", "没能派发");
  std::map<std::string, std::string> refused;  // tool -> its error
  for (const auto& end : events_of("tool_call_end")) {
    refused[end.value("tool_name", "")] = end["error"].is_string() ? end["error"].get<std::string>() : "";
  }
  EXPECT_EQ(refused, (std::map<std::string, std::string>{{"task_dispatch", "Hook vetoed: task_dispatch"},
                                                          {"workflow_validate", "Hook vetoed: workflow_validate"},
                                                          {"workflow_run", "Hook vetoed: workflow_run"}}));
  EXPECT_EQ(server.request_count(), 2u) << "no sub-agent asked the model anything";
}

// The three background hooks named by the hooks file, around one chat with one tool call: each script
// records its command line and standard input, and what reaches it is what the run had.
class RunBackgroundHooksTest : public RunRefineTest {
 protected:
  hooks::HookConfig hooks() override {
    // Written whole and then renamed, so a record that exists is complete.
    const std::string recorder =
        "#!/bin/bash\nout=\"$(dirname \"$0\")/$(basename \"$0\" .sh).rec\"\n"
        "{ for a in \"${@:2}\"; do echo \"arg=$a\"; done; echo \"stdin=$(cat)\"; } > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";
    for (const char* name : {"start.sh", "post.sh", "end.sh"}) home.dir().write(std::string("config/hooks/") + name, recorder);
    home.dir().write("config/hooks/hooks.yaml", "session_start: start.sh\npost_tool_call: post.sh\nsession_end: end.sh\n");
    return startup_hooks(hooks_file(home.root() / "config"));
  }
  std::optional<Json> record(const std::string& hook, std::vector<std::string>& args) {
    const auto text = velkor::testing::read_file(home.root() / "config/hooks" / (hook + ".rec"));
    args.clear();
    std::optional<Json> in;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      const std::string_view line(text.data() + at, end - at);
      if (line.starts_with("arg=")) args.emplace_back(line.substr(4));
      if (line.starts_with("stdin=")) in = Json::parse(line.substr(6), nullptr, false);
      at = end + 1;
    }
    return in;
  }
};

TEST_F(RunBackgroundHooksTest, StartPostCallAndEndScriptsHearTheRunAsItWent) {
  push(tool_answer({call("t1", "tidy", R"({"folder":"下载"})")}));
  chat("整理下载目录", "整理好了");
  const auto dir = home.root() / "config/hooks";
  ASSERT_TRUE(wait_until([&] {
    return std::filesystem::exists(dir / "start.rec") && std::filesystem::exists(dir / "post.rec") &&
           std::filesystem::exists(dir / "end.rec");
  }, 60s));
  std::vector<std::string> start_args, post_args, end_args;
  const auto start = record("start", start_args);
  const auto post = record("post", post_args);
  const auto end = record("end", end_args);
  ASSERT_TRUE(start && post && end);

  ASSERT_EQ(start_args.size(), 1u);
  EXPECT_FALSE(start_args[0].empty()) << "the session id";
  EXPECT_EQ((*start)["session_id"], start_args[0]);
  EXPECT_EQ((*start)["input"], "整理下载目录");

  EXPECT_EQ(post_args, (std::vector<std::string>{"tidy"}));
  EXPECT_EQ((*post)["tool"], "tidy");
  EXPECT_EQ((*post)["arguments"], (Json{{"folder", "下载"}}));
  EXPECT_EQ((*post)["result"]["success"], true);
  EXPECT_EQ((*post)["result"]["output"], "tidied");

  EXPECT_EQ(end_args, (std::vector<std::string>{start_args[0], "true"}));
  EXPECT_EQ((*end)["completed"], true);
  EXPECT_EQ((*end)["message"], "整理好了");
}

// The lines a hook script kept, in order: the word before the tab, then the JSON it read on its input.
std::vector<std::pair<std::string, Json>> script_lines(const std::filesystem::path& file) {
  std::vector<std::pair<std::string, Json>> out;
  const auto text = velkor::testing::read_file(file);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    if (const auto tab = line.find('\t'); tab != std::string_view::npos) {
      out.emplace_back(std::string(line.substr(0, tab)), Json::parse(line.substr(tab + 1), nullptr, false));
    }
    at = end + 1;
  }
  return out;
}

// A post-call script that keeps one line per call it heard: the tool's name, then what it read on its input.
class RunPostCallHookTest : public RunRefineTest {
 protected:
  hooks::HookConfig hooks() override {
    home.dir().write("config/hooks/post.sh",
                     "#!/bin/bash\nline=\"$2\"$'\\t'\"$(cat)\"\nprintf '%s\\n' \"$line\" >> \"$(dirname \"$0\")/post.log\"\n");
    home.dir().write("config/hooks/hooks.yaml", "post_tool_call: post.sh\n");
    return startup_hooks(hooks_file(home.root() / "config"));
  }
  void adjust(RunOptions& o) override {
    o.leader_tools = [this] { return with_loop_tools(leader_tools()); };
  }
  // The calls heard so far, by tool name.
  std::map<std::string, Json> heard() const {
    std::map<std::string, Json> out;
    for (auto& [tool, read] : script_lines(home.root() / "config/hooks/post.log")) out[tool] = std::move(read);
    return out;
  }
};

// A request for input is a tool call like any other: the post-call script hears it once the user has
// answered, with the result the model reads (a secret answer as its placeholder, never the secret).
TEST_F(RunPostCallHookTest, TheScriptHearsARequestForInputWithTheAnswerTheModelReads) {
  constexpr std::string_view kSecret = "hunter2-7781";
  push(tool_answer({call("u1", "request_user_input", R"({"title":"登录","prompt":"请输入密码"})")}));
  push(tool_answer({call("t1", "tidy", "{}")}));
  push(text_answer("登录后整理好了"));
  auto run = std::async(std::launch::async, [&] { return run::window_answer(service->submit({.message = "登录后整理"})); });
  ASSERT_TRUE(wait_until([&] { return !events_of("user_input_request").empty(); }));
  const std::string action = events_of("user_input_request")[0]["action_id"];
  ASSERT_TRUE(registry.invoke("submit_user_input", Json{{"actionId", action}, {"value", kSecret}}));
  auto answered = run.get();
  ASSERT_TRUE(answered && answered->success);

  ASSERT_TRUE(wait_until([&] { return heard().size() == 2; }, 60s)) << "heard only: " << Json(heard()).dump();
  const auto calls = heard();
  ASSERT_TRUE(calls.contains("tidy"));
  const Json& asked = calls.at("request_user_input");
  EXPECT_EQ(asked["tool"], "request_user_input");
  EXPECT_EQ(asked["arguments"], (Json{{"title", "登录"}, {"prompt", "请输入密码"}}));
  EXPECT_EQ(asked["result"]["success"], true) << asked.dump();
  const std::string output = asked["result"]["output"].is_string() ? asked["result"]["output"].get<std::string>() : "";
  EXPECT_NE(output.find("[[sensitive-input:"), std::string::npos) << "the answer as the model reads it: " << asked.dump();
  EXPECT_EQ(asked.dump().find(kSecret), std::string::npos) << "the secret reached the script";
}

// A task the loop hands to a sub-agent is heard too, with its answer (here its refusal for want of a brief).
TEST_F(RunPostCallHookTest, TheScriptHearsATaskTheLoopDispatches) {
  push(tool_answer({call("d1", "task_dispatch", R"({"title":"整理"})"), call("t1", "tidy", "{}")}));
  chat("派个任务", "没派成");
  ASSERT_TRUE(wait_until([&] { return heard().size() == 2; }, 60s)) << "heard only: " << Json(heard()).dump();
  const auto calls = heard();
  ASSERT_TRUE(calls.contains("task_dispatch")) << Json(calls).dump();
  const Json& dispatched = calls.at("task_dispatch");
  EXPECT_EQ(dispatched["arguments"], (Json{{"title", "整理"}}));
  EXPECT_EQ(dispatched["result"]["success"], false);
  EXPECT_EQ(dispatched["result"]["error"], "task_dispatch missing brief parameter") << dispatched.dump();
}

// A run that the dead-loop guard ends has finished too: the end script hears it, as not completed, with the
// guard's words.
TEST_F(RunBackgroundHooksTest, TheEndScriptHearsARunTheDeadLoopGuardEnded) {
  for (int i = 0; i < 6; ++i) push(tool_answer({call("t" + std::to_string(i), "tidy", R"({"folder":"下载"})")}));
  auto done = run::window_answer(service->submit({.message = "整理下载目录"}));
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(done->success);
  const auto dir = home.root() / "config/hooks";
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir / "start.rec") && std::filesystem::exists(dir / "end.rec"); }, 60s))
      << "the end script never ran";
  std::vector<std::string> start_args, end_args;
  ASSERT_TRUE(record("start", start_args));
  const auto end = record("end", end_args);
  ASSERT_TRUE(end);
  ASSERT_EQ(start_args.size(), 1u);
  EXPECT_EQ(end_args, (std::vector<std::string>{start_args[0], "false"}));
  EXPECT_EQ((*end)["completed"], false);
  EXPECT_TRUE((*end)["message"].get<std::string>().starts_with("任务已被防死循环机制终止")) << end->dump();
}

// The end script named by the hooks file, which keeps one line per run it heard: "true" or "false" for
// whether the run completed, then what it read on its input. The leader's tools gain one that holds the run
// until the test lets it go or the run is stopped.
class RunEndHookTest : public RunBackgroundHooksTest {
 protected:
  hooks::HookConfig hooks() override {
    home.dir().write("config/hooks/end.sh", "#!/bin/bash\nline=\"$3\"$'\\t'\"$(cat)\"\nprintf '%s\\n' \"$line\" >> \"$(dirname \"$0\")/end.log\"\n");
    home.dir().write("config/hooks/hooks.yaml", "session_end: end.sh\n");
    return startup_hooks(hooks_file(home.root() / "config"));
  }
  void adjust(RunOptions& o) override {
    o.leader_tools = [this] {
      tools::ToolRegistry r = with_loop_tools(leader_tools());
      r.register_tool(tools::ToolDef{.name = "hold",
                                     .description = "waits",
                                     .parameters = Json{{"type", "object"}, {"properties", Json::object()}},
                                     .category = ToolCategory::General,
                                     .handler = [this](const Json&, const tools::ToolCtx& ctx) -> tools::ToolOutcome {
                                       std::unique_lock l(m);
                                       held = true;
                                       held_changed.wait_for(l, ctx.stop, 60s, [&] { return let_go; });
                                       return ToolResult{.success = true, .output = "held", .error = std::nullopt, .exit_code = 0};
                                     }});
      return r;
    };
  }
  // A run of the model's call of the held tool, started on its own thread once the tool holds it.
  std::future<std::expected<ProcessInputResponse, std::string>> start_held() {
    push(tool_answer({call("h1", "hold", "{}")}));
    auto run = std::async(std::launch::async, [this] { return run::window_answer(service->submit({.message = "整理下载目录"})); });
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard l(m);
      return held;
    }));
    return run;
  }
  void release() {
    std::lock_guard l(m);
    let_go = true;
    held_changed.notify_all();
  }
  // The runs the end script heard so far, in order.
  std::vector<std::pair<std::string, Json>> ends() const { return script_lines(home.root() / "config/hooks/end.log"); }
  // The one run the end script heard, once it has.
  std::optional<std::pair<std::string, Json>> heard_end() const {
    if (!wait_until([&] { return !ends().empty(); }, 60s)) return std::nullopt;
    const auto heard = ends();
    EXPECT_EQ(heard.size(), 1u);
    return heard.front();
  }

  std::condition_variable_any held_changed;
  bool held = false;
  bool let_go = false;
};

TEST_F(RunEndHookTest, ARunTheUserStopsEndsTheSessionAsNotCompleted) {
  auto run = start_held();
  ASSERT_TRUE(registry.invoke("interrupt", Json::object()));
  auto done = run.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(done->success);
  const auto end = heard_end();
  ASSERT_TRUE(end) << "the end script never ran";
  EXPECT_EQ(end->first, "false");
  EXPECT_EQ(end->second["completed"], false) << end->second.dump();
  EXPECT_EQ(end->second["message"], "任务已被用户中断") << end->second.dump();
}

TEST_F(RunEndHookTest, ARunThatEndsOnAnErrorEndsTheSessionAsNotCompleted) {
  struct Case {
    const char* name;
    std::function<void()> model;  // what the model server answers
    std::string said;             // the start of the message the script reads
  };
  const std::vector<Case> cases{
      {"the_model_refuses_the_request",
       [&] { server.push(WireProtocol::ChatCompletions, MockReply::json(401, R"({"error":{"message":"invalid api key"}})")); },
       "LLM请求失败"},
      {"a_workflow_call_without_an_id_ends_the_run", [&] { push(tool_answer({call("w1", "workflow_run", R"({"id":7})")})); },
       "Agent error: workflow_run: missing id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home.root() / "config/hooks/end.log");
    c.model();
    auto done = run::window_answer(service->submit({.message = "整理下载目录"}));
    if (done) {
      EXPECT_FALSE(done->success);
    }
    const auto end = heard_end();
    ASSERT_TRUE(end) << "the end script never ran";
    EXPECT_EQ(end->first, "false");
    EXPECT_EQ(end->second["completed"], false) << end->second.dump();
    EXPECT_TRUE(end->second.value("message", "").starts_with(c.said)) << end->second.dump();
  }
}

// A pause is no end: the run goes on to its answer, and only that end is heard.
TEST_F(RunEndHookTest, APausedRunEndsTheSessionOnlyAtItsAnswer) {
  auto run = start_held();
  ASSERT_TRUE(registry.invoke("pause_execution", Json::object()));
  push(text_answer("整理好了"));
  release();
  const auto in_effect = [&] {
    for (const auto& e : events_of("execution_paused")) {
      if (!e.value("requested", false)) return e.value("action_id", "");
    }
    return std::string();
  };
  ASSERT_TRUE(wait_until([&] { return !in_effect().empty(); })) << "the pause never held the run";
  EXPECT_TRUE(ends().empty()) << "the pause ended the session";
  ASSERT_TRUE(registry.invoke("continue_execution", Json{{"actionId", in_effect()}}));
  auto done = run.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->success);
  EXPECT_EQ(done->message, "整理好了");
  const auto end = heard_end();
  ASSERT_TRUE(end) << "the end script never ran";
  EXPECT_EQ(end->first, "true");
  EXPECT_EQ(end->second["message"], "整理好了") << end->second.dump();
}

TEST(StartupHooks, ABrokenFileIsReportedAndTheProgramRunsWithoutHooks) {
  velkor::testing::TempHome home;
  const auto file = hooks_file(home.root() / "config");
  EXPECT_FALSE(startup_hooks(file).any()) << "no file, no hooks";

  home.dir().write("config/hooks/hooks.yaml", "pre_tool_call: veto.sh\npre_tool_calls: other.sh\n");
  velkor::testing::LogCapture log;
  EXPECT_FALSE(startup_hooks(file).any());
  bool reported = false;
  for (const auto& [level, message] : log.events()) {
    reported |= level == "WARN" && message.find(file.string()) != std::string::npos &&
                message.find("unknown key `pre_tool_calls`") != std::string::npos;
  }
  EXPECT_TRUE(reported);
}

// ---- the workflow mode ----

// Stands in for the workflow engine: one stored workflow, whose runs it records.
class FakeEngine final : public runtime::WorkflowEngine {
 public:
  Status refresh() override { return {}; }
  std::vector<std::string> list_ids() override { return {"wf-daily-tidy"}; }
  std::optional<runtime::WorkflowValidation> validate(const std::string& id, const std::vector<ToolDefinition>&) override {
    if (id != "wf-daily-tidy") return std::nullopt;
    return runtime::WorkflowValidation{};
  }
  void lend(std::shared_ptr<llm::ApiClient>, std::shared_ptr<const tools::ToolRegistry>, const llm::ClientFactory*) override {}
  Result<std::string> execute(const std::string& id, std::optional<Json>, workflow::CallerSecrets, runtime::WorkflowToolRunner,
                              agent::EventEmitter*, runtime::Mode) override {
    std::lock_guard l(m);
    runs.push_back(id);
    if (id != "wf-daily-tidy") return std::unexpected(VelkorError::agent("unknown workflow " + id));
    return std::string("下载目录已整理（12 个文件）");
  }
  bool take_user_cancelled() override { return false; }

  std::vector<std::string> ran() {
    std::lock_guard l(m);
    return runs;
  }

 private:
  std::mutex m;
  std::vector<std::string> runs;
};

class RunWorkflowTest : public RunRefineTest {
 protected:
  void adjust(RunOptions& o) override {
    o.workflow_engine = [e = engine] { return e; };
    // The workflow agent's two workflow tools, which its loop runs against the engine by their declared roles.
    o.workflow_tools = [] {
      tools::ToolRegistry r;
      tools::register_workflow_run(r);
      tools::register_workflow_validate(r);
      return r;
    };
  }
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
};

// The program's own request for input, offered to the chat agent and to the workflow designer.
class RunInputRequestTest : public RunWorkflowTest {
 protected:
  void adjust(RunOptions& o) override {
    RunWorkflowTest::adjust(o);
    const auto asking = [] {
      tools::ToolRegistry r;
      r.register_tool(tools::defined_tool("request_user_input", ToolCategory::General, agent_tools::request_user_input));
      return r;
    };
    o.leader_tools = asking;
    o.workflow_tools = asking;
  }
};

// A request the user cancels from the input panel: what the model reads of the call is what the tool's
// description told it a cancel answers, in either loop.
TEST_F(RunInputRequestTest, ACancelledRequestAnswersWhatTheDescriptionPromises) {
  constexpr std::string_view kNoInput = "用户未提供输入或操作已取消";
  for (const char* mode : {"chat", "workflow"}) {
    SCOPED_TRACE(mode);
    const std::size_t asked_before = events_of("user_input_request").size();
    const std::size_t sent_before = server.request_count();
    push(tool_answer({call("u1", "request_user_input", R"({"title":"登录","prompt":"请输入验证码","sensitive":false})")}));
    push(text_answer("好的"));
    auto run = std::async(std::launch::async, [&] { return run::window_answer(service->submit({.message = "登录", .mode = mode})); });
    ASSERT_TRUE(wait_until([&] { return events_of("user_input_request").size() > asked_before; })) << "the user was never asked";
    const std::string action = events_of("user_input_request").back()["action_id"];
    ASSERT_TRUE(registry.invoke("reject_user_input", Json{{"actionId", action}}));
    auto done = run.get();
    ASSERT_TRUE(done) << done.error();
    ASSERT_EQ(server.request_count(), sent_before + 2);

    std::string description;
    const Json offered = Json::parse(server.requests()[sent_before].body);
    for (const auto& tool : offered["tools"]) {
      if (tool["function"]["name"] == "request_user_input") description = tool["function"]["description"];
    }
    EXPECT_NE(description.find(fmt::format("\"{}\"", kNoInput)), std::string::npos) << description;
    EXPECT_EQ(description.find("__CANCELLED__"), std::string::npos) << description;
    std::string read;
    const Json answered = Json::parse(server.requests().back().body);
    for (const auto& m : answered["messages"]) {
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "u1") read = m["content"].get<std::string>();
    }
    EXPECT_NE(read.find(kNoInput), std::string::npos) << read;
    EXPECT_EQ(read.find("__CANCELLED__"), std::string::npos) << read;
  }
}

TEST_F(RunWorkflowTest, AWorkflowModeMessageRunsTheWorkflowAgentWhichRunsTheWorkflow) {
  push(tool_answer({call("w1", "workflow_run", R"({"id":"wf-daily-tidy"})")}));
  push(text_answer("已运行每日整理工作流。"));
  auto done = run::window_answer(service->submit({.message = "运行每日整理", .mode = "workflow"}));
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->success);
  EXPECT_EQ(done->message, "已运行每日整理工作流。");
  EXPECT_EQ(engine->ran(), std::vector<std::string>{"wf-daily-tidy"});
  EXPECT_EQ(service->current_mode(), "workflow");
  EXPECT_EQ(state->signals().execution_stage(), kStageIdle);
  ASSERT_FALSE(events_of("token_usage").empty());
  EXPECT_EQ(events_of("token_usage").back()["source"], "workflow");
  EXPECT_FALSE(conversation()) << "the leader runtime is not involved";

  std::string id;
  std::size_t n = 0;
  ASSERT_EQ(state->agents().with_workflow([&](runtime::WorkflowAgent& agent) {
    id = agent.session().id;
    n = agent.session().messages.size();
  }), AgentAccess::Reach::Done);
  auto mirrored = state->conversations().shelf()->read_mirror(id);
  ASSERT_TRUE(mirrored);
  EXPECT_EQ(mirrored->first, "workflow");
  // The workflow agent's turn is not a leader turn.
  auto entries = store::get_entries_by_session(*state->services().database, id);
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) EXPECT_FALSE(e.id.starts_with("leader-")) << e.id;

  // The window's history in workflow mode is the workflow agent's conversation.
  auto history = service->chat_history();
  ASSERT_TRUE(history) << history.error().text;
  ASSERT_FALSE(history->empty());
  EXPECT_EQ(history->front().content, "运行每日整理");
  EXPECT_EQ(history->back().content, "已运行每日整理工作流。");

  // The next workflow-mode message continues the same agent's conversation.
  push(text_answer("还有什么要整理的吗？"));
  ASSERT_TRUE(run::window_answer(service->submit({.message = "谢谢", .mode = "workflow"})));
  std::string continued;
  std::size_t now = 0;
  ASSERT_EQ(state->agents().with_workflow([&](runtime::WorkflowAgent& agent) {
    continued = agent.session().id;
    now = agent.session().messages.size();
  }), AgentAccess::Reach::Done);
  EXPECT_EQ(continued, id);
  EXPECT_GT(now, n);
}

// The turns a request to the model holds, system prompt left out: (role, text) in order.
std::vector<std::pair<std::string, std::string>> turns_sent(const velkor::testing::ReceivedRequest& request) {
  std::vector<std::pair<std::string, std::string>> out;
  const Json body = Json::parse(request.body);
  for (const auto& m : body["messages"]) {
    if (m["role"] == "system") continue;
    std::string text;
    if (m["content"].is_string()) {
      text = m["content"].get<std::string>();
    } else if (m["content"].is_array()) {
      for (const auto& part : m["content"]) {
        if (part.value("type", "") == "text") text += part.value("text", "");
      }
    }
    out.emplace_back(m["role"].get<std::string>(), std::move(text));
  }
  return out;
}

// What the window shows of a conversation: (role, text) of each record.
std::vector<std::pair<std::string, std::string>> shown(const std::vector<HistoryMessage>& records) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : records) out.emplace_back(r.role, r.content);
  return out;
}

// Each mode goes on with the conversation it was left with, in the window and at the model alike: after
// leader → workflow → leader the next question reaches the model with the leader's earlier turns, in the
// same conversation; the workflow agent is never given them; a mode never used begins a new conversation.
// A workflow-mode run whose model fails: the window is told why in the conversation, nothing of the
// completion runs (no token count), the stage is idle again, and the workflow agent keeps its conversation,
// so the next workflow message goes on in it.
TEST_F(RunWorkflowTest, AFailedWorkflowModeRunTellsTheWindowWhyAndKeepsTheAgentsConversation) {
  push(text_answer("好的，先看看有哪些工作流。"));
  ASSERT_TRUE(run::window_answer(service->submit({.message = "有哪些工作流", .mode = "workflow"})));
  std::string id;
  ASSERT_EQ(state->agents().with_workflow([&](runtime::WorkflowAgent& agent) { id = agent.session().id; }), AgentAccess::Reach::Done);
  const std::size_t usages = events_of("token_usage").size();

  server.push(WireProtocol::ChatCompletions, MockReply::json(401, R"({"error":{"message":"key refused","type":"invalid_request_error"}})"));
  auto failed = run::window_answer(service->submit({.message = "运行每日整理", .mode = "workflow"}));
  ASSERT_FALSE(failed);
  ASSERT_FALSE(events_of("direct_response").empty());
  const std::string told = events_of("direct_response").back()["message"];
  EXPECT_TRUE(told.starts_with("⚠ WorkflowAgent error: ")) << told;
  EXPECT_NE(failed.error().find("key refused"), std::string::npos) << failed.error();
  EXPECT_EQ(events_of("token_usage").size(), usages) << "the completion does not run";
  EXPECT_EQ(state->signals().execution_stage(), kStageIdle);
  EXPECT_TRUE(engine->ran().empty());

  std::string after;
  ASSERT_EQ(state->agents().with_workflow([&](runtime::WorkflowAgent& agent) { after = agent.session().id; }), AgentAccess::Reach::Done);
  EXPECT_EQ(after, id);
  push(text_answer("继续。"));
  ASSERT_TRUE(run::window_answer(service->submit({.message = "再试一次", .mode = "workflow"})));
  const std::string body = server.requests().back().body;
  EXPECT_NE(body.find("有哪些工作流"), std::string::npos) << "the conversation goes on";
}

TEST_F(RunWorkflowTest, AfterAModeRoundTripTheModelIsGivenWhatTheWindowShows) {
  using Turns = std::vector<std::pair<std::string, std::string>>;
  const auto ask = [&](const std::string& message, const char* mode, const std::string& answer) {
    auto before = service->chat_history();
    EXPECT_TRUE(before) << before.error().text;
    // The window sends what it shows and asks for a new conversation exactly when it shows none.
    std::vector<HistoryMessage> history = before ? *before : std::vector<HistoryMessage>{};
    const bool fresh = history.empty();
    history.push_back(HistoryMessage{.role = "user", .content = message});
    const std::size_t at = server.request_count();
    push(text_answer(answer));
    auto done = run::window_answer(
        service->submit({.message = message, .history = history, .mode = mode, .new_session = fresh}));
    EXPECT_TRUE(done && done->success) << (done ? done->message : done.error());
    EXPECT_EQ(server.request_count(), at + 1);
    return turns_sent(server.requests().at(at));
  };

  ask("你好", "leader", "你好，我在。");
  ask("我喜欢蓝色", "leader", "记住了：蓝色。");
  const std::optional<std::string> leader_id = velkor::testing::leader_conversation_id(state->agents());
  ASSERT_TRUE(leader_id);
  const Turns leader_turns{{"user", "你好"}, {"assistant", "你好，我在。"}, {"user", "我喜欢蓝色"}, {"assistant", "记住了：蓝色。"}};

  ASSERT_TRUE(service->set_mode("workflow"));
  EXPECT_EQ(shown(service->chat_history().value()), Turns{}) << "the workflow mode begins a new conversation";
  EXPECT_EQ(ask("设计一个工作流", "workflow", "好的，开始设计。"), (Turns{{"user", "设计一个工作流"}}));
  std::string workflow_id;
  ASSERT_EQ(state->agents().with_workflow([&](runtime::WorkflowAgent& agent) { workflow_id = agent.session().id; }),
            AgentAccess::Reach::Done);

  ASSERT_TRUE(service->set_mode("leader"));
  EXPECT_EQ(shown(service->chat_history().value()), leader_turns) << "the window shows the leader's conversation again";
  Turns expected = leader_turns;
  expected.emplace_back("user", "我喜欢什么颜色？");
  EXPECT_EQ(ask("我喜欢什么颜色？", "leader", "你喜欢蓝色。"), expected);
  EXPECT_EQ(velkor::testing::leader_conversation_id(state->agents()), leader_id) << "the same conversation, not a copy of it";

  // The workflow mode, too, goes on with its own.
  ASSERT_TRUE(service->set_mode("workflow"));
  const Turns workflow_turns{{"user", "设计一个工作流"}, {"assistant", "好的，开始设计。"}};
  EXPECT_EQ(shown(service->chat_history().value()), workflow_turns);
  expected = workflow_turns;
  expected.emplace_back("user", "加一步");
  EXPECT_EQ(ask("加一步", "workflow", "已加上。"), expected);
  ASSERT_EQ(state->agents().with_workflow([&](runtime::WorkflowAgent& agent) {
    EXPECT_EQ(agent.session().id, workflow_id);
  }), AgentAccess::Reach::Done);

  // A mode never used begins a new conversation, and the leader's is still there to come back to.
  ASSERT_TRUE(service->set_mode("custom"));
  EXPECT_EQ(shown(service->chat_history().value()), Turns{});
  ASSERT_TRUE(service->set_mode("leader"));
  expected = leader_turns;
  expected.insert(expected.end(), {{"user", "我喜欢什么颜色？"}, {"assistant", "你喜欢蓝色。"}});
  EXPECT_EQ(shown(service->chat_history().value()), expected);
}

// A hand-off report that wakes the leader while the window shows the workflow conversation the mode was
// left with: the leader's round does not take that conversation up (the model is not given the workflow
// designer's turns as the leader's), the window still shows it, and the next workflow message goes on in it.
TEST_F(RunWorkflowTest, AWakeUpWhileTheWorkflowModeShowsItsConversationLeavesItToTheWorkflowMode) {
  using Turns = std::vector<std::pair<std::string, std::string>>;
  const auto mentions = [](const Turns& turns, std::string_view text) {
    return std::any_of(turns.begin(), turns.end(), [&](const auto& t) { return t.second.find(text) != std::string::npos; });
  };
  push(text_answer("好的，开始设计。"));
  ASSERT_TRUE(run::window_answer(service->submit({.message = "设计一个工作流", .mode = "workflow", .new_session = true})));
  ASSERT_TRUE(service->set_mode("leader"));
  ASSERT_TRUE(service->set_mode("workflow"));
  const Turns workflow_turns{{"user", "设计一个工作流"}, {"assistant", "好的，开始设计。"}};
  ASSERT_EQ(shown(service->chat_history().value()), workflow_turns);

  // The doorbell's road: the report is queued, then the idle leader is woken.
  const std::size_t before_wake = server.request_count();
  push(text_answer("已验收"));
  ASSERT_TRUE(state->services().doorbell->push_event({.id = "coder::t1", .status = "done", .summary = "网页写好了"}));
  ASSERT_TRUE(service->try_spawn_leader_round(std::string(kHandoffWakeInstruction)));
  ASSERT_TRUE(wait_until([&] { return server.request_count() == before_wake + 1 && !service->is_busy(); }));
  const Turns woken = turns_sent(server.requests().at(before_wake));
  EXPECT_TRUE(mentions(woken, kHandoffWakeInstruction));
  EXPECT_FALSE(mentions(woken, "设计一个工作流")) << "the leader was given the workflow conversation";

  EXPECT_EQ(service->current_mode(), "workflow");
  EXPECT_EQ(shown(service->chat_history().value()), workflow_turns) << "the window lost the workflow conversation";
  const std::size_t before_next = server.request_count();
  push(text_answer("已加上。"));
  ASSERT_TRUE(run::window_answer(service->submit({.message = "加一步", .mode = "workflow"})));
  Turns expected = workflow_turns;
  expected.emplace_back("user", "加一步");
  EXPECT_EQ(turns_sent(server.requests().at(before_next)), expected);
}

// An instruction the window sends into a workflow-mode round after its designer has decided to end (here: as
// the round's completion reaches the window) starts the next turn with the workflow designer, in its
// conversation, as the round it was sent into; the window's workflow mode shows it there.
TEST_F(RunWorkflowTest, AnInstructionTheEndingWorkflowRoundDidNotTakeGoesOnWithTheWorkflowDesigner) {
  using Turns = std::vector<std::pair<std::string, std::string>>;
  push(text_answer("好的，开始设计。"));
  push(text_answer("已加上。"));
  std::atomic<bool> sent{false};
  shell->on_emit([this, &sent](const std::string& payload) {
    if (payload.find("\"execution_completed\"") == std::string::npos || sent.exchange(true)) return;
    const CommandResult appended =
        registry.invoke("send_message_cmd", Json{{"message", "再加一步"}, {"mode", "workflow"}, {"sendId", "w-2"}});
    EXPECT_TRUE(appended.has_value() && appended->value("appended", false)) << (appended ? appended->dump() : appended.error());
  });
  auto first = run::window_answer(service->submit({.message = "设计一个工作流", .mode = "workflow", .new_session = true}));
  ASSERT_TRUE(first && first->success) << (first ? first->message : first.error());
  ASSERT_TRUE(sent.load());
  ASSERT_TRUE(wait_until([&] { return server.request_count() == 2 && !service->is_busy(); }, std::chrono::seconds(30)));
  shell->on_emit(nullptr);

  const Json next = Json::parse(server.requests().at(1).body);
  const std::string system = next["messages"][0]["content"].is_string() ? next["messages"][0]["content"].get<std::string>() : "";
  EXPECT_TRUE(system.starts_with("# L0 WorkAgent Constitution")) << "the next turn was not the workflow designer's: "
                                                                  << system.substr(0, 60);
  const Turns expected{{"user", "设计一个工作流"}, {"assistant", "好的，开始设计。"}, {"user", "再加一步"}};
  EXPECT_EQ(turns_sent(server.requests().at(1)), expected);
  EXPECT_EQ(service->current_mode(), "workflow");
  Turns shown_after = expected;
  shown_after.emplace_back("assistant", "已加上。");
  EXPECT_EQ(shown(service->chat_history().value()), shown_after);
  // The windows are told the instruction was taken before the turn that runs it ends: it never reads as
  // waiting in the queue while it runs, nor as left undone when that turn is over.
  const AppendTold told = append_told("w-2");
  ASSERT_NE(told.accepted, std::string::npos);
  EXPECT_NE(told.taken, std::string::npos) << "the windows were never told the instruction left the queue";
  EXPECT_NE(told.ended, std::string::npos);
}

// An instruction the window sends while the designer's answer streams belongs to that round, as in the
// leader's: the designer reads it in its next request, the round answers with what it says then, and the
// windows are told the instruction was taken before the round ends (not left undone, then run after all).
TEST_F(RunWorkflowTest, AnInstructionSentWhileTheDesignersAnswerStreamsIsTakenByThatRound) {
  auto streaming = MockReply::sse(velkor::testing::chat_completions_sse(text_answer("好的，开始设计。")));
  std::once_flag once;
  streaming.before_piece = [&](std::size_t) {
    std::call_once(once, [&] {
      const CommandResult appended =
          registry.invoke("send_message_cmd", Json{{"message", "再加一步"}, {"mode", "workflow"}, {"sendId", "w-2"}});
      EXPECT_TRUE(appended.has_value() && appended->value("appended", false)) << (appended ? appended->dump() : appended.error());
    });
  };
  server.push(WireProtocol::ChatCompletions, std::move(streaming));
  push(text_answer("已加上。"));
  auto done = run::window_answer(service->submit({.message = "设计一个工作流", .mode = "workflow", .new_session = true}));
  ASSERT_TRUE(done && done->success) << (done ? done->message : done.error());
  EXPECT_EQ(done->message, "已加上。");
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_NE(server.requests().at(1).body.find("再加一步"), std::string::npos);
  const AppendTold told = append_told("w-2");
  ASSERT_NE(told.accepted, std::string::npos);
  EXPECT_NE(told.taken, std::string::npos);
  EXPECT_NE(told.ended, std::string::npos) << "the round ended before it took the instruction";
  EXPECT_EQ(events_of("execution_completed").size(), 1u);
  ASSERT_TRUE(wait_until([&] { return !service->is_busy(); }));
  EXPECT_EQ(server.request_count(), 2u) << "no second turn";
  // Read back, the conversation shows the instruction where it was written.
  using Turns = std::vector<std::pair<std::string, std::string>>;
  const Turns expected{{"user", "设计一个工作流"}, {"assistant", "好的，开始设计。"}, {"user", "再加一步"}, {"assistant", "已加上。"}};
  EXPECT_EQ(shown(service->chat_history().value()), expected);
}

// With a conversation kept in each mode, the program's end writes both, and the next start comes back in
// the mode the program was left in, with that mode's conversation as the latest.
TEST_F(RunWorkflowTest, TheNextStartComesBackInTheModeTheProgramWasLeftIn) {
  const auto exit_and_start_again = [&] {
    ExitFlush exit(
        {.cancel = state->cancel_flag(),
         .signals = state->signals(),
         .flush = [this] { write_kept_conversations(kept_conversations(state->agents(), state->runs(), state->conversations())); },
         .exit = [] {}});
    EXPECT_TRUE(exit.start());
    EXPECT_TRUE(wait_until([&] { return exit.finished(); }));
    exit.join();
    return latest_at_next_start();
  };
  const auto chat_in = [&](const char* mode, const std::string& message) {
    push(text_answer("好的。"));
    auto done = run::window_answer(service->submit({.message = message, .mode = mode}));
    ASSERT_TRUE(done && done->success) << (done ? done->message : done.error());
  };
  chat_in("workflow", "有哪些工作流");
  std::string workflow_id;
  ASSERT_EQ(state->agents().with_workflow([&](runtime::WorkflowAgent& agent) { workflow_id = agent.session().id; }),
            AgentAccess::Reach::Done);
  chat_in("leader", "你好");
  const std::optional<std::string> leader_id = velkor::testing::leader_conversation_id(state->agents());
  ASSERT_TRUE(leader_id);

  for (const auto& [mode, id] : {std::pair{std::string("leader"), *leader_id}, std::pair{std::string("workflow"), workflow_id}}) {
    if (service->current_mode() != mode) chat_in(mode.c_str(), "再看看");
    ASSERT_EQ(service->current_mode(), mode);
    auto latest = exit_and_start_again();
    ASSERT_TRUE(latest) << mode;
    EXPECT_EQ(latest->first, mode) << "the mode the next start restores";
    EXPECT_EQ(latest->second.id, id) << mode;
  }
}

TEST_F(RunWorkflowTest, TheRefineInWorkflowModeCondensesTheWorkflowAgentsConversationAndRunsNoWorkflow) {
  push(tool_answer({call("w1", "workflow_run", R"({"id":"wf-daily-tidy"})")}));
  push(text_answer("已运行每日整理工作流。"));
  ASSERT_TRUE(run::window_answer(service->submit({.message = "运行每日整理", .mode = "workflow"})));
  ASSERT_EQ(engine->ran().size(), 1u);

  push(tool_answer({call("w2", "workflow_run", R"({"id":"wf-daily-tidy"})")}));
  push(text_answer(std::string(kSummary)));
  auto done = refine();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->get<std::string>().starts_with("上下文已提炼"));
  EXPECT_EQ(engine->ran().size(), 1u) << "the refine ran a workflow";

  std::string id;
  ASSERT_EQ(state->agents().with_workflow([&](runtime::WorkflowAgent& agent) {
    const auto& s = agent.session();
    EXPECT_TRUE(s.refined);
    EXPECT_EQ(s.messages.size(), 1u);
    id = s.id;
  }), AgentAccess::Reach::Done);
  const auto entries = refine_entries(id);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].agent_type, memory::AgentType::Workagent);
  auto mirrored = state->conversations().shelf()->read_mirror(id);
  ASSERT_TRUE(mirrored);
  EXPECT_EQ(mirrored->first, "workflow");
  EXPECT_TRUE(mirrored->second.refined);

  // The engine is back for the next message.
  push(tool_answer({call("w3", "workflow_run", R"({"id":"wf-daily-tidy"})")}));
  push(text_answer("又运行了一次。"));
  ASSERT_TRUE(run::window_answer(service->submit({.message = "再运行一次", .mode = "workflow"})));
  EXPECT_EQ(engine->ran().size(), 2u);
}

// The workflow designer on a model of a million tokens.
class RunLargeWindowWorkflowTest : public RunWorkflowTest {
 protected:
  void adjust(RunOptions& o) override {
    RunWorkflowTest::adjust(o);
    o.load_registry = [this] { return config::ModelRegistry::from_toml_text(large_config()); };
  }
  std::string large_config() const { return config_text() + "context_window = 1000000\n"; }
};

TEST_F(RunLargeWindowWorkflowTest, TheDesignersForcedRefineWaitsForTheShareTheUserSetWhileItsConversationGoesOn) {
  home.dir().write("home/.velkor/config.toml", large_config());
  state->services().settings->republish();
  register_config_settings_commands(registry, config_settings_deps(state->services(), state->model(), state->automation()));
  push(text_answer("好的。"));
  ASSERT_TRUE(run::window_answer(service->submit({.message = "你好", .mode = "workflow"})));
  ASSERT_EQ(registry.invoke("set_session_refine_config", Json{{"forceThreshold", 0.7}}).value(), "Refinement config updated");

  // The designer's turn ends at its step bound, where it measures its conversation: six tenths of the window.
  ASSERT_EQ(state->agents().with_workflow([](runtime::WorkflowAgent& agent) { agent.set_max_iterations(1); }),
            AgentAccess::Reach::Done);
  MockAnswer validate = tool_answer({call("w1", "workflow_validate", R"({"id":"wf-daily-tidy"})")});
  validate.usage = MockUsage{600000, 10, 0};
  push(validate);
  (void)run::window_answer(service->submit({.message = "检查每日整理", .mode = "workflow"}));
  const auto prompts = events_of("refine_prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["tier"], "large");
  EXPECT_EQ(prompts[0]["forced"], false) << "the conversation was condensed before the share the user set";
  EXPECT_EQ(prompts[0]["force_threshold"], 0.7);
}

TEST_F(RunRefineTest, WithoutAWorkflowEngineTheWorkflowModeIsRefused) {
  auto done = run::window_answer(service->submit({.message = "运行每日整理", .mode = "workflow"}));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "workflow mode is not available in this build; switch to leader or custom mode");
  EXPECT_EQ(state->signals().execution_stage(), kStageIdle);
}

}  // namespace
}  // namespace velkor::shell::run
