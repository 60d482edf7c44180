// The application's composed registries offer the planner, memory, experience, tenet and user-input tools
// with their real handlers: calls made by name through a profile reach files, the database and the
// pending-request store.

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>

#include "agent/events.hpp"
#include "agent/pending_approvals.hpp"
#include "agent/pending_requests.hpp"
#include "agent/security_gate.hpp"
#include "agent/tool_routing.hpp"
#include "app/services.hpp"
#include "app/tool_areas.hpp"
#include "app/tool_profiles.hpp"
#include "browser_tools/definitions.hpp"
#include "core/event_surface.hpp"
#include "core/plugin_assets.hpp"
#include "core/strict_json.hpp"
#include "core/texts.hpp"
#include "desktop_tools/definitions.hpp"
#include "semantic_desktop/definitions.hpp"
#include "store/db.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_env.hpp"
#include "tools/tool_services.hpp"
#include "utils/data_folder.hpp"
#include "utils/paths.hpp"
#include "workflow/compiler.hpp"
#include "workflow/events.hpp"
#include "workflow/store.hpp"

namespace velkor::app {
namespace {

namespace fs = std::filesystem;
using velkor::testing::TempHome;

class AgentToolAreasTest : public ::testing::Test {
 protected:
  AgentToolAreasTest() {
    home.env().set("VELKOR_PLAN_DIR", (home.root() / "plans").string());
    home.env().set("VELKOR_DATA_DIR", (home.root() / "data").string());
    home.env().set("VELKOR_PLUGIN_DIR", (home.root() / "workspace" / "plugin").string());
    // The folders as the environment above names them.
    services = Services::create();
    services.database = std::make_shared<store::Database>(store::DatabaseOptions{.path = home.root() / "velkor.db"});
    inputs.services = std::make_shared<const tools::ToolServices>(tools::ToolServices::in_memory());
    inputs.areas = application_tool_areas(services);
  }

  static ToolResult ran(const tools::ToolRegistry& registry, std::string_view name, const Json& arguments) {
    auto outcome = registry.execute(name, arguments, {});
    EXPECT_TRUE(outcome.has_value()) << name << ": " << (outcome ? "" : outcome.error());
    return outcome.value_or(ToolResult::failure("no outcome"));
  }

