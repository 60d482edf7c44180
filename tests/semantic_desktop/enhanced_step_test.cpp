// Enhanced mode against a decision service on loopback speaking the tarnpath protocol: the service chosen
// from the configuration, its choice applied (executed, handed back, asked of the primary model), the
// fall-back with its three reasons, and the stop after steps that changed nothing.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config/decision_service_edit.hpp"
#include "config/model_registry.hpp"
#include "desktop_automation/record_readers.hpp"
#include "fake_adapter.hpp"
#include "semantic_desktop/enhanced_step.hpp"
#include "semantic_desktop/execute_tool.hpp"
#include "semantic_desktop/goal_keys.hpp"
#include "support/fake_clock.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "utils/fs.hpp"
#include "tools/registry.hpp"
#include "utils/blocking_pool.hpp"

namespace velkor::semantic_desktop {
namespace {

namespace da = desktop_automation;
using namespace std::chrono_literals;
using testing::FakeAdapter;
using testing::FakeSource;
using testing::ScriptedExecutor;
using testing::tree;

// `checked` is formatted into the text as the JSON literal true or false, and the doubled braces
// are fmt's escape for single ones. Two windows built here differ in that one field, so a change
// between two reads can only be the Wrap box. The ids "wrap" and "name" must match the targets of
// the candidates scripted in the fixture.
Observation wrap_and_name_window(bool checked) {
  return tree(fmt::format(R"({{"app": {{"id": "fake.app", "display_name": "Fake"}}, "window": {{"id": "w1", "title": "Main"}},
                               "nodes": [{{"id": "wrap", "role": "check_box", "name": "Wrap", "checked": {}}},
                                         {{"id": "name", "role": "text_field", "name": "Name"}}]}})",
                          checked));
}

// A decision service on loopback: it answers the tarnpath question by choosing `choice` (probability 1,
// every other offered id 0), or with `status`, or not before it stops.
class DecisionService {
 public:
  // The handler answers from the question it receives, so the tests need no canned replies: it
  // takes the offered ids from state.actions and gives each a probability.
  DecisionService() {
    server_.route("POST", "/v1/tarnpath", [this](const velkor::testing::ReceivedRequest& request,
                                                 velkor::testing::HttpResponder& out) {
      std::string choice;
      int status = 200;
      bool hang = false;
      {
        // The settings are copied out and the lock released before answering. Holding it through
        // the 30 s pause below would block a test that calls choose, fail_with or hang in the
        // meantime.
        std::lock_guard lock(mutex_);
        choice = choice_;
        status = status_;
        hang = hang_;
      }
      // Hanging is looked at before the status, so a service told to do both hangs.
      if (hang) {
        out.pause(30s);  // woken when the server stops
        return;
      }
      if (status != 200) {
        out.respond(status, {}, "overloaded");
        return;
      }
      // With cand-wrap, cand-name and cand-done offered and cand-wrap chosen this becomes 1, 0, 0.
      // A choice that was not offered would leave every probability at 0 while "choice" still
      // names it.
      Json probabilities = Json::object();
      const Json question = Json::parse(request.body);
      for (const auto& [id, action] : question.at("state").at("actions").items())
        probabilities[id] = id == choice ? 1.0 : 0.0;
      // TheChosenCandidateIsExecutedAndRecorded compares the model, the confidence and both token
      // counts literally, so a change here has to be made there too.
      const Json answer = {{"model", "dravik-7"},
                           {"answers", {{"next_action", {{"type", "choice"}, {"choice", choice},
                                                         {"probabilities", probabilities}, {"confidence", 0.75}}}}},
                           {"usage", {{"input_tokens", 12}, {"output_tokens", 3}}}};
      out.respond(200, {{"Content-Type", "application/json"}}, answer.dump());
    });
  }
  void choose(std::string id) {
    std::lock_guard lock(mutex_);
    choice_ = std::move(id);
  }
  // The status holds for every later question and a non-200 one can be undone only by another
  // call. The table of fall-back cases therefore makes a new service for each case.
  void fail_with(int status) {
    std::lock_guard lock(mutex_);
    status_ = status;
  }
  void hang() {
    std::lock_guard lock(mutex_);
    hang_ = true;
  }
  // Questions that were answered with an error or left hanging count as well: the fall-back cases
  // expect 1 for a 500 and for a time-out.
  std::size_t questions() const { return server_.requests().size(); }
  // The Authorization header of the last question (nothing: none was sent, or no question was asked).
  std::optional<std::string> last_authorization() const {
    const auto requests = server_.requests();
    return requests.empty() ? std::nullopt : requests.back().header("Authorization");
  }
  std::string url() const { return server_.url(""); }

