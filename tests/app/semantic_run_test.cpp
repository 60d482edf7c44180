// A critical semantic desktop step through a whole run, answered on the phone: the model observes, picks the
// destructive candidate with the observation's token, the run asks for the one approval, the phone (a
// WebSocket and HTTP client of the test's on loopback) reads the prompt the window reads too and answers
// it, the action goes to the UI tree only after an approval, and the model reads the outcome of the fresh
// read, the receipt and the check after the action, field by field, or the refusal.
//
// This program has no reader of a platform's UI trees: the tree is the scripted one of the semantic desktop
// tests, read through the same three interfaces an adapter offers.

#include <gtest/gtest.h>

#include <future>

#include "agent/desktop_approval.hpp"
#include "app/app_run_fixture.hpp"
#include "app/phone_routes.hpp"
#include "desktop_automation/outcome.hpp"
#include "desktop_automation/record_json.hpp"
#include "desktop_tools/family.hpp"
#include "mobile/mobile_client.hpp"
#include "semantic_desktop/backend.hpp"
#include "semantic_desktop/fake_adapter.hpp"

namespace velkor::app::testing {
namespace {

namespace da = desktop_automation;
using semantic_desktop::ActionCandidate;
using semantic_desktop::Observation;
using semantic_desktop::testing::FakeAdapter;
using semantic_desktop::testing::FakeSource;
using semantic_desktop::testing::ScriptedExecutor;
using semantic_desktop::testing::tree;

constexpr std::string_view kPhoneToken = "phone-token-semantic";

// The draft window of a notes program: a Save button, and a Discard button until it has been pressed.
Observation notes(std::uint64_t revision, bool discard_shown) {
  const std::string discard =
      discard_shown ? R"(, {"id": "discard", "role": "button", "name": "Discard draft", "automation_id": "discard"})" : "";
  return tree(R"({"app": {"id": "fake.app", "display_name": "Notes"}, "window": {"id": "notes-1", "title": "Draft"},
                 "revision": )" + std::to_string(revision) + R"(, "nodes": [
                 {"id": "save", "role": "button", "name": "Save draft", "automation_id": "save"})" + discard + "]}");
}

// Save is reversible; Discard destroys the draft and says its button goes once pressed.
std::vector<ActionCandidate> offered(const Observation& o) {
  std::vector<ActionCandidate> out;
  for (const auto& node : o.nodes) {
    const bool discard = node.id == "discard";
    out.push_back(ActionCandidate{
        .id = node.id,
        .observation_revision = o.revision,
        .target = node.id,
        .kind = da::kind::Invoke{},
        .public_description = node.accessible_name.value_or(""),
        .local_risk = discard ? da::RiskClass::DestructiveCritical : da::RiskClass::Reversible,
        .preconditions = {},
        .expected_effects = discard ? std::vector<da::Predicate>{{.name = "invoke_target_changed_or_disappeared", .arguments = {}}}
                                    : std::vector<da::Predicate>{}});
  }
  return out;
}

class SemanticRun : public ApplicationRun {
 protected:
  SemanticRun() {
    // Composed as a front end with a UI-tree adapter composes the program: the desktop family offers the
    // semantic tools, the registry holds the backend over the adapter, critical actions ask through the hub.
    state = make_state([](Services& services) {
      desktop_tools::LookingEnvironment looking;
      looking.pool = services.blocking_pool;
      services.tools->desktop_family = std::make_shared<const desktop_tools::DesktopExecutorFamily>(
          desktop::DesktopClient::make(nullptr, services.folder->dicts()), looking);
    });
    adapter->script([](const Observation& o) { return offered(o); });
    state->services().tool_registry->update([this](tools::ToolRegistry& r) {
      r.set_semantic_backend(semantic_desktop::make_semantic_desktop_backend(source, adapter, executor));
    });
    agent::desktop_approval::install_host(state->signals(), std::make_shared<EventHub>(state->events()),
                                          state->cancel_flag());
  }