  TempHome home;
  Services services;
  ToolProfileInputs inputs;
};

TEST_F(AgentToolAreasTest, LeaderCallsReachPlansMemoryAndTheUser) {
  const tools::ToolRegistry leader = leader_tools(inputs);
  EXPECT_EQ(leader.get("planner_create")->category, ToolCategory::General);
  EXPECT_EQ(leader.get("workflow_run")->category, ToolCategory::SystemAutomation);

  const ToolResult created = ran(leader, "planner_create", {{"project", "demo"}, {"topic", "ship"}});
  ASSERT_TRUE(created.success) << created.error.value_or("");
  EXPECT_TRUE(fs::exists(home.root() / "plans" / "demo" / "plans" / "ship.plan.md"));
  const ToolResult listed = ran(leader, "planner_list", {{"project", "demo"}});
  EXPECT_NE(listed.output.value_or("").find("\"count\": 1"), std::string::npos);

  const ToolResult memory = ran(leader, "memory_search", {{"query", "deploy the server"}});
  ASSERT_TRUE(memory.success) << memory.error.value_or("");
  EXPECT_NE(memory.output->find("逐词命中数"), std::string::npos) << *memory.output;

  const ToolResult journal = ran(leader, "leader_memory_update", {{"content", "## phase\ndone"}});
  ASSERT_TRUE(journal.success) << journal.error.value_or("");

  const ToolResult asked = ran(leader, "request_user_input", {{"title", "Key"}, {"prompt", "API key please"}});
  ASSERT_TRUE(asked.success);
  const auto id = agent::extract_action_id(*asked.output);
  ASSERT_TRUE(id.has_value());
  const auto request = agent::user_input::get(leader.signals(), *id);
  ASSERT_TRUE(request.has_value());
  EXPECT_TRUE(request->sensitive);
}

// A knowledge hit names a path the model can hand to Read as it stands, wherever the knowledge folder lies
// and whatever the working directory is.
TEST_F(AgentToolAreasTest, AKnowledgeHitIsOpenedByReadingItsPath) {
  const tools::ToolRegistry leader = leader_tools(inputs);
  const fs::path docs = services.folder->knowledge_docs_root();
  const std::string text = "---\ntitle: 发布流程\n---\n先打标签，再推送 release 分支。";
  fs::create_directories(docs / "guides");
  {
    std::ofstream(docs / "guides" / "发布.md") << text;
  }

  const ToolResult found = ran(leader, "knowledge_search", {{"query", "release"}});
  ASSERT_TRUE(found.success) << found.error.value_or("");
  const Json hits = Json::parse(found.output.value_or("[]"));
  ASSERT_EQ(hits.size(), 1u) << hits.dump();
  EXPECT_EQ(hits[0]["rel_path"], "guides/发布.md");

  const ToolResult read = ran(leader, "Read", {{"path", hits[0].value("path", std::string())}});
  ASSERT_TRUE(read.success) << read.error.value_or("");
  EXPECT_NE(read.output.value_or("").find("先打标签，再推送 release 分支。"), std::string::npos) << read.output.value_or("");
}

// The window's side of a permission prompt: every prompt is counted and answered no at once.
class RefusingWindow final : public agent::EventEmitter {
 public:
  RefusingWindow(SharedSignals signals, const Clock& clock) : signals_(std::move(signals)), clock_(clock) {}
  void emit(const agent::VelkorEvent& event) override {
    const auto* prompt = std::get_if<agent::events::SecurityCheck>(&event);
    if (prompt == nullptr) return;
    prompted.push_back(prompt->tool);
    agent::set_security_result(signals_, prompt->action_id, false, clock_);
  }
  std::vector<std::string> prompted;

