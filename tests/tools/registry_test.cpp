#include "tools/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "core/service_bridges.hpp"
#include "desktop/client_state.hpp"
#include "support/temp_env.hpp"
#include "tools/added_tools.hpp"
#include "tools/builtin/registrations.hpp"
#include "tools/tool_services.hpp"
#include "declared_family.hpp"

namespace velkor::tools {
namespace {

ToolOutcome answer_first(const Json&, const ToolCtx&) { return success_result("first"); }
ToolOutcome answer_second(const Json&, const ToolCtx&) { return success_result("second"); }

ToolDef tool(std::string name, ToolHandler handler = answer_first) {
  return ToolDef{.name = std::move(name),
                 .description = "d",
                 .parameters = Json{{"type", "object"}},
                 .category = ToolCategory::General,
                 .handler = handler,
                 .depends = {}};
}

TEST(ToolRegistry, NamesWithDoubleColonAnswerToTheirUnderscoreAlias) {
  EXPECT_EQ(model_facing_name("a::b::c"), "a_b_c");
  EXPECT_EQ(model_facing_name("a:::b"), "a_:b");

  ToolRegistry registry;
  registry.register_tool(tool("a::b"));
  ASSERT_NE(registry.get("a::b"), nullptr);
  EXPECT_EQ(registry.get("a_b"), registry.get("a::b"));
  EXPECT_TRUE(registry.has_tool("a_b"));
  EXPECT_EQ(registry.get("A_B"), nullptr) << "names are case-sensitive";

  auto outcome = registry.execute("a_b", Json::object(), {});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->output, "first");
}

TEST(ToolRegistry, ALaterRegistrationReplacesTheEarlierOne) {
  ToolRegistry registry;
  const auto empty = registry.len();
  registry.register_tool(tool("x"));
  registry.register_tool(tool("x", answer_second));
  EXPECT_EQ(registry.len(), empty + 1);
  EXPECT_EQ(registry.execute("x", Json::object(), {})->output, "second");
}

using tool_sets::DeclaredBrowserFamily;
using tool_sets::DeclaredFamily;

TEST(ToolRegistry, CountAddsTheFamiliesAsTheirServicesDeclareThem) {
  ToolRegistry bare;
  bare.register_tool(tool("x"));
  EXPECT_EQ(bare.len(), 1u) << "no family installed: nothing offered beyond the registered tools";

  const struct {
    std::size_t browser, desktop;
  } cases[] = {{17, 23}, {3, 0}, {0, 5}};
  for (const auto& c : cases) {
    auto services = ToolServices::in_memory();
    services.desktop_family = std::make_shared<DeclaredFamily>(c.desktop);
    services.browser_tools = std::make_shared<DeclaredBrowserFamily>(c.browser);
    ToolRegistry registry(std::make_shared<const ToolServices>(std::move(services)));
    registry.register_tool(tool("x"));
    EXPECT_EQ(registry.len(), 1 + c.browser);
    registry.set_desktop_client(DesktopClient());
    EXPECT_EQ(registry.len(), 1 + c.browser + c.desktop) << "desktop tools count with a client";
  }
}

TEST(SharedToolRegistry, AChangePublishesANewSnapshotAndRunsKeepTheirs) {
  SharedToolRegistry shared{ToolRegistry()};
  shared.update([](ToolRegistry& r) { r.register_tool(tool("base")); });
  const std::shared_ptr<const ToolRegistry> running = shared.snapshot();

  shared.update([](ToolRegistry& r) { r.register_tool(tool("mcp::added", answer_second)); });
  const std::shared_ptr<const ToolRegistry> next = shared.snapshot();
  EXPECT_NE(running.get(), next.get());
  EXPECT_EQ(running->get("mcp_added"), nullptr) << "the run that started before keeps its tools";
  EXPECT_EQ(running->len(), 1u);
  ASSERT_NE(next->get("mcp_added"), nullptr);
  EXPECT_EQ(next->execute("mcp_added", Json::object(), {})->output, "second");
  EXPECT_NE(next->get("base"), nullptr);

  // Changes made at once from several threads all land.
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&shared, i] {
      shared.update([i](ToolRegistry& r) { r.register_tool(tool("w" + std::to_string(i))); });
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(shared.snapshot()->len(), 6u);
}

// Tools published after start-up (AddedTools) reach every registry on the same services at its next
// snapshot: a refresh takes them in and drops the ones withdrawn, a tool of the profile's own keeps its
// place, the shared registry's next snapshot holds them, and a registry taken before still runs them.
TEST(AddedTools, ReachEveryRegistryOnTheServicesAtItsNextSnapshot) {
  auto services = std::make_shared<const ToolServices>(ToolServices::in_memory());
  ToolRegistry profile(services);
  profile.register_tool(tool("mcp::files::read", answer_first));
  const ToolRegistry taken_before = profile.clone();
  SharedToolRegistry shared{profile.clone()};
  const auto snapshot_before = shared.snapshot();
  EXPECT_FALSE(profile.refresh_added_tools()) << "nothing published yet";

  services->added_tools->publish("mcp::files", {tool("mcp::files::read", answer_second), tool("mcp::files::list", answer_second)});
  EXPECT_TRUE(profile.refresh_added_tools());
  EXPECT_FALSE(profile.refresh_added_tools()) << "taken in once";
  EXPECT_EQ(profile.execute("mcp_files_read", Json::object(), {})->output, "first") << "the profile's own tool stays";
  EXPECT_EQ(profile.execute("mcp_files_list", Json::object(), {})->output, "second");
  EXPECT_EQ(profile.tool_names().size(), 2u);

  const auto snapshot_after = shared.snapshot();
  EXPECT_NE(snapshot_after.get(), snapshot_before.get());
  EXPECT_NE(snapshot_after->get("mcp_files_list"), nullptr);
  EXPECT_EQ(snapshot_before->get("mcp_files_list"), nullptr) << "a snapshot never changes";
  EXPECT_EQ(shared.snapshot().get(), snapshot_after.get()) << "no new snapshot without a change";
  EXPECT_EQ(taken_before.execute("mcp_files_list", Json::object(), {})->output, "second")
      << "a registry taken before runs an added tool all the same";

  services->added_tools->publish("mcp::files", {});
  EXPECT_TRUE(profile.refresh_added_tools());
  EXPECT_EQ(profile.get("mcp_files_list"), nullptr) << "withdrawn";
  EXPECT_NE(profile.get("mcp_files_read"), nullptr);
  EXPECT_FALSE(taken_before.execute("mcp_files_list", Json::object(), {}).has_value());
}

// Handlers may hold move-only services; copies of a handler (and so registry snapshots) share the one
// callable.
TEST(ToolHandler, CapturesMoveOnlyStateAndCopiesShareIt) {
  auto counter = std::make_unique<std::atomic<int>>(0);
  ToolHandler handler = [state = std::move(counter)](const Json& arguments, const ToolCtx&) -> ToolOutcome {
    return success_result(arguments.value("word", std::string()) + std::to_string(++*state));
  };
  const ToolHandler copy = handler;
  EXPECT_TRUE(copy == handler);
  EXPECT_EQ(handler(Json{{"word", "a"}}, ToolCtx{})->output, "a1");
  EXPECT_EQ(copy(Json{{"word", "b"}}, ToolCtx{})->output, "b2") << "one state behind both";
  EXPECT_FALSE(ToolHandler() == handler);
  EXPECT_TRUE(ToolHandler() == nullptr);
  EXPECT_FALSE(static_cast<bool>(ToolHandler(static_cast<ToolOutcome (*)(const Json&, const ToolCtx&)>(nullptr))));
}

TEST(ToolRegistry, FamilyNamesCountAsToolsOnlyWhileTheDesktopSwitchIsOn) {
  ToolRegistry registry;
  EXPECT_TRUE(registry.has_tool("desktop_anything"));
  EXPECT_TRUE(registry.has_tool("browser_"));
  EXPECT_FALSE(registry.has_tool("desktop")) << "7 bytes: not the family prefix";
  EXPECT_FALSE(registry.has_tool("foo"));
  registry.set_automation_tools_enabled(false);
  EXPECT_FALSE(registry.has_tool("desktop_anything"));
  EXPECT_FALSE(registry.has_tool("browser_navigate"));
}

TEST(ToolRegistry, ClonesShareSlotsButNotToolsOrFlags) {
  ToolRegistry source;
  source.register_tool(tool("base"));
  ToolRegistry copy = source.clone();

  source.set_desktop_client(DesktopClient(std::make_shared<desktop::ClientState>()));
  ASSERT_TRUE(copy.desktop_client()) << "the desktop client slot is shared";
  EXPECT_TRUE(copy.desktop_client()->same_as(*source.desktop_client()));
  ASSERT_TRUE(copy.target_service());
  EXPECT_TRUE((*copy.target_service())->client().same_as(*source.desktop_client()));

  const std::string before = source.render_tools_for_prompt();
  copy.register_tool(tool("only_in_copy"));
  EXPECT_EQ(source.get("only_in_copy"), nullptr);
  EXPECT_NE(copy.get("base"), nullptr);
  // The source's rendering sat in the shared cache; the copy's registration emptied it for both.
  EXPECT_NE(copy.render_tools_for_prompt().find("only_in_copy"), std::string::npos);
  EXPECT_EQ(before.find("only_in_copy"), std::string::npos);

  copy.set_automation_tools_enabled(false);
  copy.set_cancel_flag(CancelFlag());
  EXPECT_TRUE(source.automation_tools_enabled());
  EXPECT_FALSE(source.cancel_flag());
  EXPECT_TRUE(copy.signals().same_cell(source.signals()));
  copy.set_signals(new_shared_signals());
  EXPECT_FALSE(copy.signals().same_cell(source.signals()));
}

TEST(ToolRegistry, TargetServiceIsUnavailableUntilADesktopClientIsInstalled) {
  ToolRegistry registry;
  auto service = registry.target_service();
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error(), "target_unavailable: 桌面目标服务尚未连接");
}

