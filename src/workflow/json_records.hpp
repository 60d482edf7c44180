#pragma once
// Internal to the workflow readers and writer: one description per record (its keys in order, the member
// each names, whether a map or the array form may leave it out, when it is written), from which the text
// reader, the tree reader, the writer and the page's TypeScript types all work. Reading goes over a reader
// R that is either the text reader or the tree reader; R offers:
//   str, boolean, u64(expected), u32, i32, f64, timestamp, json, opt(inner), seq(elem), map(key_value),
//   structure(desc, field), enumeration(desc, payload, unit), action, and on the tree reader var_ref and
//   condition.
// A value whose reading the description cannot say (the enumerations, a step's action) keeps a small
// hand-written codec here.

#include <map>
#include <type_traits>

#include "core/record_fields.hpp"
#include "workflow/json_read_detail.hpp"
#include "workflow/json_write.hpp"

namespace velkor::workflow::detail {

#define VK_TRY(expr)                           \
  do {                                         \
    if (auto vk_st = (expr); !vk_st) return std::unexpected(vk_st.error()); \
  } while (0)

template <typename F>
Status on_ok(Status st, F&& done) {
  if (st) done();
  return st;
}

// The writer's forms of a float (null when not finite) and of an embedded JSON value (json_write.cpp).
Json float_value(double d);
Json embedded(const Json& v);

// ---- enumerations -----------------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 5> kWorkflowStatusNames = {"Draft", "Ready", "Running", "Completed",
                                                                         "Error"};
inline constexpr std::array<int, 5> kWorkflowStatusPayload = {0, 0, 0, 0, 0};
inline constexpr EnumDesc kWorkflowStatusEnum{"enum WorkflowStatus", kWorkflowStatusNames, kWorkflowStatusPayload};

inline constexpr std::array<std::string_view, 5> kRunStatusNames = {"Running", "Success", "Error", "Cancelled",
                                                                    "Paused"};
inline constexpr std::array<int, 5> kRunStatusPayload = {0, 0, 1, 0, 0};
inline constexpr EnumDesc kRunStatusEnum{"enum RunStatus", kRunStatusNames, kRunStatusPayload};

inline constexpr std::array<std::string_view, 4> kStepRunStatusNames = {"Running", "Success", "Skipped", "Error"};
inline constexpr std::array<int, 4> kStepRunStatusPayload = {0, 0, 0, 1};
inline constexpr EnumDesc kStepRunStatusEnum{"enum StepRunStatus", kStepRunStatusNames, kStepRunStatusPayload};

inline constexpr std::array<std::string_view, 4> kOnErrorNames = {"abort", "skip", "retry", "allow_codes"};
inline constexpr std::array<int, 4> kOnErrorPayload = {0, 0, 2, 2};
inline constexpr EnumDesc kOnErrorEnum{"enum OnError", kOnErrorNames, kOnErrorPayload};

inline constexpr std::array<std::string_view, 6> kInputKindNames = {"string", "number", "boolean",
                                                                    "path",   "json",   "enum"};
inline constexpr std::array<int, 6> kInputKindPayload = {0, 0, 0, 0, 0, 0};
inline constexpr EnumDesc kInputKindEnum{"enum InputKind", kInputKindNames, kInputKindPayload};

// ---- the description (core/record_fields.hpp), as the readers take it ----------------------------

using records::field;
using records::Field;
using records::Presence;
using records::Put;
using records::Rec;
using records::record;
using records::OptionalCodec;
using records::TsSide;
using records::ts_fields;
using records::ts_name;
using records::write_record;

// One kind of a step's action: an object of its key and at most one companion key.
template <typename T, typename... C>
constexpr Rec<T, Field<T, C>...> action_kind(std::string_view expecting, Field<T, C>... fields) {
  return {{}, expecting, {{fields}...}, false};
}

// The readers' table of a description, made once.
template <const auto& D>
const StructDesc& struct_desc() {
  static constexpr std::size_t n = D.fields.size;
  static constexpr auto table = D.fields.template map<FieldDesc>([](const auto& f) {
    return FieldDesc{f.key, f.presence == Presence::Need, f.presence == Presence::Default};
  });
  static const std::string seq =
      std::string(D.expecting) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
  static const StructDesc desc{D.expecting, seq, table, D.allow_seq};
  return desc;
}