 private:
  SharedSignals signals_;
  const Clock& clock_;
};

// With the user's file writes switched off, the leader still lists, reads, writes and archives its own
// plans without a prompt, as it keeps its memory journal; the user's files stay behind the switch.
TEST_F(AgentToolAreasTest, PlanningPassesTheGateWithFileWritesSwitchedOff) {
  const tools::ToolRegistry leader = leader_tools(inputs);
  const ToolPermissions switches{.file_access = false, .web_search = true, .system_automation = true};
  // The leader's gate as its agent builds it from the registry.
  const PermissionPolicy policy = PermissionPolicy(switches).with_categories(leader.all_tool_categories());
  const agent::ToolCategories categories(leader.all_tool_categories());
  class AllowAll final : public agent::SecurityGuard {
    agent::GuardVerdict check(std::string_view, const Json&) const override { return agent::GuardVerdict::allow(); }
  } rules;
  velkor::testing::FakeClock clock;
  RefusingWindow window(leader.signals(), clock);
  const agent::SecurityGate gate{.signals = leader.signals(), .conversation_id = "c1", .policy = policy,
                                 .categories = categories, .switches = switches, .guard = rules,
                                 .emitter = &window, .clock = clock};
  const auto gate_then_run = [&](std::string_view tool, const Json& arguments) -> std::optional<ToolResult> {
    std::uint32_t denials = 0;
    std::vector<std::string> notices;
    if (auto refused = agent::check_tool_security(gate, tool, arguments, denials, notices)) return std::nullopt;
    return ran(leader, tool, arguments);
  };

  const auto created = gate_then_run("planner_create", {{"project", "demo"}, {"topic", "ship"}});
  ASSERT_TRUE(created.has_value()) << "planner_create was stopped at the gate";
  ASSERT_TRUE(created->success) << created->error.value_or("");
  const std::string path = Json::parse(created->output.value_or("{}")).value("plan_path", std::string());
  EXPECT_TRUE(fs::exists(path)) << path;
  const auto listed = gate_then_run("planner_list", {{"project", "demo"}});
  ASSERT_TRUE(listed.has_value()) << "planner_list was stopped at the gate";
  EXPECT_NE(listed->output.value_or("").find("\"count\": 1"), std::string::npos) << listed->output.value_or("");
  const auto parsed = gate_then_run("planner_parse", {{"plan_path", path}});
  ASSERT_TRUE(parsed.has_value()) << "planner_parse was stopped at the gate";
  EXPECT_TRUE(parsed->success) << parsed->error.value_or("");
  const auto archived = gate_then_run("planner_archive", {{"plan_path", path}});
  ASSERT_TRUE(archived.has_value()) << "planner_archive was stopped at the gate";
  EXPECT_TRUE(archived->success) << archived->error.value_or("");
  EXPECT_TRUE(window.prompted.empty()) << window.prompted.front();

  // The switch still holds the user's files.
  EXPECT_FALSE(gate_then_run("Write", {{"path", (home.root() / "note.txt").string()}, {"content", "x"}}).has_value());
  EXPECT_EQ(window.prompted, std::vector<std::string>{"Write"});
  EXPECT_FALSE(fs::exists(home.root() / "note.txt"));
}

TEST_F(AgentToolAreasTest, WorkflowDesignCallsReachTheExperienceLibraryAndUiMaps) {
  const tools::ToolRegistry work = work_agent_tools(inputs);
  EXPECT_EQ(work.get("planner_create"), nullptr);
  const ToolResult saved = ran(work, "experience_save", {{"domain", "desktop"}, {"category", "technique"}, {"name", "n"},
                                                         {"keywords", {"excel"}}, {"content", "use the ribbon"}});
  ASSERT_TRUE(saved.success) << saved.error.value_or("");
  EXPECT_TRUE(fs::exists(home.root() / "workspace" / "plugin" / "experiences" / "desktop" / "technique" / "n.json"));
  const ToolResult found = ran(work, "experience_query", {{"query", "EXCEL"}});
  EXPECT_NE(found.output.value_or("").find("\"name\": \"n\""), std::string::npos);
  const ToolResult screen = ran(work, "ui_maps_save_screen",
                                {{"app_category", "im"}, {"app_name", "Chat"}, {"screen_name", "main"},
                                 {"regions", {{{"name", "r"}, {"rect", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}, {"description", "d"}}}}});
  ASSERT_TRUE(screen.success) << screen.error.value_or("");
  const std::string maps = ran(work, "ui_maps_search", {{"query", "main"}}).output.value_or("");
  EXPECT_NE(maps.find("\"region_count\": 1"), std::string::npos) << maps;
  EXPECT_EQ(ran(work, "workflow_run", {{"id", "x"}}).success, false);
}

// The work agent's tools over a plugin root in a folder not called "plugin", `addons` in a fresh home.
class AgentToolAreasOwnPluginRoot : public ::testing::Test {
 protected:
  static Services services_over(TempHome& home, const fs::path& plugin_root) {
    home.env().set("VELKOR_PLUGIN_DIR", plugin_root.string());
    return Services::create();
  }
  static ToolProfileInputs inputs_of(const Services& services) {
    ToolProfileInputs inputs;
    inputs.services = std::make_shared<const tools::ToolServices>(tools::ToolServices::in_memory());
    inputs.areas = application_tool_areas(services);
    return inputs;
  }
  // The tool's output, expecting it to succeed.
  std::string output(std::string_view tool, const Json& arguments) {
    auto outcome = work.execute(tool, arguments, {});
    EXPECT_TRUE(outcome && outcome->success) << tool << ": " << (outcome ? outcome->error.value_or("") : outcome.error());
    return outcome ? outcome->output.value_or("") : std::string();
  }

