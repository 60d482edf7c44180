#include "agent/goal_types.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <toml++/toml.h>

#include "text/unicode.hpp"

namespace velkor::agent {

namespace {

using WarmupMap = std::map<std::string, WarmupReminders, std::less<>>;

WarmupMap parse_warmups() {
  WarmupMap out;
  try {
    const toml::table root = toml::parse(goal_warmups_toml());
    for (const auto& [key, node] : root) {
      const toml::table* table = node.as_table();
      if (table == nullptr) continue;
      WarmupReminders entry;
      if (const toml::array* list = (*table)["reminders"].as_array()) {
        for (const auto& item : *list) {
          if (auto text = item.value<std::string>()) entry.reminders.push_back(std::move(*text));
        }
      }
      out.emplace(std::string(key.str()), std::move(entry));
    }
  } catch (const toml::parse_error&) {
    // The text is compiled in and covered by tests; a program that cannot read it is broken.
    std::fputs("goal_warmups.toml 解析失败\n", stderr);
    std::abort();
  }
  return out;
}

const WarmupMap& warmups() {
  static const WarmupMap map = parse_warmups();
  return map;
}

}  // namespace

std::string_view GoalType::id() const {
  switch (value_) {
    case ProjectAnalysis: return "project_analysis";
    case CodeGeneration: return "code_generation";
    case DebugDiagnose: return "debug_diagnose";
    case FileOperation: return "file_operation";
    case ResearchQuery: return "research_query";
    case ScriptingExec: return "scripting_exec";
  }
  return "scripting_exec";
}

std::optional<GoalType> GoalType::from_id(std::string_view text) {
  std::string lowered = text::to_lower(text::trim(text));
  std::string_view rest = lowered;
  if (rest.starts_with('[')) rest.remove_prefix(1);
  if (!rest.empty() && rest.ends_with(']')) rest.remove_suffix(1);
  rest = text::trim(rest);

  static constexpr std::pair<std::string_view, Value> kNames[] = {
      {"project_analysis", ProjectAnalysis}, {"projectanalysis", ProjectAnalysis},
      {"code_generation", CodeGeneration},   {"codegeneration", CodeGeneration},
      {"debug_diagnose", DebugDiagnose},     {"debugdiagnose", DebugDiagnose},
      {"file_operation", FileOperation},     {"fileoperation", FileOperation},
      {"research_query", ResearchQuery},     {"researchquery", ResearchQuery},
      {"scripting_exec", ScriptingExec},     {"general", ScriptingExec},
  };
  for (const auto& [name, value] : kNames) {
    if (rest == name) return GoalType(value);
  }
  return std::nullopt;
}

std::vector<std::string> get_warmup_reminders(GoalType goal) {
  const auto& map = warmups();
  auto it = map.find(goal.id());
  if (it == map.end()) return {};
  return it->second.reminders;
}

}  // namespace velkor::agent