// Reads the record's fields into `out` as it stands.
template <const auto& D, typename R, typename T>
Status read_fields(R& r, T& out) {
  return r.structure(struct_desc<D>(), [&](std::size_t idx, R& v) -> Status {
    Status st;
    D.fields.at(idx, [&](const auto& f) { st = std::decay_t<decltype(f)>::Codec::read(v, out.*(f.member)); });
    return st;
  });
}

// Reads a whole record; `out` changes only when it reads.
template <const auto& D, typename R>
Status read_record(R& r, typename std::decay_t<decltype(D)>::Type& out) {
  typename std::decay_t<decltype(D)>::Type s{};
  return on_ok(read_fields<D>(r, s), [&] { out = std::move(s); });
}

// ---- codecs of values -------------------------------------------------------------------------------
// Each: V (the member's type), read(R&, V&), write(const V&), ts(side).

struct StrC {
  using V = std::string;
  template <typename R>
  static Status read(R& r, V& out) { return r.str(out); }
  static Json write(const V& v) { return v; }
  static std::string ts(TsSide) { return "string"; }
};

struct BoolC {
  using V = bool;
  template <typename R>
  static Status read(R& r, V& out) { return r.boolean(out); }
  static Json write(V v) { return v; }
  static std::string ts(TsSide) { return "boolean"; }
};

struct U32C {
  using V = std::uint32_t;
  template <typename R>
  static Status read(R& r, V& out) { return r.u32(out); }
  static Json write(V v) { return v; }
  static std::string ts(TsSide) { return "number"; }
};

// `expected` names the type in the messages ("u64", "usize").
template <const std::string_view& Expected>
struct U64As {
  using V = std::uint64_t;
  template <typename R>
  static Status read(R& r, V& out) { return r.u64(out, Expected); }
  static Json write(V v) { return v; }
  static std::string ts(TsSide) { return "number"; }
};
inline constexpr std::string_view kU64Name = "u64";
inline constexpr std::string_view kUsizeName = "usize";
using U64C = U64As<kU64Name>;
using UsizeC = U64As<kUsizeName>;

struct I32C {
  using V = std::int32_t;
  template <typename R>
  static Status read(R& r, V& out) { return r.i32(out); }
  static Json write(V v) { return v; }
  static std::string ts(TsSide) { return "number"; }
};

struct F64C {
  using V = double;
  template <typename R>
  static Status read(R& r, V& out) { return r.f64(out); }
  static Json write(V v) { return float_value(v); }
  static std::string ts(TsSide side) { return side == TsSide::In ? "number" : "number | null"; }
};

struct TimeC {
  using V = Timestamp;
  template <typename R>
  static Status read(R& r, V& out) { return r.timestamp(out); }
  static Json write(V v) { return format_timestamp(v); }
  static std::string ts(TsSide) { return "string"; }
};

struct JsonC {
  using V = Json;
  template <typename R>
  static Status read(R& r, V& out) { return r.json(out); }
  static Json write(const V& v) { return embedded(v); }
  static std::string ts(TsSide) { return "unknown"; }
};

// A step's action: recognised on its buffered value (json_tree_reader.cpp), any JSON value on the page.
struct ActionC {
  using V = Action;
  template <typename R>
  static Status read(R& r, V& out) { return r.action(out); }
  static Json write(const V& v) { return to_value(v); }
  static std::string ts(TsSide) { return "unknown"; }
};

struct VarRefC {
  using V = VarRef;
  template <typename R>
  static Status read(R& r, V& out) { return r.var_ref(out); }
  static Json write(const V& v) { return to_value(v); }
  static std::string ts(TsSide) { return "string | { var: string }"; }
};

struct ConditionC {
  using V = Condition;
  template <typename R>
  static Status read(R& r, V& out) { return r.condition(out); }
  static Json write(const V& v) { return to_value(v); }
  static std::string ts(TsSide) { return "JsonRecord"; }
};

template <typename C>
struct OptC {
  using Inner = C;
  using V = std::optional<typename C::V>;
  template <typename R>
  static Status read(R& r, V& out) {
    return r.opt([&](R& v) -> Status {
      typename C::V value{};
      VK_TRY(C::read(v, value));
      out = std::move(value);
      return {};
    });
  }
  static Json write(const V& v) { return v ? C::write(*v) : Json(nullptr); }
  static std::string ts(TsSide side) { return C::ts(side) + " | null"; }
};

