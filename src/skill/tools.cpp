/*
 * Turns a model's JSON arguments into calls on the registry and its answers into tool results.
 * skill_query_tool gives a readable list when there is no query text and JSON hits otherwise;
 * skill_read_tool returns the raw text. Arguments of the wrong type count as absent.
 */
#include "skill/tools.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace velkor::skill {
namespace {

std::optional<std::string> string_arg(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

ToolResult success(std::string text) {
  ToolResult r;
  r.success = true;
  r.output = std::move(text);
  r.exit_code = 0;
  return r;
}

}  // namespace

ToolResult skill_query_tool(const SkillRegistry& registry, const Json& args) {
  // Without a query the "skill" argument is not looked at: the whole list is returned.
  const std::string query = string_arg(args, "query").value_or("");
  if (query.empty()) {
    const auto entries = registry.list();
    if (entries.empty()) return success("暂无已安装技能。可通过 skill_read 了解如何安装。");
    std::vector<std::string> lines;
    for (const auto& e : entries) lines.push_back(fmt::format("- `{}` — {} (builtin: {})", e.name, e.version, e.builtin));
    return success(fmt::format("已安装技能 ({} 个):\n{}", entries.size(), fmt::join(lines, "\n")));
  }
  const auto answer = registry.query(SkillQueryInput{query, string_arg(args, "skill")});
  // Serialising can throw, for instance on a string that is not valid UTF-8; the caller then gets
  // a failed result, not an exception.
  try {
    return success(Json(answer).dump(2));
  } catch (const std::exception& e) {
    return ToolResult::failure(e.what());
  }
}

ToolResult skill_read_tool(const SkillRegistry& registry, const Json& args) {
  // A missing name becomes "", which get_skill_md refuses, so it ends in the same failure as an
  // unknown skill.
  const std::string name = string_arg(args, "skill").value_or("");
  if (auto text = registry.get_skill_md(name)) return success(std::move(*text));
  return ToolResult::failure(fmt::format("Skill '{}' not found", name));
}

}  // namespace velkor::skill
