// The answers to security prompts as the window and the phone give them, through the agent's gate and the
// real security rules: a browser page on a loopback or private address is put to the user whatever the
// web switch says, and "for this conversation" covers that tool's pages at that host and port in that
// conversation alone, for that conversation's pages alone. The browser's own reach never opens the
// link-local (cloud metadata) range, whatever was granted.

#include "app/approvals/approvals.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "agent/pending_approvals.hpp"
#include "agent/security_gate.hpp"
#include "browser_tools/backend.hpp"
#include "security/guard.hpp"

namespace velkor::app {
namespace {

namespace ev = agent::events;

const std::vector<std::pair<std::string, ToolCategory>> kBrowserCategories = {
    {"browser_navigate", ToolCategory::WebSearch},
    {"browser_new_tab", ToolCategory::WebSearch},
};

// The user: answers each prompt as it appears with the next choice, through the approvals every front
// door uses, naming the prompt's tool as the window does.
class AnsweringUser final : public agent::EventEmitter {
 public:
  explicit AnsweringUser(SharedSignals signals) : approvals_(std::move(signals)) {}
  void emit(const agent::VelkorEvent& event) override {
    const auto* prompt = std::get_if<ev::SecurityCheck>(&event);
    if (prompt == nullptr) return;
    std::lock_guard lock(mutex_);
    asked.push_back(*prompt);
    if (choices.empty()) return;  // unanswered: the step's expectations fail on the prompt count
    answered.push_back(approvals_.answer_security(prompt->action_id, choices.front(), prompt->tool).value());
    choices.pop_front();
  }

  std::deque<SecurityChoice> choices;
  std::vector<ev::SecurityCheck> asked;
  std::vector<SecurityAnswered> answered;