  // The run service as the window builds it, the application started with the phone's routes, and the
  // phone server on loopback.
  void start_with_phone() {
    run::RunOptions options;
    options.plugin_root = home.root() / "plugin";
    ASSERT_TRUE(state->replace_runs(std::move(options)));
    runs = state->runs();
    // With system automation allowed the semantic tools run without a prompt of their own: the one prompt
    // is the critical action's.
    ASSERT_TRUE(state->automation().set_permissions(
        ToolPermissions{.file_access = true, .web_search = true, .system_automation = true}));
    FrontEnd front = headless_front_end(*state, front_end);
    phone = front.phone;
    add_phone_routes(*phone, std::make_shared<const PhoneRouteDeps>(phone_route_deps(
                                 state->services(), state->model(), state->events(), state->agents(),
                                 state->automation(), state->workflows(), state->phone(), state->conversations(),
                                 state->approvals(), front_end, state->runs())));
    windows_listen = windows_hear(*state, front_end);
    auto started = state->start(std::move(front));
    ASSERT_TRUE(started) << started.error().to_string();
    *phone->token->lock() = std::string(kPhoneToken);
    auto serving = mobile::start_server(*phone, 0, mobile::Exposure::LoopbackOnly);
    ASSERT_TRUE(serving) << serving.error();
    port = serving->port;
  }

  // The model observes, then executes the candidate `candidate_id` with the token it read, then answers.
  void script_model(std::string candidate_id) {
    server.push(WireProtocol::ChatCompletions,
                MockReply::sse(velkor::testing::chat_completions_sse(
                    tool_answer({call("o1", "desktop_semantic_observe", R"({"goal":"丢弃草稿"})")}))));
    server.push_made(WireProtocol::ChatCompletions, [candidate_id](const velkor::testing::ReceivedRequest& request) {
      const Json read = tool_read_in(request, "o1");
      const Json page = read.is_object() && read["output"].is_string() ? Json::parse(read["output"].get<std::string>()) : Json();
      const Json arguments{{"observation_token", page.value("observation_token", "")}, {"candidate_id", candidate_id}};
      return MockReply::sse(velkor::testing::chat_completions_sse(
          tool_answer({call("x1", "desktop_semantic_execute", arguments.dump())})));
    });
    server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(text_answer("好了。"))));
  }

  // The phone's frames until the desktop action's prompt; null when none comes within the bound.
  static Json prompt_on(mobile::test::WsClient& ws) {
    for (;;) {
      const auto frame = ws.read(std::chrono::seconds(60));
      if (!frame) return Json();
      const Json event = Json::parse(*frame, nullptr, false);
      if (event.value("type", "") == "security_check" && event.value("tool", "") == "desktop_action_approval") return event;
    }
  }

  std::vector<Json> window_events(std::string_view type) const {
    std::vector<Json> out;
    for (const auto& e : events()) {
      if (e["type"] == type) out.push_back(e);
    }
    return out;
  }

  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::shared_ptr<FakeAdapter> adapter = std::make_shared<FakeAdapter>();
  std::shared_ptr<ScriptedExecutor> executor = std::make_shared<ScriptedExecutor>();
  std::shared_ptr<mobile::MobileHost> phone;
  std::uint16_t port = 0;
};