template <typename C>
struct ListC {
  using V = std::vector<typename C::V>;
  template <typename R>
  static Status read(R& r, V& out) {
    return r.seq([&](R& e) -> Status {
      typename C::V value{};
      VK_TRY(C::read(e, value));
      out.push_back(std::move(value));
      return {};
    });
  }
  static Json write(const V& v) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(C::write(e));
    return out;
  }
  static std::string ts(TsSide side) { return "Array<" + C::ts(side) + ">"; }
};

// Written in key order; read in any order, a repeated key keeping its last value.
template <typename C>
struct MapC {
  using V = std::map<std::string, typename C::V>;
  template <typename R>
  static Status read(R& r, V& out) {
    return r.map([&](std::string key, R& val) -> Status {
      typename C::V value{};
      VK_TRY(C::read(val, value));
      out.insert_or_assign(std::move(key), std::move(value));
      return {};
    });
  }
  static Json write(const V& v) {
    Json out = Json::object();
    for (const auto& [key, value] : v) out[key] = C::write(value);
    return out;
  }
  static std::string ts(TsSide side) { return "Record<string, " + C::ts(side) + ">"; }
};

template <const auto& D>
struct RecC {
  using V = typename std::decay_t<decltype(D)>::Type;
  template <typename R>
  static Status read(R& r, V& out) { return read_record<D>(r, out); }
  static Json write(const V& v) { return write_record<D>(v); }
  static std::string ts(TsSide side) { return ts_name<D>(side); }
};

// `"A" | "B" | { C: string }`: the names without payload as strings, a string payload under its name.
inline std::string enum_ts(const EnumDesc& d) {
  std::string out;
  for (std::size_t k = 0; k < d.names.size(); ++k) {
    if (!out.empty()) out += " | ";
    out += d.payload[k] == 0 ? "\"" + std::string(d.names[k]) + "\"" : "{ " + std::string(d.names[k]) + ": string }";
  }
  return out;
}

template <typename E, const EnumDesc& D>
struct PlainEnumC {
  using V = E;
  template <typename R>
  static Status read(R& r, V& out) {
    return r.enumeration(D, [](std::size_t, R&) -> Status { return {}; },
                         [&](std::size_t v) { out = static_cast<E>(v); });
  }
  static Json write(V v) { return to_value(v); }
  static std::string ts(TsSide) { return enum_ts(D); }
};
using WorkflowStatusC = PlainEnumC<WorkflowStatus, kWorkflowStatusEnum>;
using InputKindC = PlainEnumC<InputKind, kInputKindEnum>;

// RunStatus and StepRunStatus: the names, and the error's message as its payload.
template <typename S, const EnumDesc& D>
struct StatusC {
  using V = S;
  template <typename R>
  static Status read(R& r, V& out) {
    return r.enumeration(D, [&](std::size_t, R& p) -> Status {
      out.kind = S::Kind::Error;
      return p.str(out.message);
    }, [&](std::size_t v) { out = S{static_cast<typename S::Kind>(v), {}}; });
  }
  static Json write(const V& v) { return to_value(v); }
  static std::string ts(TsSide) { return enum_ts(D); }
};
using RunStatusC = StatusC<RunStatus, kRunStatusEnum>;
using StepRunStatusC = StatusC<StepRunStatus, kStepRunStatusEnum>;

// ---- the records ------------------------------------------------------------------------------------

constexpr auto Need = Presence::Need;
constexpr auto Default = Presence::Default;
constexpr auto Option = Presence::Option;
constexpr auto IfSet = Put::IfSet;

// The bodies of OnError's two struct variants, over the policy itself.
inline constexpr auto kRetryRec =
    record("OnErrorRetry", "struct variant OnError::Retry", field<U32C>("max", &OnError::max),
           field<U64C>("backoff_ms", &OnError::backoff_ms, Default),
           field<F64C>("backoff_multiplier", &OnError::backoff_multiplier, Default));
inline constexpr auto kAllowCodesRec =
    record("OnErrorAllowCodes", "struct variant OnError::AllowCodes",
           field<ListC<I32C>>("codes", &OnError::codes, Default));