 private:
  velkor::testing::HttpServer server_;
  mutable std::mutex mutex_;
  // The default picks the toggle, so a test that sets no choice gets Wrap toggled.
  std::string choice_ = "cand-wrap";
  int status_ = 200;
  bool hang_ = false;
};

// Runs the real step tool against a scripted window, adapter and executor, with a real HTTP
// exchange for the decision. Tests steer it in three ways: they queue reads, edit settings_ or
// config_error_ before a step, and compare what the executor and the service saw afterwards.
class EnhancedStep : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration: handles_ takes the clock, source,
  // adapter, executor and pool, and backend_ takes handles_ and signals_, so those must stay
  // declared ahead of their users.
  EnhancedStep()
      : pool_(std::make_shared<BlockingPool>(2, 8)),
        handles_(make_semantic_desktop_backend(
                     source_, adapter_, executor_,
                     BackendOptions{.clock = &clock_, .pool = pool_, .load_model_registry = [this]() -> Result<config::ModelRegistry> {
                                      // The loader looks at the fixture's members on every call,
                                      // so a test can change the configuration between two steps.
                                      // An error that is set wins over whatever settings_ holds.
                                      if (config_error_) return std::unexpected(*config_error_);
                                      return settings_;
                                    }, .decision_clock = &clock_})
                     .handles),
        backend_(handles_, signals_) {
    registry_.set_enhanced_mode(true);
    settings_.dravik.enabled = true;
    settings_.dravik.api_key = "key";
    settings_.dravik.base_url = service_.url();
    // Without retries a failing service is asked once per step, which is what lets the tests
    // compare exact question counts.
    settings_.dravik.max_retries = 0;
    // Sovel gets its address here but is not switched on; a test that wants it enables it and
    // takes away dravik's key.
    settings_.sovel.base_url = service_.url();
    settings_.sovel.max_retries = 0;
    // Toggling Wrap; setting Name needs a text.
    adapter_->script([](const Observation& o) {
      // The candidates are made from the observation handed in, so they carry its revision. The
      // three cover the different outcomes of a choice: cand-wrap can be executed at once,
      // cand-name lacks its text, and cand-done proposes that the goal is reached and has no
      // target.
      return std::vector<ActionCandidate>{
          {.id = "cand-wrap", .observation_revision = o.revision, .target = "wrap", .kind = da::kind::Toggle{},
           .public_description = "toggle Wrap", .local_risk = da::RiskClass::Reversible},
          {.id = "cand-name", .observation_revision = o.revision, .target = "name", .kind = da::kind::SetValue{"name"},
           .public_description = "type the name", .local_risk = da::RiskClass::BoundedWrite},
          {.id = "cand-done", .observation_revision = o.revision, .kind = da::kind::Done{},
           .public_description = "finished", .local_risk = da::RiskClass::ReadOnly}};
    });
  }
  // A destructor's body runs before the members are destroyed, so the pool is stopped while the
  // source, the executor and the backend still exist.
  ~EnhancedStep() override { pool_->stop(); }

  // The step's own read, then, when it acts, the fresh read and the settle reads.
  void reads(std::size_t count, bool checked_after = false) {
    // The first two reads show Wrap off and `checked_after` applies from the third on. reads(3,
    // true) queues off, off, on: a toggle that worked. reads(8) queues off eight times: the step's
    // own read, the fresh one and six settle reads without a change. reads(1) suits a step that
    // does not act.
    source_->push(wrap_and_name_window(false));
    if (count > 1) source_->push(wrap_and_name_window(false));
    for (std::size_t i = 2; i < count; ++i) source_->push(wrap_and_name_window(checked_after));
  }

  // Flattens the tool's two kinds of failure into one string. A call that fails outright gets the
  // prefix "fails with: ", while a result with success false passes its text unchanged, so a test
  // that compares the bare text also checks which kind it was.
  std::expected<Json, std::string> step(const std::string& goal = "turn on wrapping") {
    auto outcome = agent_step_tool(backend_, registry_, Json{{"goal", goal}}, caller_);
    if (!outcome) return std::unexpected("fails with: " + outcome.error());
    if (!outcome->success) return std::unexpected(outcome->error.value_or(""));
    return Json::parse(*outcome->output);
  }

  // The list is copied within this one expression, so the caller keeps no hold on the locked
  // state.
  std::vector<RecentAction> history() const { return handles_->enhanced_state().lock()->recent_actions; }

  velkor::testing::FakeClock clock_;
  SharedSignals signals_;
  DecisionService service_;
  config::ModelRegistry settings_;
  std::optional<VelkorError> config_error_;
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  std::shared_ptr<FakeAdapter> adapter_ = std::make_shared<FakeAdapter>();
  std::shared_ptr<ScriptedExecutor> executor_ = std::make_shared<ScriptedExecutor>();
  std::shared_ptr<BlockingPool> pool_;
  std::shared_ptr<SemanticHandles> handles_;
  SemanticBackend backend_;
  tools::ToolRegistry registry_;
  // No owner: the spaces these tests make belong to no run, which is why the caller "run-2" is
  // refused further down.
  CallerRun caller_{.owner = std::nullopt, .stop = {}};
};