TEST(ToolRegistry, EnhancedModeClearsThePromptCacheOnlyWhenItChanges) {
  ToolRegistry registry;
  registry.register_tool(tool("cached_tool"));
  const std::string own = registry.render_tools_for_prompt();
  ToolRegistry sibling = registry.clone();
  sibling.register_tool(tool("sibling_tool"));
  const std::string sibling_text = sibling.render_tools_for_prompt();
  ASSERT_NE(sibling_text, own);
  // The cache is shared: the registry now reads the sibling's rendering until something clears it.
  EXPECT_EQ(registry.render_tools_for_prompt(), sibling_text);
  registry.set_enhanced_mode(false);  // unchanged: cache kept
  EXPECT_EQ(registry.render_tools_for_prompt(), sibling_text);
  registry.set_enhanced_mode(true);  // changed: cache cleared
  EXPECT_EQ(registry.render_tools_for_prompt(), own);
}

TEST(ToolResultRecord, FixedResultsSerialiseWithTheirKeys) {
  const std::pair<ToolResult, const char*> cases[] = {
      {ToolResult::failure("x"), R"({"success":false,"output":null,"error":"x"})"},
      {success_result("ok"), R"({"success":true,"output":"ok","error":null,"exit_code":0})"},
      {success_result(""), R"({"success":true,"output":"","error":null,"exit_code":0})"},
      {ToolResult{false, std::nullopt, "e", -1}, R"({"success":false,"output":null,"error":"e","exit_code":-1})"},
  };
  for (const auto& [result, json] : cases) EXPECT_EQ(result.to_compact_json(), json);
}

