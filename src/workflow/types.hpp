#pragma once
// The saved workflow as plain values: the definition (`Workflow`, `Step`, `Action` and its bodies,
// conditions, inputs, schedule), the run records kept inside it, and the index row. Copies are deep.
// Reading and writing their JSON forms: workflow/json_read.hpp and workflow/json_write.hpp.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "utils/json.hpp"

namespace velkor::workflow {

// An instant in UTC with nanosecond resolution; written as RFC 3339 ending in "Z".
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// ---- statuses -------------------------------------------------------------------------------------

enum class WorkflowStatus { Draft, Ready, Running, Completed, Error };

struct RunStatus {
  enum class Kind { Running, Success, Error, Cancelled, Paused };
  Kind kind = Kind::Running;
  std::string message;  // only for Error
  static RunStatus error(std::string m) { return {Kind::Error, std::move(m)}; }
  bool operator==(const RunStatus&) const = default;
};

struct StepRunStatus {
  enum class Kind { Running, Success, Skipped, Error };
  Kind kind = Kind::Running;
  std::string message;  // only for Error
  static StepRunStatus error(std::string m) { return {Kind::Error, std::move(m)}; }
  bool operator==(const StepRunStatus&) const = default;
};

// ---- conditions -----------------------------------------------------------------------------------

// A condition operand: a run variable (`{"var": name}`) or a literal text.
struct VarRef {
  enum class Kind { Var, Lit };
  Kind kind = Kind::Lit;
  std::string text;  // the variable's name or the literal
  static VarRef var(std::string name) { return {Kind::Var, std::move(name)}; }
  static VarRef lit(std::string text) { return {Kind::Lit, std::move(text)}; }
  bool is_var() const { return kind == Kind::Var; }
  bool operator==(const VarRef&) const = default;
};

struct Condition {
  // The order is the order in which a JSON object is recognised.
  enum class Op { Equals, NotEquals, Contains, StartsWith, Regex, NotEmpty, Empty, Gt, Lt, Gte, Lte, Always };
  Op op = Op::Always;
  std::vector<VarRef> operands;  // one operand for NotEmpty and Empty, none for Always
  bool always = true;            // only for Always
  bool operator==(const Condition&) const = default;
};

inline constexpr int kConditionOpCount = 12;
// "equals", "not_equals", ... in the order of Condition::Op.
std::string_view condition_key(Condition::Op op);
// "Equals", "NotEquals", ...
std::string_view condition_word(Condition::Op op);
inline bool condition_has_single_operand(Condition::Op op) {
  return op == Condition::Op::NotEmpty || op == Condition::Op::Empty;
}

// ---- steps ----------------------------------------------------------------------------------------

struct Step;

struct OnError {
  enum class Kind { Abort, Skip, Retry, AllowCodes };
  Kind kind = Kind::Abort;
  std::uint32_t max = 0;             // Retry
  std::uint64_t backoff_ms = 500;    // Retry
  double backoff_multiplier = 0.0;   // Retry
  std::vector<std::int32_t> codes;   // AllowCodes
  bool operator==(const OnError&) const = default;
};

struct ChatOpts {
  std::optional<std::string> agent_id;
  bool screenshot = false;
  std::optional<std::uint32_t> max_steps;
  std::optional<std::vector<std::string>> tools;
  std::optional<std::vector<std::string>> knowledge;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> model_display;
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::string> system_prompt;
  std::optional<std::string> persona;
  std::optional<std::string> goal;
  std::optional<std::vector<std::string>> constraints;
  std::optional<std::vector<std::string>> requirements;
  std::optional<std::uint32_t> max_iterations;
  bool operator==(const ChatOpts&) const = default;
};

struct ForEachDef {
  VarRef items;
  std::string as;
  bool operator==(const ForEachDef&) const = default;
};

struct LoopDef {
  std::optional<ForEachDef> for_each;
  std::optional<std::uint32_t> repeat;
  std::optional<Condition> until;
  std::uint32_t max = 100;
  std::vector<Step> body;  // JSON key "do"
  bool operator==(const LoopDef&) const;
};

struct IfDef {
  Condition condition;
  std::vector<Step> then_steps;  // "then"
  std::vector<Step> else_steps;  // "else"
  bool operator==(const IfDef&) const;
};

struct ScriptDef {
  std::string runtime;
  std::string code;
  std::optional<std::string> cwd;
  bool operator==(const ScriptDef&) const = default;
};

struct AssertDef {
  Condition condition;
  std::optional<std::string> message;
  bool operator==(const AssertDef&) const = default;
};

struct McpDef {
  std::string server;
  std::string tool;
  Json with;  // null when absent
  bool operator==(const McpDef&) const = default;
};

namespace action {
struct Tool { std::string tool; Json with; bool operator==(const Tool&) const = default; };
struct Seq { std::vector<Step> steps; bool operator==(const Seq&) const; };
struct Loop { LoopDef def; bool operator==(const Loop&) const = default; };
struct If { IfDef def; bool operator==(const If&) const = default; };
struct Call { std::string workflow_id; Json with; bool operator==(const Call&) const = default; };
struct Wait { std::string prompt; std::vector<Step> auto_steps; bool operator==(const Wait&) const; };
struct Chat { std::string message; ChatOpts with; bool operator==(const Chat&) const = default; };
struct Script { ScriptDef def; bool operator==(const Script&) const = default; };
struct Assert { AssertDef def; bool operator==(const Assert&) const = default; };
struct Mcp { McpDef def; bool operator==(const Mcp&) const = default; };
struct Sleep { double seconds = 0; bool operator==(const Sleep&) const = default; };
struct Break { bool value = true; bool operator==(const Break&) const = default; };
struct Continue { bool value = true; bool operator==(const Continue&) const = default; };
// Any value that is none of the kinds above, kept as read. `unread` is set when the value names a kind
// (an object with that kind's key) but its content did not read: the reason, which the compiler reports
// as an error so that a damaged step is never taken for an intentional custom one.
struct Custom {
  Json value;
  std::optional<std::string> unread;
  bool operator==(const Custom& o) const { return value == o.value; }
};
}  // namespace action

// Variant order is the order of recognition.
using Action = std::variant<action::Tool, action::Seq, action::Loop, action::If, action::Call, action::Wait,
                            action::Chat, action::Script, action::Assert, action::Mcp, action::Sleep,
                            action::Break, action::Continue, action::Custom>;

// "tool", "seq", ... "continue", "custom" by the action's index.
std::string_view action_kind_name(const Action& a);

// The workflow a call step runs: `with.workflow_id` when `with` is an object that gives one, else `call`.
// Nothing when `with.workflow_id` is given but is no text; the step cannot run then.
std::optional<std::string> called_workflow_id(const action::Call& call);

struct Step {
  std::string id;
  std::string name;
  std::string description;
  OnError on_error;
  std::optional<std::string> capture;
  std::optional<std::uint64_t> timeout_secs;
  Action action = action::Custom{};  // JSON key "do"