TEST_F(EnhancedStep, ArgumentsAreCheckedBeforeAnythingIsRead) {
  EXPECT_EQ(agent_step_tool(backend_, registry_, Json{{"goal", "  "}}, caller_),
            tools::ToolOutcome(std::unexpected(std::string("goal 不能为空"))));
  // The goal is valid this time, so the refusal can only come from the mode being off. No reads
  // are queued in this test, and the last check confirms that neither call asked for one.
  registry_.set_enhanced_mode(false);
  EXPECT_EQ(agent_step_tool(backend_, registry_, Json{{"goal", "turn on wrapping"}}, caller_),
            tools::ToolOutcome(std::unexpected(std::string(kEnhancedModeOff))));
  EXPECT_TRUE(source_->read_scopes().empty());
}

TEST_F(EnhancedStep, TheChosenCandidateIsExecutedAndRecorded) {
  // Off, off, on: the settle read differs from the fresh read, which is what makes the
  // verification "achieved".
  reads(3, true);
  const auto answer = step();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->at("status"), "executed");
  EXPECT_EQ(answer->at("verification"), "achieved");
  EXPECT_EQ(answer->at("decision"), Json::parse(R"({"provider":"dravik","model":"dravik-7","confidence":0.75,
                                                    "usage":{"input_tokens":12,"output_tokens":3}})"));
  // The recorded step names the plain action tool, although the call was an agent step.
  EXPECT_EQ(answer->at("workflow_step").at("tool"), "desktop_semantic_action");
  ASSERT_EQ(executor_->calls().size(), 1u);
  EXPECT_EQ(executor_->calls()[0].candidate.id, "cand-wrap");
  EXPECT_EQ(executor_->calls()[0].input.delivery_mode, da::DeliveryMode::Foreground) << "the space's delivery mode";
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].target, "toggle Wrap");
  EXPECT_EQ(history()[0].verification, da::Verification::Achieved);
  EXPECT_EQ(service_.questions(), 1u);
}