// "abort" | "skip" | {"retry": {...}} | {"allow_codes": {...}}.
struct OnErrorC {
  using V = OnError;
  template <typename R>
  static Status read(R& r, V& out) {
    return r.enumeration(kOnErrorEnum, [&](std::size_t variant, R& p) -> Status {
      out.kind = static_cast<OnError::Kind>(variant);
      return variant == 2 ? read_fields<kRetryRec>(p, out) : read_fields<kAllowCodesRec>(p, out);
    }, [&](std::size_t variant) { out.kind = static_cast<OnError::Kind>(variant); });
  }
  static Json write(const V& p) {
    const std::string name(kOnErrorNames[static_cast<std::size_t>(p.kind)]);
    if (p.kind != OnError::Kind::Retry && p.kind != OnError::Kind::AllowCodes) return name;
    Json j = Json::object();
    j[name] =
        p.kind == OnError::Kind::Retry ? write_record<kRetryRec>(p) : write_record<kAllowCodesRec>(p);
    return j;
  }
  static std::string ts(TsSide side) {
    return "\"abort\" | \"skip\" | { retry: " + ts_fields<kRetryRec>(side) + " } | { allow_codes: " +
           ts_fields<kAllowCodesRec>(side) + " }";
  }
};

inline constexpr auto kStepRec = record(
    "Step", "struct Step", field<StrC>("id", &Step::id), field<StrC>("name", &Step::name),
    field<StrC>("description", &Step::description, Default), field<OnErrorC>("on_error", &Step::on_error, Default),
    field<OptC<StrC>>("capture", &Step::capture, Default, IfSet),
    field<OptC<U64C>>("timeout_secs", &Step::timeout_secs, Default, IfSet), field<ActionC>("do", &Step::action));
using StepsC = ListC<RecC<kStepRec>>;

inline constexpr auto kScheduleRec = record(
    "ScheduleConfig", "struct ScheduleConfig", field<StrC>("cron", &ScheduleConfig::cron),
    field<StrC>("timezone", &ScheduleConfig::timezone, Default),
    field<BoolC>("enabled", &ScheduleConfig::enabled, Default),
    field<OptC<StrC>>("label", &ScheduleConfig::label, Default, IfSet),
    field<OptC<U32C>>("interval_minutes", &ScheduleConfig::interval_minutes, Default, IfSet));

// A sensitive input's default is never written.
inline constexpr auto kInputRec = record(
    "InputSpec", "struct InputSpec", field<StrC>("name", &InputSpec::name),
    field<InputKindC>("type", &InputSpec::type, Default), field<BoolC>("required", &InputSpec::required, Default),
    field<OptC<JsonC>>("default", &InputSpec::default_value, Default, IfSet,
                       [](const InputSpec& in) { return !in.sensitive; }),
    field<OptC<StrC>>("description", &InputSpec::description, Default, IfSet),
    field<BoolC>("sensitive", &InputSpec::sensitive, Default),
    field<OptC<ListC<StrC>>>("options", &InputSpec::options, Default, IfSet));

inline constexpr auto kStepRunRec = record(
    "StepRunRecord", "struct StepRunRecord", field<StrC>("step_id", &StepRunRecord::step_id),
    field<TimeC>("started_at", &StepRunRecord::started_at),
    field<OptC<TimeC>>("finished_at", &StepRunRecord::finished_at, Default, IfSet),
    field<StepRunStatusC>("status", &StepRunRecord::status),
    field<OptC<StrC>>("output_summary", &StepRunRecord::output_summary, Default, IfSet));
using StepRunsC = ListC<RecC<kStepRunRec>>;

inline constexpr auto kRunRec = record(
    "RunRecord", "struct RunRecord", field<StrC>("run_id", &RunRecord::run_id),
    field<TimeC>("started_at", &RunRecord::started_at),
    field<OptC<TimeC>>("finished_at", &RunRecord::finished_at, Default, IfSet),
    field<RunStatusC>("status", &RunRecord::status), field<StepRunsC>("steps", &RunRecord::steps, Default),
    field<OptC<StrC>>("error", &RunRecord::error, Default, IfSet),
    field<MapC<JsonC>>("variables_snapshot", &RunRecord::variables_snapshot, Default));

