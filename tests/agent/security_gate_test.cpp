/*
 * Pins whether a tool call may run and how the gate waits for the user. check_tool_security weighs
 * the permission policy, the current switches and the SecurityGuard's verdict; if a question
 * remains, it emits a security_check event and waits for an answer recorded in SharedSignals under
 * that event's action id. GateRig answers from a script inside the emitter's reaction, while other
 * tests answer during a fake sleep or from a second thread. InputRig serves the similar wait for
 * typed input, where the request is opened before the wait.
 */
#include "agent/security_gate.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>
#include <unordered_map>

#include "agent/pending_approvals.hpp"
#include "recording_emitter.hpp"
#include "scripted_clock.hpp"

namespace velkor::agent {
namespace {

using velkor::testing::RecordingEmitter;
using velkor::testing::ScriptedClock;

class FakeGuard final : public SecurityGuard {
 public:
  std::unordered_map<std::string, GuardVerdict> verdicts;
  // A tool without an entry is allowed, so a test names only the tools whose verdict matters to
  // it.
  GuardVerdict check(std::string_view tool_name, const Json&) const override {
    auto it = verdicts.find(std::string(tool_name));
    return it == verdicts.end() ? GuardVerdict::allow() : it->second;
  }
};

// What the registry declares; the policy and the switches both read it.
const std::vector<std::pair<std::string, ToolCategory>> kDeclared = {
    {"Read", ToolCategory::FileAccess},       {"Grep", ToolCategory::FileAccess},
    {"web_search", ToolCategory::WebSearch},  {"system_shell", ToolCategory::SystemAutomation},
    {"memory_recent", ToolCategory::General},
};

constexpr ToolPermissions kAllOn{true, true, true};
// The first flag is file access and the third is system commands, as the prompts for Read and
// system_shell show.
constexpr ToolPermissions kFileOff{false, true, true};

// One loop's view of the gate, with a user who answers each prompt from a script as it appears: true
// approves (once, unless `session_answers`), false denies, nothing never answers.
struct GateRig {
  // The argument sets the policy's switches only. The member `switches` feeds the gate's second
  // layer and stays all on until a test changes it, so each layer can be made to ask alone.
  explicit GateRig(ToolPermissions policy_switches = kAllOn)
      : policy(PermissionPolicy(policy_switches).with_categories(kDeclared)) {}

  // An empty result means the call may run, so EXPECT_FALSE on it stands for permission and
  // EXPECT_TRUE for a refusal. The gate is built anew from the current members, which lets a test
  // change the conversation, the switches or the script between calls, while denials and notices
  // add up.
  std::optional<ToolResult> check(const std::string& tool, const Json& args = Json::object()) {
    const SecurityGate gate{.signals = signals, .conversation_id = conversation, .policy = policy,
                            .categories = categories, .switches = switches, .guard = guard, .stop = cancel.token(),
                            .emitter = quiet ? nullptr : &emitter, .clock = clock};
    return check_tool_security(gate, tool, args, denials, notices);
  }

  // Called by the emitter inside emit, on the thread that runs the check, so a scripted answer is
  // on record by the time emit returns.
  void answer(const VelkorEvent& event) {
    const auto* prompt = std::get_if<events::SecurityCheck>(&event);
    if (prompt == nullptr) return;
    // Kept even when the script has no answer, so that a test can answer this prompt later, during
    // the wait.
    last_action_id = prompt->action_id;
    if (answers.empty()) return;
    // An empty optional uses up its place in the script without answering. This lets a test tell a
    // prompt that was shown and ignored from one that never appeared.
    const std::optional<bool> next = answers.front();
    answers.pop_front();
    // A session answer records the tool for the conversation before it releases the prompt.
    if (next && *next && session_answers) approve_session_tool(signals, conversation, prompt->tool);
    if (next) set_security_result(signals, prompt->action_id, *next, clock);
  }