ToolOutcome failing_schedule(const Json& arguments, const ToolCtx&) {
  return std::unexpected("scheduler said no to " + arguments.value("action", std::string("?")));
}

TEST(ToolRegistry, ScheduleCronForwardsToTheInstalledCallbackUnchanged) {
  ToolRegistry registry;
  register_schedule_cron(registry);
  auto before = registry.execute("schedule_cron", Json{{"action", "list"}}, {});
  ASSERT_TRUE(before);
  EXPECT_EQ(before->to_compact_json(), R"({"success":false,"output":null,"error":"调度引擎尚未连接，无法管理定时任务"})");

  // Installed on a clone: the slot is shared, so the source sees it too.
  ToolRegistry clone = registry.clone();
  clone.set_schedule_tool_callback(std::make_shared<const ScheduleToolCallback>(failing_schedule));
  auto error = registry.execute("schedule_cron", Json{{"action", "add"}}, {});
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), "scheduler said no to add");

  // The callback is handed the call's own stop and deadline, so a wait of its own ends with the call.
  bool stoppable = false;
  bool bounded = false;
  clone.set_schedule_tool_callback(std::make_shared<const ScheduleToolCallback>([&](const Json&, const ToolCtx& ctx) -> ToolOutcome {
    stoppable = ctx.stop.stop_possible();
    bounded = ctx.deadline.has_value();
    return ToolResult{.success = true, .output = "3 schedules", .error = std::nullopt, .exit_code = std::nullopt};
  }));
  auto listed = registry.execute("schedule_cron", Json{{"action", "list"}}, {});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->to_compact_json(), R"({"success":true,"output":"3 schedules","error":null})");
  EXPECT_TRUE(stoppable);
  EXPECT_TRUE(bounded);
}