 private:
  Approvals approvals_;
  std::mutex mutex_;
};

Json private_page_call(std::string url) { return Json{{"url", std::move(url)}, {"allow_private", true}}; }

TEST(Approvals, APrivatePageGrantedForTheConversationCoversThatPageThereAlone) {
  using enum SecurityChoice;
  const struct Step {
    const char* what;
    const char* conversation;
    bool web_on;
    const char* tool;
    Json arguments;
    std::vector<SecurityChoice> answers;  // one per prompt expected
    bool runs;
    const char* reach_refusal;  // for a call that ran with allow_private: the browser's refusal (null: opened)
  } steps[] = {
      {"asked with the web switch on, allowed for the conversation", "A", true, "browser_navigate",
       private_page_call("http://127.0.0.1:5173/app?token=x"), {ApproveForConversation}, true, nullptr},
      {"another page at that host and port in that conversation runs unasked", "A", true, "browser_navigate",
       private_page_call("http://127.0.0.1:5173/settings"), {}, true, nullptr},
      {"a private page at another host is asked about", "A", true, "browser_navigate",
       private_page_call("http://192.168.1.1/admin"), {ApproveOnce}, true, nullptr},
      {"and at another port of the same host", "A", true, "browser_navigate",
       private_page_call("http://127.0.0.1:8080/"), {Reject}, false, nullptr},
      {"the other browser tool's private pages are asked about on their own", "A", true, "browser_new_tab",
       private_page_call("http://127.0.0.1:5173/"), {ApproveOnce}, true, nullptr},
      {"allowed once is this call alone", "A", true, "browser_new_tab", private_page_call("http://127.0.0.1:5173/"),
       {Reject}, false, nullptr},
      {"another conversation is asked again", "B", true, "browser_navigate", private_page_call("http://127.0.0.1:5173/"),
       {Reject}, false, nullptr},
      {"the grant approves no other use of the tool: the switch is still asked", "A", false, "browser_navigate",
       Json{{"url", "https://example.com/"}}, {Reject}, false, nullptr},
      {"the tool approved for a conversation at the switch's prompt", "C", false, "browser_navigate",
       Json{{"url", "https://example.com/"}}, {ApproveForConversation}, true, nullptr},
      {"still asks before a private page there", "C", false, "browser_navigate", private_page_call("http://10.0.0.2/"),
       {Reject}, false, nullptr},
      {"the cloud metadata address: past the gate once allowed, never opened by the browser", "A", true,
       "browser_navigate", private_page_call("http://169.254.169.254/latest/meta-data/"), {ApproveOnce}, true,
       "never opens it"},
      {"nor any other link-local address", "A", true, "browser_navigate", private_page_call("http://169.254.1.1:8080/"),
       {ApproveForConversation}, true, "never opens it"},
  };

  SharedSignals signals;
  const security::SecurityGuard guard;
  browser_tools::BrowserReach reach(web::GuardOptions{});
  AnsweringUser user(signals);
  const agent::ToolCategories categories{kBrowserCategories};
  // One call through the gate of a run in `conversation`, the policy and the switches agreeing.
  const auto check = [&](const char* conversation, bool web_on, const char* tool, const Json& arguments) {
    const ToolPermissions switches{.file_access = true, .web_search = web_on, .system_automation = false};
    const PermissionPolicy policy = PermissionPolicy(switches).with_categories(kBrowserCategories);
    const agent::SecurityGate gate{.signals = signals, .conversation_id = conversation, .policy = policy,
                                   .categories = categories, .switches = switches, .guard = guard,
                                   .emitter = &user};
    std::uint32_t denials = 0;
    std::vector<std::string> notices;
    return agent::check_tool_security(gate, tool, arguments, denials, notices);
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const std::size_t asked_before = user.asked.size();
    user.choices.assign(step.answers.begin(), step.answers.end());
    const auto refused = check(step.conversation, step.web_on, step.tool, step.arguments);

    ASSERT_EQ(user.asked.size() - asked_before, step.answers.size());
    EXPECT_EQ(!refused, step.runs) << (refused ? refused->error.value_or("") : "");
    if (refused) {
      EXPECT_NE(refused->error.value_or("").find("用户拒绝"), std::string::npos) << *refused->error;
    }
    if (!step.runs || !step.arguments.contains("allow_private")) continue;
    // What the browser backend does with a call the gate let through.
    const auto granted = browser_tools::BrowserReach::asked_grant(step.tool, step.arguments);
    ASSERT_TRUE(granted);
    reach.grant(step.conversation, granted->first, granted->second);
    const auto judged = reach.judge(step.conversation, granted->first, granted->second, granted->first);
    // No other conversation's page, nor a page of no conversation's, reaches what this one was let reach.
    for (const char* other : {"B", ""}) {
      if (std::string_view(other) == step.conversation) continue;
      EXPECT_TRUE(reach.judge(other, granted->first, granted->second, granted->first)) << other;
    }
    if (step.reach_refusal == nullptr) {
      EXPECT_FALSE(judged) << *judged;
    } else {
      ASSERT_TRUE(judged);
      EXPECT_NE(judged->find(step.reach_refusal), std::string::npos) << *judged;
    }
  }

  // The private page's prompt: high risk, naming the address without its query, and its answer for the
  // conversation is one (not taken as "once").
  const ev::SecurityCheck& first = user.asked.front();
  EXPECT_EQ(first.tool, "browser_navigate");
  EXPECT_EQ(first.risk, RiskLevel::High);
  EXPECT_EQ(first.reason, "browser_navigate 请求打开本机或局域网地址上的页面：http://127.0.0.1:5173/app");
  EXPECT_EQ(user.answered.front(), SecurityAnswered::ApprovedForConversation);
  // Each prompt tells the window how far its approval for the conversation reaches: a private page's, that
  // tool's pages at its host and port; the switch's, the whole tool.
  std::size_t private_prompts = 0;
  for (const ev::SecurityCheck& prompt : user.asked) {
    SCOPED_TRACE(prompt.reason);
    const bool private_page = prompt.reason.find("本机或局域网地址") != std::string::npos;
    private_prompts += private_page;
    EXPECT_EQ(prompt.session_scope.has_value(), private_page);
    if (private_page) {
      EXPECT_TRUE(prompt.session_scope->starts_with("private-page:")) << *prompt.session_scope;
    }
  }
  EXPECT_GT(private_prompts, 0u);
  EXPECT_LT(private_prompts, user.asked.size());
  // What each answer for the conversation granted, and nothing more.
  const Json dev_server = private_page_call("http://127.0.0.1:5173/");
  EXPECT_TRUE(agent::is_session_approved(signals, "A", security::private_page_grant("browser_navigate", dev_server)));
  EXPECT_FALSE(agent::is_session_approved(signals, "A", security::private_page_grant("browser_navigate",
                                                                                    private_page_call("http://192.168.1.1/"))));
  EXPECT_FALSE(agent::is_session_approved(signals, "A", "browser_navigate"));
  EXPECT_FALSE(agent::is_session_approved(signals, "A", security::private_page_grant("browser_new_tab", dev_server)));
  EXPECT_TRUE(agent::is_session_approved(signals, "C", "browser_navigate"));
  EXPECT_FALSE(agent::is_session_approved(signals, "C", security::private_page_grant("browser_navigate", dev_server)));

  // A closed conversation's grant is gone with it.
  agent::clear_session_approvals(signals, "A");
  user.choices = {Reject};
  const std::size_t asked_before = user.asked.size();
  EXPECT_TRUE(check("A", true, "browser_navigate", private_page_call("http://127.0.0.1:5173/")));
  EXPECT_EQ(user.asked.size() - asked_before, 1u);
}

// The window and the phone answer one prompt at the same instant, again and again: one answer is taken and
// the run does what it says; the other is refused, naming the answer taken.
TEST(Approvals, OfTwoAnswersAtOnceTheOneReportedTakenIsTheOneTheRunFollows) {
  class AskAlways final : public agent::SecurityGuard {
   public:
    agent::GuardVerdict check(std::string_view, const Json&) const override {
      return agent::GuardVerdict::confirm("r", "writing a shell start-up file", RiskLevel::High);
    }
  };
  class Announced final : public agent::EventEmitter {
   public:
    void emit(const agent::VelkorEvent& event) override {
      if (const auto* prompt = std::get_if<ev::SecurityCheck>(&event)) asked.set_value(prompt->action_id);
    }
    std::promise<std::string> asked;
  };
  const AskAlways guard;
  const ToolPermissions switches{.file_access = true, .web_search = true, .system_automation = true};
  const PermissionPolicy policy(switches);
  const agent::ToolCategories categories{{}};
  int approved_runs = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    SharedSignals signals;
    const Approvals approvals(signals);
    Announced user;
    auto asked = user.asked.get_future();
    const agent::SecurityGate gate{.signals = signals, .conversation_id = "c", .policy = policy,
                                   .categories = categories, .switches = switches, .guard = guard, .emitter = &user};
    auto run = std::async(std::launch::async, [&] {
      std::uint32_t denials = 0;
      std::vector<std::string> notices;
      return agent::check_tool_security(gate, "Append", Json{{"path", "~/.bashrc"}}, denials, notices);
    });
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::string id = asked.get();
    // Alternate which side starts first, so neither wins by its place in the code.
    const SecurityChoice choices[2] = {round % 2 == 0 ? SecurityChoice::Reject : SecurityChoice::ApproveOnce,
                                       round % 2 == 0 ? SecurityChoice::ApproveOnce : SecurityChoice::Reject};
    std::expected<PromptAnswered, ApprovalError> answers[2] = {std::unexpected(ApprovalError{}),
                                                               std::unexpected(ApprovalError{})};
    std::latch together(2);
    {
      std::jthread first([&] {
        together.arrive_and_wait();
        answers[0] = approvals.answer(id, choices[0]);
      });
      std::jthread second([&] {
        together.arrive_and_wait();
        answers[1] = approvals.answer(id, choices[1]);
      });
    }
    ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const bool ran = !run.get().has_value();
    ASSERT_NE(answers[0].has_value(), answers[1].has_value());
    const int taken = answers[0] ? 0 : 1;
    const bool taken_approves = choices[taken] != SecurityChoice::Reject;
    EXPECT_EQ(ran, taken_approves);
    EXPECT_EQ(answers[taken]->how, taken_approves ? SecurityAnswered::Approved : SecurityAnswered::Rejected);
    const ApprovalError& refused = answers[1 - taken].error();
    EXPECT_EQ(refused.code, ApprovalError::Code::AlreadyAnswered);
    EXPECT_EQ(refused.text, taken_approves ? "已被回答：已允许本次" : "已被回答：已拒绝");
    approved_runs += ran;
    // Once the run has gone on, an answer is refused as well.
    EXPECT_EQ(approvals.answer(id, SecurityChoice::ApproveOnce).error().code, ApprovalError::Code::AlreadyAnswered);
  }
  // Both orders occurred: neither side always wins.
  EXPECT_GT(approved_runs, 0);
  EXPECT_LT(approved_runs, 200);
}

// An answer to a prompt nobody waits for (never asked, or withdrawn) is refused, not acknowledged.
TEST(Approvals, AnAnswerToAPromptThatDoesNotWaitIsRefused) {
  SharedSignals signals;
  const Approvals approvals(signals);
  for (const SecurityChoice choice : {SecurityChoice::ApproveOnce, SecurityChoice::ApproveForConversation, SecurityChoice::Reject}) {
    const auto answered = approvals.answer("never-asked", choice, "system_shell");
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().code, ApprovalError::Code::NotWaiting);
  }
  agent::record_security_prompt(signals, "withdrawn", {.conversation_id = "c", .tool = "system_shell"});
  agent::forget_security_prompt(signals, "withdrawn");
  EXPECT_EQ(approvals.answer("withdrawn", SecurityChoice::ApproveForConversation).error().code,
            ApprovalError::Code::NotWaiting);
  EXPECT_FALSE(agent::is_session_approved(signals, "c", "system_shell"));
  EXPECT_EQ(agent::check_security_result(signals, "withdrawn"), agent::SecurityAnswer::NoAnswerYet);
}