  SharedSignals signals;
  std::string conversation = "conv-1";
  PermissionPolicy policy;
  ToolCategories categories{kDeclared};
  // An empty optional is a state of its own, no switches given, and differs from all off or all
  // on: a low or medium confirm then has no open switch to pass by.
  std::optional<ToolPermissions> switches = kAllOn;
  FakeGuard guard;
  CancelFlag cancel;
  ScriptedClock clock;
  bool quiet = false;
  bool session_answers = false;  // approvals answer "for the session" rather than "once"
  std::deque<std::optional<bool>> answers;
  std::string last_action_id;
  // The reaction holds `this`, so a rig has to stay where it was built: the emitter of a copy
  // would go on answering into the first rig. It touches only members declared above it.
  RecordingEmitter emitter{[this](const VelkorEvent& e) { answer(e); }};
  std::uint32_t denials = 0;
  std::vector<std::string> notices;
};

const std::string kReadNeedsFiles = "工具 'Read' 需要「文件读写」权限，该权限当前已关闭";
// The questions are the user's: Chinese, naming the permission and what the call (here on "/w") would do.
const std::string kPolicyQuestion = "工具 'Read' 需要「文件读写」权限，该权限当前已关闭。将访问：/w";
const std::string kGrepSwitchQuestion = "工具 'Grep' 的「文件读写」权限已关闭。是否临时放行此操作?将访问：/w";
const std::string kRulesNotice = "⚠ 安全规则拦截：will recursively delete directory: /w。此路径不可行，请改用替代方法。";
const std::string kRulesRefusal = "安全规则拦截:will recursively delete directory: /w";
// A refusal by the user is the call's result alone: no notice is added to the conversation.
std::string user_refusal(const std::string& what) {
  return "用户拒绝了此操作：" + what + "。此调用没有执行。不要重试同一调用；可改用其他方法完成任务，或先询问用户。";
}
const std::string kUserRefusal = user_refusal("will recursively delete directory: /w");

// Joined to a permission's reason in two ways: on a line of its own in the question, after a
// full-width semicolon in the refusal.
const std::string kDelete = "will recursively delete directory: /w";

// Fixes the id and the reason, so the rows of the table differ only in the risk.
GuardVerdict confirm(RiskLevel risk) {
  return GuardVerdict::confirm("req-1", "will recursively delete directory: /w", risk);
}

struct GateCase {
  const char* name;
  // The policy's switches and the gate's own `switches` are set apart so that a row can choose
  // which layer asks. Where both have file access off, the expected question is the policy's
  // alone.
  ToolPermissions policy_switches;
  std::optional<ToolPermissions> switches;
  std::string tool;
  GuardVerdict verdict;
  // Stands for an approval for the whole conversation given before the call. approved_after must
  // equal it in every row, because the scripted answers here allow only once.
  bool approved_before;
  std::deque<std::optional<bool>> answers;
  // expected
  std::optional<std::string> refusal;
  std::vector<std::pair<std::string, RiskLevel>> prompts;  // reason and risk of each prompt shown
  std::vector<std::string> notices;
  bool approved_after;
};

// The rows fix an order of precedence. A block refuses at once, even for an approved tool.
// Otherwise a closed permission asks, first through the policy and then through the switch, unless
// the tool is approved for the conversation. A high or critical confirm asks in spite of approvals
// and open switches. A refusal by the user leaves no notice, whereas a block and a wait that ran
// out on the policy or the rules do; an unanswered switch prompt leaves none.
TEST(CheckToolSecurity, GateTable) {
  // A low or medium confirm passes where the tool is already permitted: by an open switch, an
  // earlier approval or the user's yes to the permission question of the same call. Without such a
  // permit, as for a general tool or with no switches given, it becomes a question itself.
  const std::vector<GateCase> cases = {
      {"everything allows", kAllOn, kAllOn, "Read", GuardVerdict::allow(), false, {}, std::nullopt, {}, {}, false},
      {"policy prompt approved, rules still consulted", kFileOff, kFileOff, "Read", GuardVerdict::allow(), false,
       {true}, std::nullopt, {{kPolicyQuestion, RiskLevel::Medium}}, {}, false},
      // The rules' refusal is known before anyone is asked: nothing is put to the user.
      {"policy would ask but rules block", kFileOff, kFileOff, "Read", GuardVerdict::block("path outside workspace"),
       false, {}, "path outside workspace", {}, {build_security_warning("path outside workspace")}, false},
      {"policy prompt denied", kFileOff, kFileOff, "Read", GuardVerdict::allow(), false, {false},
       user_refusal(kReadNeedsFiles), {{kPolicyQuestion, RiskLevel::Medium}}, {}, false},
      {"policy prompt unanswered", kFileOff, std::nullopt, "Read", GuardVerdict::allow(), false, {std::nullopt},
       "权限审批超时: " + kReadNeedsFiles, {{kPolicyQuestion, RiskLevel::Medium}},
       {"⚠ 权限审批超时：" + kReadNeedsFiles + "。用户未作答，此操作没有执行；请改用其他方法，或先询问用户。"}, false},
      {"earlier approval spares the policy prompt", kFileOff, kFileOff, "Read", GuardVerdict::allow(), true, {},
       std::nullopt, {}, {}, true},
      {"switch prompt approved", kAllOn, kFileOff, "Grep", GuardVerdict::allow(), false, {true}, std::nullopt,
       {{kGrepSwitchQuestion, RiskLevel::Medium}}, {}, false},
      {"policy approval of this call passes a medium confirm", kFileOff, kFileOff, "Read", confirm(RiskLevel::Medium),
       false, {true}, std::nullopt, {{kPolicyQuestion, RiskLevel::Medium}}, {}, false},
      {"switch prompt denied", kAllOn, kFileOff, "Grep", GuardVerdict::allow(), false, {false},
       user_refusal("工具 'Grep' 的「文件读写」权限已关闭，用户未临时放行"), {{kGrepSwitchQuestion, RiskLevel::Medium}}, {},
       false},
      {"switch prompt unanswered", kAllOn, kFileOff, "Grep", GuardVerdict::allow(), false, {std::nullopt},
       "权限不足: 工具 'Grep' 的「文件读写」权限已关闭", {{kGrepSwitchQuestion, RiskLevel::Medium}}, {}, false},
      {"no switch guards a general tool", kAllOn, ToolPermissions{false, false, false}, "memory_recent",
       GuardVerdict::allow(), false, {}, std::nullopt, {}, {}, false},
      {"block applies to an approved tool", kAllOn, kAllOn, "system_shell", GuardVerdict::block("command too long"),
       true, {}, "command too long", {}, {build_security_warning("command too long")}, true},
      {"medium confirm passes an open switch", kAllOn, kAllOn, "Read", confirm(RiskLevel::Medium), false, {},
       std::nullopt, {}, {}, false},
      {"high confirm asks with its risk, confirmed", kAllOn, kAllOn, "Read", confirm(RiskLevel::High), false, {true},
       std::nullopt, {{"will recursively delete directory: /w", RiskLevel::High}}, {}, false},
      {"high confirm refused by the user", kAllOn, kAllOn, "Read", confirm(RiskLevel::High), false, {false}, kUserRefusal,
       {{"will recursively delete directory: /w", RiskLevel::High}}, {}, false},
      {"confirm on a general tool asks", kAllOn, kAllOn, "memory_recent", confirm(RiskLevel::Medium), false, {false},
       kUserRefusal, {{"will recursively delete directory: /w", RiskLevel::Medium}}, {}, false},
      {"confirm without switches asks", kAllOn, std::nullopt, "Read", confirm(RiskLevel::Low), false, {true},
       std::nullopt, {{"will recursively delete directory: /w", RiskLevel::Low}}, {}, false},
      {"low confirm passes an approved tool", kAllOn, std::nullopt, "memory_recent", confirm(RiskLevel::Low), true, {},
       std::nullopt, {}, {}, true},
      {"critical confirm asks even an approved tool", kAllOn, kAllOn, "system_shell", confirm(RiskLevel::Critical),
       true, {std::nullopt}, kRulesRefusal, {{"will recursively delete directory: /w", RiskLevel::Critical}},
       {kRulesNotice}, true},
      // Several layers that ask are one question: every reason in it, the highest risk, one answer.
      {"policy and a high confirm ask once, approved", kFileOff, kFileOff, "Read", confirm(RiskLevel::High), false,
       {true}, std::nullopt, {{kPolicyQuestion + "\n" + kDelete, RiskLevel::High}}, {}, false},
      {"policy and a high confirm ask once, refused", kFileOff, kFileOff, "Read", confirm(RiskLevel::High), false,
       {false}, user_refusal(kReadNeedsFiles + "；" + kDelete), {{kPolicyQuestion + "\n" + kDelete, RiskLevel::High}},
       {}, false},
      {"policy and a critical confirm unanswered: told as the permission's", kFileOff, std::nullopt, "Read",
       confirm(RiskLevel::Critical), false, {std::nullopt}, "权限审批超时: " + kReadNeedsFiles,
       {{kPolicyQuestion + "\n" + kDelete, RiskLevel::Critical}},
       {"⚠ 权限审批超时：" + kReadNeedsFiles + "。用户未作答，此操作没有执行；请改用其他方法，或先询问用户。"}, false},
      {"switch and a critical confirm ask once", kAllOn, kFileOff, "Grep", confirm(RiskLevel::Critical), false, {false},
       user_refusal("工具 'Grep' 的「文件读写」权限已关闭，用户未临时放行；" + kDelete),
       {{kGrepSwitchQuestion + "\n" + kDelete, RiskLevel::Critical}}, {}, false},
      {"policy and a medium confirm: the permission's answer allows the tool", kFileOff, kFileOff, "Read",
       confirm(RiskLevel::Medium), false, {false}, user_refusal(kReadNeedsFiles), {{kPolicyQuestion, RiskLevel::Medium}},
       {}, false},
      {"an approved tool's high confirm asks the rules' question alone", kFileOff, kFileOff, "Read",
       confirm(RiskLevel::High), true, {true}, std::nullopt, {{kDelete, RiskLevel::High}}, {}, true},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    GateRig rig(c.policy_switches);
    rig.switches = c.switches;
    rig.guard.verdicts[c.tool] = c.verdict;
    rig.answers = c.answers;
    // Recorded directly in the signals before the check, so it uses up no scripted answer and
    // shows no prompt.
    if (c.approved_before) approve_session_tool(rig.signals, rig.conversation, c.tool);

    const auto refused = rig.check(c.tool, Json{{"path", "/w"}});

    if (c.refusal) {
      ASSERT_TRUE(refused);
      EXPECT_EQ(*refused, ToolResult::failure(*c.refusal));
      // A refused call counts once, whether a rule, the user or the end of the wait refused it.
      EXPECT_EQ(rig.denials, 1u);
    } else {
      EXPECT_FALSE(refused) << refused->error.value_or("");
      EXPECT_EQ(rig.denials, 0u);
    }
    std::vector<std::pair<std::string, RiskLevel>> prompts;
    for (const auto& p : rig.emitter.of<events::SecurityCheck>()) prompts.emplace_back(p.reason, p.risk);
    EXPECT_EQ(prompts, c.prompts);
    EXPECT_EQ(rig.notices, c.notices);
    EXPECT_EQ(is_session_approved(rig.signals, rig.conversation, c.tool), c.approved_after);
    // Shows that each scripted entry met a prompt, the empty ones included.
    EXPECT_TRUE(rig.answers.empty());
    EXPECT_LE(prompts.size(), 1u) << "a call is put to the user at most once";
  }
}

TEST(CheckToolSecurity, PromptEventsCarryTheCallAndTheHudLine) {
  GateRig rig(kFileOff);
  rig.answers = {true};
  EXPECT_FALSE(rig.check("Read", Json{{"path", "/tmp/a b"}, {"limit", 3}}));
  const auto json = rig.emitter.json();
  // Exactly two events: an answered prompt is not followed by a prompt_timeout.
  ASSERT_EQ(json.size(), 2u);
  // The id is not known beforehand, so it is taken from the event and put into the expected
  // object; only its length is checked.
  const std::string action_id = json[0]["action_id"];
  EXPECT_EQ(action_id.size(), 36u);
  // The arguments travel as a string of JSON, not as a nested object, and keep the order of the
  // call: path before limit.
  EXPECT_EQ(json[0], (Json{{"type", "security_check"},
                           {"action_id", action_id},
                           {"tool", "Read"},
                           {"params", R"({"path":"/tmp/a b","limit":3})"},
                           {"risk", "medium"},
                           {"reason", "工具 'Read' 需要「文件读写」权限，该权限当前已关闭。将访问：/tmp/a b"}}));
  EXPECT_EQ(json[1], (Json{{"type", "hud_update"}, {"text", "Read — 需要确认"}, {"phase", "security"}}));
}

// Two shell commands are two different questions: each names its own command.
TEST(CheckToolSecurity, EachPromptNamesWhatItsCallWouldDo) {
  GateRig rig(ToolPermissions{true, true, false});
  // Leaves the policy as the only layer with a permission question for these calls.
  rig.switches = std::nullopt;
  rig.answers = {false, false};
  EXPECT_TRUE(rig.check("system_shell", Json{{"command", "ls -la"}}));
  EXPECT_TRUE(rig.check("system_shell", Json{{"command", "rm -rf build"}}));
  const auto prompts = rig.emitter.of<events::SecurityCheck>();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0].reason, "工具 'system_shell' 需要「系统命令与桌面」权限，该权限当前已关闭。将执行命令：ls -la");
  EXPECT_EQ(prompts[1].reason, "工具 'system_shell' 需要「系统命令与桌面」权限，该权限当前已关闭。将执行命令：rm -rf build");
}

