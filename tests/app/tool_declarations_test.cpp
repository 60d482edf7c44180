// Every tool of the application's profiles (the areas' registrations, the desktop and browser families)
// is decided by what it declares: time-out and its notice, family and lease, permission category, prompt
// and workflow group, HUD reporting, progress label, the loops' handling, preview length, who is offered
// it, whether its results are cached. The rules below are the name rules the product has always followed, kept here as the
// reference the declarations must reproduce tool by tool.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "app/services.hpp"
#include "app/tool_areas.hpp"
#include "app/tool_profiles.hpp"
#include "browser_tools/backend.hpp"
#include "desktop_tools/family.hpp"
#include "store/db.hpp"
#include "support/temp_env.hpp"
#include "tools/catalogue.hpp"
#include "tools/desktop_handles.hpp"
#include "tools/execution.hpp"
#include "tools/registry.hpp"
#include "tools/tool_services.hpp"

namespace velkor::app {
namespace {

using namespace std::chrono_literals;
using velkor::testing::TempHome;

// ---- the reference: the name rules, as they stood ----

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  // Matches the whole name with its case: "Read" is found, "read" is not.
  return std::ranges::find(names, name) != names.end();
}
bool prefixed(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view p) { return name.starts_with(p); });
}

// The first match wins and the rest get 15 s, so a new slow tool needs a line here as well as its
// own declaration, or the comparison fails.
std::chrono::seconds reference_timeout(std::string_view n) {
  if (one_of(n, {"system_shell", "system_sleep"})) return 1800s;
  if (one_of(n, {"video_generate", "video_subtitle_extract"})) return 900s;
  if (one_of(n, {"Read", "agent_dispatch"})) return 180s;
  if (one_of(n, {"web_search", "web_extract", "http_request", "image_generate"})) return 120s;
  if (n == "memory_search") return 60s;
  // Reading the MCP skill lists the servers' tools, starting a server where it must (its handshake, the
  // pool's listing of its tools, then the skill's own).
  if (n == "skill_read") return 100s;
  // Adding a schedule waits for the user's answer to its approval prompt, which stands for 300 s.
  if (n == "schedule_cron") return 330s;
  return 15s;
}

// The tests run from top to bottom and the first hit decides, so moving a line can change the
// group of a name that fits two of them.
std::string_view reference_prompt_group(std::string_view n) {
  if (one_of(n, {"Read", "Write", "Edit", "Delete", "Rename", "Copy", "CreateDir", "RemoveDir", "ListDir", "FilesInfo",
                 "Append", "Diff", "Glob", "Grep", "Search", "Open"})) {
    return "文件";
  }
  if (prefixed(n, {"system_", "process_"})) return "系统";
  if (n.starts_with("web_") || n == "http_request") return "搜索";
  if (n.starts_with("desktop_")) return "桌面";
  if (n.starts_with("browser_")) return "浏览器";
  // The substring test has to come before the workflow prefixes: "workflow_memory_update" contains
  // "memory_update" and lands here, though it also starts with "workflow_". "leader_memory_update"
  // has none of the three prefixes and is caught by the substring alone.
  if (prefixed(n, {"memory_", "annotation_", "timeline_"}) || n.find("memory_update") != std::string_view::npos) return "记忆";
  if (prefixed(n, {"skill_", "knowledge_"})) return "技能";
  if (prefixed(n, {"workflow_", "wf_", "experience_", "ui_maps_"}) || n == "schedule_cron") return "工作流";
  if (one_of(n, {"image_generate", "video_generate", "video_subtitle_extract"})) return "生成";
  if (one_of(n, {"task_dispatch", "agent_dispatch", "request_user_input"})) return "协作";
  if (one_of(n, {"planner_create", "planner_parse", "planner_list", "planner_archive", "tenet_add"})) return "编排";
  return "其它";
}