  TempHome home;
  const fs::path addons = home.root() / "addons";
  Services services = services_over(home, addons);
  ToolProfileInputs inputs = inputs_of(services);
  const tools::ToolRegistry work = work_agent_tools(inputs);
};

// With the plugin root in a folder not called "plugin", the UI maps and the experience the start-up seeds
// there are the ones the tools search, and what the tools save lies beside them.
TEST_F(AgentToolAreasOwnPluginRoot, TheSeededMapsAndExperiencesAreTheOnesSearched) {
  ASSERT_EQ(services.folder->plugin_root(), addons);
  ASSERT_EQ(seed_plugin_assets(addons, "test").failed, 0u);
  const struct {
    const char* tool;
    Json arguments;
    const char* found;
  } seeded[] = {
      {"ui_maps_search", {{"query", "QQMusic"}}, "\"QQMusic\""},
      {"ui_maps_search", {{"query", "Velkor"}, {"app_category", "agent-platform"}}, "\"Velkor\""},
      {"experience_list", Json::object(), "chatagent-tooluse-event-fix"},
      {"experience_query", {{"query", "tool_use"}}, "chatagent-tooluse-event-fix"},
  };
  for (const auto& row : seeded) {
    SCOPED_TRACE(row.tool);
    EXPECT_NE(output(row.tool, row.arguments).find(row.found), std::string::npos);
  }

  output("ui_maps_save_screen", {{"app_category", "im"}, {"app_name", "Chat"}, {"screen_name", "list"},
                                 {"regions", {{{"name", "r"}, {"rect", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}},
                                               {"description", "会话列表"}}}}});
  output("experience_save", {{"domain", "desktop"}, {"category", "technique"}, {"name", "notes"},
                             {"keywords", {"便签"}}, {"content", "先打开便签"}});
  EXPECT_TRUE(fs::exists(addons / "ui-maps/im/Chat.json"));
  EXPECT_TRUE(fs::exists(addons / "experiences/desktop/technique/notes.json"));
  EXPECT_NE(output("ui_maps_search", {{"query", "Chat"}, {"screen_name", "list"}}).find("会话列表"), std::string::npos);
  EXPECT_NE(output("experience_query", {{"query", "便签"}}).find("先打开便签"), std::string::npos);
  EXPECT_FALSE(fs::exists(home.root() / "plugin")) << "nothing is written beside the plugin root";

