/*
 * Runs the window's answers through Interaction and the command registry, then a session refine
 * through SessionRefine, and compares the results with exact texts. In the first half a fixture
 * shares one signals object and a fake clock between the proposals that tests file and the
 * Interaction that answers them, while principles and switches are written to files under a
 * temporary home. In the second half a fixture puts SessionRefine over a real shelf and database,
 * with a scripted runner in place of the model's turn. Tests change that script between runs and
 * then look at the emitted events, the stored mirror and the execution stage, which has to be idle
 * again after each refine.
 */
#include "src/interaction/interaction.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

#include "agent/pending_approvals.hpp"
#include "agent/tool_routing.hpp"
#include "agent_tools/interaction_tools.hpp"
#include "core/command_registry.hpp"
#include "src/interaction/commands.hpp"
#include "agent/pending_requests.hpp"
#include "agent/security_gate.hpp"
#include "core/automation_gate.hpp"
#include "memory/tenets.hpp"
#include "app/automation.hpp"
#include "app/interaction/refine.hpp"
#include "app/settings_service.hpp"
#include "app/interaction/refine_filter.hpp"
#include "app/shelf/shelf.hpp"
#include "store/db.hpp"
#include "support/answer_pins.hpp"
#include "support/fake_clock.hpp"
#include "support/lent_stage.hpp"
#include "support/temp_env.hpp"
#include "tools/background_ledger.hpp"
#include "tools/registry.hpp"
#include "utils/fs.hpp"

namespace velkor::app::interaction {}
namespace velkor::shell::interaction {
using namespace velkor::app;
using namespace velkor::app::interaction;
namespace {

// A success gives an empty string, so comparing with an expected refusal text also fails when the
// call unexpectedly succeeds.
template <typename T>
std::string error_of(const std::expected<T, std::string>& r) {
  return r ? std::string() : r.error();
}
// The same for errors that carry a code: the comparison is with the rendered text, so both the
// code and its argument have to be right.
template <typename T>
std::string error_of(const std::expected<T, CodedError>& r) {
  return r ? std::string() : r.error().text();
}

// The answer's JSON text, or its refusal.
template <typename T>
std::string dump_of(const std::expected<T, std::string>& r) {
  // The prefix keeps a refusal from being mistaken for a JSON answer in a failed comparison.
  return r ? Json(*r).dump() : "error: " + r.error();
}

using namespace std::chrono_literals;


// A missing "text" gives an empty output instead of an exception, so tests may call this tool with
// an empty object.
tools::ToolOutcome echo_tool(const Json& args, const tools::ToolCtx&) {
  return tools::success_result(args.value("text", std::string()));
}
// Leaves the output unset. The "quiet" cases expect it to reach the window as an empty string, not
// as null or a missing key.
tools::ToolOutcome silent_tool(const Json&, const tools::ToolCtx&) { return ToolResult{.success = true}; }

// The schema asks only for an object, so the handler and the category are what set these tools
// apart.
tools::ToolDef tool(std::string name, ToolCategory category, tools::ToolHandler handler = echo_tool) {
  return tools::ToolDef{.name = std::move(name), .description = "d", .parameters = Json{{"type", "object"}},
                        .category = category, .handler = handler, .depends = {}};
}

// Member order matters here: the paths come from home, so it is declared first, and the
// Interaction under test is declared last, so it is destroyed before what it points to.
class InteractionTest : public ::testing::Test {
 protected:
  InteractionTest() {
    std::filesystem::create_directories(home.root() / "memory");
    auto registry = std::make_shared<tools::ToolRegistry>();
    // The only tool here in the FileAccess category, so it is the one that shows whether the file
    // switch is obeyed.
    registry->register_tool(tool("read_notes", ToolCategory::FileAccess));
    registry->register_tool(tool("echo", ToolCategory::General));
    registry->register_tool(tool("quiet", ToolCategory::General, silent_tool));
    // Registered as General like echo, yet the gate test expects it to be held back by a lease
    // that does not stop echo. The category alone therefore does not decide whether the gate is
    // asked.
    registry->register_tool(tool("desktop_", ToolCategory::General));
    InteractionDeps deps;
    // Reader and setter belong to the same automation object, so a switch set through the
    // Interaction is the one its next manual tool run reads.
    deps.permissions = automation.permission_reader();
    deps.set_permissions = [this](const ToolPermissions& p) { return automation.set_permissions(p); };
    deps.registry = registry;
    deps.gate = gate;
    // A plain pointer: the fixture owns the ledger, and tests register tasks in it directly.
    deps.ledger = &ledger;
    in = std::make_shared<Interaction>(approvals, std::move(deps));
  }

  // Files a proposal whose title and content are fixed, so tests differ only in metadata, and
  // returns its action id. It is stamped by the fake clock, so it expires only when a test
  // advances that clock.
  std::string file_tenet(Json metadata) {
    return agent::approval::add(signals, "tenet", "Proposal", "Always answer briefly", std::move(metadata), clock);
  }

