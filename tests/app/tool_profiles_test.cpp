#include "app/tool_profiles.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "../tools/declared_family.hpp"
#include "../tools/tool_sets.hpp"
#include "core/service_bridges.hpp"
#include "desktop/client_state.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "tools/background_ledger.hpp"
#include "tools/tool_services.hpp"
#include "tools/builtin/registrations.hpp"
#include "tools/definitions/tool_specs.hpp"
#include "tools/registry.hpp"
#include "utils/cancel.hpp"
#include "utils/locked.hpp"
#include "utils/paths.hpp"

namespace velkor::app {
namespace {

using namespace velkor::tools;
using velkor::testing::LogCapture;
using velkor::testing::TempHome;

// The application's services in a fresh home, with the declared family.
ToolProfileInputs app_inputs() {
  auto services = ToolServices::make_default(velkor_data_dir(), config_dir());
  // 17 browser and 23 desktop tools, as the browser and desktop areas declare them.
  services.desktop_family = std::make_shared<tools::tool_sets::DeclaredFamily>(23);
  services.browser_tools = std::make_shared<tools::tool_sets::DeclaredBrowserFamily>(17);
  return ToolProfileInputs{.services = std::make_shared<const ToolServices>(std::move(services)), .areas = {}};
}

ToolRegistry exec_profile() { return exec_tools(app_inputs()); }
ToolRegistry leader_profile() { return leader_tools(app_inputs()); }
ToolRegistry work_agent_profile() { return work_agent_tools(app_inputs()); }
ToolRegistry builtin_profile() { return builtin_tools(app_inputs()); }

const std::vector<std::string>& kBase = tool_sets::kBaseToolNames;
const std::vector<std::string> kLeaderOnly = {
    "leader::memory_update", "memory_stats",   "task_dispatch",  "planner_create",
    "planner_parse",         "planner_archive", "planner_list",  "tenet_add",
    "annotation_add",        "annotation_remove", "annotation_search", "agent_dispatch",
};
const std::vector<std::string> kWorkflowOnly = {
    "workflow_run",    "workflow_validate", "schedule_cron",   "ui_maps_save_screen",
    "ui_maps_save_experience", "ui_maps_search", "experience_save", "experience_query",
    "experience_list", "experience_delete", "workflow_memory_update", "wf_call",
};

// The registered tools: the names the registry lists, less the family members it offers.
std::set<std::string> registered_names(const ToolRegistry& registry) {
  std::set<std::string> out;
  for (const auto& [name, category] : registry.all_tool_categories()) {
    if (registry.get(name) != nullptr) out.insert(name);
  }
  return out;
}

// An area outside the tool library: its services, and the registration that binds them into handlers.
struct NotesServices {
  std::shared_ptr<Locked<std::vector<std::string>>> notes = std::make_shared<Locked<std::vector<std::string>>>();
  std::string prefix;
};

void register_notes_tools(ToolRegistry& registry, const NotesServices& services) {
  // A move-only capture: handlers own what they hold.
  auto prefix = std::make_unique<const std::string>(services.prefix);
  registry.register_tool(ToolDef{
      .name = "notes_add",
      .description = "Adds a note.",
      .parameters = Json{{"type", "object"}},
      .category = ToolCategory::General,
      .handler = [notes = services.notes, prefix = std::move(prefix)](const Json& arguments,
                                                                       const ToolCtx&) -> ToolOutcome {
        auto list = notes->lock();
        list->push_back(*prefix + arguments.value("text", std::string()));
        return success_result(std::to_string(list->size()) + " notes");
      },
      .depends = {}});
  // The area's own handler for a tool the library registers ahead of it.
  registry.register_tool(ToolDef{
      .name = "memory_recent",
      .description = "Recent notes.",
      .parameters = Json{{"type", "object"}},
      .category = ToolCategory::General,
      .handler = [notes = services.notes](const Json&, const ToolCtx&) -> ToolOutcome {
        auto list = notes->lock();
        return success_result(list->empty() ? std::string() : list->back());
      },
      .depends = {}});
}

TEST(ToolProfiles, AnAreasToolsRunWithTheirServicesInEveryAgentsProfile) {
  TempHome home;
  const NotesServices notes{.notes = std::make_shared<Locked<std::vector<std::string>>>(), .prefix = "note: "};
  ToolProfileInputs inputs = app_inputs();
  std::vector<ToolProfile> asked;
  inputs.areas.push_back([&](ToolRegistry& registry, ToolProfile profile) {
    asked.push_back(profile);
    register_notes_tools(registry, notes);
  });
  const struct {
    const char* label;
    std::function<ToolRegistry(const ToolProfileInputs&)> build;
    std::size_t tools;
  } profiles[] = {{"exec", exec_tools, 33}, {"leader", leader_tools, 48}, {"work_agent", work_agent_tools, 46}};
  std::size_t count = 0;
  for (const auto& p : profiles) {
    SCOPED_TRACE(p.label);
    const ToolRegistry registry = p.build(inputs);
    EXPECT_EQ(registered_names(registry).size(), p.tools) << "the area's new tool joins, its replacement adds none";
    const StopSource run;
    const auto added = registry.execute("notes_add", Json{{"text", p.label}}, ToolRun{.stop = run.token(), .execution_owner = {}});
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(*added, success_result(std::to_string(++count) + " notes"));
    const auto recent = registry.execute("memory_recent", Json::object(), {});
    ASSERT_TRUE(recent) << recent.error();
    EXPECT_EQ(*recent, success_result(std::string("note: ") + p.label)) << "the area's handler, not the stand-in";
  }
  EXPECT_EQ(asked, (std::vector<ToolProfile>{ToolProfile::Exec, ToolProfile::Leader, ToolProfile::WorkAgent}));
  EXPECT_EQ(notes.notes->lock()->size(), 3u);
}

std::set<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::set<std::string> out;
  for (const auto& part : parts) out.insert(part.begin(), part.end());
  return out;
}


struct ProfileCase {
  std::string label;
  std::function<ToolRegistry()> build;
  std::set<std::string> tools;
  bool switch_on;
  bool desktop_client;
  std::vector<std::string> info_lines;
};

TEST(Profiles, RegisterTheirToolSetsAndLogTheirCounts) {
  TempHome home;  // no tool_deps.toml in the configuration folder
  const std::vector<std::string> builtin_extra = {
      "request_user_input", "memory_stats", "task_dispatch",    "planner_create", "planner_parse", "planner_archive",
      "planner_list",       "tenet_add",    "workflow_run",     "workflow_validate", "schedule_cron", "wf_call"};
  const auto leader_set = join({kBase, {"request_user_input"}, kLeaderOnly, {"workflow_run", "workflow_validate"}});
  const auto builtin_set = join({kBase, builtin_extra});
  const std::vector<ProfileCase> cases = {
      {"exec", exec_profile, join({kBase}), false, false, {"Registered 49 exec tools"}},
      {"leader", leader_profile, leader_set, true, false, {"Registered 64 leader tools"}},
      {"leader_with_desktop", [] { return leader_tools_with_desktop(app_inputs(), DesktopClient()); }, leader_set,
       true, true, {"Registered 64 leader tools", "Leader registry with desktop tools (87 tools)"}},
      {"work_agent", work_agent_profile, join({kBase, {"request_user_input"}, kWorkflowOnly}), true, true,
       {"Registered 85 work_agent tools"}},
      {"builtin", builtin_profile, builtin_set, true, false, {"Registered 61 builtin tools"}},
      {"builtin_with_desktop", [] { return builtin_tools_with_desktop(app_inputs()); }, builtin_set, true, true,
       {"Registered 61 builtin tools", "Registered 84 builtin tools + 23 desktop tools"}},
  };
  const std::map<std::string, std::size_t> counts = {{"exec", 32},      {"leader", 47},  {"leader_with_desktop", 47},
                                                     {"work_agent", 45}, {"builtin", 44}, {"builtin_with_desktop", 44}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture logs;
    const ToolRegistry registry = c.build();
    EXPECT_EQ(registered_names(registry), c.tools);
    EXPECT_EQ(registered_names(registry).size(), counts.at(c.label));
    EXPECT_EQ(registry.automation_tools_enabled(), c.switch_on);
    EXPECT_EQ(registry.desktop_client().has_value(), c.desktop_client);
    EXPECT_EQ(logs.messages("INFO"), c.info_lines);
    const auto warnings = logs.messages("WARN");
    ASSERT_EQ(warnings.size(), 1u) << "the missing declarations file is reported once per build";
    const std::string shown = (config_dir() / "tool_deps.toml").generic_string();
    EXPECT_TRUE(warnings[0].starts_with("Tool deps file '" + shown + "' not loaded: ")) << warnings[0];
  }
}

// Every tool whose schema this area fixes carries that schema, its permission category and an empty
// dependency list in each profile that registers it.
TEST(Profiles, SpecifiedToolsCarryTheirSchemaAndCategory) {
  TempHome home;
  using enum ToolCategory;
  const std::map<std::string, ToolCategory> expected = {
      {"Read", FileAccess},           {"Write", FileAccess},
      {"Edit", FileAccess},           {"Delete", FileAccess},
      {"Rename", FileAccess},         {"Copy", FileAccess},
      {"CreateDir", FileAccess},      {"RemoveDir", FileAccess},
      {"ListDir", FileAccess},        {"FilesInfo", FileAccess},
      {"Append", FileAccess},         {"Diff", FileAccess},
      {"Glob", FileAccess},           {"Grep", FileAccess},
      {"system_info", General},       {"system_env_get", General},
      {"system_sleep", General},      {"system_shell", SystemAutomation},
      {"process_list", SystemAutomation}, {"process_kill", SystemAutomation},
      {"memory_recent", General},     {"memory_session_context", General},
      {"knowledge_search", General},  {"web_search", WebSearch},
      {"web_extract", WebSearch},     {"video_subtitle_extract", WebSearch},
      {"image_generate", WebSearch},  {"video_generate", WebSearch},
      {"skill_query", General},       {"skill_read", General},
      {"leader::memory_update", General}, {"annotation_remove", General},
      {"annotation_search", General}, {"agent_dispatch", SystemAutomation},
      {"ui_maps_search", General},    {"workflow_memory_update", General},
      {"wf_call", General},
  };
  const ToolRegistry leader = leader_profile();
  const ToolRegistry work = work_agent_profile();
  const ToolRegistry exec = exec_profile();
  for (const auto& [name, category] : expected) {
    SCOPED_TRACE(name);
    const ToolSpec* spec = find_tool_spec(name);
    ASSERT_NE(spec, nullptr);
    bool seen = false;
    for (const ToolRegistry* registry : {&leader, &work, &exec}) {
      const ToolDef* def = registry->get(name);
      if (def == nullptr) continue;
      seen = true;
      EXPECT_EQ(def->name, name);
      EXPECT_EQ(def->category, category);
      EXPECT_EQ(def->description, spec->description);
      EXPECT_EQ(dump_compact(def->parameters), dump_compact(spec->parameters));
      EXPECT_TRUE(def->depends.empty());
      EXPECT_NE(def->handler, nullptr);
    }
    EXPECT_TRUE(seen) << "no profile registers it";
  }
  // Tools of other areas registered here ahead of their handlers keep the categories those areas give them.
  EXPECT_EQ(leader.get("memory_search")->category, General);
  EXPECT_EQ(leader.get("http_request")->category, WebSearch);
  EXPECT_EQ(work.get("schedule_cron")->category, SystemAutomation);
}

TEST(Profiles, LeaderWithDesktopSharesTheClientItIsGiven) {
  TempHome home;
  const DesktopClient client(std::make_shared<desktop::ClientState>());
  const ToolRegistry registry = leader_tools_with_desktop(app_inputs(), client);
  ASSERT_TRUE(registry.desktop_client());
  EXPECT_TRUE(registry.desktop_client()->same_as(client));
  EXPECT_FALSE(work_agent_profile().desktop_client()->same_as(client)) << "work_agent makes its own";
}

// The profiles kept beside the application's registry: each view holds its profile's tools; the leader's
// the application's desktop client (with a target service of its own), the workflow-design agent's a
// client of its own, the execution sub-agent's none of the desktop.
TEST(Profiles, ViewsOfTheKeptProfilesHoldTheirToolsAndTheirDesktop) {
  TempHome home;
  const DesktopClient client(std::make_shared<desktop::ClientState>());
  ToolRegistry own = builtin_tools(app_inputs());
  own.set_desktop_client(client);
  auto application = std::make_shared<SharedToolRegistry>(std::move(own));
  EXPECT_FALSE(profile_view(*application, ToolProfile::Leader)) << "no profiles before the composer";
  compose_profiles_from(*application, app_inputs());

  const auto leader = profile_view(*application, ToolProfile::Leader);
  const auto exec = profile_view(*application, ToolProfile::Exec);
  const auto work = profile_view(*application, ToolProfile::WorkAgent);
  ASSERT_TRUE(leader && exec && work);
  const auto names = [](const ToolRegistry& r) {
    const auto listed = r.tool_names();
    return std::set<std::string>(listed.begin(), listed.end());
  };
  EXPECT_EQ(names(*leader), names(leader_tools_with_desktop(app_inputs(), client)));
  EXPECT_EQ(names(*exec), names(exec_profile()));
  EXPECT_EQ(names(*work), names(work_agent_profile()));

  ASSERT_TRUE(leader->desktop_client());
  EXPECT_TRUE(leader->desktop_client()->same_as(client));
  ASSERT_TRUE(leader->target_service() && application->current()->target_service());
  EXPECT_NE(*leader->target_service(), *application->current()->target_service());
  ASSERT_TRUE(work->desktop_client());
  EXPECT_FALSE(work->desktop_client()->same_as(client)) << "the workflow-design agent makes its own";
  EXPECT_FALSE(exec->has_tool("desktop_mouse"));
  EXPECT_EQ(application->profiles_composed(), 3u);
  (void)profile_view(*application, ToolProfile::Leader);
  EXPECT_EQ(application->profiles_composed(), 3u);
}

TEST(Profiles, ExecDoesNotCountFamilyNamesAsTools) {
  TempHome home;
  const ToolRegistry exec = exec_profile();
  EXPECT_FALSE(exec.has_tool("browser_navigate"));
  EXPECT_FALSE(exec.has_tool("task_dispatch"));
  EXPECT_TRUE(leader_profile().has_tool("browser_navigate"));
}

TEST(Profiles, PlaceholderToolsAnswerFixedResults) {
  TempHome home;
  const ToolRegistry builtin = builtin_profile();
  const ToolRegistry work = work_agent_profile();
  const struct {
    const ToolRegistry* registry;
    std::string name;
    std::string json;
  } cases[] = {
      {&builtin, "task_dispatch",
       R"({"success":false,"output":null,"error":"task_dispatch is handled by Leader, not available in ExecAgent )"
       R"(context. Sub-tasks are dispatched at the Leader level only."})"},
      {&builtin, "workflow_run", R"({"success":true,"output":"workflow_run handled by react_loop","error":null,"exit_code":0})"},
      {&work, "workflow_validate",
       R"({"success":true,"output":"workflow_validate handled by react_loop","error":null,"exit_code":0})"},
      {&builtin, "wf_call", R"({"success":true,"output":"wf_call handled by executor","error":null,"exit_code":0})"},
      {&work, "wf_call", R"({"success":true,"output":"wf_call handled by executor","error":null,"exit_code":0})"},
      // The file tools' own handler, not the pending stand-in.
      {&work, "Read", R"({"success":false,"output":null,"error":"path is required"})"},
  };
  for (const auto& c : cases) {
    for (const Json& arguments : {Json::object(), Json{{"workflow_id", 7}, {"id", "x"}}}) {
      const auto outcome = c.registry->execute(c.name, arguments, {});
      ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
      EXPECT_EQ(outcome->to_compact_json(), c.json) << c.name;
    }
  }
  const ToolRegistry exec = exec_profile();
  for (const ToolRegistry* registry : {&exec, &work}) {
    const auto missing = registry->execute("task_dispatch", Json::object(), {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "未知工具「task_dispatch」。请仅使用工具列表中已注册的工具名，不要编造工具名。");
  }
}