  // What an older version saved beside the plugin root is still found; a change is saved in the plugin
  // root, keeping what the older map held, and a delete removes the entry where it lies.
  const fs::path beside = home.root() / "plugin";
  home.dir().write(beside / "ui-maps/im/Mail.json",
                   R"({"app_name":"Mail","app_category":"im","updated_at":"t","screens":{"inbox":{"regions":[)"
                   R"({"name":"r","rect":{"x":0,"y":0,"width":1,"height":1},"description":"收件箱"}],"updated_at":"t"}}})");
  home.dir().write(beside / "ui-maps/im/Chat.json", R"({"app_name":"Chat","app_category":"im","updated_at":"t"})");
  home.dir().write(beside / "experiences/desktop/technique/old.json",
                   Json{{"name", "old"}, {"domain", "desktop"}, {"category", "technique"}, {"keywords", {"旧事"}},
                        {"tags", Json::array()}, {"content", "旧的做法"}, {"created", "2020-01-01T00:00:00+00:00"},
                        {"updated", "2020-01-01T00:00:00+00:00"}}.dump());
  EXPECT_NE(output("ui_maps_search", {{"query", "Mail"}, {"screen_name", "inbox"}}).find("收件箱"), std::string::npos);
  EXPECT_NE(output("ui_maps_search", {{"query", "Chat"}, {"screen_name", "list"}}).find("会话列表"), std::string::npos)
      << "the plugin root's map stands before an older one of the same name";
  EXPECT_NE(output("experience_query", {{"query", "旧事"}}).find("旧的做法"), std::string::npos);
  output("ui_maps_save_screen", {{"app_category", "im"}, {"app_name", "Mail"}, {"screen_name", "compose"},
                                 {"regions", {{{"name", "r"}, {"rect", {{"x", 0}, {"y", 0}, {"width", 2}, {"height", 2}}},
                                               {"description", "写信"}}}}});
  const std::string mail = velkor::testing::read_file(addons / "ui-maps/im/Mail.json");
  EXPECT_NE(mail.find("收件箱"), std::string::npos) << mail;
  EXPECT_NE(mail.find("写信"), std::string::npos) << mail;
  output("experience_delete", {{"domain", "desktop"}, {"category", "technique"}, {"name", "old"}});
  EXPECT_FALSE(fs::exists(beside / "experiences/desktop/technique/old.json"));
  EXPECT_EQ(output("experience_query", {{"query", "旧事"}}), "无匹配经验");
}

// The names a text sets between backticks that have the form of one of the program's tools (a family's
// prefix, then lower-case letters, digits and underscores). Fenced blocks are examples, not names.
std::set<std::string> tool_names_shown(std::string_view text) {
  static constexpr std::string_view kFamilies[] = {
      "agent_",   "annotation_", "browser_", "desktop_", "experience_", "knowledge_", "memory_",
      "planner_", "process_",    "schedule_", "skill_",  "system_",     "task_",      "tenet_",
      "ui_maps_", "video_",      "web_",      "wf_",     "workflow_"};
  std::set<std::string> out;
  std::size_t at = 0;
  bool fenced = false;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("```")) fenced = !fenced;
    if (fenced || line.starts_with("```")) continue;
    for (std::size_t open = line.find('`'); open != std::string_view::npos;) {
      const std::size_t close = line.find('`', open + 1);
      if (close == std::string_view::npos) break;
      const std::string_view name = line.substr(open + 1, close - open - 1);
      const bool shaped = !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
      });
      if (shaped && std::ranges::any_of(kFamilies, [&](std::string_view f) { return name.starts_with(f); })) {
        out.emplace(name);
      }
      open = line.find('`', close + 1);
    }
  }
  return out;
}

// Every tool a built-in skill tells the model to use, in the text skill_read hands it and in the tools its
// skill.json requires, is one the program offers a model: a registered tool of the leader, the workflow
// designer or the execution sub-agent, or one of the browser, desktop or semantic desktop families.
TEST_F(AgentToolAreasOwnPluginRoot, TheBuiltInSkillsNameOnlyToolsTheModelIsOffered) {
  ASSERT_EQ(seed_plugin_assets(addons, "test").failed, 0u);
  const tools::ToolRegistry leader = leader_tools(inputs);
  const tools::ToolRegistry exec = exec_tools(inputs);
  std::set<std::string> offered;
  for (const tools::ToolRegistry* registry : {&leader, &work, &exec}) {
    for (const auto& [name, category] : registry->all_tool_categories()) offered.insert(name);
    for (const auto& d : registry->get_schemas()) offered.insert(d.function.name);
  }
  std::vector<ToolDefinition> families = semantic_desktop::semantic_desktop_tool_schemas(true);
  semantic_desktop::add_semantic_verification(families);
  for (auto& d : desktop_tools::desktop_tool_schemas()) families.push_back(std::move(d));
  for (auto& d : browser_tools::browser_tool_schemas()) families.push_back(std::move(d));
  for (const auto& d : families) offered.insert(d.function.name);

  std::size_t skills = 0;
  for (const auto& folder : fs::directory_iterator(addons / "skills" / "builtin")) {
    const std::string skill = folder.path().filename().string();
    SCOPED_TRACE(skill);
    ++skills;
    std::set<std::string> named = tool_names_shown(output("skill_read", {{"skill", skill}}));
    auto manifest = parse_json_unique_keys(velkor::testing::read_file(folder.path() / "skill.json"));
    ASSERT_TRUE(manifest) << manifest.error().to_string();
    for (const auto& required : manifest->at("requires_tools")) named.insert(required.get<std::string>());
    for (const auto& name : named) EXPECT_TRUE(offered.contains(name)) << "`" << name << "` is no tool the model is offered";
  }
  EXPECT_EQ(skills, 8u);
}

