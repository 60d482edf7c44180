/*
 * Holds the name tables, equality operators and text rendering behind the workflow value types.
 * Names are looked up by enumerator value or variant index with no bounds check, so the table
 * order here and the declaration order in the header must change together. Text output is layered:
 * conditions render their operands through the VarRef form, and literals, variable names and error
 * messages end in quoted_text, which does the escaping. The functions share no mutable state.
 */
#include "workflow/types.hpp"

#include <date/tz.h>

#include <array>
#include <cstdio>

#include "utils/utf8.hpp"

namespace velkor::workflow {

namespace {

// Indexed by the numeric value of Condition::Op: Gt is 7 and finds "gt". A new operator goes at
// the same position in the enum and in both tables, with kConditionOpCount raised; a missing entry
// still compiles and leaves an empty name at the end.
constexpr std::array<std::string_view, kConditionOpCount> kConditionKeys = {
    "equals", "not_equals", "contains", "starts_with", "regex", "not_empty",
    "empty",  "gt",         "lt",       "gte",         "lte",   "always"};
constexpr std::array<std::string_view, kConditionOpCount> kConditionWords = {
    "Equals", "NotEquals", "Contains", "StartsWith", "Regex", "NotEmpty",
    "Empty",  "Gt",        "Lt",       "Gte",        "Lte",   "Always"};
// Position equals the alternative's index in Action, so Assert at index 8 yields "assert".
// Reordering the variant without this table would mislabel steps silently.
constexpr std::array<std::string_view, 14> kActionKinds = {"tool", "seq",    "loop",   "if",    "call",
                                                           "wait", "chat",   "script", "assert", "mcp",
                                                           "sleep", "break", "continue", "custom"};

// Code points written as \u{..} in the text forms: controls, unassigned-looking format characters and
// the common combining marks (which would otherwise join the quote before them).
bool needs_unicode_escape(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return true;
  if (c == 0xad || (c >= 0x300 && c < 0x370) || (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) ||
      (c >= 0x2060 && c <= 0x206f) || c == 0xfeff || (c >= 0xfe00 && c <= 0xfe0f) || (c >= 0xfff9 && c <= 0xfffb))
    return true;
  return false;
}

}  // namespace

std::string_view condition_key(Condition::Op op) { return kConditionKeys[static_cast<std::size_t>(op)]; }
std::string_view condition_word(Condition::Op op) { return kConditionWords[static_cast<std::size_t>(op)]; }
std::string_view action_kind_name(const Action& a) { return kActionKinds[a.index()]; }

std::optional<std::string> called_workflow_id(const action::Call& call) {
  // A `with` that is null or another non-object cannot override anything, so the call's own id
  // stands.
  if (!call.with.is_object()) return call.workflow_id;
  auto given = call.with.find("workflow_id");
  if (given == call.with.end()) return call.workflow_id;
  // A present key of the wrong type does not fall back to the call's id: {"workflow_id": null}
  // gives nothing, whereas {} gives call.workflow_id.
  if (!given->is_string()) return std::nullopt;
  return given->get<std::string>();
}

std::string_view input_kind_name(InputKind k) {
  static constexpr std::array<std::string_view, 6> names = {"string", "number", "boolean", "path", "json", "enum"};
  return names[static_cast<std::size_t>(k)];
}

// A schedule without a time zone runs in this machine's zone; UTC when the zone cannot be told.
std::string default_cron_tz() {
  try {
    // The zone lookup throws when the zone database or the local setting cannot be read; catching
    // it keeps default construction of a ScheduleConfig from failing for that reason.
    if (const date::time_zone* zone = date::current_zone()) return std::string(zone->name());
  } catch (const std::exception&) {
  }
  return "UTC";
}

// Written out here because the header declares these types while Step is still incomplete. A field
// added to one of them must also be added to its comparison, or differing values will compare
// equal.
bool LoopDef::operator==(const LoopDef& o) const {
  return for_each == o.for_each && repeat == o.repeat && until == o.until && max == o.max && body == o.body;
}
bool IfDef::operator==(const IfDef& o) const {
  return condition == o.condition && then_steps == o.then_steps && else_steps == o.else_steps;
}
bool action::Seq::operator==(const Seq& o) const { return steps == o.steps; }
bool action::Wait::operator==(const Wait& o) const { return prompt == o.prompt && auto_steps == o.auto_steps; }

Step Step::new_seq(std::string id, std::string name, std::vector<Step> steps) {
  Step s;
  s.id = std::move(id);
  s.name = std::move(name);
  // Replaces the default Custom action; the remaining fields keep their defaults, so the step has
  // no capture and no timeout.
  s.action = action::Seq{std::move(steps)};
  return s;
}

void Workflow::push_run(RunRecord run) {
  // Front insertion keeps the newest-first order, so the cut below drops the oldest: pushing D
  // onto C, B, A leaves D, C, B.
  run_history.insert(run_history.begin(), std::move(run));
  if (run_history.size() > kRunHistoryBound) run_history.resize(kRunHistoryBound);
}

WorkflowSummary WorkflowSummary::from(const Workflow& wf) {
  WorkflowSummary s;
  s.id = wf.id;
  s.name = wf.name;
  s.status = wf.status;
  s.created_at = wf.created_at;
  s.updated_at = wf.updated_at;
  // Counts top-level steps only; steps nested in loops, branches or sequences are not included.
  s.step_count = wf.steps.size();
  // The front record is the newest run. If it has not finished, last_run stays empty while
  // last_status is still set.
  if (!wf.run_history.empty()) {
    s.last_run = wf.run_history.front().finished_at;
    s.last_status = wf.run_history.front().status;
  }
  return s;
}

std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const DecodedChar ch = decode_char_at(s, i);
    const char32_t cp = ch.value;
    const std::string_view raw = s.substr(i, ch.length);
    // Advanced before the switch because its `continue` statements go straight to the next
    // character. The loop ends only if every decoded length is at least 1.
    i += ch.length;
    switch (cp) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (needs_unicode_escape(cp)) {
      // Room for the longest result: three characters of prefix, up to eight hex digits, the
      // closing brace and the terminator make 13.
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out += raw;
    }
  }
  out += '"';
  return out;
}