  // Reads the file again at every call, so it shows what was really stored. A failed load gives an
  // empty list, which then fails the size checks.
  std::vector<memory::Tenet> tenets() {
    return memory::TenetStore::load(home.root() / "memory" / "tenets.json").value_or(std::vector<memory::Tenet>{});
  }

  velkor::testing::TempHome home;
  velkor::testing::FakeClock clock;
  SharedSignals signals;
  // The prompt owner the application would hand the window; principles go to the test's memory folder.
  const app::Approvals approvals{signals, home.root() / "memory", clock};
  // The switches' owner over settings of the test's own, as the application makes them.
  static std::shared_ptr<app::SettingsService> settings_in(const std::filesystem::path& folder) {
    // Nothing in the fixture writes none.toml; the two JSON files are separate, so a test can
    // check the permissions file on its own.
    return std::make_shared<app::SettingsService>(config::ConfigLocation(folder / "none.toml"),
                                                  app::SettingsFiles{.preferences = folder / "preferences.json",
                                                                     .permissions = folder / "tool_permissions.json"});
  }
  app::Automation automation{settings_in(home.root() / "cfg")};
  // Tests take leases on this same gate to make the Interaction find it busy.
  std::shared_ptr<AutomationGate> gate = AutomationGate::create();
  tools::BackgroundTaskRegistry ledger;
  std::shared_ptr<Interaction> in;
};

TEST_F(InteractionTest, TenetGrantReadsItsMetadataAndAddsTheTenetOnce) {
  // The value is untidy on purpose. On a grant the outer blanks and then the trailing slashes go:
  // "  /home/u/proj//  " is stored as "/home/u/proj".
  const auto id = file_tenet(Json{{"priority", "High"}, {"project_path", "  /home/u/proj//  "}});
  auto details = in->pending_details(id);
  ASSERT_TRUE(details);
  // The details show the metadata exactly as filed; it is tidied only when the tenet is stored.
  // Comparing dumped text checks the order of the keys as well.
  EXPECT_EQ(Json(*details).dump(), Json({{"action_id", id}, {"title", "Proposal"}, {"content", "Always answer briefly"},
                                   {"kind", "tenet"}, {"metadata", {{"priority", "High"}, {"project_path", "  /home/u/proj//  "}}}})
                                 .dump());
  EXPECT_EQ(in->approve_pending(id).value_or(""), "approved");
  // A second grant of the same proposal finds nothing and adds nothing.
  EXPECT_EQ(error_of(in->approve_pending(id)), "待审批项不存在或已过期: " + id);
  ASSERT_EQ(tenets().size(), 1u);
  // An unknown priority falls back to Medium and does not refuse the grant. Names are matched by
  // case: the lower-case "high" filed in a later test is stored as High.
  EXPECT_EQ(tenets()[0].priority, memory::TenetPriority::Medium);  // "High" is not a priority name
  EXPECT_EQ(tenets()[0].project_path, "/home/u/proj");
  EXPECT_EQ(tenets()[0].enforce_level, memory::EnforceLevel::Suggestion);
  EXPECT_EQ(error_of(in->pending_details(id)), "待审批项不存在或已过期: " + id);

  // A path of slashes only does not stop the grant. The text equals the first tenet's and the
  // count still rises to 2, so equal content alone is not treated as a duplicate.
  const auto global = file_tenet(Json{{"priority", "low"}, {"project_path", "///"}});
  ASSERT_TRUE(in->approve_pending(global));
  EXPECT_EQ(tenets().size(), 2u);
}

TEST_F(InteractionTest, AFailedTenetWriteLeavesTheProposalPendingAndReportsNoSuccess) {
  {
    // The inner block ends this store before the grant writes to the same file.
    auto store = memory::TenetStore::open_at(home.root() / "memory" / "tenets.json", clock);
    // Twenty tenets fill the store exactly, as the "20/20" in the refusal below shows, so the
    // granted one would be the twenty-first.
    for (int i = 0; i < 20; ++i) {
      memory::Tenet t;
      t.content = "rule " + std::to_string(i);
      ASSERT_TRUE(store.add(t));
    }
  }
  const auto id = file_tenet(Json::object());
  auto refused = in->approve_pending(id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "写入 TenetStore 失败: Tenet storage full (20/20). Delete old tenets before adding new ones.");
  // The proposal may be removed only after the write has succeeded; otherwise the user would lose
  // it and could not try again.
  EXPECT_TRUE(agent::approval::get(signals, id, clock));  // still pending
  {
    auto store = memory::TenetStore::open_at(home.root() / "memory" / "tenets.json", clock);
    // Deactivating one tenet is enough to free a place, and the same action id can then be
    // granted.
    ASSERT_TRUE(store.deactivate(store.all().front().id));
  }
  EXPECT_EQ(in->approve_pending(id).value_or(""), "approved");
}

TEST_F(InteractionTest, KindsWithoutAHandlerAndDesktopActionsWithoutAnExecutor) {
  // A kind nobody handles cannot be granted, but it can still be rejected, which removes it;
  // otherwise it would stay in the list until it expired.
  const auto odd = agent::approval::add(signals, "mystery", "t", "c", Json::object(), clock);
  EXPECT_EQ(error_of(in->approve_pending(odd)), "不支持的审批类型: mystery");
  EXPECT_EQ(in->reject_pending(odd).value_or(""), "rejected");
  EXPECT_FALSE(agent::approval::get(signals, odd, clock));

  const auto desktop = agent::approval::add(signals, "desktop_action", "click", "c", Json::object(), clock);
  // With no executor for the action the answer is refused, and afterwards approve_pending reports
  // the id as missing or expired. A failed tenet write differs: that proposal can be granted
  // again.
  EXPECT_EQ(error_of(in->approve_once_security(desktop)), "桌面操作确认已过期或已结束，请重新观察目标");
  EXPECT_EQ(error_of(in->approve_pending(desktop)), "待审批项不存在或已过期: " + desktop);

  const auto old = file_tenet(Json::object());
  // Only the fake clock moves. Ten minutes are past the proposal's life, and the lookup itself has
  // to notice it, as nothing here runs a clean-up.
  clock.advance(600s);
  EXPECT_FALSE(in->pending_details(old));
}

// The security gate asks; the window answers "for this session" naming another tool. The approval binds
// to the tool the gate asked about, in the conversation it asked in, and nowhere else.
TEST_F(InteractionTest, SessionApprovalIsBoundToThePromptsToolAndConversation) {
  // Answers from inside emit, on the gate's own thread, because nothing else in this test would
  // answer the prompt. It works only if the gate records the prompt before it emits the event: an
  // answer to an id that is not waiting is refused.
  class Answering final : public agent::EventEmitter {
   public:
    Interaction* in = nullptr;
    std::optional<Answer> answer;
    void emit(const agent::VelkorEvent& e) override {
      if (const auto* check = std::get_if<agent::events::SecurityCheck>(&e)) {
        // Names the wrong tool on purpose; the approval has to follow the tool recorded with the
        // prompt.
        answer = in->approve_session_security(check->action_id, "some_other_tool");
      }
    }
  };
  // Asks for confirmation on every call, so the prompt does not depend on the tool or its
  // arguments.
  class ConfirmAll final : public agent::SecurityGuard {
   public:
    agent::GuardVerdict check(std::string_view, const Json&) const override {
      return agent::GuardVerdict::confirm("r", "please confirm", RiskLevel::High);
    }
  };
  Answering emitter;
  emitter.in = in.get();
  ConfirmAll guard;
  const PermissionPolicy policy(ToolPermissions{});
  const agent::ToolCategories categories;
  agent::SecurityGate gate{.signals = signals, .conversation_id = "conv-1", .policy = policy,
                           .categories = categories, .switches = std::nullopt, .guard = guard,
                           .emitter = &emitter, .clock = clock};
  std::uint32_t denials = 0;
  std::vector<std::string> notices;
  EXPECT_FALSE(agent::check_tool_security(gate, "write_file", Json::object(), denials, notices));
  // Two layers are checked: the optional tells whether a prompt was emitted at all, the expected
  // inside it whether the answer was accepted. Only then is the double dereference below valid.
  ASSERT_TRUE(emitter.answer && *emitter.answer);
  EXPECT_EQ(**emitter.answer, "session_approved");
  EXPECT_TRUE(agent::is_session_approved(signals, "conv-1", "write_file"));
  EXPECT_FALSE(agent::is_session_approved(signals, "conv-1", "some_other_tool"));
  EXPECT_FALSE(agent::is_session_approved(signals, "conv-2", "write_file"));

  // An answer for an id no prompt waits under is refused and approves nothing.
  const std::string not_waiting = "此确认已不在等待（已超时、已撤回或从未提出），回答未被采用: nobody-waits";
  EXPECT_EQ(error_of(in->approve_session_security("nobody-waits", "write_file")), not_waiting);
  // With no prompt there is no conversation to bind to, so this checks that the approval was not
  // filed under an empty conversation id instead.
  EXPECT_FALSE(agent::is_session_approved(signals, "", "write_file"));
  EXPECT_EQ(error_of(in->reject_security("nobody-waits")), not_waiting);
  // A refused answer must leave nothing under the id, or a prompt that later used the same id
  // would find itself already answered.
  EXPECT_EQ(agent::check_security_result(signals, "nobody-waits", clock), agent::SecurityAnswer::NoAnswerYet);
}

// A principle is granted or refused only in the dialog that shows it (approve_pending, reject_pending). A
// security answer naming a proposal's id, as the window's commands give it, is recorded under the id and
// answered as for a prompt; the proposal stays pending, nothing is stored and no tool is approved.
TEST_F(InteractionTest, SecurityAnswersNeverGrantOrDropAProposedPrinciple) {
  // The proposal is filed by the tool at the system clock's instant: the answers read it on that clock.
  const app::Approvals live{signals, home.root() / "memory"};
  // Empty dependencies are enough, since the commands called here work on the approvals alone.
  auto shell = std::make_shared<Interaction>(live, InteractionDeps{});
  CommandRegistry registry;
  register_interaction_commands(registry, shell);
  agent_tools::InteractionServices services;
  services.project_dir = [] { return std::string("/home/u/proj"); };
  const auto filed = agent_tools::tenet_add(
      services, Json{{"title", "简短"}, {"content", "回答先给结论"}, {"priority", "high"}}, tools::ToolCtx{.signals = signals});
  ASSERT_TRUE(filed && filed->success && filed->output);
  const std::string id = agent::extract_action_id(*filed->output).value_or("");
  ASSERT_FALSE(id.empty()) << *filed->output;
  // Kept as text, to show after each answer that the proposal has not changed in any field.
  const std::string details = Json(shell->pending_details(id).value()).dump();
  // The file itself is looked for, because tenets() gives an empty list both for a missing file
  // and for one that holds no tenets.
  const auto tenets_file = home.root() / "memory" / "tenets.json";

  // All the cases answer the same id one after another, so each answer must leave the proposal
  // usable for the next. The approvals come before the denial, so the last row also shows that an
  // earlier approval does not stick.
  const struct {
    const char* command;
    Json args;
    const char* answer;
    agent::SecurityAnswer recorded;
  } cases[] = {
      {"approve_once_security", {{"actionId", id}}, R"("approved")", agent::SecurityAnswer::Approved},
      // Nothing asked about a tool under the id: none is approved for the session, and the answer says so.
      {"approve_session_security", {{"actionId", id}, {"tool", "tenet_add"}}, R"("approved")", agent::SecurityAnswer::Approved},
      {"reject_security", {{"actionId", id}}, R"("rejected")", agent::SecurityAnswer::Denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto answered = registry.invoke(c.command, c.args);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->dump(), c.answer);
    EXPECT_EQ(agent::check_security_result(signals, id), c.recorded) << "recorded under the id as a security answer";
    auto still = shell->pending_details(id);
    ASSERT_TRUE(still) << "the proposal is still pending";
    EXPECT_EQ(Json(*still).dump(), details);
    EXPECT_FALSE(std::filesystem::exists(tenets_file)) << "no principle stored";
    // The empty conversation id is the one to check, since no prompt ties this id to a
    // conversation.
    EXPECT_FALSE(agent::is_session_approved(signals, "", "tenet_add"));
  }
  // The dialog's grant still finds the proposal whole and stores it as the tool filed it.
  EXPECT_EQ(registry.invoke("approve_pending", Json{{"actionId", id}})->dump(), R"("approved")");
  ASSERT_EQ(tenets().size(), 1u);
  EXPECT_EQ(tenets()[0].content, "回答先给结论");
  EXPECT_EQ(tenets()[0].priority, memory::TenetPriority::High);
  EXPECT_EQ(tenets()[0].project_path, "/home/u/proj");
}

// The refusal of a request for input is a mark: an answer that happens to read like the mark is an answer.
TEST_F(InteractionTest, UserInputAnswersAndRefusalsNeverMix) {
  const auto id = agent::user_input::add(signals, {.title = "Key", .prompt = "API key?", .input_type = "text",
                                                   .sensitive = true}, clock);
  EXPECT_EQ(in->submit_user_input(id, "first").value_or(""), "submitted");
  // A second answer given before anyone waits replaces the first, so the wait below returns this
  // text and not "first".
  EXPECT_EQ(in->submit_user_input(id, std::string(agent::kUserInputCancelled)).value_or(""), "submitted");
  // The answer is already there, so the wait returns at once. It comes back as a string even
  // though it equals the cancel mark; a real refusal comes back as nullopt, as further down.
  EXPECT_EQ(agent::wait_for_user_input_async(signals, id, {}, nullptr, clock),
            std::string(agent::kUserInputCancelled));
  // Collecting the answer ends the request, so a late one is refused.
  EXPECT_EQ(error_of(in->submit_user_input(id, "late")), "输入请求不存在或已过期: " + id);

  const auto refused = agent::user_input::add(signals, {.title = "t", .prompt = "p", .input_type = "text"}, clock);
  EXPECT_EQ(in->reject_user_input(refused).value_or(""), "cancelled");
  EXPECT_EQ(agent::wait_for_user_input_async(signals, refused, {}, nullptr, clock), std::nullopt);
  // Refusing an unknown id still answers "cancelled", whereas submitting to an unknown id is an
  // error.
  EXPECT_EQ(in->reject_user_input("never-filed").value_or(""), "cancelled");
}

TEST_F(InteractionTest, PermissionSwitchesAreWrittenWholeAndReachTheLiveCell) {
  const ToolPermissions off{false, false, false};
  EXPECT_TRUE(in->set_tool_permissions(off).has_value());
  // The comparison is with the whole file: all three keys, an indent of two spaces and no newline
  // at the end.
  EXPECT_EQ(read_text_file(home.root() / "cfg" / "tool_permissions.json").value_or(""),
            "{\n  \"file_access\": false,\n  \"web_search\": false,\n  \"system_automation\": false\n}");
  EXPECT_EQ(load_tool_permissions(home.root() / "cfg" / "tool_permissions.json"), off);
  EXPECT_EQ(automation.permissions(), off);

  // The manual run reads the live cell: file access is off now.
  auto denied = in->execute_tool("read_notes", Json{{"text", "x"}});
  // A denial is an ordinary result with success false, not an error of the call, so the two are
  // checked separately.
  ASSERT_TRUE(denied);
  EXPECT_FALSE(denied->success);
  EXPECT_EQ(denied->output, "");
  EXPECT_NE(denied->failure_text.find("Permission denied: "), std::string::npos);
  EXPECT_NE(denied->failure_text.find("file_read"), std::string::npos);
}

TEST_F(InteractionTest, UnwritablePermissionsFileChangesNothingInMemory) {
  std::filesystem::create_directories(home.root() / "blocked");
  // A plain file in the place of the folder makes any write below it fail, even for root, which a
  // read-only folder would not. The temporary stream is closed at the end of the statement, so the
  // file is there before the settings are made.
  std::ofstream(home.root() / "blocked" / "cfg") << "a file where the folder should be";
  InteractionDeps deps;
  // Declared before the Interaction that uses it, because the setter below captures it by
  // reference.
  app::Automation blocked_switches{settings_in(home.root() / "blocked" / "cfg")};
  deps.permissions = blocked_switches.permission_reader();
  deps.set_permissions = [&](const ToolPermissions& p) { return blocked_switches.set_permissions(p); };
  Interaction blocked(approvals, std::move(deps));
  auto refused = blocked.set_tool_permissions(ToolPermissions{false, false, true});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("保存权限设置失败: "));
  // The write comes first and the live switches follow only if it succeeds. Otherwise the program
  // would run with switches that a restart would lose.
  EXPECT_EQ(blocked_switches.permissions(), ToolPermissions{});
}

TEST_F(InteractionTest, ManualToolsRunThroughTheRegistryAndTheGate) {
  EXPECT_EQ(dump_of(in->execute_tool("echo", Json{{"text", "hi"}})), R"({"success":true,"output":"hi","error":""})");
  EXPECT_EQ(dump_of(in->execute_tool("quiet", Json::object())), R"({"success":true,"output":"","error":""})");

  // The variable keeps the lease for the rest of the test, so the second tool below runs while the
  // gate is still taken.
  auto held = gate->try_acquire(ResourceClass::ExecutionBody, LeaseKind::ExecutionBody, "execution-body:chat:1");
  ASSERT_TRUE(held);
  EXPECT_EQ(error_of(in->execute_tool("desktop_", Json::object())),
            "automation_busy: 任务执行正在被占用，请稍后再试（当前：任务执行）");
  EXPECT_TRUE(in->execute_tool("echo", Json::object()));  // no resource class: the gate is not asked
}

TEST_F(InteractionTest, KillingAnUnknownBackgroundTaskSaysSo) {
  EXPECT_EQ(error_of(in->kill_background_task("bg-404")), "后台任务 bg-404 不存在或已结束");
}

// The exact bytes of each answer through the registry, calls made in order: the status words as JSON
// strings, null for the switches, the records' keys in order. "{id}" stands for the action id of the call.
TEST_F(InteractionTest, CommandAnswersKeepTheirExactBytes) {
  CommandRegistry registry;
  register_interaction_commands(registry, in);
  const auto tenet = file_tenet(Json{{"priority", "low"}, {"project_path", "/p"}});
  const auto dropped = file_tenet(Json::object());
  const auto input = agent::user_input::add(signals, {.title = "t", .prompt = "p", .input_type = "text"}, clock);
  const auto refused = agent::user_input::add(signals, {.title = "t", .prompt = "p", .input_type = "text"}, clock);
  // The prompts have to be on record first: with one, a session answer can be bound to its tool
  // and says "session_approved"; without one, the same command is refused or, for a proposal's id,
  // says only "approved".
  for (const char* id : {"a1", "a2", "a3"}) agent::record_security_prompt(signals, id, {.conversation_id = "c", .tool = "write_file"});
  struct Case {
    const char* command;
    Json args;
    std::string want;
  };
  // The order counts: the details of a proposal are read before it is granted, since the grant
  // removes it.
  const Case cases[] = {
      {"get_pending_details", {{"actionId", tenet}}, R"({"action_id":"{id}","title":"Proposal","content":"Always answer briefly","kind":"tenet","metadata":{"priority":"low","project_path":"/p"}})"},
      {"approve_pending", {{"actionId", tenet}}, R"("approved")"},
      {"reject_pending", {{"actionId", dropped}}, R"("rejected")"},
      {"approve_once_security", {{"actionId", "a1"}}, R"("approved")"},
      {"approve_session_security", {{"actionId", "a2"}, {"tool", "write_file"}}, R"("session_approved")"},
      {"reject_security", {{"actionId", "a3"}}, R"("rejected")"},
      {"set_tool_permissions", {{"fileAccess", true}, {"webSearch", false}, {"systemAutomation", true}}, R"(null)"},
      {"submit_user_input", {{"actionId", input}, {"value", "v"}}, R"("submitted")"},
      {"reject_user_input", {{"actionId", refused}}, R"("cancelled")"},
      {"execute_tool", {{"toolName", "echo"}, {"params", {{"text", "hi"}}}}, R"({"success":true,"output":"hi","error":""})"},
      {"execute_tool", {{"toolName", "quiet"}, {"params", Json::object()}}, R"({"success":true,"output":"","error":""})"},
  };
  for (const auto& c : cases) {
    auto r = registry.invoke(c.command, c.args);
    // A refused command is reported and skipped, so the remaining cases still run and no missing
    // value is read.
    if (!r) {
      ADD_FAILURE() << c.command << ": " << r.error();
      continue;
    }
    std::string got = r->dump();
    // Filed ids are made at run time, so they are replaced before the comparison with fixed text.
    // Calls without an action id are compared as they are.
    if (c.args.contains("actionId")) {
      const std::string id = c.args["actionId"];
      got = velkor::testing::replace_all(got, id, "{id}");
    }
    EXPECT_EQ(got, c.want) << c.command << " " << c.args.dump();
  }
  EXPECT_EQ(registry.invoke("kill_background_task", Json{{"id", "bg-1"}}).error(), "后台任务 bg-1 不存在或已结束");

  // A task whose process has already ended ("{pid}" stands for its number).
  const pid_t gone = ::fork();
  // _exit ends the child without exit handlers and without flushing buffers copied from the
  // parent, which could print test output twice.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  // The child has to be reaped: until then it is a zombie whose number still counts as an existing
  // process, and the task would not look ended.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  // The command is only a label for the report; the child never ran it.
  ledger.register_task(tools::BackgroundTask{
      .id = "bg-7", .tool = "system_shell", .command = "sleep 100", .pid = static_cast<std::uint32_t>(gone)});
  auto killed = registry.invoke("kill_background_task", Json{{"id", "bg-7"}});
  ASSERT_TRUE(killed.has_value()) << killed.error();
  std::string text = killed->dump();
  const std::string pid = std::to_string(gone);
  if (const auto at = text.find(pid); at != std::string::npos) text.replace(at, pid.size(), "{pid}");
  EXPECT_EQ(text, R"("后台任务 bg-7（sleep 100，PID {pid}）已自行结束（清理账本条目）；终止报告已写入其输出日志，Agent 侧不会误判为失败重跑")");
}

TEST(RefineStreamFilter, PassesTheSummaryAndEverythingAToolCallShowsDropsTheRest) {
  namespace ev = agent::events;
  struct Case {
    agent::VelkorEvent event;
    bool passes;
  };
  const Case cases[] = {
      {ev::LlmTextDelta{.text = "sum"}, true},
      {ev::ToolCallStart{.call_id = "c", .tool_name = "shell"}, true},
      {ev::ToolCallEnd{}, true},
      {ev::SecurityCheck{.action_id = "a", .tool = "shell"}, true},
      {ev::PromptTimeout{.action_id = "a"}, true},
      {ev::UserInputRequest{.action_id = "a"}, true},
      {ev::ExecutionProgress{}, false},
      {ev::Warning{.code = "w"}, false},
      {ev::TokenUsage{}, false},
  };
  // A new counter is made for each case, so an event let through counts exactly 1 and a dropped
  // one 0.
  class Counting final : public agent::EventEmitter {
   public:
    int seen = 0;
    void emit(const agent::VelkorEvent&) override { ++seen; }
  };
  for (const auto& c : cases) {
    auto inner = std::make_shared<Counting>();
    RefineStreamFilter filter(inner);
    filter.emit(c.event);
    EXPECT_EQ(inner->seen, c.passes ? 1 : 0) << agent::event_type(c.event);
  }
}

}  // namespace
}  // namespace velkor::shell::interaction

