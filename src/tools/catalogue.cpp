#include "tools/catalogue.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "tools/desktop_schemas.hpp"
#include "tools/registry.hpp"
#include "tools/tool_schema_fields.hpp"

namespace velkor::tools {
namespace {

template <std::size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::ranges::find(names, name) != names.end();
}

bool starts_with_any(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view p) { return name.starts_with(p); });
}

constexpr std::array<std::string_view, 12> kPromptGroups{"文件", "系统", "搜索", "记忆", "协作", "编排",
                                                         "技能", "生成", "桌面", "浏览器", "工作流", "其它"};

}  // namespace

void to_json(Json& j, const ToolSchema& schema) { j = records::write_record<tool_schema_fields::kSchemaRec>(schema); }

std::string_view prompt_tool_group(std::string_view name) {
  static constexpr std::array<std::string_view, 16> kFile{"Read",      "Write",   "Edit",      "Delete",
                                                          "Rename",    "Copy",    "CreateDir", "RemoveDir",
                                                          "ListDir",   "FilesInfo", "Append",  "Diff",
                                                          "Glob",      "Grep",    "Search",    "Open"};
  static constexpr std::array<std::string_view, 3> kGeneration{"image_generate", "video_generate",
                                                               "video_subtitle_extract"};
  static constexpr std::array<std::string_view, 3> kCollaboration{"task_dispatch", "agent_dispatch",
                                                                  "request_user_input"};
  static constexpr std::array<std::string_view, 5> kOrchestration{"planner_create", "planner_parse", "planner_list",
                                                                  "planner_archive", "tenet_add"};
  if (is_one_of(name, kFile)) return "文件";
  if (starts_with_any(name, {"system_", "process_"})) return "系统";
  if (name.starts_with("web_") || name == "http_request") return "搜索";
  if (name.starts_with("desktop_")) return "桌面";
  if (name.starts_with("browser_")) return "浏览器";
  if (starts_with_any(name, {"memory_", "annotation_", "timeline_"}) || name.find("memory_update") != std::string_view::npos) {
    return "记忆";
  }
  if (starts_with_any(name, {"skill_", "knowledge_"})) return "技能";
  if (starts_with_any(name, {"workflow_", "wf_", "experience_", "ui_maps_"}) || name == "schedule_cron") return "工作流";
  if (is_one_of(name, kGeneration)) return "生成";
  if (is_one_of(name, kCollaboration)) return "协作";
  if (is_one_of(name, kOrchestration)) return "编排";
  return "其它";
}