TEST_F(SemanticRun, ACriticalStepWaitsForThePhoneAndTheModelReadsWhatTheApprovedActionDid) {
  ASSERT_NO_FATAL_FAILURE(start_with_phone());
  // The observation, the fresh read before the action and the read after it.
  source->push(notes(1, true));
  source->push(notes(2, true));
  source->push(notes(3, false));
  script_model("discard");
  mobile::test::WsClient ws(port, "/ws?token=" + std::string(kPhoneToken));
  ASSERT_EQ(ws.handshake_status(), 101);
  const std::size_t before = server.request_count();
  auto ran = std::async(std::launch::async, [this] {
    return runs->submit({.message = "丢弃草稿", .send_id = "semantic-approved", .new_session = true});
  });

  // The prompt as the phone reads it, the same as the window's; nothing has acted yet.
  const Json prompt = prompt_on(ws);
  ASSERT_TRUE(prompt.is_object()) << "no desktop approval reached the phone";
  const std::string action_id = prompt.value("action_id", "");
  EXPECT_EQ(prompt, (Json{{"type", "security_check"},
                          {"action_id", action_id},
                          {"tool", "desktop_action_approval"},
                          {"params", Json{{"title", "确认本次桌面操作"}, {"content", "Notes · Draft\nDiscard draft"}}.dump()},
                          {"risk", "critical"},
                          {"reason", "关键操作需要确认一次，批准后继续当前步骤"}}));
  const auto shown = window_events("security_check");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown.front(), prompt);
  EXPECT_TRUE(executor->calls().empty()) << "the destructive action waits for the answer";
  EXPECT_EQ(source->reads_left(), 2u) << "the fresh read comes after the approval";

  const auto answered = mobile::test::fetch(port, "POST", "/confirm",
                                            {{"X-Mobile-Token", std::string(kPhoneToken)}, {"Content-Type", "application/json"}},
                                            Json{{"action_id", action_id}, {"approved", true}}.dump());
  EXPECT_EQ(answered.status, 200) << answered.body;
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  const auto done = ran.get();
  ASSERT_TRUE(done) << done.error().text;
  ASSERT_EQ(server.request_count(), before + 3);

  // One action, on the discard button as the fresh read numbered it, delivered as the observation was read.
  const auto calls = executor->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls.front().candidate.id, "discard");
  EXPECT_EQ(calls.front().fresh.revision, 2u);
  EXPECT_EQ(source->reads_left(), 0u);
  EXPECT_TRUE(window_events("prompt_timeout").empty()) << "an answered prompt is not taken down as timed out";

  // What the model read: the outcome of the fresh read, the receipt and the check after the action.
  const Json read = tool_read_in(server.requests().back(), "x1");
  ASSERT_EQ(read["success"], true) << read.dump();
  EXPECT_EQ(Json::parse(read["output"].get<std::string>()),
            (Json{{"status", "executed"},
                  {"candidate_id", "discard"},
                  {"description", "Discard draft"},
                  {"receipt", {{"candidate_id", "discard"}, {"dispatched", "sent"}, {"delivery_mode", "foreground"}, {"detail", nullptr}}},
                  {"verification", "achieved"},
                  {"dispatch_state", "sent"},
                  {"effect", "confirmed"},
                  {"before_revision", 2},
                  {"after_revision", 3},
                  {"after_window", {{"id", "notes-1"}, {"title", "Draft"}}},
                  {"after_app", {{"id", "fake.app"}, {"display_name", "Notes"}}},
                  {"business_goal_confirmed", false},
                  {"retry_action", false},
                  {"decision", nullptr},
                  {"workflow_step",
                   {{"tool", "desktop_semantic_action"},
                    {"params",
                     {{"locator", {{"app_id", "fake.app"}, {"automation_id", "discard"}, {"supported_action", "invoke"}}},
                      {"action", "invoke"},
                      {"delivery_mode", "auto"}}}}}}))
      << read["output"];
  // The window's end event says the same.
  const auto ended = window_events("tool_call_end");
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended.back()["tool_name"], "desktop_semantic_execute");
  EXPECT_EQ(ended.back()["success"], true);
}

TEST_F(SemanticRun, ACriticalStepTheUserRefusesOnThePhoneNeverActsAndTheModelReadsTheRefusal) {
  ASSERT_NO_FATAL_FAILURE(start_with_phone());
  source->push(notes(1, true));
  script_model("discard");
  mobile::test::WsClient ws(port, "/ws?token=" + std::string(kPhoneToken));
  ASSERT_EQ(ws.handshake_status(), 101);
  auto ran = std::async(std::launch::async, [this] {
    return runs->submit({.message = "丢弃草稿", .send_id = "semantic-refused", .new_session = true});
  });
  const Json prompt = prompt_on(ws);
  ASSERT_TRUE(prompt.is_object()) << "no desktop approval reached the phone";
  const auto answered = mobile::test::fetch(port, "POST", "/confirm",
                                            {{"X-Mobile-Token", std::string(kPhoneToken)}, {"Content-Type", "application/json"}},
                                            Json{{"action_id", prompt["action_id"]}, {"approved", false}}.dump());
  EXPECT_EQ(answered.status, 200) << answered.body;
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  const auto done = ran.get();
  ASSERT_TRUE(done) << done.error().text;

  EXPECT_TRUE(executor->calls().empty());
  EXPECT_EQ(source->reads_left(), 0u) << "no read after the refusal";
  EXPECT_FALSE(agent::approval::get(state->signals(), prompt["action_id"].get<std::string>())) << "the request is gone";
  EXPECT_TRUE(window_events("prompt_timeout").empty());
  const Json read = tool_read_in(server.requests().back(), "x1");
  ASSERT_EQ(read["success"], false) << read.dump();
  const auto refusal = da::DesktopActionError::decode(read["error"].get<std::string>());
  ASSERT_TRUE(refusal) << read.dump();
  EXPECT_EQ(da::to_json_value(*refusal), (Json{{"dispatch_state", "not_sent"},
                                              {"effect", "refused"},
                                              {"message", "用户拒绝了本次桌面操作"},
                                              {"retry_allowed", false}}));
}

}  // namespace
}  // namespace velkor::app::testing