// A run's registry as a profile view of the application's: its own tools, but the schedule callback and
// the bridges its handlers get are the application's current ones, however late the application installed
// or replaced them; once the application's registry is gone the view serves through its own again.
TEST(ToolRegistry, AViewServesThroughTheApplicationsHandlesAsTheyAreAtEachCall) {
  auto application = std::make_shared<SharedToolRegistry>(ToolRegistry());
  ToolRegistry view;
  register_schedule_cron(view);
  std::shared_ptr<const ServiceBridges> seen_bridges;
  view.register_tool(tool("bridged", [&seen_bridges](const Json&, const ToolCtx& ctx) -> ToolOutcome {
    seen_bridges = ctx.bridges;
    return success_result("ok");
  }));
  const auto own_bridges = std::make_shared<const ServiceBridges>();
  view.set_service_bridges(own_bridges);
  view.view_of(application);
  const auto schedule = [&] {
    auto out = view.execute("schedule_cron", Json{{"action", "list"}}, {});
    return out ? out->to_compact_json() : "error: " + out.error();
  };
  const auto bridges = [&] {
    seen_bridges.reset();
    EXPECT_TRUE(view.execute("bridged", Json::object(), {}));
    return seen_bridges;
  };

  // Nothing installed on the application yet: the schedule tool says so, the handler gets no bridges.
  EXPECT_EQ(schedule(), R"({"success":false,"output":null,"error":"调度引擎尚未连接，无法管理定时任务"})");
  EXPECT_EQ(bridges(), nullptr);

  const auto first_bridges = std::make_shared<const ServiceBridges>();
  application->update([&](ToolRegistry& r) {
    r.set_schedule_tool_callback(std::make_shared<const ScheduleToolCallback>(failing_schedule));
    r.set_service_bridges(first_bridges);
  });
  EXPECT_EQ(schedule(), "error: scheduler said no to list");
  EXPECT_EQ(bridges(), first_bridges);

  // Replaced on the application: the next call takes the new ones.
  const auto second_bridges = std::make_shared<const ServiceBridges>();
  application->update([&](ToolRegistry& r) {
    r.set_schedule_tool_callback(std::make_shared<const ScheduleToolCallback>([](const Json&, const ToolCtx&) -> ToolOutcome {
      return success_result("2 schedules");
    }));
    r.set_service_bridges(second_bridges);
  });
  EXPECT_EQ(schedule(), R"({"success":true,"output":"2 schedules","error":null,"exit_code":0})");
  EXPECT_EQ(bridges(), second_bridges);
  // A clone of the view (a workflow run lends one to its engine) is a view too.
  EXPECT_EQ(view.clone().execute("schedule_cron", Json{{"action", "list"}}, {})->output, "2 schedules");
  // The view offers its own tools, not the application's.
  EXPECT_EQ(view.get("bridged")->name, "bridged");
  EXPECT_EQ(application->snapshot()->get("bridged"), nullptr);

  application.reset();
  EXPECT_EQ(schedule(), R"({"success":false,"output":null,"error":"调度引擎尚未连接，无法管理定时任务"})");
  EXPECT_EQ(bridges(), own_bridges);
}

