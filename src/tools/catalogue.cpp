#include "tools/catalogue.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "tools/browser_family.hpp"
#include "tools/registry.hpp"
#include "tools/tool_schema_fields.hpp"

namespace velkor::tools {
namespace {

constexpr std::array<std::string_view, 12> kPromptGroups{"文件", "系统", "搜索", "记忆", "协作", "编排",
                                                         "技能", "生成", "桌面", "浏览器", "工作流", "其它"};

}  // namespace

void to_json(Json& j, const ToolSchema& schema) { j = records::write_record<tool_schema_fields::kSchemaRec>(schema); }

std::string render_tool_names_by_group(const ToolRegistry& registry, const std::vector<ToolDefinition>& definitions) {
  std::array<std::vector<std::string>, kPromptGroups.size()> grouped;
  for (const auto& def : definitions) {
    std::string name = model_facing_name(def.function.name);
    const std::string label = registry.declared(name).prompt_group;
    // A label outside the fixed set joins the last group.
    const auto found = std::ranges::find(kPromptGroups, label);
    const auto index = found == kPromptGroups.end() ? kPromptGroups.size() - 1
                                                    : static_cast<std::size_t>(found - kPromptGroups.begin());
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

// ---- ToolRegistry rendering ----

std::vector<ToolDefinition> ToolRegistry::get_desktop_schemas() const {
  std::vector<ToolDefinition> out;
  if (!automation_tools_enabled_) return out;
  const auto& family = services_->desktop_family;
  const auto& browser = services_->browser_tools;
  auto append = [&out](std::vector<ToolDefinition> more) {
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  if (family && semantic_backend()) append(family->semantic_schemas(enhanced_mode_));
  if (family && desktop_client()) append(family->desktop_schemas());
  if (browser) append(browser->definitions());
  if (family) family->complete_offer(out);
  return out;
}

std::vector<ToolDefinition> ToolRegistry::get_schemas() const {
  std::vector<ToolDefinition> out;
  out.reserve(tools_.size());
  for (const auto& [name, def] : tools_) {
    out.push_back(ToolDefinition{
        .type = "function",
        .function = FunctionDefinition{.name = model_facing_name(name),
                                       .description = def->description,
                                       .parameters = def->parameters,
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
  for (const auto& [name, def] : tools_) out.emplace_back(name, def->category);
  for (const auto& def : get_desktop_schemas()) {
    const auto& name = def.function.name;
    if (std::ranges::any_of(out, [&](const auto& pair) { return pair.first == name; })) continue;
    out.emplace_back(name, declared(name).family == ToolFamily::Browser ? ToolCategory::WebSearch
                                                                         : ToolCategory::SystemAutomation);
  }
  return out;
}

std::string ToolRegistry::render_tools_for_prompt() const {
  if (auto cached = *prompt_cache_->read(); cached) return *cached;
  std::string text = render_tool_names_by_group(*this, get_schemas());
  *prompt_cache_->lock() = text;
  return text;
}

std::string ToolRegistry::render_tools_for_prompt_filtered(const std::vector<std::string>& allowed) const {
  std::vector<ToolDefinition> kept;
  for (auto& def : get_schemas()) {
    if (std::ranges::find(allowed, def.function.name) != allowed.end()) kept.push_back(std::move(def));
  }
  return render_tool_names_by_group(*this, kept);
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
  commands.add_typed<NoArgs>("get_tools",
                             [app_tools = std::move(app_tools)](NoArgs) { return get_tools(*app_tools->snapshot()); });
}

}  // namespace velkor::tools