std::string to_text(const VarRef& v) {
  if (v.is_var()) return "Var { var: " + quoted_text(v.text) + " }";
  return "Lit(" + quoted_text(v.text) + ")";
}

// An Equals on variable x and literal 1 renders as Equals { equals: [Var { var: "x" }, Lit("1")]
// }. Single-operand forms drop the brackets, and a missing operand there shows as Lit("") instead
// of reading an empty vector.
std::string to_text(const Condition& c) {
  std::string out = std::string(condition_word(c.op)) + " { " + std::string(condition_key(c.op)) + ": ";
  if (c.op == Condition::Op::Always) {
    out += c.always ? "true" : "false";
  } else if (condition_has_single_operand(c.op)) {
    out += c.operands.empty() ? std::string("Lit(\"\")") : to_text(c.operands.front());
  } else {
    out += "[";
    for (std::size_t i = 0; i < c.operands.size(); ++i) {
      if (i) out += ", ";
      out += to_text(c.operands[i]);
    }
    out += "]";
  }
  return out + " }";
}

std::string to_text(const StepRunStatus& s) {
  switch (s.kind) {
    case StepRunStatus::Kind::Running: return "Running";
    case StepRunStatus::Kind::Success: return "Success";
    case StepRunStatus::Kind::Skipped: return "Skipped";
    case StepRunStatus::Kind::Error: return "Error(" + quoted_text(s.message) + ")";
  }
  // Reached only for a value outside the enumerators. Having no default case lets compilers warn
  // when a new kind is not handled.
  return {};
}

std::string to_text(const RunStatus& s) {
  switch (s.kind) {
    case RunStatus::Kind::Running: return "Running";
    case RunStatus::Kind::Success: return "Success";
    case RunStatus::Kind::Error: return "Error(" + quoted_text(s.message) + ")";
    case RunStatus::Kind::Cancelled: return "Cancelled";
    case RunStatus::Kind::Paused: return "Paused";
  }
  return {};
}

std::string_view to_text(WorkflowStatus s) {
  static constexpr std::array<std::string_view, 5> names = {"Draft", "Ready", "Running", "Completed", "Error"};
  return names[static_cast<std::size_t>(s)];
}

}  // namespace velkor::workflow