TEST(CheckToolSecurity, SwitchPromptHudLine) {
  GateRig rig;
  rig.switches = kFileOff;
  rig.answers = {true};
  EXPECT_FALSE(rig.check("Grep"));
  // Uses at(), which throws if no HUD event came, where plain indexing of an empty vector would be
  // undefined.
  EXPECT_EQ(rig.emitter.of<events::HudUpdate>().at(0).text, "Grep — 权限已关闭");
}

// "Allow once" is one call: the next call of the same tool asks again, at either prompt.
TEST(CheckToolSecurity, AllowOnceCoversOnlyTheCallItWasAskedFor) {
  for (const bool policy_prompt : {true, false}) {
    SCOPED_TRACE(policy_prompt ? "policy prompt" : "switch prompt");
    GateRig rig(policy_prompt ? kFileOff : kAllOn);
    rig.switches = kFileOff;
    // The second answer is a denial, so a first approval that wrongly carried over would show
    // twice: the second call would pass and only one prompt would be counted.
    rig.answers = {true, false};
    const std::string tool = policy_prompt ? "Read" : "Grep";
    EXPECT_FALSE(rig.check(tool));
    EXPECT_TRUE(rig.check(tool));
    EXPECT_EQ(rig.emitter.of<events::SecurityCheck>().size(), 2u);
    EXPECT_FALSE(is_session_approved(rig.signals, rig.conversation, tool));
  }
}