// Not a translation of the prompt groups. "Search" and "Open" are files there but "misc" here,
// "video_subtitle_extract" is generation there but "misc" here, and the web tools share "browser"
// with the browser family.
std::string_view reference_workflow_group(std::string_view n) {
  if (one_of(n, {"Read", "Write", "Edit", "Delete", "Rename", "Copy", "CreateDir", "RemoveDir", "ListDir", "FilesInfo",
                 "Append", "Glob", "Grep", "Diff"})) {
    return "file";
  }
  if (n.starts_with("desktop_")) return "desktop";
  if (n.starts_with("browser_")) return "browser";
  if (prefixed(n, {"system_", "process_"})) return "system";
  if (one_of(n, {"web_search", "web_extract", "http_request"})) return "browser";
  if (one_of(n, {"image_generate", "video_generate"})) return "generation";
  return "misc";
}

// Lists the exceptions: a name found neither here nor under the two prefixes below counts as a
// workflow step, so a new tool is a step unless it is added.
bool reference_workflow_step(std::string_view n) {
  if (one_of(n, {"task_dispatch", "planner_create", "planner_parse", "planner_archive", "planner_list", "tenet_add",
                 "leader_memory_update", "workflow_memory_update", "memory_stats", "memory_search", "memory_recent",
                 "memory_session_context", "annotation_add", "annotation_remove", "annotation_search", "workflow_run",
                 "workflow_validate", "schedule_cron", "desktop_agent_step", "request_user_input"})) {
    return false;
  }
  return !prefixed(n, {"ui_maps_", "experience_"});
}

tools::TimeoutNotice reference_notice(std::string_view n) {
  if (n == "system_shell") return tools::TimeoutNotice::BackgroundShell;
  if (n == "agent_dispatch") return tools::TimeoutNotice::KeyDispatch;
  return tools::TimeoutNotice::Generic;
}

// Both prefixes are eight characters long, so the bare prefix is the shortest name that passes.
bool automation_prefixed(std::string_view n) { return n.size() >= 8 && prefixed(n, {"desktop_", "browser_"}); }

// An empty string means the tool has no progress label of its own, and its declaration must then
// leave the label empty too.
std::string reference_activity(std::string_view n) {
  if (n == "system_info") return "获取系统信息";
  if (n == "system_env_get") return "读取环境变量";
  if (n == "system_shell") return "执行系统命令";
  if (n == "system_sleep") return "等待中";
  if (n == "process_list") return "查看进程";
  if (n == "process_kill") return "终止进程";
  return {};
}

// Expects the model-facing spelling. "leader::memory_update" would fall through to Ordinary, but
// reference() converts it first, so it arrives as "leader_memory_update" and becomes Journal.
tools::LoopRole reference_role(std::string_view n) {
  using tools::LoopRole;
  if (n == "Read") return LoopRole::FileRead;
  if (n == "Write") return LoopRole::FileWrite;
  if (n == "task_dispatch") return LoopRole::TaskDispatch;
  if (n == "workflow_run") return LoopRole::WorkflowRun;
  if (n == "workflow_validate") return LoopRole::WorkflowValidate;
  if (n == "request_user_input") return LoopRole::UserInput;
  if (n == "system_shell") return LoopRole::Shell;
  if (n == "desktop_vision") return LoopRole::Vision;
  if (one_of(n, {"leader_memory_update", "workflow_memory_update"})) return LoopRole::Journal;
  return LoopRole::Ordinary;
}

bool reference_leader_only(std::string_view n) {
  return one_of(n, {"leader_memory_update", "planner_create", "planner_parse", "planner_list", "planner_archive",
                    "task_dispatch", "memory_stats", "annotation_add", "annotation_remove", "annotation_search", "tenet_add"});
}

bool reference_cacheable(std::string_view n) {
  return one_of(n, {"Read", "Glob", "Grep", "Diff", "think", "get_env", "get_system_info"});
}

