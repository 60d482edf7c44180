// The frame of a semantic tool call: no backend, unknown names, stale captures before the acting tools
// (also the captures the pixel tools took on a real display), the three answer forms and the argument
// readers; and a call routed by the registry under a run.

#include <gtest/gtest.h>

#include <atomic>

#include "desktop_tools/family.hpp"
#include "fake_adapter.hpp"
#include "semantic_desktop/arguments.hpp"
#include "semantic_desktop/backend.hpp"
#include "semantic_desktop/definitions.hpp"
#include "semantic_desktop/entry.hpp"
#include "tools/registry.hpp"
#include "tools/tool_services.hpp"
#include "semantic_family.hpp"
#include "support/temp_env.hpp"
#include "support/x_display.hpp"

namespace velkor::semantic_desktop {
namespace {

using testing::FakeAdapter;
using testing::FakeSource;
using testing::RefusingExecutor;

const std::vector<std::string> kEightTools = {"desktop_targets_list",       "desktop_target_bind",
                                              "desktop_semantic_observe",   "desktop_semantic_candidate",
                                              "desktop_semantic_execute",   "desktop_semantic_action",
                                              "desktop_agent_step",         "desktop_verify_state"};

struct Invalidations {
  std::atomic<int> calls{0};
  std::optional<VelkorError> failure;
};

tools::SemanticDesktopBackend backend_with(const std::shared_ptr<Invalidations>& seen) {
  return make_semantic_desktop_backend(
      std::make_shared<FakeSource>(), std::make_shared<FakeAdapter>(), std::make_shared<RefusingExecutor>(),
      BackendOptions{.invalidate_captures = [seen](const tools::DesktopClient&) -> Status {
        ++seen->calls;
        if (seen->failure) return std::unexpected(*seen->failure);
        return {};
      }});
}

TEST(SemanticEntry, WithoutABackendEveryNameAnswersThatThePlatformHasNoAdapter) {
  tools::ToolRegistry registry;
  const tools::ToolOutcome none = ToolResult::failure(std::string(kNoSemanticAdapter));
  EXPECT_EQ(execute_semantic_desktop_tool(registry, "desktop_targets_list", Json{{"query", "notes"}}, {}), none);
  EXPECT_EQ(execute_semantic_desktop_tool(registry, "anything", Json::object(), {}), none);
  registry.set_semantic_backend(tools::SemanticDesktopBackend{});  // a slot without handles is no backend
  EXPECT_EQ(execute_semantic_desktop_tool(registry, "desktop_semantic_observe", Json::object(), {}), none);
}

TEST(SemanticEntry, ACallWorksOnACopySharingTheStoresAndCarryingTheRegistrysCurrentSignals) {
  tools::ToolRegistry registry;
  EXPECT_FALSE(working_copy(registry));
  registry.set_semantic_backend(backend_with(std::make_shared<Invalidations>()));
  const SharedSignals current;
  registry.set_signals(current);
  const auto copy = working_copy(registry);
  ASSERT_TRUE(copy);
  ASSERT_TRUE(copy->run_signals());
  EXPECT_TRUE(copy->run_signals()->same_cell(current));
  EXPECT_EQ(&copy->handles(), registry.semantic_backend()->handles.get()) << "the stores are the registry's";
  const SharedSignals replaced;
  registry.set_signals(replaced);
  EXPECT_TRUE(working_copy(registry)->run_signals()->same_cell(replaced));
  EXPECT_TRUE(copy->run_signals()->same_cell(current)) << "an earlier copy keeps its own";
}

TEST(SemanticEntry, AnUnknownNameIsNamedBackAndLetterCaseCounts) {
  tools::ToolRegistry registry;
  registry.set_semantic_backend(backend_with(std::make_shared<Invalidations>()));
  for (const std::string name : {"Desktop_targets_list", "desktop_semantic_observe ", "desktop_mouse", ""}) {
    EXPECT_EQ(execute_semantic_desktop_tool(registry, name, Json::object(), {}),
              tools::ToolOutcome(ToolResult::failure("未知语义桌面工具: " + name)));
  }
}

TEST(SemanticEntry, OnlyTheFourActingToolsMakeTheRememberedCapturesStale) {
  const std::set<std::string> acting = {"desktop_target_bind", "desktop_semantic_execute", "desktop_semantic_action",
                                        "desktop_agent_step"};
  auto seen = std::make_shared<Invalidations>();
  tools::ToolRegistry registry;
  registry.set_semantic_backend(backend_with(seen));
  for (const auto& name : kEightTools) {
    SCOPED_TRACE(name);
    const int before = seen->calls;
    (void)execute_semantic_desktop_tool(registry, name, Json::object(), {});
    EXPECT_EQ(seen->calls, before) << "no desktop client: nothing to make stale";
  }
  registry.set_desktop_client(tools::DesktopClient());
  for (const auto& name : kEightTools) {
    SCOPED_TRACE(name);
    const int before = seen->calls;
    (void)execute_semantic_desktop_tool(registry, name, Json::object(), {});
    EXPECT_EQ(seen->calls, before + (acting.contains(name) ? 1 : 0));
  }
  seen->failure = VelkorError::agent("poisoned lock: another task failed inside");
  for (const auto& name : kEightTools) {
    SCOPED_TRACE(name);
    const auto outcome = execute_semantic_desktop_tool(registry, name, Json::object(), {});
    if (acting.contains(name)) {
      ASSERT_FALSE(outcome) << "the branch does not run";
      EXPECT_EQ(outcome.error(), seen->failure->to_string());
    } else {
      EXPECT_NE(outcome, tools::ToolOutcome(std::unexpected(seen->failure->to_string())));
    }
  }
}

// The application gives its agents' registries a desktop handle without a state of its own, and the
// desktop family's pixel tools then remember their captures in the family's client: an acting semantic
// tool spends those, so a capture taken before it can no longer be clicked after it.
TEST(SemanticEntry, AnActingToolSpendsTheCapturesTheApplicationsPixelToolsTook) {
  velkor::testing::shared_x_display();
  velkor::testing::TempDir dir;
  velkor::testing::ScopedEnv env;
  env.set("VELKOR_CAPTURES_DIR", (dir / "captures").string());
  auto services = std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory());
  services->desktop_family = std::make_shared<const desktop_tools::DesktopExecutorFamily>(
      desktop::DesktopClient::make(nullptr, dir / "dicts"));
  tools::ToolRegistry registry(services);
  registry.set_desktop_client(tools::DesktopClient());
  registry.set_semantic_backend(make_semantic_desktop_backend(
      std::make_shared<FakeSource>(), std::make_shared<FakeAdapter>(), std::make_shared<RefusingExecutor>()));