// The names a text says are events: the names in snake case (lower-case letters, digits, underscores, at
// least one underscore) in a run that ends at the word "事件" or "event", joined by slashes, commas, "、",
// "和", "与", "or" or "and", blanks and backticks between them.
std::set<std::string> event_names_shown(std::string_view text) {
  static constexpr std::string_view kJoins[] = {" ", "\t", "`", "/", ",", "、", "，", "和", "与"};
  const auto is_name_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
  std::set<std::string> out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const std::string_view rest = text.substr(at);
    const auto letter = [&](std::size_t i) { return i < text.size() && std::isalpha(static_cast<unsigned char>(text[i])) != 0; };
    const std::size_t after = at + (rest.starts_with("events") || rest.starts_with("Events") ? 6 : 5);
    const bool english =
        (rest.starts_with("event") || rest.starts_with("Event")) && (at == 0 || !letter(at - 1)) && !letter(after);
    if (!rest.starts_with("事件") && !english) continue;
    std::size_t end = at;
    while (true) {
      for (bool joined = true; joined;) {
        joined = false;
        for (std::string_view join : kJoins) {
          if (text.substr(0, end).ends_with(join)) {
            end -= join.size();
            joined = true;
          }
        }
      }
      std::size_t begin = end;
      while (begin > 0 && is_name_char(text[begin - 1])) --begin;
      const std::string_view word = text.substr(begin, end - begin);
      if (word.find('_') != std::string_view::npos) {
        out.emplace(word);
      } else if (word != "or" && word != "and") {
        break;
      }
      end = begin;
    }
  }
  return out;
}

// Every text of a JSON value (its strings, one by one).
void collect_texts(const Json& value, std::vector<std::string>& out) {
  if (value.is_string()) out.push_back(value.get<std::string>());
  if (value.is_structured()) {
    for (const auto& member : value) collect_texts(member, out);
  }
}

// Every event a seeded file tells the model to watch for is one the program sends: a kind of the agent's
// events or of a workflow run's events.
TEST_F(AgentToolAreasOwnPluginRoot, TheSeededFilesNameOnlyEventsTheProgramSends) {
  ASSERT_EQ(seed_plugin_assets(addons, "test").failed, 0u);
  const EventFamily& agent = agent::agent_event_family();
  const EventFamily& workflow = workflow::workflow_event_family();
  ASSERT_NE(agent.find("tool_call_start"), nullptr) << "the catalogue is read by its kinds' names";
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(addons)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    ++files;
    const std::string content = velkor::testing::read_file(entry.path());
    std::vector<std::string> texts;
    if (entry.path().extension() == ".json") {
      auto parsed = parse_json_unique_keys(content);
      ASSERT_TRUE(parsed) << parsed.error().to_string();
      collect_texts(*parsed, texts);
    } else {
      texts.push_back(content);
    }
    for (const auto& text : texts) {
      for (const auto& name : event_names_shown(text)) {
        EXPECT_TRUE(agent.find(name) != nullptr || workflow.find(name) != nullptr)
            << "`" << name << "` is no event the program sends";
      }
    }
  }
  EXPECT_GT(files, 0u);
  // The reader finds the names the way a text sets them.
  EXPECT_EQ(event_names_shown("观察 `tool_call_start` / tool_call_end 事件，或 step_started and run_completed events"),
            (std::set<std::string>{"run_completed", "step_started", "tool_call_end", "tool_call_start"}));
  EXPECT_EQ(event_names_shown("tool_use\n事件; chatagent-tooluse-event-fix"), std::set<std::string>{});
}

