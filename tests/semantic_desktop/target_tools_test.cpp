// The list, bind and observe tools through the entry, the delivery mode reader, the semantic scope, and
// the input window of a saved locator with a real foreground under Xvfb.

#include <gtest/gtest.h>

#include <mutex>

#include "desktop/linux_window.hpp"
#include "desktop_automation/record_json.hpp"
#include "desktop_tools/executor.hpp"
#include "desktop_tools/family.hpp"
#include "fake_adapter.hpp"
#include "listed_windows.hpp"
#include "semantic_desktop/entry.hpp"
#include "semantic_desktop/scope.hpp"
#include "semantic_desktop/target_tools.hpp"
#include "semantic_desktop/targets.hpp"
#include "support/fake_clock.hpp"
#include "support/x_display.hpp"
#include "tools/registry.hpp"

namespace velkor::semantic_desktop {
namespace {

using testing::FakeAdapter;
using testing::RefusingExecutor;
using velkor::testing::FakeClock;
using velkor::testing::TestWindow;

// Ids run n0, n1 and so on, unique within one tree; the revision stays 1. The tests care about the
// node count and the incomplete flag, since those two decide whether a read can be continued.
Observation nodes(std::size_t count, bool incomplete) {
  Observation o;
  o.source_id = "fake";
  o.revision = 1;
  o.incomplete = incomplete;
  for (std::size_t i = 0; i < count; ++i) o.nodes.push_back(UiNode{.id = "n" + std::to_string(i)});
  return o;
}

// Answers every read with the next scripted tree and remembers the scopes; locate runs a scripted step.
class RecordingSource final : public ObservationSource {
 public:
  // The scope is recorded before the queue is looked at, so a read that fails for want of a
  // scripted tree still counts in scopes. That is what lets a test prove from the size of scopes
  // that a refused call never reached the source.
  std::expected<Observation, AutomationError> observe(const ObservationScope& scope, std::stop_token) const override {
    std::lock_guard lock(mutex_);
    scopes.push_back(scope);
    // An empty queue is an error rather than an empty tree, so a test that triggers more reads
    // than it scripted fails visibly.
    if (reads.empty()) return std::unexpected(AutomationError(AutomationError::Kind::ObservationFailed, "no read"));
    auto next = reads.front();
    reads.erase(reads.begin());
    return next;
  }
  // Gives up, as a real source does, once the caller's run is stopped.
  std::expected<LocatedObservation, AutomationError> locate(const SemanticLocator&, std::stop_token stop) const override {
    // The hook runs before the stop check, so a hook that requests a stop is seen by this same
    // call. It also runs without mutex_ held. A moved foreground or a stop placed here lands in
    // the middle of a locate.
    if (on_locate) on_locate();
    if (stop.stop_requested()) return std::unexpected(AutomationError(AutomationError::Kind::ObservationFailed, "locate stopped"));
    return LocatedObservation{.observation = nodes(1, false), .scope = {}};
  }
  std::expected<LocatedObservation, AutomationError> observe_locator(const SemanticLocator&, const ObservationScope&,
                                                                     std::stop_token) const override {
    return std::unexpected(AutomationError(AutomationError::Kind::ObservationFailed, "unused"));
  }
  // The source interface is const, so what a read consumes and records has to be mutable. The
  // mutex covers reads and scopes inside observe; on_locate is not covered and is set by the tests
  // between calls.
  mutable std::mutex mutex_;
  mutable std::vector<Observation> reads;
  mutable std::vector<ObservationScope> scopes;
  std::function<void()> on_locate;
};

// The application's desktop family, so that the registry routes the pixel tools as the program does. The
// display comes first: the family's client makes the process's input device, which must end before the
// display does (Xlib ends the program on a connection whose server has gone).
std::shared_ptr<const tools::ToolServices> services_with_desktop_family() {
  velkor::testing::shared_x_display();
  auto services = std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory());
  services->desktop_family = std::make_shared<const desktop_tools::DesktopExecutorFamily>(
      desktop::DesktopClient::make(nullptr, {}));
  return services;
}

// Member order matters: the backend inside the registry keeps a pointer to clock, and members are
// destroyed in reverse order, so clock must stay declared before registry. The source is shared
// with the backend so that a test can go on scripting reads after the registry is built.
struct Tools {
  FakeClock clock;
  std::shared_ptr<RecordingSource> source = std::make_shared<RecordingSource>();
  tools::ToolRegistry registry{services_with_desktop_family()};
  Tools() {
    registry.set_semantic_backend(make_semantic_desktop_backend(source, std::make_shared<FakeAdapter>(),
                                                                std::make_shared<RefusingExecutor>(),
                                                                BackendOptions{.clock = &clock}));
  }
  // Gives a fresh copy at each call, so a test asks again after a tool call instead of holding on
  // to an old current_space(). Copies still share the stored observations: a token stored through
  // one copy is accepted by a later tool call.
  SemanticBackend backend() const { return *working_copy(registry); }
  // Goes straight to the semantic entry, past the registry's own dispatch. The default owner is
  // run-1, so passing "run-2" is enough to play a foreign run; the empty stop token can never be
  // stopped.
  tools::ToolOutcome call(std::string_view name, const Json& arguments, std::optional<std::string> owner = "run-1") {
    return execute_semantic_desktop_tool(registry, name, arguments, {.stop = {}, .execution_owner = std::move(owner)});
  }
  // For calls that must succeed. A call can fail in two ways, as an unexpected string or as a
  // ToolResult with success false, and both become exceptions here, which gtest reports as a test
  // failure. Tests about refusals use call() instead, because the two kinds of failure are told
  // apart there.
  Json page(std::string_view name, const Json& arguments) {
    const auto outcome = call(name, arguments);
    if (!outcome) throw std::runtime_error(outcome.error());
    if (!outcome->success) throw std::runtime_error(outcome->error.value_or(""));
    return Json::parse(outcome->output.value_or(""));
  }
};

TEST(DeliveryMode, ReadsTheThreeNamesAsStringsOrNamedChoicesAndRefusesTheRest) {
  using enum DeliveryMode;
  // An absent key means foreground, but a key that is present with null is refused. The object
  // form passes with a single known name whose value is null: {"background": null} is read, while
  // {"auto": 1} and an object with two names are not. Names are case sensitive, so "Auto" fails.
  const std::vector<std::pair<std::string, std::optional<DeliveryMode>>> cases = {
      {R"({})", Foreground},
      {R"({"delivery_mode": "foreground"})", Foreground},
      {R"({"delivery_mode": "auto"})", Auto},
      {R"({"delivery_mode": "background"})", Background},
      {R"({"delivery_mode": {"background": null}})", Background},
      {R"({"delivery_mode": "Auto"})", std::nullopt},
      {R"({"delivery_mode": null})", std::nullopt},
      {R"({"delivery_mode": true})", std::nullopt},
      {R"({"delivery_mode": 1})", std::nullopt},
      {R"({"delivery_mode": ["auto"]})", std::nullopt},
      {R"({"delivery_mode": {"auto": 1}})", std::nullopt},
      {R"({"delivery_mode": {"auto": null, "background": null}})", std::nullopt},
  };
  for (const auto& [arguments, expected] : cases) {
    SCOPED_TRACE(arguments);
    const auto mode = delivery_mode(Json::parse(arguments));
    if (expected) {
      EXPECT_EQ(mode, *expected);
    } else {
      EXPECT_EQ(mode.error(), "delivery_mode 必须为 foreground/auto/background");
    }
  }
}

// No desktop client is set on this registry, so nothing here can resolve a target. That makes the
// first call telling: the numeric target_token 5 is skipped as if absent, otherwise it would fail
// as the string token at the end does.
TEST(SemanticScope, SubtreeAndScopeArgumentsAndANonStringTokenIgnored) {
  Tools t;
  const CallerRun caller{.owner = "run-1", .stop = {}};
  const auto plain = semantic_scope(t.registry, Json{{"target_token", 5}, {"delivery_mode", "auto"}}, caller);
  ASSERT_TRUE(plain) << plain.error();
  // Compares the whole scope, so a field filled in by mistake from the ignored token would show
  // up, not just a wrong delivery mode.
  EXPECT_EQ(plain->scope, (ObservationScope{.delivery_mode = DeliveryMode::Auto}));
  EXPECT_FALSE(plain->launch_ref);
  // "menu" becomes the reserved subtree id "@menu", while "window" means the whole window and
  // leaves the subtree unset. A scope that is not a string is ignored like a numeric token, but an
  // unknown string is refused.
  EXPECT_EQ(semantic_scope(t.registry, Json{{"scope", "menu"}}, caller)->scope.subtree_id, "@menu");
  EXPECT_EQ(semantic_scope(t.registry, Json{{"scope", "window"}}, caller)->scope.subtree_id, std::nullopt);
  EXPECT_EQ(semantic_scope(t.registry, Json{{"scope", 5}}, caller)->scope.subtree_id, std::nullopt);
  EXPECT_EQ(semantic_scope(t.registry, Json{{"scope", "Menu"}}, caller).error(), kInvalidScope);
  // An explicit subtree_id wins over scope, and the scope is then not even validated: "Menu" alone
  // is an error, yet next to "s1" it goes unnoticed.
  EXPECT_EQ(semantic_scope(t.registry, Json{{"scope", "Menu"}, {"subtree_id", "s1"}}, caller)->scope.subtree_id, "s1");
  EXPECT_FALSE(semantic_scope(t.registry, Json{{"target_token", "target:x"}}, caller))
      << "a string token needs the target service";
}

// Handles are signed here, so -5 is valid and zero stands for no window. 4294967296 is 2^32, which
// would turn into 0 if it were narrowed before the range check; the fraction, the missing key and
// the string "7" are refused with the same error.
TEST(ForegroundHandle, TakesANonZeroSigned32BitInteger) {
  EXPECT_EQ(foreground_handle(Json::parse(R"({"result":{"hwnd":-5}})")), -5);
  for (const char* bad : {R"({"result":{"hwnd":0}})", R"({"result":{"hwnd":1.5}})", R"({"result":{"hwnd":4294967296}})",
                          R"({"result":{}})", R"({"result":{"hwnd":"7"}})"}) {
    EXPECT_EQ(foreground_handle(Json::parse(bad)).error(), kForegroundUnavailable) << bad;
  }
}

TEST(SemanticObserve, TheTreeCursorStartsAtTwoHundredNodesOfAnIncompleteRead) {
  Tools t;
  // Three reads around the limit: 199 incomplete nodes give no cursor, 200 incomplete nodes give
  // one ending in ":tree:200", and 300 nodes of a complete read give none, because there is
  // nothing left to continue.
  t.source->reads = {nodes(199, true), nodes(200, true), nodes(300, false)};
  EXPECT_EQ(t.page("desktop_semantic_observe", Json::object())["next_tree_cursor"], nullptr);
  const auto page = t.page("desktop_semantic_observe", Json::object());
  const auto token = page["observation_token"].get<std::string>();
  EXPECT_EQ(page["next_tree_cursor"], token + ":tree:200");
  EXPECT_EQ(t.page("desktop_semantic_observe", Json::object())["next_tree_cursor"], nullptr) << "complete read";
  // The calls passed no delivery_mode, so the scope handed to the source carries the default of
  // the argument reader.
  EXPECT_EQ(t.source->scopes[0].delivery_mode, DeliveryMode::Foreground);
}

TEST(SemanticObserve, AContinuationReadsOnFromTheOffsetItsTokenNames) {
  Tools t;
  const auto backend = t.backend();
  // The stored read began at offset 400 and holds 250 nodes, so the one valid continuation is 400
  // + 250 = 650. The app id and the window handle are there to show that the continuation stays in
  // the same window.
  ObservationScope scope{.app_id = "org.a", .window_handle = 9, .scope_offset = 400};
  const auto stored = backend.store_observation("run-1", nodes(250, true), std::nullopt, scope, "app:1", "");
  ASSERT_TRUE(stored) << stored.error();
  // 400 is where the stored read began, not where it ended, so it is refused. The cursor is
  // checked against the offset computed from the stored observation and is not taken at its word.
  const auto wrong = t.call("desktop_semantic_observe", Json{{"tree_cursor", stored->token + ":tree:400"}});
  EXPECT_EQ(wrong, tools::ToolOutcome(std::unexpected(std::string(kInvalidTreeCursor))));
  EXPECT_EQ(t.call("desktop_semantic_observe", Json{{"tree_cursor", stored->token + ":tree:650"}}, "run-2"),
            tools::ToolOutcome(std::unexpected(std::string(kTokenOtherOwner))));

  // Scripted after the two refusals. Since the source records even failing reads, the single scope
  // counted below also proves that neither refused cursor led to a read.
  t.source->reads = {nodes(10, false)};
  // With a tree_cursor present the observation_token argument is not looked at: "ignored" is no
  // valid token and would otherwise fail the call as stale.
  const auto next = t.page("desktop_semantic_observe",
                           Json{{"tree_cursor", stored->token + ":tree:650"}, {"observation_token", "ignored"}});
  ASSERT_EQ(t.source->scopes.size(), 1u);
  EXPECT_EQ(t.source->scopes[0].scope_offset, 650u);
  EXPECT_EQ(t.source->scopes[0].window_handle, 9);
  EXPECT_EQ(t.backend().current_space()->launch_ref, "app:1") << "the launch reference goes on";
  // A continuation is stored as an observation of its own, so callers must go on with the new
  // token.
  EXPECT_NE(next["observation_token"], stored->token);
}

TEST(SemanticObserve, PagingChecksTheTokenUntrimmedAndTheCursorAgainstCandidatesOrNodes) {
  Tools t;
  EXPECT_EQ(t.call("desktop_semantic_observe", Json{{"observation_token", "obs:x"}}),
            tools::ToolOutcome(std::unexpected(std::string(kStaleForPaging))));
  t.source->reads = {nodes(30, false)};
  const auto token = t.page("desktop_semantic_observe", Json::object())["observation_token"].get<std::string>();
  // The token is compared as given, so one leading space makes it unknown. An app_ref in a bind
  // call, by contrast, is trimmed.
  EXPECT_FALSE(t.call("desktop_semantic_observe", Json{{"observation_token", " " + token}}));
  // With 30 nodes a cursor of 30, just past the last entry, is accepted, and 31 is refused. The
  // refusal comes back as a ToolResult failure, unlike the stale token above, which is an
  // unexpected error.
  EXPECT_TRUE(t.page("desktop_semantic_observe", Json{{"observation_token", token}, {"cursor", 30}}).is_object());
  EXPECT_EQ(t.call("desktop_semantic_observe", Json{{"observation_token", token}, {"cursor", 31}}),
            tools::ToolOutcome(ToolResult::failure(std::string(kInvalidCandidateCursor))));
  // The regions view takes the same end position of 30 for this tree of 30 nodes. It is answered
  // from the stored observation as well, so no further tree needs scripting.
  EXPECT_TRUE(t.page("desktop_semantic_observe", Json{{"observation_token", token}, {"cursor", 30}, {"view", "regions"}})
                  .is_object());
  EXPECT_EQ(t.source->scopes.size(), 1u) << "paging reads nothing";
}

// Adds a target service over the X display to Tools, for tests that bind or activate windows. Only
// the mapping from window to application is scripted; listing and activation stay with the
// display.
struct XTargets {
  Tools tools;
  std::shared_ptr<desktop::TargetState> state;
  XTargets(std::vector<std::pair<std::string, Application>> prefixes) {
    velkor::testing::shared_x_display();
    // Must come before the target service is fetched at the end of this constructor, where the
    // result is dereferenced twice without a check.
    tools.registry.set_desktop_client(tools::DesktopClient());
    class Prefixes final : public TargetPlatform {
     public:
      std::vector<std::pair<std::string, Application>> by_prefix;
      // Windows that match no prefix are dropped, so strangers on the shared display do not
      // disturb a test, provided that its prefixes are its own. The inner loop does not break: a
      // title that starts with two listed prefixes yields two entries.
      std::vector<std::pair<Application, Window>> resolve_windows(const Json& records) const override {
        std::vector<std::pair<Application, Window>> out;
        for (const Json& r : records) {
          const auto title = r.value("title", std::string());
          for (const auto& [prefix, app] : by_prefix) {
            if (title.starts_with(prefix)) {
              // The handle is read as 64 bits and then narrowed, so an id from 2^31 up wraps to a
              // negative number: 2147483649 becomes -2147483647. Tests compare with the same cast
              // of window.id() and so agree with it.
              out.emplace_back(app, Window{app.id, title, static_cast<std::int32_t>(r.at("hwnd").get<std::int64_t>()),
                                           r.value("process_id", std::uint32_t{0})});
            }
          }
        }
        return out;
      }
      // Nothing is installed and launching fails, so an application exists here only while one of
      // its windows is open.
      std::vector<Application> installed_applications() const override { return {}; }
      TargetResult<void> launch(std::string_view) const override { return std::unexpected(std::string("none")); }
    };
    auto platform = std::make_shared<Prefixes>();
    platform->by_prefix = std::move(prefixes);
    // The prefixes are moved in before the platform is handed over, since the service knows it
    // just as a TargetPlatform. Display and clock keep their defaults.
    install_target_state(**tools.registry.target_service(), TargetOptions{.platform = platform});
  }
};

TEST(TargetTools, EveryBindAttemptClearsTheObservationAndTheTokenScopesTheNextRead) {
  XTargets x({{"tt-mail", {.id = "org.mail", .name = "Mail", .launch = std::nullopt}}});
  TestWindow window("tt-mail inbox", 40, 40, 100, 80);
  // Creating the window is not enough: the catalogue is built from the window list, so the test
  // waits until the window is listed under this title before it asks for targets.
  ASSERT_TRUE(testing::listed_with_title(window.id(), "tt-mail inbox"));
  auto& t = x.tools;
  // The query is trimmed and its case folded, so " MAIL " finds Mail, and a negative cursor does
  // not make the listing fail.
  const auto listed = t.page("desktop_targets_list", Json{{"query", " MAIL "}, {"cursor", -1}});
  ASSERT_EQ(listed["applications"].size(), 1u);
  const auto app_ref = listed["applications"][0]["app_ref"].get<std::string>();

  // Puts an action space in place so that the next step can show whether it is dropped. An ASSERT
  // inside a lambda leaves the lambda, not the test.
  const auto observe_once = [&] {
    t.source->reads = {nodes(3, false)};
    t.page("desktop_semantic_observe", Json::object());
    ASSERT_TRUE(t.backend().current_space());
  };
  observe_once();
  // The argument is well formed but names no known application, so the bind is attempted, the
  // space is cleared first, and the answer is a ToolResult failure.
  EXPECT_EQ(t.call("desktop_target_bind", Json{{"app_ref", "app:0"}}),
            tools::ToolOutcome(ToolResult::failure(std::string(kUnknownAppRef))));
  EXPECT_FALSE(t.backend().current_space()) << "a failed bind clears too";
  observe_once();
  // A blank app_ref and a misspelt mode are refused as unexpected errors while the arguments are
  // read. No bind is attempted, so the observation survives both.
  EXPECT_EQ(t.call("desktop_target_bind", Json{{"app_ref", " "}}), tools::ToolOutcome(std::unexpected("app_ref 不能为空")));
  EXPECT_EQ(t.call("desktop_target_bind", Json{{"app_ref", app_ref}, {"delivery_mode", "Auto"}}),
            tools::ToolOutcome(std::unexpected("delivery_mode 必须为 foreground/auto/background")));
  EXPECT_TRUE(t.backend().current_space()) << "an argument refusal comes before the bind";
  // The application has one window, so the bind succeeds at once without a choice page. The
  // leading space in app_ref is trimmed away.
  const auto bound = t.page("desktop_target_bind", Json{{"app_ref", " " + app_ref}, {"delivery_mode", "background"}});
  EXPECT_FALSE(t.backend().current_space());
  ASSERT_EQ(bound["status"], "bound");

  t.source->reads = {nodes(3, false)};
  t.page("desktop_semantic_observe", Json{{"target_token", bound["target_token"]}, {"delivery_mode", "auto"}});
  // Two reads came from observe_once and one from the read with the token; the binds in between
  // read no tree.
  ASSERT_EQ(t.source->scopes.size(), 3u);
  EXPECT_EQ(t.source->scopes.back().window_handle, static_cast<std::int32_t>(window.id()));
  EXPECT_EQ(t.source->scopes.back().app_id, "org.mail");
  EXPECT_EQ(t.call("desktop_semantic_observe", Json{{"target_token", bound["target_token"]}}, "run-2"),
            tools::ToolOutcome(std::unexpected(std::string(kTokenOfOtherOwner))));
}

TEST(SemanticInputWindow, RefusesWhenTheForegroundChangesWhileLocatingAndElseGivesTheWindow) {
  XTargets x({{"tf-target", {.id = "org.target", .name = "Target", .launch = std::nullopt}}});
  TestWindow target("tf-target main", 40, 300, 100, 80);
  ASSERT_TRUE(testing::listed_with_title(target.id(), "tf-target main"));
  TestWindow other("tf-other", 300, 300, 100, 80);
  ASSERT_TRUE(testing::listed_with_title(other.id(), "tf-other"));
  auto& t = x.tools;
  const SemanticLocator locator{.app_id = "org.target", .window_id = "w1", .window_title = "tf-target main"};
  const Json arguments{{"target_locator", desktop_automation::to_json_value(locator)}, {"text", "hi"}};
  const CallerRun caller{.owner = "run-1", .stop = {}};
  // The presence of hwnd counts, not its value: even null next to a locator is a conflict. It is
  // checked before the locator is parsed, or the invalid locator 1 would give the other error
  // first.
  EXPECT_EQ(semantic_input_window(t.registry, Json{{"hwnd", nullptr}, {"target_locator", 1}}, caller).error(),
            kLocatorWithHwnd);
  EXPECT_EQ(semantic_input_window(t.registry, Json{{"target_locator", 1}}, caller).error(),
            "target_locator 必须是成功语义动作返回的稳定定位器");

  // Without a stored observation the later checks on current_space() would say nothing.
  t.source->reads = {nodes(2, false)};
  t.page("desktop_semantic_observe", Json::object());
  // By the time locate runs, the saved target has been brought forward. Raising the other window
  // from inside it creates the very race the function must notice, because text typed afterwards
  // would land in the wrong window.
  t.source->on_locate = [&] { ASSERT_TRUE(desktop::window_activate(other.id())); };
  EXPECT_EQ(semantic_input_window(t.registry, arguments, caller).error(), kForegroundChanged);
  EXPECT_TRUE(t.backend().current_space()) << "a refusal leaves the action space";

  // The same call again without the interference. The other window is still in front from the last
  // attempt, so success requires the target to be activated anew, and this time the action space
  // is dropped.
  t.source->on_locate = nullptr;
  const auto handle = semantic_input_window(t.registry, arguments, caller);
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_EQ(*handle, static_cast<std::int32_t>(target.id())) << "the saved target was brought forward";
  EXPECT_FALSE(t.backend().current_space());
}

// The keyboard tool with a saved locator: the saved target is brought forward and checked in front right
// before the text goes to it.
TEST(SemanticInputWindow, TheKeyboardToolTypesIntoTheWindowOfASavedLocator) {
  XTargets x({{"ti-target", {.id = "org.typed", .name = "Typed", .launch = std::nullopt}}});
  TestWindow target("ti-target main", 40, 300, 160, 100);
  ASSERT_TRUE(testing::listed_with_title(target.id(), "ti-target main"));
  TestWindow other("ti-other", 300, 300, 160, 100);
  ASSERT_TRUE(testing::listed_with_title(other.id(), "ti-other"));
  // Activation is repeated on each poll until X reports the other window in front. Starting from
  // there, the text can reach the target only if the tool really brings it forward.
  ASSERT_TRUE(velkor::testing::wait_until([&] {
    (void)desktop::window_activate(other.id());
    return (*desktop::window_is_foreground(other.id()))["result"]["foreground"] == true;
  }));
  auto& t = x.tools;
  t.source->reads = {nodes(2, false)};
  t.page("desktop_semantic_observe", Json::object());
  const SemanticLocator locator{.app_id = "org.typed", .window_id = "w1", .window_title = "ti-target main"};
  const desktop::DesktopClient client = desktop::DesktopClient::make(nullptr, {});
  // Remembers the length of the log, so that lines written while the window was set up are not
  // taken for typed keys.
  const std::size_t mark = target.log().line_count();
  const auto outcome = desktop_tools::execute_desktop_tool(
      t.registry, client, "desktop_input",
      Json{{"target_locator", desktop_automation::to_json_value(locator)}, {"text", "hi"}, {"send", "none"}});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(Json::parse(outcome->output.value())["hwnd"], static_cast<std::int32_t>(target.id()));
  // X delivers events asynchronously. Waiting for the release of the last key, 0x69 or "i", makes
  // sure that all four events are logged before the lines are copied.
  ASSERT_TRUE(target.log().wait_line([](const std::string& l) { return l == "key_release 0x69"; }, mark));
  std::vector<std::string> keys;
  const auto lines = target.log().lines();
  std::copy_if(lines.begin() + static_cast<std::ptrdiff_t>(mark), lines.end(), std::back_inserter(keys),
               [](const std::string& l) { return l.starts_with("key_"); });
  // "hi" is 0x68 and 0x69, each pressed and released in turn. The exact list also shows that
  // "send": "none" adds no key after the text; the filter above leaves out log lines that are not
  // about keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"key_press 0x68", "key_release 0x68", "key_press 0x69", "key_release 0x69"}));
  EXPECT_FALSE(t.backend().current_space()) << "the action space is dropped before typing";
}

// The keyboard tool with a saved locator runs under the run that called it: a stop while the saved element
// is looked for ends the call there, before any key.
TEST(SemanticInputWindow, TheRunsStopEndsTheKeyboardToolWhileItLocatesASavedLocator) {
  XTargets x({{"tx-target", {.id = "org.stopped", .name = "Stopped", .launch = std::nullopt}}});
  TestWindow target("tx-target main", 40, 300, 160, 100);
  ASSERT_TRUE(testing::listed_with_title(target.id(), "tx-target main"));
  auto& t = x.tools;
  t.source->reads = {nodes(2, false)};
  t.page("desktop_semantic_observe", Json::object());
  const SemanticLocator locator{.app_id = "org.stopped", .window_id = "w1", .window_title = "tx-target main"};
  std::stop_source stop;
  // The stop is requested from within locate, after the tool has started, so a check made just at
  // the start of the call would not catch it.
  t.source->on_locate = [&] { stop.request_stop(); };
  // Goes through the registry instead of calling the tool directly, because the point is that the
  // run's stop token travels from here down to the source's locate.
  const auto outcome = t.registry.execute(
      "desktop_input", Json{{"target_locator", desktop_automation::to_json_value(locator)}, {"text", "hi"}, {"send", "none"}},
      {.stop = stop.get_token(), .execution_owner = "run-1"});
  // The message reads the outcome's value, which is sound because gtest evaluates it just when the
  // assertion fails, that is, when there is a value.
  ASSERT_FALSE(outcome) << (outcome->success ? outcome->output.value_or("") : outcome->error.value_or(""));
  // The error has to carry both the state, that nothing was sent, and the cause reported by the
  // source, so that a caller can tell that repeating the call will not type the text twice.
  EXPECT_NE(outcome.error().find("not_sent"), std::string::npos) << outcome.error();
  EXPECT_NE(outcome.error().find("locate stopped"), std::string::npos) << outcome.error();
}

}  // namespace
}  // namespace velkor::semantic_desktop