// Read as the model calls it: the document readers open the file the path resolves to, and the text names
// the path as the model wrote it.
TEST(Profiles, ReadNamesADocumentAsTheModelWroteIt) {
  TempHome home;
  const std::filesystem::path project = home.root() / "project";
  std::filesystem::create_directories(project / "docs");
  for (const char* name : {"report.docx", "report.pdf", "deck.pptx"}) {
    std::filesystem::copy_file(velkor::testing::fixture(std::filesystem::path("office") / name), project / "docs" / name);
  }
  std::filesystem::create_symlink(project / "docs" / "report.docx", project / "latest.docx");
  ToolProfileInputs inputs = app_inputs();
  inputs.project_dir = [project] { return project.string(); };
  const ToolRegistry work = work_agent_tools(inputs);
  // The path as written, and how the document's own header line goes on after it.
  const std::pair<std::string, std::string> headers[] = {{"docs/report.docx", " (docx parsed, "},
                                                          {"docs/report.pdf", " (pdf parsed, "},
                                                          {"docs/deck.pptx", " (pptx parsed, 3 slides)"},
                                                          {"latest.docx", " (docx parsed, "}};
  for (const auto& [path, header] : headers) {
    const auto outcome = work.execute("Read", Json{{"path", path}}, {});
    ASSERT_TRUE(outcome && outcome->success) << path << ": " << (outcome ? outcome->error.value_or("") : outcome.error());
    const std::string& out = outcome->output.value_or("");
    // The text's first line, after the number's padding.
    const std::size_t first = out.find_first_not_of(' ', out.find('\n') + 1);
    EXPECT_EQ(out.substr(first, 4 + path.size() + header.size()), "1 | " + path + header) << out.substr(0, 200);
    // The document's own text, as the office suite shows it (the part stores the ampersand as &amp;).
    if (path.ends_with(".docx")) {
      EXPECT_NE(out.find(" | Hello & welcome\n"), std::string::npos) << out.substr(0, 300);
    }
  }
}