// Everything a name decides: routing, time-out, HUD, groups, the loops' handling.
struct Decision {
  std::chrono::seconds timeout{};
  tools::TimeoutNotice notice = tools::TimeoutNotice::Generic;
  tools::ToolFamily family = tools::ToolFamily::General;
  tools::LeaseNeed::Kind lease = tools::LeaseNeed::Kind::None;
  // Compared in order, so a declaration with the same keys in another sequence does not match.
  std::vector<std::string> lease_keys;
  ToolCategory category = ToolCategory::General;
  std::string prompt_group;
  std::string workflow_group;
  bool workflow_step = false;
  bool leader_hud = false;     // the leader's running and done lines
  bool sub_agent_hud = false;  // the sub-agents' done line and the routing's running line
  std::string activity;
  tools::LoopRole role = tools::LoopRole::Ordinary;
  std::size_t leader_preview = 0;
  std::size_t sub_agent_preview = 0;
  bool leader_only = false;
  bool cacheable = false;
  // Compares the members one by one, including those added later. A new field must be filled in
  // both reference() and decided(): left out of both, it keeps its default on each side and the
  // comparison passes without checking anything.
  bool operator==(const Decision&) const = default;
};

// GoogleTest prints a failed comparison through this operator. A field missing here could differ
// while the two printed decisions look the same. Enums appear as their numbers, and the two HUD
// flags as adjacent digits: "10" is a tool reported by the leader only, such as system_shell.
std::ostream& operator<<(std::ostream& os, const Decision& d) {
  os << "{family " << static_cast<int>(d.family) << ", lease " << static_cast<int>(d.lease) << " [";
  for (const auto& key : d.lease_keys) os << key << ' ';
  os << "], category " << static_cast<int>(d.category) << ", timeout " << d.timeout.count() << "s notice "
     << static_cast<int>(d.notice) << ", prompt " << d.prompt_group << ", workflow " << d.workflow_group
     << (d.workflow_step ? " step" : " no step") << ", hud " << d.leader_hud << d.sub_agent_hud << ", activity '"
     << d.activity << "', role " << static_cast<int>(d.role) << ", previews " << d.leader_preview << '/'
     << d.sub_agent_preview << (d.leader_only ? ", leader only" : "") << (d.cacheable ? ", cacheable" : "") << "}";
  return os;
}

bool reference_semantic(std::string_view n) {
  return one_of(n, {"desktop_targets_list", "desktop_target_bind", "desktop_semantic_observe", "desktop_semantic_candidate",
                    "desktop_semantic_execute", "desktop_semantic_action", "desktop_agent_step", "desktop_verify_state"});
}

// The semantic names also start with "desktop_", so they must be tested before the plain prefix,
// or they would be classed as Desktop.
tools::ToolFamily reference_family(std::string_view n) {
  if (n.starts_with("browser_")) return tools::ToolFamily::Browser;
  if (reference_semantic(n)) return tools::ToolFamily::SemanticDesktop;
  if (n.starts_with("desktop_")) return tools::ToolFamily::Desktop;
  return tools::ToolFamily::General;
}

// Names the arguments that point at a desktop target. An empty list means the tool has no such
// arguments, and reference() relies on that to tell targeted tools from the others.
std::vector<std::string> reference_lease_keys(std::string_view n) {
  if (n == "desktop_mouse") return {"capture_id", "element_id"};
  if (n == "desktop_mouse_drag") return {"start_capture_id", "start_element_id", "end_capture_id", "end_element_id"};
  if (n == "desktop_input") return {"target_locator"};
  return {};
}