// The key the settings page saved reaches the service as the user typed it: the file keeps it sealed and
// the configuration the step reads at the time of use opens it, for either service.
TEST_F(EnhancedStep, TheKeySavedOnTheSettingsPageIsTheOneTheServiceReceives) {
  for (const auto table : {config::DecisionTable::Dravik, config::DecisionTable::Sovel}) {
    const bool dravik = table == config::DecisionTable::Dravik;
    SCOPED_TRACE(dravik ? "dravik" : "sovel");
    // A new directory for each round keeps the first round's dravik table out of the file read in
    // the second. Otherwise a dravik with a key could be asked where sovel is expected.
    velkor::testing::TempDir dir;
    const auto file = dir / "providers.toml";
    config::ConfigLocation where;
    where.vault_key = dir / "vault.key";
    const std::string key = dravik ? "dk-live-1234" : "sk-sovel-5678";
    const auto saved = dravik ? config::save_dravik(where, file,
                                                    {.api_key = key, .base_url = service_.url(), .model = "dravik-latest",
                                                     .timeout_ms = 5000, .max_retries = 0, .fallback_to_primary_model = true})
                              : config::save_sovel(where, file,
                                                   {.base_url = service_.url(), .enabled = true, .max_retries = 0, .api_key = key});
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(read_file_bytes(file).value_or("").find(key), std::string::npos) << "the file keeps the key sealed";

    auto read = config::ModelRegistry::from_toml(file.string(), where.vault_key);
    ASSERT_TRUE(read) << read.error().to_string();
    // This replaces the whole configuration, including the addresses and retry counts the fixture
    // set. The saved tables therefore carry the service's address and max_retries 0 themselves.
    settings_ = std::move(*read);
    // Both rounds ask the same service, so the count is compared with its value before the step.
    const std::size_t asked = service_.questions();
    reads(3, true);
    const auto answer = step();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->at("decision").at("provider"), dravik ? "dravik" : "sovel");
    ASSERT_EQ(service_.questions(), asked + 1);
    EXPECT_EQ(service_.last_authorization(), "Bearer " + key);
  }
}

TEST_F(EnhancedStep, ThreeStepsWithoutChangeHandTheNextOneToThePrimaryModel) {
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    reads(8);  // the toggle leaves Wrap off in all six settle reads
    const auto answer = step();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->at("verification"), "no_change");
  }
  EXPECT_EQ(handles_->enhanced_state().lock()->no_progress_count, 3u);
  // One read is enough, because the step stops before acting and needs neither a fresh read nor
  // settle reads.
  reads(1);
  // Different letter case and spacing still give the same goal key, so this call belongs to the
  // episode whose count has reached 3. Were the raw texts compared, it would count as a new goal
  // and the service would be asked a fourth time.
  auto answer = step("Turn on   wrapping");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->at("status"), "needs_primary_decision");
  EXPECT_EQ(answer->at("reason"), kNoProgressReason);
  EXPECT_EQ(service_.questions(), 3u) << "the service is not asked";
  EXPECT_EQ(executor_->calls().size(), 3u);
  // The hand-over brings a usable space with it: its token is the one the backend holds as
  // current.
  const auto token = answer->at("action_space").at("observation_token").get<std::string>();
  EXPECT_EQ(backend_.current_space()->token, token) << "the primary model continues from the new space";

  // Another goal is another episode: the service is asked again.
  reads(3, true);
  answer = step("rename the file");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->at("status"), "executed");
  EXPECT_EQ(service_.questions(), 4u);
}