// A work agent's shell command that ran past its time-out and was handed to the background, with the pid
// the shell reports to end it by and the pid its own work runs under (written to worker.pid in the
// project folder by the command). Outside the sandbox when the sandbox program cannot be found. Whatever
// still runs is killed at the end.
struct BackgroundCommand {
  explicit BackgroundCommand(const std::string& command, bool sandboxed = true) {
    if (!sandboxed) home.env().set("VELKOR_BWRAP", (home.root() / "no-such-bwrap").string());
    std::filesystem::create_directories(project);
    ToolProfileInputs inputs = app_inputs();
    inputs.project_dir = [folder = project] { return folder.string(); };
    ledger = inputs.services->ledger;
    work = work_agent_tools(inputs);
    const auto handed = work.execute("system_shell", Json{{"command", command}, {"timeout", 1}}, {});
    said = handed ? handed->error.value_or("") : handed.error();
    const std::string mark = "进程 PID ";
    const std::size_t at = said.find(mark);
    if (handed && !handed->success && at != std::string::npos) {
      pid = static_cast<std::uint32_t>(std::stoul(said.substr(at + mark.size())));
    }
    (void)velkor::testing::wait_until([&] {
      std::ifstream in(project / "worker.pid");
      return in >> worker && worker > 0;
    });
  }
  ~BackgroundCommand() {
    (void)ledger->kill_all();
    if (running()) ::kill(worker, SIGKILL);
  }
  BackgroundCommand(const BackgroundCommand&) = delete;
  BackgroundCommand& operator=(const BackgroundCommand&) = delete;

