#pragma once
// Goal types of dispatched sub-tasks and the warm-up reminders each one puts on a new execution
// sub-agent's reminder queue.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::agent {

class GoalType {
 public:
  enum Value : std::uint8_t { ProjectAnalysis, CodeGeneration, DebugDiagnose, FileOperation, ResearchQuery, ScriptingExec };
  static constexpr std::array<Value, 6> kAll{ProjectAnalysis, CodeGeneration, DebugDiagnose,
                                             FileOperation,   ResearchQuery,  ScriptingExec};

  constexpr GoalType(Value v) : value_(v) {}
  constexpr operator Value() const { return value_; }

  // "project_analysis", "code_generation", "debug_diagnose", "file_operation", "research_query",
  // "scripting_exec": the text of tool arguments and the warm-up file's table names.
  std::string_view id() const;

  // Lenient reading of a model-written goal type: trimmed, lower-cased, one pair of square brackets
  // dropped (either half alone as well), the id with or without its underscore; "general" is the
  // scripting type. Anything else gives nothing.
  static std::optional<GoalType> from_id(std::string_view text);

 private:
  Value value_;
};

struct WarmupReminders {
  std::vector<std::string> reminders;
};

// The goal type's reminders in file order (a copy); empty when the file has no table for it.
std::vector<std::string> get_warmup_reminders(GoalType goal);

// The embedded warm-up file, as compiled into the program.
std::string_view goal_warmups_toml();

}  // namespace velkor::agent
