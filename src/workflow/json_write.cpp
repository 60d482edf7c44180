/*
 * Turns workflow records into JSON values through overloads of to_value, from which the header's
 * templates build compact and pretty text. Plain records go through write_record with their
 * descriptor, while conditions, operands and run statuses are shaped by hand to the forms the tree
 * reader accepts. Free-form JSON held by a custom action passes through embedded(), which replaces
 * non-finite floats at any depth. The functions share no state and can be called in any order.
 */
#include "workflow/json_write.hpp"

#include <cmath>
#include <cstdio>

#include "workflow/json_records.hpp"

namespace velkor::workflow {

namespace detail {

// A float field: the shortest form that reads back, with ".0" on integral values (the JSON writer's
// own rule); values that are not finite have no JSON number and become null.
Json float_value(double d) {
  if (!std::isfinite(d)) return nullptr;
  return d;
}

// Embedded values (tool arguments, defaults, variables, custom actions) keep what they hold, except
// that a float that is not finite has no JSON form.
Json embedded(const Json& v) {
  // Checked ahead of the containers because the recursion ends here: [1.5, NaN, {"a": Infinity}]
  // becomes [1.5, null, {"a": null}].
  if (v.is_number_float() && !std::isfinite(v.get<double>())) return nullptr;
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(embedded(e));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = embedded(it.value());
    return out;
  }
  return v;
}

}  // namespace detail

std::string format_timestamp(Timestamp t) {
  using namespace std::chrono;
  // floor, unlike a truncating cast, rounds towards the past, so t - day is never negative. One
  // second before the epoch gives 1969-12-31 and 23:59:59.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> hms{t - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  std::string out = buf;
  const long long ns = hms.subseconds().count();
  if (ns != 0) {
    // Picks the shortest group that loses nothing: 120000000 ns gives ".120", 1000 ns gives
    // ".000001" and 1500 ns gives ".000001500". The zero padding keeps the digits in their decimal
    // places.
    if (ns % 1000000 == 0) {
      std::snprintf(buf, sizeof buf, ".%03lld", ns / 1000000);
    } else if (ns % 1000 == 0) {
      std::snprintf(buf, sizeof buf, ".%06lld", ns / 1000);
    } else {
      std::snprintf(buf, sizeof buf, ".%09lld", ns);
    }
    out += buf;
  }
  return out + "Z";
}

Json to_value(const Workflow& wf) { return detail::write_record<detail::kWorkflowRec>(wf); }

Json to_value(const Step& step) { return detail::write_record<detail::kStepRec>(step); }

Json to_value(const Action& a) {
  // A custom action is written as the bare value it holds, with no wrapper key, so reading it
  // again sees the same JSON. Its note on why it was not recognised is not written.
  if (const auto* custom = std::get_if<action::Custom>(&a)) return detail::embedded(custom->value);
  return detail::ActionKinds::write(a);
}

Json to_value(const OnError& p) { return detail::OnErrorC::write(p); }

Json to_value(const ChatOpts& o) { return detail::write_record<detail::kChatRec>(o); }

Json to_value(const LoopDef& l) { return detail::write_record<detail::kLoopRec>(l); }

Json to_value(const ForEachDef& e) { return detail::write_record<detail::kForEachRec>(e); }

Json to_value(const IfDef& b) { return detail::write_record<detail::kIfRec>(b); }

Json to_value(const ScriptDef& s) { return detail::write_record<detail::kScriptRec>(s); }

Json to_value(const AssertDef& a) { return detail::write_record<detail::kAssertRec>(a); }

Json to_value(const McpDef& m) { return detail::write_record<detail::kMcpRec>(m); }

Json to_value(const Condition& c) {
  Json j = Json::object();
  const std::string key(condition_key(c.op));
  if (c.op == Condition::Op::Always) {
    j[key] = c.always;
  } else if (condition_has_single_operand(c.op)) {
    // front() on an empty vector is undefined, so a missing operand is written as an empty
    // literal.
    j[key] = c.operands.empty() ? Json("") : to_value(c.operands.front());
  } else {
    // Stays an array even for a single operand, since read_condition_node expects a sequence for
    // these ops.
    j[key] = to_value(c.operands);
  }
  return j;
}

// A literal becomes a bare string and a variable {"var": name}; read_var_ref_node tells them apart
// by that type alone.
Json to_value(const VarRef& v) {
  if (!v.is_var()) return v.text;
  Json j = Json::object();
  j["var"] = v.text;
  return j;
}

Json to_value(const ScheduleConfig& s) { return detail::write_record<detail::kScheduleRec>(s); }

Json to_value(const InputSpec& in) { return detail::write_record<detail::kInputRec>(in); }

Json to_value(InputKind k) { return std::string(input_kind_name(k)); }
Json to_value(WorkflowStatus s) { return std::string(to_text(s)); }

Json to_value(const RunStatus& s) {
  // Only Error carries data, so it becomes an object with one key, such as {"Error": "timeout"},
  // while other kinds are plain strings. These are the two forms TreeReader::enumeration takes.
  if (s.kind != RunStatus::Kind::Error) return to_text(s);
  Json j = Json::object();
  j["Error"] = s.message;
  return j;
}

Json to_value(const StepRunStatus& s) {
  if (s.kind != StepRunStatus::Kind::Error) return to_text(s);
  Json j = Json::object();
  j["Error"] = s.message;
  return j;
}

Json to_value(const RunRecord& r) { return detail::write_record<detail::kRunRec>(r); }

Json to_value(const StepRunRecord& s) { return detail::write_record<detail::kStepRunRec>(s); }

Json to_value(const ScheduleRunRecord& r) { return detail::write_record<detail::kScheduleRunRec>(r); }

Json to_value(const WorkflowSummary& s) { return detail::write_record<detail::kSummaryRec>(s); }

}  // namespace velkor::workflow