  static bool alive(pid_t process) {
    std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
    std::string skip, state;
    return process > 0 && stat >> skip >> skip >> state && state != "Z";
  }
  bool running() const { return alive(worker); }

  TempHome home;
  const std::filesystem::path project = home.root() / "project";
  std::shared_ptr<BackgroundTaskRegistry> ledger;
  ToolRegistry work;
  std::string said;
  std::uint32_t pid = 0;
  pid_t worker = 0;
};

TEST(Profiles, KillingThePidTheShellReportsEndsTheWholeBackgroundCommand) {
  BackgroundCommand command("sleep 300 & echo $! > worker.pid; wait");
  ASSERT_NE(command.pid, 0u) << command.said;
  ASSERT_TRUE(command.running());
  const auto tasks = command.ledger->list();
  ASSERT_EQ(tasks.size(), 1u);
  ASSERT_TRUE(tasks.front().output_path);
  const std::filesystem::path log = *tasks.front().output_path;

  const auto killed = command.work.execute("process_kill", Json{{"pid", command.pid}}, {});
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_TRUE(killed->success) << killed->error.value_or("");
  EXPECT_EQ(killed->output, "Killed PID " + std::to_string(command.pid));
  EXPECT_TRUE(velkor::testing::wait_until([&] { return !command.running(); })) << "the command's worker " << command.worker << " runs on";
  EXPECT_TRUE(command.ledger->list().empty());
  // The model ended the command itself and was told so; the log it may read next must not tell it
  // that the user ended the command from the task panel.
  std::ifstream in(log);
  const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(logged.find("面板"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("终止报告"), std::string::npos) << logged;
}

// Without force, ending a background command by its pid asks the whole command to end first: a command
// that traps SIGTERM gets to run its handler (clean up, write what it holds), inside the sandbox (whose
// launcher, the pid the shell reports, ends at once on SIGTERM) as outside it. With force it is killed
// outright; one that ignores the request, or handles it and runs on, is killed once the wait for it is
// over, with whatever it started meanwhile.
TEST(Profiles, ProcessKillAsksABackgroundCommandToEndUnlessForced) {
  struct Case {
    const char* name;
    Json force;
    const char* on_term;
    bool handler_ran;
  };
  const Case cases[] = {
      {"asked", nullptr, "echo term > handled; exit 0", true},
      {"asked_plainly", false, "echo term > handled; exit 0", true},
      {"forced", true, "echo term > handled; exit 0", false},
      {"ignoring", false, "", false},
      // One that handles the request and runs on; what it starts in a session of its own meanwhile goes
      // with it.
      {"handling_and_running_on", false, "setsid sleep 300 & echo $! > started; echo term > handled", true},
  };
  for (const bool sandboxed : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", c.name, sandboxed ? "in the sandbox" : "outside the sandbox"));
      BackgroundCommand command(fmt::format("trap '{}' TERM; echo $$ > worker.pid; while :; do sleep 0.2; done", c.on_term),
                                sandboxed);
      ASSERT_NE(command.pid, 0u) << command.said;
      ASSERT_TRUE(command.running());
      // In the sandbox the shell reports the launcher's pid, with the command's shell below it.
      EXPECT_EQ(std::cmp_equal(command.worker, command.pid), !sandboxed) << command.said;

      Json call = {{"pid", command.pid}};
      if (!c.force.is_null()) call["force"] = c.force;
      const auto killed = command.work.execute("process_kill", call, {});
      ASSERT_TRUE(killed) << killed.error();
      EXPECT_TRUE(killed->success) << killed->error.value_or("");
      EXPECT_EQ(killed->output, "Killed PID " + std::to_string(command.pid));
      EXPECT_TRUE(velkor::testing::wait_until([&] {
        return !command.running() && !BackgroundCommand::alive(static_cast<pid_t>(command.pid));
      })) << "the command " << command.pid << " (its shell " << command.worker << ") runs on";
      EXPECT_TRUE(command.ledger->list().empty());
      std::ifstream handled(command.project / "handled");
      std::string word;
      handled >> word;
      EXPECT_EQ(word == "term", c.handler_ran) << word;
      std::ifstream started_file(command.project / "started");
      if (pid_t started = 0; started_file >> started) {
        EXPECT_TRUE(velkor::testing::wait_until([&] { return !BackgroundCommand::alive(started); }))
            << "what the command started, " << started << ", runs on";
        if (BackgroundCommand::alive(started)) ::kill(started, SIGKILL);
      }
    }
  }
}