// Every answer a prompt takes is told to the doors by its id, so that the ones that did not answer (a phone
// showing the prompt's card) take it down; an answer refused is told to nobody, and neither is a security
// answer under a proposed principle's id, which leaves the proposal waiting.
TEST(Approvals, EveryAnswerTakenIsToldAndNoRefusedOne) {
  class Heard final : public agent::EventEmitter {
   public:
    void emit(const agent::VelkorEvent& event) override {
      if (const auto* e = std::get_if<ev::PromptAnswered>(&event)) ids.push_back(e->action_id);
    }
    std::vector<std::string> ids;
  };
  SharedSignals signals;
  auto heard = std::make_shared<Heard>();
  const Approvals approvals(signals, {}, system_clock(), heard);
  agent::record_security_prompt(signals, "sec", {.conversation_id = "c", .tool = "system_shell"});
  const std::string asked = agent::user_input::add(signals, agent::PendingInput{.title = "验证码"});
  const std::string refused = agent::user_input::add(signals, agent::PendingInput{.title = "名字"});
  const std::string proposal = agent::approval::add(signals, "tenet", "简短", "回答保持简短", Json::object());
  const struct Case {
    const char* what;
    std::function<void()> answer;
    std::optional<std::string> told;
  } cases[] = {
      {"a security prompt approved", [&] { EXPECT_TRUE(approvals.answer("sec", SecurityChoice::ApproveOnce)); }, "sec"},
      {"its second answer", [&] { EXPECT_FALSE(approvals.answer("sec", SecurityChoice::Reject)); }, std::nullopt},
      {"a prompt nobody asked", [&] { EXPECT_FALSE(approvals.answer("never", SecurityChoice::Reject)); }, std::nullopt},
      {"a request for input answered", [&] { EXPECT_TRUE(approvals.answer_input(asked, "1234")); }, asked},
      {"an answer to a request that is gone", [&] { EXPECT_FALSE(approvals.answer_input("gone", "x")); }, std::nullopt},
      {"a request for input refused", [&] { approvals.refuse_input(refused); }, refused},
      {"a refusal of a request nobody made", [&] { approvals.refuse_input("nobody"); }, std::nullopt},
      {"a yes under a proposed principle's id", [&] { EXPECT_TRUE(approvals.answer(proposal, SecurityChoice::ApproveOnce)); },
       std::nullopt},
      {"a refusal there", [&] { EXPECT_TRUE(approvals.answer(proposal, SecurityChoice::Reject)); }, std::nullopt},
      {"the proposal refused in its dialog", [&] { EXPECT_TRUE(approvals.answer_filed(proposal, false)); }, proposal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    heard->ids.clear();
    c.answer();
    EXPECT_EQ(heard->ids, c.told ? std::vector<std::string>{*c.told} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace velkor::app