  const auto capture = [&] {
    const auto shot = registry.execute(
        "desktop_screenshot", Json{{"region", {{"x", 0}, {"y", 0}, {"width", 40}, {"height", 30}}}}, {});
    EXPECT_TRUE(shot && shot->success) << (shot ? shot->error.value_or("") : shot.error());
    const std::string out = shot ? shot->output.value_or("") : "";
    const auto at = out.find("\nresult: ");
    EXPECT_NE(at, std::string::npos) << out;
    if (at == std::string::npos) return std::string();
    return Json::parse(out.substr(at + 9)).at("capture_id").get<std::string>();
  };
  // What the pointer tool answers when asked to click element 0 of the capture (a plain screenshot has no
  // elements: a capture still usable says so).
  const auto click = [&](const std::string& capture_id) {
    const auto clicked = registry.execute(
        "desktop_mouse", Json{{"action", "click"}, {"capture_id", capture_id}, {"element_id", 0}}, {});
    return clicked ? clicked->error.value_or(clicked->output.value_or("")) : clicked.error();
  };
  const std::string usable = "元素不属于该捕获";
  const std::string spent(desktop::kCaptureConsumed);

  for (const auto& name : kEightTools) {
    SCOPED_TRACE(name);
    const std::string id = capture();
    ASSERT_NE(click(id).find(usable), std::string::npos) << click(id);
    (void)registry.execute(name, Json::object(), {.stop = {}, .execution_owner = "run-1"});
    const bool acting = name == "desktop_target_bind" || name == "desktop_semantic_execute" ||
                        name == "desktop_semantic_action" || name == "desktop_agent_step";
    EXPECT_NE(click(id).find(acting ? spent : usable), std::string::npos) << click(id);
  }
}

// The registry routes a family call here with the run that made it; without that run's owner the
// observation tokens could not be checked against it.
TEST(SemanticEntry, TheRegistryRoutesTheFamilyToTheEntry) {
  auto services = std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory());
  services->desktop_family = std::make_shared<SemanticEntryFamily>();
  tools::ToolRegistry registry(services);
  const auto offered = [&] {
    return std::ranges::any_of(registry.get_schemas(),
                               [](const ToolDefinition& d) { return d.function.name == "desktop_semantic_observe"; });
  };
  EXPECT_FALSE(offered()) << "without a backend the family stays hidden";
  EXPECT_EQ(registry.execute("desktop_semantic_observe", Json::object(), {}),
            tools::ToolOutcome(ToolResult::failure(std::string(kNoSemanticAdapter))));
  registry.set_semantic_backend(backend_with(std::make_shared<Invalidations>()));
  EXPECT_TRUE(offered());
  EXPECT_EQ(registry.execute("desktop_semantic_candidate", Json::object(), {.stop = {}, .execution_owner = "run-1"}),
            tools::ToolOutcome(std::unexpected(std::string("observation_token 不能为空"))));
}