std::expected<std::string, std::string> fake_dispatch(const Json& arguments, const std::optional<std::string>&) {
  if (arguments.value("agent", std::string()) == "nobody") return std::unexpected("agent 'nobody' not in team.toml");
  return "{ok:true, submitted, brief_path, window, steps} for " + arguments.value("task_id", std::string());
}
std::expected<std::string, std::string> second_dispatch(const Json&, const std::optional<std::string>&) { return "the second bridge"; }

TEST(LeaderTools, AgentDispatchGoesThroughTheBridgeOnceItIsRegistered) {
  TempHome home;
  ToolRegistry bare = leader_profile();
  const Json call = {{"agent", "opencode"}, {"task_id", "t-1"}, {"brief", "do it"}};
  const auto unavailable =
      ToolResult::failure("agent_dispatch 失败：agent_dispatch 不可用（桌面壳未注册 ext_agent bridge）");
  const auto no_bridges = bare.execute("agent_dispatch", call, {});
  ASSERT_TRUE(no_bridges);
  EXPECT_EQ(*no_bridges, unavailable);

  auto bridges = std::make_shared<ServiceBridges>();
  ToolRegistry leader = leader_profile();
  leader.set_service_bridges(bridges);
  const auto before = leader.execute("agent_dispatch", call, {});
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, unavailable) << "an empty slot";

  bridges->agent_dispatch.set_once(fake_dispatch);
  bridges->agent_dispatch.set_once(second_dispatch);  // the first stays
  const auto sent = leader.execute("agent_dispatch", call, {});
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, success_result("{ok:true, submitted, brief_path, window, steps} for t-1"));
  EXPECT_EQ(sent->exit_code, 0);

  const auto refused = leader.execute("agent_dispatch", Json{{"agent", "nobody"}}, {});
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, ToolResult::failure("agent_dispatch 失败：agent 'nobody' not in team.toml"));

  const PermissionPolicy no_automation(ToolPermissions{.file_access = true, .web_search = true,
                                                       .system_automation = false});
  const auto denied = leader.execute_with_permission(no_automation, "agent_dispatch", call, {});
  ASSERT_TRUE(denied);
  EXPECT_EQ(*denied,
            ToolResult::failure("Permission denied: tool 'agent_dispatch' requires system_automation permission"));
  for (const char* open : {"leader_memory_update", "annotation_remove", "annotation_search"}) {
    const auto allowed = leader.execute_with_permission(
        PermissionPolicy(ToolPermissions{.file_access = false, .web_search = false, .system_automation = false}),
        open, Json::object(), {});
    ASSERT_TRUE(allowed);
    EXPECT_FALSE(allowed->error.value_or("").starts_with("Permission denied")) << open;
  }
}