TEST_F(EnhancedStep, TheFallBackAndItsThreeReasons) {
  // `reason_or_failure` is the complete reason when `fallback` is true, and only the beginning of
  // the error text when it is false, since the rest depends on the transport.
  const struct {
    const char* name;
    std::function<void(config::ModelRegistry&, DecisionService&)> setup;
    std::string reason_or_failure;
    bool fallback;
    std::size_t questions;
  } cases[] = {
      {"no service configured",
       [](config::ModelRegistry& s, DecisionService&) { s.dravik.api_key = " "; },
       std::string(kNoServiceReason), true, 0},
      {"no service configured, the fall-back switched off",
       [](config::ModelRegistry& s, DecisionService&) {
         // A fall-back is expected although it is switched off: the switch governs a service that
         // failed when asked, not the case where there is none to ask.
         s.dravik.enabled = false;
         s.dravik.fallback_to_primary_model = false;
       },
       std::string(kNoServiceReason), true, 0},
      {"sovel switched on without an address",
       [](config::ModelRegistry& s, DecisionService&) {
         // Dravik is out for lack of a key, and an enabled sovel whose address is blank does not
         // count as configured either, so no question is sent.
         s.dravik.api_key = "";
         s.sovel.enabled = true;
         s.sovel.base_url = "  ";
       },
       std::string(kNoServiceReason), true, 0},
      {"a 500 with the fall-back on", [](config::ModelRegistry&, DecisionService& d) { d.fail_with(500); },
       std::string(kServiceDownReason), true, 1},
      {"a 500 with the fall-back off",
       [](config::ModelRegistry& s, DecisionService& d) {
         d.fail_with(500);
         s.dravik.fallback_to_primary_model = false;
       },
       std::string(kDecisionFailed) + "decision failed: ", false, 1},
      {"sovel's 500 with its fall-back off",
       [](config::ModelRegistry& s, DecisionService& d) {
         d.fail_with(500);
         // With dravik's key gone the question goes to sovel, and it is sovel's own switch that
         // decides whether its failure ends the step.
         s.dravik.api_key = "";
         s.sovel.enabled = true;
         s.sovel.fallback_to_primary_model = false;
       },
       std::string(kDecisionFailed) + "decision failed: ", false, 1},
      {"a time-out with the fall-back on",
       [](config::ModelRegistry& s, DecisionService& d) {
         d.hang();
         // The client gives up after 200 ms, long before the handler's pause of 30 s would end.
         s.dravik.timeout_ms = 200;
       },
       std::string(kServiceDownReason), true, 1},
      {"a time-out with the fall-back off",
       [](config::ModelRegistry& s, DecisionService& d) {
         d.hang();
         s.dravik.timeout_ms = 200;
         s.dravik.fallback_to_primary_model = false;
       },
       std::string(kDecisionFailed) + "decision failed: Dravik request failed: ", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Its failure settings stick and its count starts at 0, so each case needs its own service,
    // and both addresses below have to be pointed at it.
    DecisionService service;
    // These assignments undo what the previous case changed. Dravik is reset field by field, so a
    // new case that touches another of its fields needs a line here, or the change leaks into the
    // cases after it. Sovel is replaced as a whole, which also means its address and retries must
    // be set again.
    settings_.dravik.enabled = true;
    settings_.dravik.api_key = "key";
    settings_.dravik.base_url = service.url();
    settings_.dravik.fallback_to_primary_model = true;
    settings_.dravik.timeout_ms = 10'000;
    settings_.sovel = config::SovelConfig();
    settings_.sovel.base_url = service.url();
    settings_.sovel.max_retries = 0;
    // Runs after the defaults so that the case's changes win.
    c.setup(settings_, service);
    // Made anew in each round, so the warnings counted below belong to this case alone.
    velkor::testing::LogCapture log(&clock_);
    reads(1);
    const auto answer = step();
    if (c.fallback) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->at("status"), "needs_primary_decision");
      EXPECT_EQ(answer->at("reason"), c.reason_or_failure);
      const auto token = answer->at("action_space").at("observation_token").get<std::string>();
      EXPECT_EQ(backend_.current_space()->token, token);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().starts_with(c.reason_or_failure)) << answer.error();
    }
    EXPECT_EQ(service.questions(), c.questions);
    const auto warnings = log.matching("falling back to primary model");
    // Only a service that was asked and failed leaves a warning; having none configured falls back
    // silently. The provider checked is dravik because no case lets sovel fall back; adding one
    // would need the expected name in the table.
    if (c.reason_or_failure == kServiceDownReason) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0].starts_with("WARN ")) << warnings[0];
      EXPECT_NE(warnings[0].find("provider=dravik"), std::string::npos) << warnings[0];
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
  EXPECT_TRUE(executor_->calls().empty());

  // The primary model goes on with the fall-back's token.
  settings_.dravik.api_key = "";
  // The three reads are shared by two calls: the step takes the first and hands back its space,
  // then the execution under that token takes the fresh read and the settle read. With dravik's
  // key cleared no service is asked, which matters because the address still set belongs to the
  // last case's service, gone with its round.
  reads(3, true);
  const auto answer = step();
  ASSERT_TRUE(answer) << answer.error();
  const auto token = answer->at("action_space").at("observation_token").get<std::string>();
  const auto executed = execute_cached_candidate(backend_, caller_, token, "cand-wrap", {});
  ASSERT_TRUE(executed) << executed.error();
  EXPECT_EQ(executed->at("status"), "executed");

  // An unreadable configuration ends the step with an error instead of falling back to the primary
  // model. The text is compared without the "fails with: " prefix, so it arrives as a failed
  // result.
  config_error_ = VelkorError::config("providers.toml line 3: broken");
  reads(1);
  EXPECT_EQ(step(), std::unexpected(std::string(kConfigUnreadable) + config_error_->to_string()));
}