// The family the application installs, on a platform without a UI-tree adapter: a saved semantic step or
// a guessed call reaches the entry and reads that the platform has no adapter, not that the name was made up.
TEST(SemanticEntry, TheApplicationsFamilyWithoutABackendAnswersThatThePlatformHasNoAdapter) {
  // The display first, as every test here that reaches the desktop: the calls make the process's input
  // device, which must end before the display does (Xlib ends the program on a connection whose server
  // has gone).
  velkor::testing::shared_x_display();
  auto services = std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory());
  services->desktop_family = desktop_tools::make_desktop_family({}, nullptr, nullptr);
  tools::ToolRegistry registry(services);
  registry.set_desktop_client(tools::DesktopClient());
  const auto offered = registry.get_schemas();
  for (const auto& name : kEightTools) {
    EXPECT_TRUE(std::ranges::none_of(offered, [&](const ToolDefinition& d) { return d.function.name == name; })) << name;
    const auto answer = registry.execute(name, Json::object(), {.stop = {}, .execution_owner = "run-1"});
    ASSERT_TRUE(answer) << name << ": " << answer.error();
    EXPECT_EQ(*answer, ToolResult::failure(std::string(kNoSemanticAdapter))) << name << ": " << answer->error.value_or("");
  }
}

// Their answers are data the caller parses: every semantic tool declares them kept whole while they are JSON.
TEST(SemanticEntry, EveryToolDeclaresItsJsonAnswersKeptWhole) {
  for (const char* name : {"desktop_semantic_action", "desktop_semantic_observe", "desktop_semantic_execute",
                           "desktop_semantic_candidate", "desktop_agent_step", "desktop_target_bind",
                           "desktop_targets_list"}) {
    const auto declared = semantic_declaration(name);
    ASSERT_TRUE(declared.has_value()) << name;
    EXPECT_EQ(declared->output, tools::OutputCut::WholeWhenJson) << name;
  }
}

TEST(SemanticAnswers, SuccessCarriesCompactJsonAndExitCodeZeroAFailedResultNoExitCode) {
  Json value = Json::object();
  value["b"] = "界 x";
  value["a"] = Json::array({1, 2});
  EXPECT_EQ(succeed_with(value),
            tools::ToolOutcome(ToolResult{.success = true, .output = R"({"b":"界 x","a":[1,2]})", .error = std::nullopt,
                                          .exit_code = 0}));
  EXPECT_EQ(answer_failed("no"), tools::ToolOutcome(ToolResult{.success = false, .output = std::nullopt,
                                                               .error = "no", .exit_code = std::nullopt}));
  EXPECT_EQ(fail_with("broken"), tools::ToolOutcome(std::unexpected("broken")));
}

TEST(SemanticArguments, RequiredTextsAreTrimmedAndBlankOnesNamed) {
  const std::vector<std::pair<Json, std::optional<std::string>>> cases = {
      {Json{{"goal", "  a  "}}, "a"},
      {Json{{"goal", "\u3000界\u3000"}}, "界"},
      {Json{{"goal", " x y "}}, "x y"},
      {Json{{"goal", "   "}}, std::nullopt},
      {Json{{"goal", ""}}, std::nullopt},
      {Json{{"goal", 5}}, std::nullopt},
      {Json{{"goal", nullptr}}, std::nullopt},
      {Json::object(), std::nullopt},
      {Json::array({"goal"}), std::nullopt},
  };
  for (const auto& [arguments, expected] : cases) {
    SCOPED_TRACE(arguments.dump());
    const auto read = required_string(arguments, "goal");
    if (expected) {
      EXPECT_EQ(read, *expected);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), "goal 不能为空");
    }
  }
  EXPECT_EQ(optional_string(Json{{"title", "  kept  "}}, "title"), "  kept  ");
  EXPECT_EQ(optional_string(Json{{"title", 3}}, "title"), std::nullopt);
}

TEST(SemanticArguments, ACursorIsANonNegativeJsonInteger) {
  const std::vector<std::pair<Json, std::optional<std::uint64_t>>> cases = {
      {3, 3},         {0, 0},       {-1, std::nullopt},   {2.5, std::nullopt}, {3.0, std::nullopt},
      {"3", std::nullopt}, {nullptr, std::nullopt}, {true, std::nullopt},
      {Json(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(optional_cursor(Json{{"cursor", value}}, "cursor"), expected);
  }
  EXPECT_EQ(optional_cursor(Json::object(), "cursor"), std::nullopt);
}

}  // namespace
}  // namespace velkor::semantic_desktop