TEST(LeaderTools, SchemasKeepTheirShape) {
  TempHome home;
  const ToolRegistry leader = leader_profile();
  const ToolDef* memory = leader.get("leader_memory_update");
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(memory->name, "leader::memory_update");
  EXPECT_EQ(memory->category, ToolCategory::General);

  const ToolDef* dispatch = leader.get("agent_dispatch");
  ASSERT_NE(dispatch, nullptr);
  EXPECT_EQ(dispatch->category, ToolCategory::SystemAutomation);
  EXPECT_EQ(dispatch->parameters["required"], (Json{"agent", "task_id", "brief"}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : dispatch->parameters.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "properties", "required"}));
  std::vector<std::string> properties;
  for (const auto& [key, value] : dispatch->parameters["properties"].items()) {
    properties.push_back(key);
    std::vector<std::string> inner;
    for (const auto& [k, v] : value.items()) inner.push_back(k);
    EXPECT_EQ(inner, (std::vector<std::string>{"type", "description"})) << key;
    EXPECT_EQ(value["type"], key == "pid" ? "integer" : "string") << key;
  }
  EXPECT_EQ(properties,
            (std::vector<std::string>{"agent", "task_id", "brief", "pid", "project", "workspace", "message"}));
  EXPECT_TRUE(dispatch->description.starts_with("把任务派发给外部 Agent（Claude Code / opencode 等）。"));
  EXPECT_NE(dispatch->description.find("上板 brief（文末自动内嵌门铃契约原文）→ 对当次实况解析目标窗口"), std::string::npos);
  for (const char* name : {"annotation_remove", "annotation_search"}) {
    EXPECT_EQ(leader.get(name)->parameters["required"], Json{"keyword"}) << name;
  }
}