// The workflow written as the workflow-design skill shows it (its document, with every step it shows as
// the steps) is one the workflow store reads and the check passes: the designer reads this skill for the
// file's form before it writes one.
TEST_F(AgentToolAreasOwnPluginRoot, TheWorkflowTheDesignSkillShowsIsReadAndPassesTheCheck) {
  ASSERT_EQ(seed_plugin_assets(addons, "test").failed, 0u);
  const std::string skill = output("skill_read", {{"skill", "workflow-design"}});
  std::vector<Json> blocks;
  for (std::size_t open = skill.find("```json\n"); open != std::string::npos; open = skill.find("```json\n", open)) {
    open += 8;
    const std::size_t close = skill.find("\n```", open);
    ASSERT_NE(close, std::string::npos);
    auto block = parse_json_unique_keys(std::string_view(skill).substr(open, close - open));
    ASSERT_TRUE(block) << block.error().to_string();
    blocks.push_back(std::move(*block));
  }
  ASSERT_GE(blocks.size(), 2u);
  Json document = blocks.front();
  ASSERT_TRUE(document.contains("steps"));
  for (std::size_t i = 1; i < blocks.size(); ++i) document["steps"].push_back(blocks[i]);

  const fs::path root = home.root() / "workflows";
  const std::string id = document.at("id").get<std::string>();
  home.dir().write(root / id / "workflow.json", document.dump(2));
  workflow::WorkflowStore store(root);
  EXPECT_EQ(store.validation_load_error(id), std::nullopt);
  const std::optional<workflow::Workflow> read = store.get(id);
  ASSERT_TRUE(read.has_value());
  const workflow::ValidationReport report = workflow::Compiler::validate_workflow_with(*read, work.get_schemas(), nullptr);
  EXPECT_TRUE(report.passed) << Json(report.errors).dump();
}

// The menu items of every value in `value` (a ui_maps_search answer) whose type is "menu_item".
void collect_menu_items(const Json& value, std::vector<std::string>& out) {
  if (value.is_object()) {
    if (value.value("type", "") == "menu_item" && value.contains("name")) out.push_back(value["name"].get<std::string>());
    for (const auto& [key, member] : value.items()) collect_menu_items(member, out);
  } else if (value.is_array()) {
    for (const auto& member : value) collect_menu_items(member, out);
  }
}

// The program's own tray menu as the seeded UI map tells the model of it, searched as the model searches
// it, holds the items the tray shows, by the words the tray shows them with.
TEST_F(AgentToolAreasOwnPluginRoot, TheSeededMapOfTheTrayNamesTheTraysOwnItems) {
  ASSERT_EQ(seed_plugin_assets(addons, "test").failed, 0u);
  const std::string found =
      output("ui_maps_search", {{"query", "Velkor"}, {"app_category", "desktop"}, {"screen_name", "tray"}});
  auto answer = parse_json_unique_keys(found);
  ASSERT_TRUE(answer) << found;
  std::vector<std::string> items;
  collect_menu_items(*answer, items);
  const std::vector<std::string> tray = {render(TextCode::TrayShowMain), render(TextCode::TrayQuit)};
  EXPECT_EQ(items, tray) << found;
  EXPECT_EQ(found.find("显示主窗口”"), std::string::npos) << "an item is named by words the tray does not show";
}