  // A step running `steps` in order, with the policy abort: the root of a run or of a sub-workflow call.
  static Step new_seq(std::string id, std::string name, std::vector<Step> steps);
  bool operator==(const Step&) const = default;
};

// ---- inputs and schedule --------------------------------------------------------------------------

enum class InputKind { String, Number, Boolean, Path, Json, Enum };
std::string_view input_kind_name(InputKind k);

struct InputSpec {
  std::string name;
  InputKind type = InputKind::String;
  bool required = false;
  std::optional<Json> default_value;  // "default"
  std::optional<std::string> description;
  bool sensitive = false;
  std::optional<std::vector<std::string>> options;
  bool operator==(const InputSpec&) const = default;
};

std::string default_cron_tz();

struct ScheduleConfig {
  std::string cron;
  std::string timezone = default_cron_tz();
  bool enabled = true;
  std::optional<std::string> label;
  std::optional<std::uint32_t> interval_minutes;
  bool operator==(const ScheduleConfig&) const = default;
};

// ---- run records ----------------------------------------------------------------------------------

struct StepRunRecord {
  std::string step_id;
  Timestamp started_at{};
  std::optional<Timestamp> finished_at;
  StepRunStatus status;
  std::optional<std::string> output_summary;
  bool operator==(const StepRunRecord&) const = default;
};

struct RunRecord {
  std::string run_id;
  Timestamp started_at{};
  std::optional<Timestamp> finished_at;
  RunStatus status;
  std::vector<StepRunRecord> steps;
  std::optional<std::string> error;
  std::map<std::string, Json> variables_snapshot;  // written in key order; readers take any order
  bool operator==(const RunRecord&) const = default;
};

// One run started by the scheduler, as kept in schedule_runs.json.
struct ScheduleRunRecord {
  std::string run_id;
  std::string workflow_id;
  std::string workflow_title;
  Timestamp started_at{};
  std::optional<Timestamp> finished_at;
  RunStatus status;
  std::optional<std::string> error;
  std::vector<StepRunRecord> steps;
  std::map<std::string, std::string> step_names;
  bool operator==(const ScheduleRunRecord&) const = default;
};

// ---- the workflow ---------------------------------------------------------------------------------

inline constexpr std::size_t kRunHistoryBound = 3;

struct Workflow {
  std::string id;
  std::string name;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
  WorkflowStatus status = WorkflowStatus::Draft;
  std::vector<Step> steps;
  std::optional<std::string> doc;
  std::optional<ScheduleConfig> schedule;
  std::vector<RunRecord> run_history;  // newest first
  std::optional<std::uint64_t> timeout_secs;
  std::vector<InputSpec> inputs;
  bool dry_run = false;

  // Adds `run` as the newest record and keeps the kRunHistoryBound newest.
  void push_run(RunRecord run);
  bool operator==(const Workflow&) const = default;
};

// The index row of a workflow (index.json).
struct WorkflowSummary {
  std::string id;
  std::string name;
  WorkflowStatus status = WorkflowStatus::Draft;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
  std::uint64_t step_count = 0;
  std::optional<Timestamp> last_run;
  std::optional<RunStatus> last_status;

  static WorkflowSummary from(const Workflow& wf);
  bool operator==(const WorkflowSummary&) const = default;
};

// ---- one-line text forms (log lines, assert messages, markdown export) ----------------------------

// A string in double quotes with \\ \" \t \r \n \0 and \u{..} escapes for other unprintable characters.
std::string quoted_text(std::string_view s);
std::string to_text(const VarRef& v);
std::string to_text(const Condition& c);
std::string to_text(const StepRunStatus& s);
std::string to_text(const RunStatus& s);
std::string_view to_text(WorkflowStatus s);

}  // namespace velkor::workflow