namespace velkor::shell::interaction {
using namespace velkor::app;
using namespace velkor::app::interaction;
namespace {

// Keeps only the type names, in the order of arrival, which is enough to check what was passed on
// and in which sequence.
class Recording final : public agent::EventEmitter {
 public:
  void emit(const agent::VelkorEvent& e) override { types.emplace_back(agent::event_type(e)); }
  std::vector<std::string> types;
};

// A refine over a real shelf and database; the runner stands in for the agent's turn.
class RefineTest : public ::testing::Test {
 protected:
  RefineTest() {
    shelf::ShelfDeps sd;
    sd.database = db;
    sd.signals = signals;
    sd.agents = agents;
    shelf_ = std::make_shared<shelf::Shelf>(std::move(sd));
    deps.claim_stage = velkor::testing::stage_claim_over(signals);
    deps.gate = gate;
    deps.shelf = shelf_;
    deps.events = events;
    deps.run_events = window;
    // Plays the model's turn: records what it was asked, sends two events the window should see
    // with one it should not between them, and returns the scripted reply. The script is read
    // through this at every call, so tests can change reply and during after the refine has been
    // built.
    deps.runner = [this](shelf::AgentKind, std::string_view instruction, std::shared_ptr<agent::EventEmitter> sink,
                         std::chrono::seconds limit) -> std::expected<RefineReply, CodedError> {
      seen_instruction = std::string(instruction);
      seen_limit = limit;
      sink->emit(agent::events::LlmTextDelta{.text = "Title"});
      sink->emit(agent::events::ExecutionProgress{});
      sink->emit(agent::events::ToolCallStart{.call_id = "c", .tool_name = "shell"});
      // Runs while the refine is still in progress, so a hook can look at the state in the middle
      // of a run, or throw as a broken turn would.
      if (during) during();
      return reply;
    };
  }

