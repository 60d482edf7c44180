#include "workflow/json_write.hpp"

#include <cmath>
#include <cstdio>

namespace velkor::workflow {

namespace {

// A float field: the shortest form that reads back, with ".0" on integral values (the JSON writer's
// own rule); values that are not finite have no JSON number and become null.
Json float_value(double d) {
  if (!std::isfinite(d)) return nullptr;
  return d;
}

// Embedded values (tool arguments, defaults, variables, custom actions) keep what they hold, except
// that a float that is not finite has no JSON form.
Json embedded(const Json& v) {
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

Json strings(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

template <typename T>
void put_if(Json& obj, const char* key, const std::optional<T>& v) {
  if (v) obj[key] = *v;
}

void put_time_if(Json& obj, const char* key, const std::optional<Timestamp>& t) {
  if (t) obj[key] = format_timestamp(*t);
}

Json time_or_null(const std::optional<Timestamp>& t) { return t ? Json(format_timestamp(*t)) : Json(nullptr); }

}  // namespace

std::string format_timestamp(Timestamp t) {
  using namespace std::chrono;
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

Json to_value(const Workflow& wf) {
  Json j = Json::object();
  j["id"] = wf.id;
  j["name"] = wf.name;
  put_time_if(j, "created_at", wf.created_at);
  put_time_if(j, "updated_at", wf.updated_at);
  j["status"] = to_value(wf.status);
  j["steps"] = to_value(wf.steps);
  j["doc"] = wf.doc ? Json(*wf.doc) : Json(nullptr);
  j["schedule"] = wf.schedule ? to_value(*wf.schedule) : Json(nullptr);
  j["run_history"] = to_value(wf.run_history);
  put_if(j, "timeout_secs", wf.timeout_secs);
  if (!wf.inputs.empty()) j["inputs"] = to_value(wf.inputs);
  j["dry_run"] = wf.dry_run;
  return j;
}

Json to_value(const Step& step) {
  Json j = Json::object();
  j["id"] = step.id;
  j["name"] = step.name;
  j["description"] = step.description;
  j["on_error"] = to_value(step.on_error);
  put_if(j, "capture", step.capture);
  put_if(j, "timeout_secs", step.timeout_secs);
  j["do"] = to_value(step.action);
  return j;
}

Json to_value(const Action& a) {
  Json j = Json::object();
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, action::Tool>) {
          j["tool"] = k.tool;
          j["with"] = embedded(k.with);
        } else if constexpr (std::is_same_v<K, action::Seq>) {
          j["seq"] = to_value(k.steps);
        } else if constexpr (std::is_same_v<K, action::Loop>) {
          j["loop"] = to_value(k.def);
        } else if constexpr (std::is_same_v<K, action::If>) {
          j["if"] = to_value(k.def);
        } else if constexpr (std::is_same_v<K, action::Call>) {
          j["call"] = k.workflow_id;
          j["with"] = embedded(k.with);
        } else if constexpr (std::is_same_v<K, action::Wait>) {
          j["wait"] = k.prompt;
          j["auto"] = to_value(k.auto_steps);
        } else if constexpr (std::is_same_v<K, action::Chat>) {
          j["chat"] = k.message;
          j["with"] = to_value(k.with);
        } else if constexpr (std::is_same_v<K, action::Script>) {
          j["script"] = to_value(k.def);
        } else if constexpr (std::is_same_v<K, action::Assert>) {
          j["assert"] = to_value(k.def);
        } else if constexpr (std::is_same_v<K, action::Mcp>) {
          j["mcp"] = to_value(k.def);
        } else if constexpr (std::is_same_v<K, action::Sleep>) {
          j["sleep"] = float_value(k.seconds);
        } else if constexpr (std::is_same_v<K, action::Break>) {
          j["break"] = k.value;
        } else if constexpr (std::is_same_v<K, action::Continue>) {
          j["continue"] = k.value;
        } else {
          j = embedded(k.value);
        }
      },
      a);
  return j;
}

Json to_value(const OnError& p) {
  switch (p.kind) {
    case OnError::Kind::Abort: return "abort";
    case OnError::Kind::Skip: return "skip";
    case OnError::Kind::Retry: {
      Json body = Json::object();
      body["max"] = p.max;
      body["backoff_ms"] = p.backoff_ms;
      body["backoff_multiplier"] = float_value(p.backoff_multiplier);
      Json j = Json::object();
      j["retry"] = std::move(body);
      return j;
    }
    case OnError::Kind::AllowCodes: {
      Json codes = Json::array();
      for (const auto c : p.codes) codes.push_back(c);
      Json body = Json::object();
      body["codes"] = std::move(codes);
      Json j = Json::object();
      j["allow_codes"] = std::move(body);
      return j;
    }
  }
  return nullptr;
}

Json to_value(const ChatOpts& o) {
  Json j = Json::object();
  put_if(j, "agent_id", o.agent_id);
  j["screenshot"] = o.screenshot;
  put_if(j, "max_steps", o.max_steps);
  if (o.tools) j["tools"] = strings(*o.tools);
  if (o.knowledge) j["knowledge"] = strings(*o.knowledge);
  put_if(j, "model", o.model);
  put_if(j, "provider", o.provider);
  put_if(j, "model_display", o.model_display);
  if (o.temperature) j["temperature"] = float_value(*o.temperature);
  put_if(j, "max_tokens", o.max_tokens);
  put_if(j, "system_prompt", o.system_prompt);
  put_if(j, "persona", o.persona);
  put_if(j, "goal", o.goal);
  if (o.constraints) j["constraints"] = strings(*o.constraints);
  if (o.requirements) j["requirements"] = strings(*o.requirements);
  put_if(j, "max_iterations", o.max_iterations);
  return j;
}

Json to_value(const LoopDef& l) {
  Json j = Json::object();
  if (l.for_each) j["for_each"] = to_value(*l.for_each);
  put_if(j, "repeat", l.repeat);
  if (l.until) j["until"] = to_value(*l.until);
  j["max"] = l.max;
  j["do"] = to_value(l.body);
  return j;
}

Json to_value(const ForEachDef& e) {
  Json j = Json::object();
  j["items"] = to_value(e.items);
  j["as"] = e.as;
  return j;
}

Json to_value(const IfDef& b) {
  Json j = Json::object();
  j["condition"] = to_value(b.condition);
  j["then"] = to_value(b.then_steps);
  j["else"] = to_value(b.else_steps);
  return j;
}

Json to_value(const ScriptDef& s) {
  Json j = Json::object();
  j["runtime"] = s.runtime;
  j["code"] = s.code;
  put_if(j, "cwd", s.cwd);
  return j;
}

Json to_value(const AssertDef& a) {
  Json j = Json::object();
  j["condition"] = to_value(a.condition);
  put_if(j, "message", a.message);
  return j;
}

Json to_value(const McpDef& m) {
  Json j = Json::object();
  j["server"] = m.server;
  j["tool"] = m.tool;
  j["with"] = embedded(m.with);
  return j;
}

Json to_value(const Condition& c) {
  Json j = Json::object();
  const std::string key(condition_key(c.op));
  if (c.op == Condition::Op::Always) {
    j[key] = c.always;
  } else if (condition_has_single_operand(c.op)) {
    j[key] = c.operands.empty() ? Json("") : to_value(c.operands.front());
  } else {
    j[key] = to_value(c.operands);
  }
  return j;
}

Json to_value(const VarRef& v) {
  if (!v.is_var()) return v.text;
  Json j = Json::object();
  j["var"] = v.text;
  return j;
}

Json to_value(const ScheduleConfig& s) {
  Json j = Json::object();
  j["cron"] = s.cron;
  j["timezone"] = s.timezone;
  j["enabled"] = s.enabled;
  put_if(j, "label", s.label);
  put_if(j, "interval_minutes", s.interval_minutes);
  return j;
}

Json to_value(const InputSpec& in) {
  Json j = Json::object();
  j["name"] = in.name;
  j["type"] = to_value(in.type);
  j["required"] = in.required;
  if (in.default_value && !in.sensitive) j["default"] = embedded(*in.default_value);
  put_if(j, "description", in.description);
  j["sensitive"] = in.sensitive;
  if (in.options) j["options"] = strings(*in.options);
  return j;
}

Json to_value(InputKind k) { return std::string(input_kind_name(k)); }
Json to_value(WorkflowStatus s) { return std::string(to_text(s)); }

Json to_value(const RunStatus& s) {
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

Json to_value(const RunRecord& r) {
  Json j = Json::object();
  j["run_id"] = r.run_id;
  j["started_at"] = format_timestamp(r.started_at);
  put_time_if(j, "finished_at", r.finished_at);
  j["status"] = to_value(r.status);
  j["steps"] = to_value(r.steps);
  put_if(j, "error", r.error);
  Json vars = Json::object();
  for (const auto& [name, value] : r.variables_snapshot) vars[name] = embedded(value);
  j["variables_snapshot"] = std::move(vars);
  return j;
}

Json to_value(const StepRunRecord& s) {
  Json j = Json::object();
  j["step_id"] = s.step_id;
  j["started_at"] = format_timestamp(s.started_at);
  put_time_if(j, "finished_at", s.finished_at);
  j["status"] = to_value(s.status);
  put_if(j, "output_summary", s.output_summary);
  return j;
}

Json to_value(const ScheduleRunRecord& r) {
  Json j = Json::object();
  j["run_id"] = r.run_id;
  j["workflow_id"] = r.workflow_id;
  j["workflow_title"] = r.workflow_title;
  j["started_at"] = format_timestamp(r.started_at);
  j["finished_at"] = time_or_null(r.finished_at);
  j["status"] = to_value(r.status);
  j["error"] = r.error ? Json(*r.error) : Json(nullptr);
  j["steps"] = to_value(r.steps);
  if (!r.step_names.empty()) {
    Json names = Json::object();
    for (const auto& [id, name] : r.step_names) names[id] = name;
    j["step_names"] = std::move(names);
  }
  return j;
}

Json to_value(const WorkflowSummary& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["status"] = to_value(s.status);
  j["created_at"] = time_or_null(s.created_at);
  j["updated_at"] = time_or_null(s.updated_at);
  j["step_count"] = s.step_count;
  j["last_run"] = time_or_null(s.last_run);
  j["last_status"] = s.last_status ? to_value(*s.last_status) : Json(nullptr);
  return j;
}

}  // namespace velkor::workflow