// The rules for a name as the loops and pages saw it (model-facing: "::" as "_"); `registered`: the category
// the registration gave, for a tool the registry holds.
Decision reference(std::string_view called, std::optional<ToolCategory> registered) {
  const std::string name = tools::model_facing_name(called);
  // A view into the local string above, which must outlive it; the fields that keep text are built
  // as strings of their own before the return.
  const std::string_view n = name;
  const bool targeted = !reference_lease_keys(n).empty();
  const bool captures = one_of(n, {"desktop_screenshot", "desktop_perceive", "desktop_window_screenshot"});
  // The lease is settled in order: semantic and capturing tools get Desktop, then tools with
  // target keys get DesktopWhenTargeted, and the rest None. Without a registered category the
  // prefix decides: browser names become WebSearch, other names SystemAutomation. Previews for
  // leader and sub-agent come out as 5000 and 5000 for "planner_create", 5000 and 2000 for
  // "task_dispatch", 200 and 2000 for "Read".
  return Decision{.timeout = reference_timeout(n),
                  .notice = reference_notice(n),
                  .family = reference_family(n),
                  .lease = reference_semantic(n) || captures ? tools::LeaseNeed::Kind::Desktop
                           : targeted            ? tools::LeaseNeed::Kind::DesktopWhenTargeted
                                                 : tools::LeaseNeed::Kind::None,
                  .lease_keys = reference_lease_keys(n),
                  .category = registered.value_or(n.starts_with("browser_") ? ToolCategory::WebSearch
                                                                             : ToolCategory::SystemAutomation),
                  .prompt_group = std::string(reference_prompt_group(n)),
                  .workflow_group = std::string(reference_workflow_group(n)),
                  .workflow_step = reference_workflow_step(n),
                  .leader_hud = automation_prefixed(n) || n == "system_shell",
                  .sub_agent_hud = automation_prefixed(n),
                  .activity = reference_activity(n),
                  .role = reference_role(n),
                  .leader_preview = n.starts_with("planner_") || n == "task_dispatch" ? 5000u : 200u,
                  .sub_agent_preview = n.starts_with("planner_") ? 5000u : 2000u,
                  .leader_only = reference_leader_only(n),
                  .cacheable = reference_cacheable(n)};
}

// What the registry's declarations decide, read the way the loops, the routing and the pages read them.
Decision decided(const tools::ToolRegistry& registry, const std::map<std::string, ToolCategory>& categories,
                 std::string_view n) {
  const tools::ToolDeclaration d = registry.declared(n);
  // Looked up by the exact spelling, so the caller's map must hold both forms of a name. One that
  // is missing falls back to General, which shows as a mismatch when the reference expects another
  // category.
  const auto category = categories.find(std::string(n));
  // One HUD setting yields two flags: a value other than None reports to the leader, and only
  // Everywhere reports for sub-agents too. The TaskDispatch role lengthens the leader's preview
  // alone, while long_preview lengthens both.
  return Decision{.timeout = d.timeout,
                  .notice = d.timeout_notice,
                  .family = d.family,
                  .lease = d.lease.kind,
                  .lease_keys = d.lease.target_keys,
                  .category = category == categories.end() ? ToolCategory::General : category->second,
                  .prompt_group = d.prompt_group,
                  .workflow_group = d.workflow_group,
                  .workflow_step = d.workflow_step,
                  .leader_hud = d.hud != tools::HudReport::None,
                  .sub_agent_hud = d.hud == tools::HudReport::Everywhere,
                  .activity = d.activity,
                  .role = d.role,
                  .leader_preview = d.long_preview || d.role == tools::LoopRole::TaskDispatch ? 5000u : 200u,
                  .sub_agent_preview = d.long_preview ? 5000u : 2000u,
                  .leader_only = d.leader_only,
                  .cacheable = d.cacheable};
}

// ---- the application's profiles ----