// ---- the decision application itself ----

class Decisions : public EnhancedStep {
 protected:
  // Stores an observation directly, without a read from the source, so a test queues only the
  // reads the decision itself causes. The goal key ties the space to an episode; without one it
  // stands outside any.
  ActionSpace stored(std::optional<std::string> goal_key = "turn on wrapping") {
    auto space = backend_.store_observation(std::nullopt, wrap_and_name_window(false), std::move(goal_key), {}, std::nullopt, "");
    EXPECT_TRUE(space) << space.error();
    return *space;
  }
  // Sets the id and leaves the rest of the decision empty, which is why the expected "decision"
  // has null for model, confidence and usage.
  static da::Decision choosing(std::string id) {
    da::Decision d;
    d.candidate_id = std::move(id);
    return d;
  }
};

TEST_F(Decisions, HandBackTextTargetsAndProposedDoneNeverAct) {
  auto space = stored();
  const Json bare = Json::parse(R"({"provider":"sovel","model":null,"confidence":null,"usage":null})");
  auto back = apply_enhanced_decision(choosing(std::string(kPrimaryDecisionId)), backend_, caller_, space, "sovel");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->at("status"), "needs_primary_decision");
  EXPECT_EQ(back->at("reason"), kHandBackReason);
  EXPECT_EQ(back->at("action_space").at("observation_token"), space.token);
  EXPECT_EQ(back->at("decision"), bare);
  // Handing back spends nothing: the space stays current under the same token.
  EXPECT_EQ(backend_.current_space()->token, space.token);

  // An id that is not in the space is refused with an error, not handed back to the primary model.
  EXPECT_EQ(apply_enhanced_decision(choosing("cand-elsewhere"), backend_, caller_, space, "sovel"),
            std::unexpected(std::string(kOutsideCandidates)));

  auto text = apply_enhanced_decision(choosing("cand-name"), backend_, caller_, space, "sovel");
  ASSERT_TRUE(text) << text.error();
  std::vector<std::string> keys;
  // Collecting the keys in sequence checks their order as well as their names, and shows that this
  // answer carries the token alone and no action space.
  for (const auto& [key, value] : text->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "reason", "observation_token", "candidate_id", "description", "decision"}));
  EXPECT_EQ(text->at("status"), "needs_input_value");
  EXPECT_EQ(text->at("observation_token"), space.token);
  EXPECT_EQ(text->at("description"), "type the name");
  EXPECT_TRUE(executor_->calls().empty());
  // The primary model supplies the text under the same token.
  source_->push(wrap_and_name_window(false));
  auto typed = execute_cached_candidate(backend_, caller_, space.token, "cand-name", ExecutionInput{.value = "notes.txt"});
  ASSERT_TRUE(typed) << typed.error();
  ASSERT_EQ(executor_->calls().size(), 1u);
  EXPECT_EQ(executor_->calls()[0].input.value, "notes.txt");

  space = stored();
  auto done = apply_enhanced_decision(choosing("cand-done"), backend_, caller_, space, "dravik");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->at("status"), "needs_primary_completion_check");
  EXPECT_EQ(done->at("reason"), kProposedDoneReason);
  // Unlike the hand-back and the missing text, a proposed end clears the current space, so the
  // primary model has to observe again before it can act. The executor's count stays at 1.
  EXPECT_FALSE(backend_.current_space()) << "the old token is refused afterwards";
  EXPECT_EQ(executor_->calls().size(), 1u);

  // A space of another owner is refused before anything.
  space = stored();
  // The same choice is executed for the space's own caller in the next test, so the owner is what
  // decides here.
  EXPECT_EQ(apply_enhanced_decision(choosing("cand-wrap"), backend_, CallerRun{.owner = "run-2"}, space, "dravik"),
            std::unexpected(std::string(kTokenOtherOwner)));
}