// The application's profile registries: each composed once however many runs take it, from any number of
// threads; each view of the application's registry, so what the application installs after the
// composition serves it; each with its own prompt cache and desktop target service; and its tools'
// dependency lists read from the declarations file as it is when the view is taken.
TEST(SharedToolRegistry, AProfileIsComposedOnceAndEveryRunTakesItsOwnViewOfIt) {
  velkor::testing::TempDir dir;
  auto services = ToolServices::in_memory();
  services.tool_deps_path = tool_deps_path(dir.path());
  const auto shared_services = std::make_shared<const ToolServices>(std::move(services));
  const auto write_deps = [&](std::string_view text) {
    std::ofstream(shared_services->tool_deps_path, std::ios::binary | std::ios::trunc) << text;
  };
  write_deps("[lead]\nwork = [\"plan\"]\n");

  auto application = std::make_shared<SharedToolRegistry>(ToolRegistry(shared_services));
  EXPECT_FALSE(application->profile_view("leader")) << "no composer installed";
  std::atomic<int> composed{0};
  const auto client = DesktopClient(std::make_shared<desktop::ClientState>());
  application->set_profile_composer([&](std::string_view profile) {
    composed.fetch_add(1);
    ToolRegistry r(shared_services);
    r.register_tool(tool(std::string(profile) + "_only"));
    r.register_tool(tool("lead_work"));
    register_schedule_cron(r);
    r.set_desktop_client(client);
    r.load_depends_from_file();
    return r;
  });

  std::vector<std::thread> runs;
  std::atomic<int> taken{0};
  for (int i = 0; i < 4; ++i) {
    runs.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        if (application->profile_view(j % 2 == 0 ? "leader" : "exec")) taken.fetch_add(1);
      }
    });
  }
  for (auto& run : runs) run.join();
  EXPECT_EQ(taken.load(), 20);
  EXPECT_EQ(composed.load(), 2) << "one composition per profile";
  EXPECT_EQ(application->profiles_composed(), 2u);

  ToolRegistry first = *application->profile_view("leader");
  ToolRegistry second = *application->profile_view("leader");
  EXPECT_EQ(composed.load(), 2);
  ASSERT_NE(first.get("leader_only"), nullptr);
  EXPECT_EQ(first.get("exec_only"), nullptr);
  EXPECT_EQ(first.get("lead_work")->depends, std::vector<std::string>{"plan"});

  // The application's schedule callback, installed after the composition, serves both views.
  application->update([](ToolRegistry& r) {
    r.set_schedule_tool_callback(std::make_shared<const ScheduleToolCallback>(failing_schedule));
  });
  EXPECT_EQ(first.execute("schedule_cron", Json{{"action", "list"}}, {}).error(), "scheduler said no to list");
  EXPECT_EQ(second.execute("schedule_cron", Json{{"action", "list"}}, {}).error(), "scheduler said no to list");

  // The composition's desktop client, with a target service of each view's own.
  ASSERT_TRUE(first.desktop_client() && second.desktop_client());
  EXPECT_TRUE(first.desktop_client()->same_as(client));
  ASSERT_TRUE(first.target_service() && second.target_service());
  EXPECT_NE(*first.target_service(), *second.target_service());
  second.set_desktop_client(DesktopClient(std::make_shared<desktop::ClientState>()));
  EXPECT_TRUE(first.desktop_client()->same_as(client)) << "another view's client stays its own";

  // A prompt rendered by one view is not the other's, and a change to one view reaches no other.
  const std::string first_text = first.render_tools_for_prompt();
  second.register_tool(tool("second_only"));
  EXPECT_NE(second.render_tools_for_prompt().find("second_only"), std::string::npos);
  EXPECT_EQ(first.render_tools_for_prompt(), first_text);
  EXPECT_EQ(first_text.find("second_only"), std::string::npos);
  EXPECT_EQ(first.get("second_only"), nullptr);

  // The declarations file edited: the next view reads it; the views already taken keep theirs.
  write_deps("[lead]\nwork = [\"read\", \"plan\"]\n");
  ToolRegistry third = *application->profile_view("leader");
  EXPECT_EQ(third.get("lead_work")->depends, (std::vector<std::string>{"read", "plan"}));
  EXPECT_EQ(first.get("lead_work")->depends, std::vector<std::string>{"plan"});
  write_deps("");
  EXPECT_TRUE(application->profile_view("leader")->get("lead_work")->depends.empty())
      << "a list the file no longer gives goes";
  EXPECT_EQ(composed.load(), 2);
}

}  // namespace
}  // namespace velkor::tools