inline constexpr auto kWorkflowRec = record(
    "Workflow", "struct Workflow", field<StrC>("id", &Workflow::id), field<StrC>("name", &Workflow::name),
    field<OptC<TimeC>>("created_at", &Workflow::created_at, Default, IfSet),
    field<OptC<TimeC>>("updated_at", &Workflow::updated_at, Default, IfSet),
    field<WorkflowStatusC>("status", &Workflow::status), field<StepsC>("steps", &Workflow::steps),
    field<OptC<StrC>>("doc", &Workflow::doc, Option),
    field<OptC<RecC<kScheduleRec>>>("schedule", &Workflow::schedule, Option),
    field<ListC<RecC<kRunRec>>>("run_history", &Workflow::run_history, Default),
    field<OptC<U64C>>("timeout_secs", &Workflow::timeout_secs, Default, IfSet),
    field<ListC<RecC<kInputRec>>>("inputs", &Workflow::inputs, Default, Put::IfNotEmpty),
    field<BoolC>("dry_run", &Workflow::dry_run, Default));

inline constexpr auto kSummaryRec = record(
    "WorkflowSummary", "struct WorkflowSummary", field<StrC>("id", &WorkflowSummary::id),
    field<StrC>("name", &WorkflowSummary::name), field<WorkflowStatusC>("status", &WorkflowSummary::status),
    field<OptC<TimeC>>("created_at", &WorkflowSummary::created_at, Option),
    field<OptC<TimeC>>("updated_at", &WorkflowSummary::updated_at, Option),
    field<UsizeC>("step_count", &WorkflowSummary::step_count),
    field<OptC<TimeC>>("last_run", &WorkflowSummary::last_run, Option),
    field<OptC<RunStatusC>>("last_status", &WorkflowSummary::last_status, Option));

inline constexpr auto kScheduleRunRec = record(
    "ScheduleRunRecord", "struct ScheduleRunRecord", field<StrC>("run_id", &ScheduleRunRecord::run_id),
    field<StrC>("workflow_id", &ScheduleRunRecord::workflow_id),
    field<StrC>("workflow_title", &ScheduleRunRecord::workflow_title),
    field<TimeC>("started_at", &ScheduleRunRecord::started_at),
    field<OptC<TimeC>>("finished_at", &ScheduleRunRecord::finished_at, Option),
    field<RunStatusC>("status", &ScheduleRunRecord::status),
    field<OptC<StrC>>("error", &ScheduleRunRecord::error, Option),
    field<StepRunsC>("steps", &ScheduleRunRecord::steps),
    field<MapC<StrC>>("step_names", &ScheduleRunRecord::step_names, Default, Put::IfNotEmpty));

// schedule_runs.json as a whole: the records under its one key.
struct PersistedScheduleRuns {
  std::vector<ScheduleRunRecord> runs;
};
inline constexpr auto kPersistedScheduleRunsRec =
    record("PersistedScheduleRuns", "struct PersistedScheduleRuns",
           field<ListC<RecC<kScheduleRunRec>>>("runs", &PersistedScheduleRuns::runs));

// A JSON object held as given, in its own key order; a repeated key keeps its first place and last value.
struct JsonObjectC {
  using V = Json;
  template <typename R>
  static Status read(R& r, V& out) {
    out = Json::object();
    return r.map([&](std::string key, R& val) -> Status {
      Json value;
      VK_TRY(val.json(value));
      out[std::move(key)] = std::move(value);
      return {};
    });
  }
  static Json write(const V& v) { return v; }
  static std::string ts(TsSide) { return "Record<string, unknown>"; }
};

