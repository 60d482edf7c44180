#pragma once
// The tool list as the prompt, the workflow editor and the frontend see it. The registry members that
// render it (get_schemas, all_tool_categories, render_tools_for_prompt...) are declared in registry.hpp.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_registry.hpp"
#include "core/model_types.hpp"
#include "utils/json.hpp"

namespace velkor::tools {

class SharedToolRegistry;
class ToolRegistry;

// One tool row of the frontend's tool list.
struct ToolSchema {
  static constexpr std::string_view kCommandTypeName = "ToolSchema";
  std::string name;
  std::string description;
  Json input_schema;
  std::optional<std::string> group;
};

// {"name", "description", "input_schema", "group" only when present}.
void to_json(Json& j, const ToolSchema& schema);

// The names grouped under the prompt labels their tools declare in `registry` (文件 系统 搜索 记忆 协作 编排 技能
// 生成 桌面 浏览器 工作流 其它), in the labels' fixed order: "**label**\nname, name\n" per group, groups
// separated by an empty line, trailing whitespace removed. A label outside the set counts as 其它.
std::string render_tool_names_by_group(const ToolRegistry& registry, const std::vector<ToolDefinition>& definitions);

// The frontend's rows for the registry's get_schemas(), without groups.
std::vector<ToolSchema> get_tools(const ToolRegistry& registry);

// Registers "get_tools" (no arguments): each call lists a snapshot of the application's registry, so tools
// added since start-up are listed too.
void register_tools_commands(CommandRegistry& commands, std::shared_ptr<const SharedToolRegistry> app_tools);

}  // namespace velkor::tools