TEST(WorkflowTools, SchemasKeepTheirShape) {
  TempHome home;
  const ToolRegistry work = work_agent_profile();
  const Json& limit = work.get("ui_maps_search")->parameters["properties"]["limit"];
  EXPECT_EQ(dump_compact(limit), R"({"type":"integer","default":10,"minimum":1,"maximum":50,"description":"最多返回 app 数量"})");
  EXPECT_TRUE(limit["default"].is_number_unsigned());
  EXPECT_EQ(work.get("ui_maps_search")->parameters["required"], Json{"query"});

  const Json& wf_call = work.get("wf_call")->parameters;
  EXPECT_EQ(wf_call["required"], Json{"workflow_id"});
  EXPECT_EQ(wf_call["properties"]["inputs"]["type"], "object");
  EXPECT_EQ(wf_call["properties"]["outputs"]["type"], "object");
  EXPECT_NE(wf_call["properties"]["inputs"]["description"].get<std::string>().find("{{变量引用}}"), std::string::npos);

  const ToolRegistry leader = leader_profile();
  EXPECT_EQ(work.get("workflow_memory_update")->parameters["properties"]["content"],
            leader.get("leader::memory_update")->parameters["properties"]["content"]);
  EXPECT_EQ(work.get("workflow_memory_update")->parameters["required"], Json{"content"});

  const ToolRegistry builtin = builtin_profile();
  const ToolDef* own = builtin.get("wf_call");
  const ToolDef* shared = work.get("wf_call");
  EXPECT_EQ(own->description, shared->description);
  EXPECT_EQ(own->parameters, shared->parameters);
  EXPECT_EQ(own->handler, shared->handler);
  EXPECT_EQ(own->category, ToolCategory::General);
}

}  // namespace
}  // namespace velkor::app