class ToolDeclarationsTest : public ::testing::Test {
 protected:
  ToolDeclarationsTest() {
    // The three folders are set before Services::create() runs, so whatever reads them from there
    // on finds paths under the temporary home.
    home.env().set("VELKOR_PLAN_DIR", (home.root() / "plans").string());
    home.env().set("VELKOR_DATA_DIR", (home.root() / "data").string());
    home.env().set("VELKOR_PLUGIN_DIR", (home.root() / "workspace" / "plugin").string());
    services = Services::create();
    // The database and both tool families are put in place before the areas and profiles are built
    // from the services below. Keep that order when adding a service that a profile depends on.
    services.database = std::make_shared<store::Database>(store::DatabaseOptions{.path = home.root() / "velkor.db"});
    services.tools->browser_tools = browser_tools::make_browser_family({.preferences_file = home.root() / "prefs.json"});
    // The desktop family; the registry's UI-tree backend below makes the semantic tools part of the offer.
    services.tools->desktop_family = std::make_shared<const desktop_tools::DesktopExecutorFamily>(
        desktop::DesktopClient::make(nullptr, home.root() / "dicts"));
    inputs.services = services.tools;
    inputs.areas = application_tool_areas(services);

    profiles.push_back(exec_tools(inputs));
    profiles.push_back(leader_tools_with_desktop(inputs, tools::DesktopClient()));
    profiles.push_back(work_agent_tools(inputs));
    profiles.push_back(builtin_tools_with_desktop(inputs));
    // Taken by reference, since the two settings must reach the stored registries and not copies
    // of them.
    for (auto& registry : profiles) {
      // The semantic tools are offered with a UI-tree backend, desktop_agent_step in enhanced mode.
      registry.set_semantic_backend(tools::SemanticDesktopBackend{});
      registry.set_enhanced_mode(true);
    }
  }

  // Every name a profile answers to: registered (with "::"), model-facing, and the families' offer.
  std::set<std::string> names_of(const tools::ToolRegistry& registry) const {
    // A name without "::" gives the same string twice and is kept once, while
    // "leader::memory_update" adds two entries, one for each spelling.
    std::set<std::string> names;
    for (const auto& [name, category] : registry.all_tool_categories()) {
      names.insert(name);
      names.insert(tools::model_facing_name(name));
    }
    return names;
  }

  // Declared first and so destroyed last: the registries and services, whose database file lies
  // under this folder, are gone before it is.
  TempHome home;
  Services services;
  ToolProfileInputs inputs;
  std::vector<tools::ToolRegistry> profiles;
};

TEST_F(ToolDeclarationsTest, TheProfilesHoldEveryAreaAndFamily) {
  std::set<std::string> all;
  // Names already present stay behind in the temporary set and are dropped with it, so a tool
  // shared by several profiles counts once in the size checked below.
  for (const auto& registry : profiles) all.merge(names_of(registry));
  // A few of each area and family, so a profile that lost one shows here rather than passing empty.
  for (const char* name : {"Read", "system_shell", "web_search", "http_request", "image_generate", "planner_create",
                           "leader::memory_update", "agent_dispatch", "workflow_memory_update", "desktop_mouse",
                           "desktop_vision", "desktop_semantic_action", "desktop_agent_step", "desktop_verify_state",
                           "browser_navigate", "schedule_cron", "wf_call"}) {
    EXPECT_TRUE(all.contains(name)) << name;
  }
  EXPECT_GT(all.size(), 100u);
}

TEST_F(ToolDeclarationsTest, EveryToolDecidesAsTheNameRulesDid) {
  std::size_t checked = 0;
  for (const auto& registry : profiles) {
    std::map<std::string, ToolCategory> categories;
    for (const auto& [name, category] : registry.all_tool_categories()) {
      // The first entry for a key wins, so the second emplace does nothing when both spellings are
      // equal.
      categories.emplace(name, category);
      categories.emplace(tools::model_facing_name(name), category);
    }
    for (const std::string& name : names_of(registry)) {
      // Null when the registry holds no definition under this name. The reference then gets no
      // registered category and uses its prefix rule, so the category listed for the tool is
      // checked against that rule.
      const tools::ToolDef* def = registry.get(name);
      EXPECT_EQ(decided(registry, categories, name), reference(name, def ? std::optional(def->category) : std::nullopt))
          << name;
      ++checked;
    }
  }
  // Counts names per profile, so a tool found in three profiles adds at least three. The floor
  // keeps the test from passing when the profiles come out empty or much smaller.
  EXPECT_GT(checked, 320u);
}

}  // namespace
}  // namespace velkor::app