std::string render_tool_names_by_group(const std::vector<ToolDefinition>& definitions) {
  std::array<std::vector<std::string>, kPromptGroups.size()> grouped;
  for (const auto& def : definitions) {
    std::string name = model_facing_name(def.function.name);
    const auto label = prompt_tool_group(name);
    const auto index = static_cast<std::size_t>(std::ranges::find(kPromptGroups, label) - kPromptGroups.begin());
    grouped[index].push_back(std::move(name));
  }
  std::string text;
  for (std::size_t i = 0; i < kPromptGroups.size(); ++i) {
    if (grouped[i].empty()) continue;
    if (!text.empty()) text += '\n';
    text += "**";
    text += kPromptGroups[i];
    text += "**\n";
    for (std::size_t n = 0; n < grouped[i].size(); ++n) {
      if (n > 0) text += ", ";
      text += grouped[i][n];
    }
    text += '\n';
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

std::string_view workflow_tool_group(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kFile{"Read",    "Write",     "Edit",   "Delete", "Rename",
                                                          "Copy",    "CreateDir", "RemoveDir", "ListDir",
                                                          "FilesInfo", "Append",  "Glob",   "Grep",   "Diff"};
  if (is_one_of(name, kFile)) return "file";
  if (name.starts_with("desktop_")) return "desktop";
  if (name.starts_with("browser_")) return "browser";
  if (starts_with_any(name, {"system_", "process_"})) return "system";
  if (name == "web_search" || name == "web_extract" || name == "http_request") return "browser";
  if (name == "image_generate" || name == "video_generate") return "generation";
  return "misc";
}

bool is_workflow_step_tool(std::string_view name) {
  static constexpr std::array<std::string_view, 20> kExcluded{
      "task_dispatch",        "planner_create",     "planner_parse",          "planner_archive",
      "planner_list",         "tenet_add",          "leader_memory_update",   "workflow_memory_update",
      "memory_stats",         "memory_search",      "memory_recent",          "memory_session_context",
      "annotation_add",       "annotation_remove",  "annotation_search",      "workflow_run",
      "workflow_validate",    "schedule_cron",      "desktop_agent_step",     "request_user_input",
  };
  if (is_one_of(name, kExcluded)) return false;
  return !starts_with_any(name, {"ui_maps_", "experience_"});
}

// ---- ToolRegistry rendering ----

std::vector<ToolDefinition> ToolRegistry::get_desktop_schemas() const {
  std::vector<ToolDefinition> out;
  if (!automation_tools_enabled_) return out;
  const auto& family = services_->desktop_family;
  if (!family) return out;
  auto append = [&out](std::vector<ToolDefinition> more) {
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  if (semantic_backend_) append(family->semantic_schemas(enhanced_mode_));
  if (desktop_client()) append(family->desktop_schemas());
  append(offered_browser_schemas(*family, services_->browser_tools.get()));
  add_semantic_verification(out);
  return out;
}

std::vector<ToolDefinition> ToolRegistry::get_schemas() const {
  std::vector<ToolDefinition> out;
  out.reserve(tools_.size());
  for (const auto& [name, def] : tools_) {
    out.push_back(ToolDefinition{
        .type = "function",
        .function = FunctionDefinition{.name = model_facing_name(name),
                                       .description = def.description,
                                       .parameters = def.parameters,
                                       .permission = std::nullopt},
    });
  }
  auto family = get_desktop_schemas();
  out.insert(out.end(), std::make_move_iterator(family.begin()), std::make_move_iterator(family.end()));
  // std::string compares bytes as unsigned values, so capitalised names come first.
  std::ranges::stable_sort(out, {}, [](const ToolDefinition& d) -> const std::string& { return d.function.name; });
  return out;
}

std::vector<std::pair<std::string, ToolCategory>> ToolRegistry::all_tool_categories() const {
  std::vector<std::pair<std::string, ToolCategory>> out;
  out.reserve(tools_.size());
  for (const auto& [name, def] : tools_) out.emplace_back(name, def.category);
  for (const auto& def : get_desktop_schemas()) {
    const auto& name = def.function.name;
    if (std::ranges::any_of(out, [&](const auto& pair) { return pair.first == name; })) continue;
    out.emplace_back(name, name.starts_with("browser_") ? ToolCategory::WebSearch : ToolCategory::SystemAutomation);
  }
  return out;
}

std::string ToolRegistry::render_tools_for_prompt() const {
  if (auto cached = *prompt_cache_->read(); cached) return *cached;
  std::string text = render_tool_names_by_group(get_schemas());
  *prompt_cache_->lock() = text;
  return text;
}

std::string ToolRegistry::render_tools_for_prompt_filtered(const std::vector<std::string>& allowed) const {
  std::vector<ToolDefinition> kept;
  for (auto& def : get_schemas()) {
    if (std::ranges::find(allowed, def.function.name) != allowed.end()) kept.push_back(std::move(def));
  }
  return render_tool_names_by_group(kept);
}

// ---- frontend ----

std::vector<ToolSchema> get_tools(const ToolRegistry& registry) {
  std::vector<ToolSchema> rows;
  for (auto& def : registry.get_schemas()) {
    rows.push_back(ToolSchema{.name = std::move(def.function.name),
                              .description = def.function.description.value_or(""),
                              .input_schema = std::move(def.function.parameters),
                              .group = std::nullopt});
  }
  return rows;
}

void register_tools_commands(CommandRegistry& commands, std::shared_ptr<const SharedToolRegistry> app_tools) {
  commands.add("get_tools", [app_tools = std::move(app_tools)](const Json&) -> CommandResult {
    Json rows = Json::array();
    for (const auto& row : get_tools(*app_tools->snapshot())) rows.push_back(row);
    return rows;
  });
}

}  // namespace velkor::tools