  velkor::testing::TempHome home;
  std::shared_ptr<store::Database> db =
      std::make_shared<store::Database>(store::DatabaseOptions{.path = home.root() / "velkor.db"});
  SharedSignals signals;
  // Shared with the shelf: a session that a test installs here is the one the shelf and the refine
  // work on.
  std::shared_ptr<shelf::MemoryAgentSlots> agents = std::make_shared<shelf::MemoryAgentSlots>();
  std::shared_ptr<AutomationGate> gate = AutomationGate::create();
  std::shared_ptr<shelf::Shelf> shelf_;
  std::shared_ptr<Recording> events = std::make_shared<Recording>();
  std::shared_ptr<Recording> window = std::make_shared<Recording>();
  std::expected<RefineReply, CodedError> reply = RefineReply{"Title\n\nthe summary", true};
  std::function<void()> during;
  std::string seen_instruction;
  std::chrono::seconds seen_limit{0};
  RefineDeps deps;

  // The refine over the deps as they are at its first call, one for the whole test.
  const SessionRefine& refine() {
    // Built late so that a test can still change deps first. There is one instance because a hook
    // that asks whether a refine is active has to ask the one that is running.
    if (!refine_) refine_ = std::make_unique<const SessionRefine>(deps);
    return *refine_;
  }