// One binding of schedules.json as it lies in the file: the schedule settings inline beside the inputs
// and the anchor; other keys are skipped. An absent zone stays empty here (the machine's own zone).
struct StoredBinding {
  std::string cron;
  std::string timezone;
  bool enabled = true;
  std::optional<std::string> label;
  std::optional<std::uint32_t> interval_minutes;
  Json inputs = Json::object();
  std::optional<Timestamp> anchor_at;
};
// Read as a map only, as the settings are inlined in it.
inline constexpr auto kStoredBindingRec = [] {
  auto rec = record("ScheduleBinding", "struct ScheduleBinding", field<StrC>("cron", &StoredBinding::cron),
                    field<StrC>("timezone", &StoredBinding::timezone, Default),
                    field<BoolC>("enabled", &StoredBinding::enabled, Default),
                    field<OptC<StrC>>("label", &StoredBinding::label, Default, IfSet),
                    field<OptC<U32C>>("interval_minutes", &StoredBinding::interval_minutes, Default, IfSet),
                    field<JsonObjectC>("inputs", &StoredBinding::inputs, Default),
                    field<OptC<TimeC>>("anchor_at", &StoredBinding::anchor_at, Default, IfSet));
  rec.allow_seq = false;
  return rec;
}();

// schedules.json as a whole: the bindings by workflow id under its one key.
struct PersistedSchedules {
  std::map<std::string, StoredBinding> schedules;
};
inline constexpr auto kPersistedSchedulesRec =
    record("PersistedSchedules", "struct PersistedSchedules",
           field<MapC<RecC<kStoredBindingRec>>>("schedules", &PersistedSchedules::schedules));
// From the file's text, so a message places the fault in the file itself.
[[nodiscard]] ReadResult<PersistedSchedules> read_persisted_schedules_text(std::string_view text);

// ---- the bodies of the actions ----------------------------------------------------------------------

inline constexpr auto kChatRec = record(
    "ChatOpts", "struct ChatOpts", field<OptC<StrC>>("agent_id", &ChatOpts::agent_id, Default, IfSet),
    field<BoolC>("screenshot", &ChatOpts::screenshot, Default),
    field<OptC<U32C>>("max_steps", &ChatOpts::max_steps, Default, IfSet),
    field<OptC<ListC<StrC>>>("tools", &ChatOpts::tools, Default, IfSet),
    field<OptC<ListC<StrC>>>("knowledge", &ChatOpts::knowledge, Default, IfSet),
    field<OptC<StrC>>("model", &ChatOpts::model, Default, IfSet),
    field<OptC<StrC>>("provider", &ChatOpts::provider, Default, IfSet),
    field<OptC<StrC>>("model_display", &ChatOpts::model_display, Default, IfSet),
    field<OptC<F64C>>("temperature", &ChatOpts::temperature, Default, IfSet),
    field<OptC<U32C>>("max_tokens", &ChatOpts::max_tokens, Default, IfSet),
    field<OptC<StrC>>("system_prompt", &ChatOpts::system_prompt, Default, IfSet),
    field<OptC<StrC>>("persona", &ChatOpts::persona, Default, IfSet),
    field<OptC<StrC>>("goal", &ChatOpts::goal, Default, IfSet),
    field<OptC<ListC<StrC>>>("constraints", &ChatOpts::constraints, Default, IfSet),
    field<OptC<ListC<StrC>>>("requirements", &ChatOpts::requirements, Default, IfSet),
    field<OptC<U32C>>("max_iterations", &ChatOpts::max_iterations, Default, IfSet));

inline constexpr auto kForEachRec = record("ForEachDef", "struct ForEachDef",
                                           field<VarRefC>("items", &ForEachDef::items),
                                           field<StrC>("as", &ForEachDef::as));

inline constexpr auto kLoopRec = record(
    "LoopDef", "struct LoopDef", field<OptC<RecC<kForEachRec>>>("for_each", &LoopDef::for_each, Option, IfSet),
    field<OptC<U32C>>("repeat", &LoopDef::repeat, Option, IfSet),
    field<OptC<ConditionC>>("until", &LoopDef::until, Option, IfSet), field<U32C>("max", &LoopDef::max, Default),
    field<StepsC>("do", &LoopDef::body));

inline constexpr auto kIfRec = record("IfDef", "struct IfDef", field<ConditionC>("condition", &IfDef::condition),
                                      field<StepsC>("then", &IfDef::then_steps),
                                      field<StepsC>("else", &IfDef::else_steps, Default));

inline constexpr auto kAssertRec = record("AssertDef", "struct AssertDef",
                                          field<ConditionC>("condition", &AssertDef::condition),
                                          field<OptC<StrC>>("message", &AssertDef::message, Default, IfSet));