TEST(CheckToolSecurity, ApprovalsBelongToTheirConversation) {
  GateRig rig(kFileOff);
  rig.answers = {true};
  // From here an approval is stored for conv-1 and Read before the prompt is released, so the
  // second check finds it. The script is empty by then, so a second prompt would go unanswered and
  // refuse the call.
  rig.session_answers = true;
  EXPECT_FALSE(rig.check("Read"));
  EXPECT_FALSE(rig.check("Read"));  // no second prompt in the same conversation
  EXPECT_EQ(rig.emitter.of<events::SecurityCheck>().size(), 1u);
  rig.session_answers = false;

  // Same tool and same signals with only the conversation changed, and the stored approval no
  // longer applies.
  rig.conversation = "conv-2";
  rig.answers = {false};
  EXPECT_TRUE(rig.check("Read"));
  EXPECT_EQ(rig.emitter.of<events::SecurityCheck>().size(), 2u);

  clear_session_approvals(rig.signals, "conv-1");
  EXPECT_FALSE(is_session_approved(rig.signals, "conv-1", "Read"));
}

TEST(CheckToolSecurity, CancelledRunRefusesWithoutPolling) {
  GateRig rig(kFileOff);
  // Cancelled before the check starts, so the stop is already set when the wait would begin.
  rig.cancel.cancel();
  const auto refused = rig.check("Read");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, "用户取消了操作");
  // A stopped run asks the model nothing more: no notice is left for a next request.
  EXPECT_EQ(rig.notices, std::vector<std::string>());
  // The prompt is still announced and then withdrawn. The closing event repeats the action id of
  // the first, which tells a listener which prompt has ended.
  EXPECT_EQ(rig.emitter.types(), (std::vector<std::string>{"security_check", "hud_update", "prompt_timeout"}));
  const auto events = rig.emitter.json();
  EXPECT_EQ(events[2]["action_id"], events[0]["action_id"]);
  EXPECT_EQ(rig.clock.sleeps(), 0);
}