TEST_F(Decisions, AnExecutedChoiceIsRecordedOnlyInAnEpisodeAndNotWhenRefused) {
  (void)backend_.begin_enhanced_step(std::nullopt, "turn on wrapping");
  // begin_enhanced_step is given the raw goal, while a stored space takes the normalized key. The
  // two must agree for the action to be recorded in that episode.
  const auto key = normalize_goal_key("turn on wrapping");
  auto space = stored(key);
  // Two reads are enough, the fresh one and a settle read, because stored() already supplied the
  // first observation.
  source_->push(wrap_and_name_window(false));
  source_->push(wrap_and_name_window(true));
  auto executed = apply_enhanced_decision(choosing("cand-wrap"), backend_, caller_, space, "dravik");
  ASSERT_TRUE(executed) << executed.error();
  EXPECT_EQ(history().size(), 1u);

  space = stored(std::nullopt);
  source_->push(wrap_and_name_window(false));
  source_->push(wrap_and_name_window(true));
  // The action itself still runs; only the record is left out, as the executor's final count of 2
  // confirms.
  ASSERT_TRUE(apply_enhanced_decision(choosing("cand-wrap"), backend_, caller_, space, "dravik"));
  EXPECT_EQ(history().size(), 1u) << "a space outside an episode is not recorded";

  // A choice the local policy denies ends with its text; nothing is recorded.
  adapter_->script([](const Observation& o) {
    return std::vector<ActionCandidate>{{.id = "cand-wipe", .observation_revision = o.revision, .target = "wrap",
                                         .kind = da::kind::Invoke{}, .public_description = "wipe",
                                         .local_risk = da::RiskClass::Restricted}};
  });
  // The space is tied to the episode again, so the missing record below is due to the refusal and
  // not to a missing goal key. It is stored after the new script is set, so that cand-wipe is
  // among its candidates.
  space = stored(key);
  EXPECT_EQ(apply_enhanced_decision(choosing("cand-wipe"), backend_, caller_, space, "dravik"),
            std::unexpected(std::string("本地策略拒绝执行: restricted actions cannot be authorized")));
  EXPECT_EQ(history().size(), 1u);
  // The two calls are the toggles above: the denied choice did not reach the executor.
  EXPECT_EQ(executor_->calls().size(), 2u);
}

}  // namespace
}  // namespace velkor::semantic_desktop