inline constexpr auto kScriptRec = record("ScriptDef", "struct ScriptDef", field<StrC>("runtime", &ScriptDef::runtime),
                                          field<StrC>("code", &ScriptDef::code),
                                          field<OptC<StrC>>("cwd", &ScriptDef::cwd, Default, IfSet));

inline constexpr auto kMcpRec = record("McpDef", "struct McpDef", field<StrC>("server", &McpDef::server),
                                       field<StrC>("tool", &McpDef::tool),
                                       field<JsonC>("with", &McpDef::with, Default));

// ---- the kinds of an action, tried in this order (that of the Action variant) -------------------------

inline constexpr auto kToolKind = action_kind("struct variant Action::Tool", field<StrC>("tool", &action::Tool::tool),
                                              field<JsonC>("with", &action::Tool::with, Default));
inline constexpr auto kSeqKind = action_kind("struct variant Action::Seq", field<StepsC>("seq", &action::Seq::steps));
inline constexpr auto kLoopKind =
    action_kind("struct variant Action::Loop", field<RecC<kLoopRec>>("loop", &action::Loop::def));
inline constexpr auto kIfKind = action_kind("struct variant Action::If", field<RecC<kIfRec>>("if", &action::If::def));
inline constexpr auto kCallKind =
    action_kind("struct variant Action::Call", field<StrC>("call", &action::Call::workflow_id),
                field<JsonC>("with", &action::Call::with, Default));
inline constexpr auto kWaitKind = action_kind("struct variant Action::Wait", field<StrC>("wait", &action::Wait::prompt),
                                              field<StepsC>("auto", &action::Wait::auto_steps, Default));
inline constexpr auto kChatKind =
    action_kind("struct variant Action::Chat", field<StrC>("chat", &action::Chat::message),
                field<RecC<kChatRec>>("with", &action::Chat::with, Default));
inline constexpr auto kScriptKind =
    action_kind("struct variant Action::Script", field<RecC<kScriptRec>>("script", &action::Script::def));
inline constexpr auto kAssertKind =
    action_kind("struct variant Action::Assert", field<RecC<kAssertRec>>("assert", &action::Assert::def));
inline constexpr auto kMcpKind =
    action_kind("struct variant Action::Mcp", field<RecC<kMcpRec>>("mcp", &action::Mcp::def));
inline constexpr auto kSleepKind =
    action_kind("struct variant Action::Sleep", field<F64C>("sleep", &action::Sleep::seconds));
inline constexpr auto kBreakKind =
    action_kind("struct variant Action::Break", field<BoolC>("break", &action::Break::value));
inline constexpr auto kContinueKind =
    action_kind("struct variant Action::Continue", field<BoolC>("continue", &action::Continue::value));

template <const auto& D>
using TypeOf = typename std::decay_t<decltype(D)>::Type;

template <const auto&... K>
struct ActionKindList {
  static constexpr std::size_t size = sizeof...(K);
  // Each kind's own key, which names it in the message of an action that did not read as it.
  static constexpr std::array<std::string_view, size> keys = {K.fields.keys()[0]...};

  template <typename R>
  static Res<Action> read(std::size_t kind, R& r) {
    Res<Action> out;
    std::size_t i = 0;
    (void)((i++ == kind && (out = read_as<K>(r), true)) || ...);
    return out;
  }
  // Null for a custom action, which is written as the value it holds.
  static Json write(const Action& a) {
    Json j;
    (void)((std::holds_alternative<TypeOf<K>>(a) && (j = write_record<K>(std::get<TypeOf<K>>(a)), true)) || ...);
    return j;
  }
  static std::string ts(TsSide side) {
    std::string out;
    ((out += (out.empty() ? "" : "\n  | ") + ts_fields<K>(side)), ...);
    return out;
  }

 private:
  template <const auto& D, typename R>
  static Res<Action> read_as(R& r) {
    TypeOf<D> a{};
    if (auto st = read_record<D>(r, a); !st) return std::unexpected(st.error());
    return Action{std::move(a)};
  }
};
using ActionKinds = ActionKindList<kToolKind, kSeqKind, kLoopKind, kIfKind, kCallKind, kWaitKind, kChatKind,
                                   kScriptKind, kAssertKind, kMcpKind, kSleepKind, kBreakKind, kContinueKind>;

}  // namespace velkor::workflow::detail