TEST(CheckToolSecurity, UnansweredPromptEndsAfterFiveMinutes) {
  GateRig rig;
  rig.switches = kFileOff;
  // The script is empty, so the prompt appears and nobody answers. The 300 seconds pass on the
  // fake clock, without real waiting.
  const auto refused = rig.check("Grep");
  ASSERT_TRUE(refused);
  // One wait for the answer, as long as the prompt's life: nothing looks again on a timer.
  EXPECT_EQ(rig.clock.sleeps(), 1);
  EXPECT_EQ(rig.clock.fake.total_slept(), std::chrono::seconds(300));
  EXPECT_EQ(rig.emitter.types().back(), "prompt_timeout");
}

TEST(CheckToolSecurity, AnswerRecordedWhileWaitingEndsTheWait) {
  GateRig rig;
  rig.guard.verdicts["system_shell"] = confirm(RiskLevel::High);
  // Runs at the start of the sleep, before the fake time moves. The reaction has stored the action
  // id by then, because the prompt is emitted before the wait.
  rig.clock.on_sleep = [&](int n) {
    if (n == 1) set_security_result(rig.signals, rig.last_action_id, true, rig.clock);
  };
  EXPECT_FALSE(rig.check("system_shell"));
  EXPECT_EQ(rig.clock.sleeps(), 1);
  // The answer was consumed by the read.
  EXPECT_EQ(check_security_result(rig.signals, rig.last_action_id, rig.clock), SecurityAnswer::NoAnswerYet);
}