// An entry the plugin root holds in place of an older one beside it (a change to the older entry is saved
// there) goes from both places when deleted: the older one does not come back into view.
TEST_F(AgentToolAreasOwnPluginRoot, ADeletedExperienceLeavesNoOlderCopyInView) {
  const fs::path older = home.root() / "plugin/experiences/d/c/tip.json";
  home.dir().write(older, Json{{"name", "tip"}, {"domain", "d"}, {"category", "c"}, {"keywords", {"旧事"}},
                               {"tags", Json::array()}, {"content", "旧的做法"}, {"created", "t"}, {"updated", "t"}}.dump());
  output("experience_save", {{"domain", "d"}, {"category", "c"}, {"name", "tip"}, {"keywords", {"旧事"}}, {"content", "新的做法"}});
  EXPECT_NE(output("experience_query", {{"query", "旧事"}}).find("新的做法"), std::string::npos);

  EXPECT_EQ(output("experience_delete", {{"domain", "d"}, {"category", "c"}, {"name", "tip"}}),
            "经验已删除: addons/experiences/d/c/tip.json");
  EXPECT_EQ(output("experience_query", {{"query", "旧事"}}), "无匹配经验");
  EXPECT_FALSE(fs::exists(older));
  EXPECT_FALSE(fs::exists(addons / "experiences/d/c/tip.json"));
}

// The file a tool's answer names, read from the workspace root (the plugin root's parent), is the file the
// tool saved or deleted: in the plugin root, or beside it for an entry an older version left there. The
// folder a knowledge search names for its documents is the one it reads.
TEST_F(AgentToolAreasOwnPluginRoot, TheAnswersNameTheFilesWhereTheyLie) {
  home.dir().write(home.root() / "plugin/experiences/d/c/old.json",
                   Json{{"name", "old"}, {"domain", "d"}, {"category", "c"}, {"keywords", {"k"}}, {"tags", Json::array()},
                        {"content", "x"}, {"created", "t"}, {"updated", "t"}}.dump());
  const Json entry = {{"domain", "d"}, {"category", "c"}, {"name", "notes"}, {"keywords", {"k"}}, {"content", "x"}};
  const Json region = {{"name", "r"}, {"rect", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}, {"description", "d"}};
  const struct {
    const char* tool;
    Json arguments;
    bool succeeds;
    std::string answer;
    bool file_stays;  // the named file is there after the call (a save), or gone (a delete)
  } rows[] = {
      {"experience_save", entry, true, "经验已保存: addons/experiences/d/c/notes.json", true},
      {"experience_delete", {{"domain", "d"}, {"category", "c"}, {"name", "notes"}}, true,
       "经验已删除: addons/experiences/d/c/notes.json", false},
      {"experience_delete", {{"domain", "d"}, {"category", "c"}, {"name", "notes"}}, false,
       "经验条目未找到: addons/experiences/d/c/notes.json", false},
      {"experience_delete", {{"domain", "d"}, {"category", "c"}, {"name", "old"}}, true,
       "经验已删除: plugin/experiences/d/c/old.json", false},
      {"ui_maps_save_screen", {{"app_category", "im"}, {"app_name", "Chat"}, {"screen_name", "list"},
                               {"regions", {region}}}, true,
       "屏幕「list」布局已保存: addons/ui-maps/im/Chat.json", true},
      {"ui_maps_save_experience", {{"app_category", "im"}, {"app_name", "Chat"},
                                   {"experience", {{"id", "e"}, {"name", "发消息"}, {"keywords", {"k"}}, {"tool_chain", Json::array()},
                                                   {"summary", "s"}, {"screen_ref", "list"}, {"workflow_id", ""}}}}, true,
       "操作经验「发消息」已保存: addons/ui-maps/im/Chat.json", true},
      {"knowledge_search", {{"query", "无此文档"}}, true, "知识库中未找到与「无此文档」相关的文档。\n可用知识库目录: addons/knowledge/",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer);
    auto outcome = work.execute(row.tool, row.arguments, {});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->success, row.succeeds) << outcome->error.value_or("");
    EXPECT_EQ(row.succeeds ? outcome->output.value_or("") : outcome->error.value_or(""), row.answer);
    const std::string named = row.answer.substr(row.answer.find(": ") + 2);
    EXPECT_EQ(fs::exists(home.root() / named), row.file_stays) << named;
  }
}

}  // namespace
}  // namespace velkor::app