 private:
  std::unique_ptr<const SessionRefine> refine_;
};

TEST_F(RefineTest, DistillsMirrorsAndShowsOnlyTheSummaryAndToolActivity) {
  session::Session s = session::Session::create();
  for (int i = 0; i < 37; ++i) s.push_user("message " + std::to_string(i));
  agents->install(shelf::AgentKind::Leader, s);

  EXPECT_EQ(refine().run().value_or(""), "上下文已提炼（原始 37 条已存档）。");
  EXPECT_TRUE(seen_instruction.starts_with("开始进行上下文提炼"));
  // No connection is set in deps, so the fixed limit applies.
  EXPECT_EQ(seen_limit, std::chrono::seconds(90));
  // The runner sent three events; the progress event between these two was filtered out.
  EXPECT_EQ(window->types, (std::vector<std::string>{"llm_text_delta", "tool_call_start"}));
  EXPECT_EQ(events->types, (std::vector<std::string>{"refine_executing", "session_refined", "direct_response"}));
  auto stored = shelf_->read_mirror(s.id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->second.refined);
  // The 37 messages have become a single one that carries the summary.
  EXPECT_EQ(stored->second.messages.size(), 1u);
  EXPECT_EQ(signals.execution_stage(), kStageIdle);
  EXPECT_FALSE(refine().active());

  // A second refine keeps the first summary's conversation and appends.
  s.push_user("after");
  ASSERT_TRUE(refine().run());
  EXPECT_TRUE(shelf_->read_mirror(s.id)->second.refined);
}

// The condensed history holds no question of the user's to take a title from: the conversation is listed
// with the title its row stores, the one a restart shows, while it is active, once a new chat shelves it,
// and after a restart reads the shelf back from the database file. One stored with none keeps the title
// its messages gave, in the list and in its row.
TEST_F(RefineTest, ARefinedConversationIsListedWithTheTitleARestartShows) {
  // Gives a fixed text for a missing conversation, so the test fails with a readable difference
  // and not with an exception.
  const auto listed_title = [](shelf::Shelf& on, const std::string& id) {
    const Json listing(on.list_sessions());
    for (const auto& item : listing["items"]) {
      if (item["id"] == id) return item["title"].get<std::string>();
    }
    return std::string("(not listed)");
  };
  // In the first case a row is stored while only the first question exists, and its title stays.
  // In the second nothing is stored before the refine, so the title comes from the latest
  // question.
  const struct {
    const char* label;
    bool flushed_first;  // a run answered the first question before the second was asked
    const char* title;
  } cases[] = {
      {"stored after the first question", true, "帮我重构登录模块"},
      {"stored with no title", false, "再补上单元测试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    session::Session s = session::Session::create();
    s.push_user("帮我重构登录模块");
    s.push_assistant({session::ContentBlock::text("好的，先看结构。")});
    agents->install(shelf::AgentKind::Leader, s);
    if (c.flushed_first) shelf_->flush_active_mirror();
    s.push_user("再补上单元测试");
    s.push_assistant({session::ContentBlock::text("已补上。")});
    agents->install(shelf::AgentKind::Leader, s);

    ASSERT_TRUE(refine().run());
    EXPECT_EQ(listed_title(*shelf_, s.id), c.title) << "active";
    ASSERT_TRUE(shelf_->new_chat(std::nullopt));
    EXPECT_EQ(listed_title(*shelf_, s.id), c.title) << "shelved by a new chat";
    // The second shelf shares only the database and the signals with the first. Its agent slots
    // are empty, so the title can come only from what was stored.
    shelf::ShelfDeps again;
    again.database = db;
    again.signals = signals;
    again.agents = std::make_shared<shelf::MemoryAgentSlots>();
    shelf::Shelf restarted(std::move(again));
    restarted.start_up();
    EXPECT_EQ(listed_title(restarted, s.id), c.title) << "after a restart";
  }
}

// A remote model keeps the fixed limit; a local one, which may have to load first, gets its configured
// time-out (at least 900 s) plus 60 s.
TEST(RefineTimeLimit, LocalModelsGetTheirLoadingTime) {
  using std::chrono::seconds;
  struct Case {
    std::optional<RefineConnection> connection;
    seconds fallback;
    seconds expected;
  };
  // For a local address the limit is max(configured, 900) + 60: 300 gives 960 and 1200 gives 1260,
  // whatever the fallback. An address in a private network counts as local too. The remote one
  // keeps 90 although 1200 is configured.
  const std::vector<Case> cases = {
      {std::nullopt, seconds(90), seconds(90)},
      {RefineConnection{"https://api.example.com/v1", 1200, std::nullopt}, seconds(90), seconds(90)},
      {RefineConnection{"http://127.0.0.1:11434/v1", 300, std::nullopt}, seconds(90), seconds(960)},
      {RefineConnection{"http://localhost:8080", 1200, std::nullopt}, seconds(60), seconds(1260)},
      {RefineConnection{"http://192.168.1.20:8000/v1", 300, std::nullopt}, seconds(60), seconds(960)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refine_time_limit(c.connection, c.fallback), c.expected)
        << (c.connection ? c.connection->base_url : std::string("no connection"));
  }
}

TEST_F(RefineTest, TheRunnerIsGivenTheLimitOfTheModelInUse) {
  auto s = session::Session::create();
  s.push_user("keep");
  agents->install(shelf::AgentKind::Leader, s);
  // Has to be set before the first call of refine(), which copies deps. The local address with 300
  // s gives 900 + 60 = 960.
  deps.connection = [](shelf::AgentKind) { return std::optional<RefineConnection>(RefineConnection{"http://127.0.0.1:11434/v1", 300, std::nullopt}); };
  ASSERT_TRUE(refine().run());
  EXPECT_EQ(seen_limit, std::chrono::seconds(960));
}

TEST_F(RefineTest, RefusalsAndFailuresLeaveTheConversationAndTheStageAsTheyWere) {
  // With no session installed the refine stops before it emits anything, and the stage is idle.
  EXPECT_EQ(error_of(refine().run()), "No active agent — refine requires an active session.");
  EXPECT_EQ(signals.execution_stage(), kStageIdle);
  EXPECT_TRUE(events->types.empty());

  auto s = session::Session::create();
  s.push_user("keep");
  agents->install(shelf::AgentKind::Leader, s);
  // Runs inside the first refine, on the same thread. The nested call must be refused at once,
  // since waiting for the outer one would never end.
  during = [&] {
    EXPECT_TRUE(refine().active());
    EXPECT_EQ(signals.execution_stage(), kStageRunning);
    EXPECT_EQ(error_of(refine().run()), "提炼进行中，请等待当前提炼完成后再试。");
  };
  // A reply of blanks only counts as no summary, even though the turn itself returned without an
  // error.
  reply = RefineReply{" \n ", true};
  EXPECT_EQ(error_of(refine().run()), "提炼失败：未产出有效摘要。");
  during = nullptr;
  // The argument of the code appears in the text as "90s", after the prefix that other failed
  // refines carry too.
  reply = std::unexpected(coded(TextCode::RefineTimedOut, "90"));
  EXPECT_EQ(error_of(refine().run()), "提炼失败：提炼超时（90s）。");
  EXPECT_FALSE(shelf_->read_mirror(s.id));  // nothing distilled, nothing mirrored
  // A turn that throws: the exception leaves the refine, which gives the stage back on its way out.
  during = [] { throw std::runtime_error("the turn broke"); };
  EXPECT_THROW((void)refine().run(), std::runtime_error);
  // Stage and active mark are both given back while the exception passes through; if either stayed
  // set, later refines would be refused.
  EXPECT_EQ(signals.execution_stage(), kStageIdle);
  EXPECT_FALSE(refine().active());
  during = nullptr;

  // The end phase of a turn has a refusal of its own, so the user can tell it from a refine
  // already in progress.
  signals.set_execution_stage(kStageFinalizing);
  EXPECT_EQ(error_of(refine().run()), "当前轮次仍在收尾（记忆写入 / 自动提炼），请稍候再试。");
  // Set back to idle first, so that only the lease taken next can be the reason for the refusal.
  signals.set_execution_stage(kStageIdle);
  auto held = gate->try_acquire(ResourceClass::ExecutionBody, LeaseKind::ExecutionBody, "execution-body:chat:1");
  EXPECT_TRUE(error_of(refine().run()).starts_with("automation_busy: "));
  // A refine turned away by the gate must not stay marked as active, or it would block the next
  // one.
  EXPECT_FALSE(refine().active());
}

}  // namespace
}  // namespace velkor::shell::interaction