TEST(CheckToolSecurity, WithoutEmitterThePromptWaitsUnannounced) {
  GateRig rig(kFileOff);
  // Passes a null emitter, so the rig's reaction never runs and nothing can answer. The gate must
  // still wait once and then refuse as for any unanswered prompt.
  rig.quiet = true;
  const auto refused = rig.check("Read");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, "权限审批超时: " + kReadNeedsFiles);
  EXPECT_EQ(rig.clock.sleeps(), 1);
}

// The user answers from another thread (a window command) on the real clock.
TEST(CheckToolSecurity, AnswerFromAnotherThread) {
  SharedSignals signals;
  const PermissionPolicy policy = PermissionPolicy(kAllOn).with_categories(kDeclared);
  const ToolCategories categories(kDeclared);
  FakeGuard guard;
  guard.verdicts["system_shell"] = confirm(RiskLevel::Critical);
  // Carries the action id from the thread that emits the prompt to the one that answers. A promise
  // can be set only once, so a second prompt would throw from the reaction.
  std::promise<std::string> asked;
  RecordingEmitter emitter([&](const VelkorEvent& e) {
    if (const auto* p = std::get_if<events::SecurityCheck>(&e)) asked.set_value(p->action_id);
  });
  // The lambda owns the future and is mutable because get() changes it.
  std::thread user([&signals, question = asked.get_future()]() mutable {
    // Bounds the wait, so that if no prompt ever comes this thread ends and the join below
    // returns.
    if (question.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return;
    set_security_result(signals, question.get(), false);
  });
  CancelFlag cancel;
  const SecurityGate gate{.signals = signals, .conversation_id = "c", .policy = policy, .categories = categories,
                          .switches = kAllOn, .guard = guard, .stop = cancel.token(), .emitter = &emitter};
  std::uint32_t denials = 0;
  std::vector<std::string> notices;
  const auto refused = check_tool_security(gate, "system_shell", Json{{"command", "rm -rf /w"}}, denials, notices);
  // Must come before the assertions: a failed ASSERT leaves the test, and destroying a thread that
  // is still joinable terminates the program.
  user.join();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, kUserRefusal);
  EXPECT_EQ(denials, 1u);
}

TEST(CheckToolSecurity, DenialCounterSaturates) {
  GateRig rig;
  rig.guard.verdicts["Read"] = GuardVerdict::block("no");
  // One more denial would wrap an unsigned counter to 0, which breaker_message treats as no
  // denials at all.
  rig.denials = std::numeric_limits<std::uint32_t>::max();
  EXPECT_TRUE(rig.check("Read"));
  EXPECT_EQ(rig.denials, std::numeric_limits<std::uint32_t>::max());
}

