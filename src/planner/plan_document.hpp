#pragma once
// A plan document: markdown with a title, a metadata block, an acceptance section, the leader's
// understanding and numbered directions. The writer and the tolerant reader live together so a written
// plan always reads back.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::planner {

struct ParsedTask {
  std::string name;
  std::string understanding;
  std::uint64_t id = 0;  // 0 when the heading carries no number
  bool operator==(const ParsedTask&) const = default;
};

struct ParsedPlan {
  std::string project;
  std::string topic;
  std::string requirement;
  std::string status;
  std::string goal_type;
  std::string context;
  std::vector<ParsedTask> tasks;
  bool operator==(const ParsedPlan&) const = default;
};

// One labelled metadata line, shared by reader and writer.
struct PlanMetaField {
  std::string_view key;
  std::string_view label;         // ends in an ASCII colon; written files follow it with one space
  std::string_view empty_default; // what the writer puts for an empty value
};

inline constexpr std::array<PlanMetaField, 4> kPlanMetaFields = {{
    {"requirement", "- 需求来源:", ""},
    {"status", "- 状态:", "active"},
    {"project", "- 项目:", ""},
    {"goal_type", "- 目标类型:", "code_generation"},
}};

// Text the leader still has to supply.
inline constexpr std::string_view kPlanPlaceholder = "（待 Leader 补充）";
inline constexpr std::string_view kStatusActiveLine = "- 状态: active";
inline constexpr std::string_view kStatusArchivedLine = "- 状态: archived";

// Never fails: lines that match nothing are skipped and leave fields empty.
ParsedPlan parse_plan_document(std::string_view text);

// The text of a new plan file; `created` is the creation date as "%Y-%m-%d".
std::string render_plan_document(const ParsedPlan& plan, std::string_view created);

}  // namespace velkor::planner