// Counts 3 to 6 give a message and the counts around them give none. 3 and 4 get the warning, 5
// and 6 the severe form; at 6 the text announces 2 denials left, which leads to 8.
TEST(BreakerMessage, EscalatesWithTheDenialCount) {
  for (std::uint32_t n : {0u, 1u, 2u, 7u, 8u}) EXPECT_EQ(breaker_message(n), std::nullopt) << n;
  EXPECT_EQ(breaker_message(3),
            "安全检查警告：你已被连续拒绝 3 次。请立即停止当前策略，用完全不同的方法重新尝试。不要再尝试类似的操作。");
  EXPECT_NE(breaker_message(4)->find("连续拒绝 4 次"), std::string::npos);
  EXPECT_EQ(breaker_message(6),
            "🚫 安全检查严重警告：你已被连续拒绝 6 次。从现在开始只允许读取操作（Read/Glob/Grep等），禁止写入、删除或执行系统命令。"
            "如果再被拒绝 2 次，本次执行将被强制终止。");
  EXPECT_TRUE(breaker_message(5)->starts_with("🚫"));
  EXPECT_EQ(build_security_warning("x"), "⚠ 安全拦截：操作被安全规则拒绝（x）。此路径不可行，请立即改用其他方法。");
}

struct InputRig {
  SharedSignals signals;
  CancelFlag cancel;
  ScriptedClock clock;
  RecordingEmitter emitter;
  // An empty result means no answer was given: cancelled by the user, stopped with the run or
  // timed out. The three are told apart only by whether a prompt_timeout event follows.
  std::optional<std::string> wait(const std::string& id) {
    return wait_for_user_input_async(signals, id, cancel.token(), &emitter, clock);
  }
};

// Each block has its own rig, so "in-1" can be reused and no answer, sleep or event carries over.
TEST(WaitForUserInput, AnswersCancelsAndTimeOuts) {
  {
    SCOPED_TRACE("answer while the wait sleeps");
    InputRig rig;
    open_user_input(rig.signals, "in-1", rig.clock);
    // Submits from within the first sleep, so the wait has already found no answer when this one
    // arrives.
    rig.clock.on_sleep = [&](int n) {
      if (n == 1) {
        EXPECT_TRUE(submit_user_input(rig.signals, "in-1", "42"));
      }
    };
    EXPECT_EQ(rig.wait("in-1"), "42");
    EXPECT_TRUE(rig.emitter.events().empty());
  }
  {
    SCOPED_TRACE("empty answer is an answer");
    InputRig rig;
    open_user_input(rig.signals, "in-1", rig.clock);
    // Submitted before the wait begins. The result must be an empty string, which is distinct from
    // the empty optional of a request without an answer.
    submit_user_input(rig.signals, "in-1", "");
    EXPECT_EQ(rig.wait("in-1"), "");
  }
  {
    SCOPED_TRACE("user cancelled the request");
    InputRig rig;
    open_user_input(rig.signals, "in-1", rig.clock);
    cancel_user_input(rig.signals, "in-1");
    EXPECT_EQ(rig.wait("in-1"), std::nullopt);
    // The user ended the request personally, so no closing event is sent; the next two blocks,
    // where the prompt ends without the user, expect one.
    EXPECT_TRUE(rig.emitter.events().empty());
  }
  {
    SCOPED_TRACE("run cancelled");
    InputRig rig;
    open_user_input(rig.signals, "in-1", rig.clock);
    // The stop arrives during the sleep and has to end the wait just as an answer would.
    rig.clock.on_sleep = [&](int n) {
      if (n == 1) rig.cancel.cancel();
    };
    EXPECT_EQ(rig.wait("in-1"), std::nullopt);
    EXPECT_EQ(rig.emitter.json(), std::vector<Json>{(Json{{"type", "prompt_timeout"}, {"action_id", "in-1"}})});
  }
  {
    SCOPED_TRACE("nobody answers");
    InputRig rig;
    open_user_input(rig.signals, "in-1", rig.clock);
    EXPECT_EQ(rig.wait("in-1"), std::nullopt);
    // One sleep covers the whole 300 seconds; the wait is not cut into polling steps.
    EXPECT_EQ(rig.clock.sleeps(), 1);
    EXPECT_EQ(rig.clock.fake.total_slept(), std::chrono::seconds(300));
    EXPECT_EQ(rig.emitter.types(), std::vector<std::string>{"prompt_timeout"});
  }
}

}  // namespace
}  // namespace velkor::agent
