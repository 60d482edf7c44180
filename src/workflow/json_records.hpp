#pragma once
// Internal to the workflow readers: each record's key table and field readers, written once over a
// reader R that is either the text reader or the tree reader. R offers:
//   str, opt_str, boolean, u64(expected), u32, i32, f64, timestamp, json, unit-less opt(present, inner),
//   seq(elem), map(key_value), structure(desc, field), enumeration(desc, payload), action.

#include "workflow/json_read_detail.hpp"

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

// ---- tables -----------------------------------------------------------------------------------------

inline constexpr std::array<FieldDesc, 12> kWorkflowFields = {{{"id", true, false},
                                                              {"name", true, false},
                                                              {"created_at", false, true},
                                                              {"updated_at", false, true},
                                                              {"status", true, false},
                                                              {"steps", true, false},
                                                              {"doc", false, false},
                                                              {"schedule", false, false},
                                                              {"run_history", false, true},
                                                              {"timeout_secs", false, true},
                                                              {"inputs", false, true},
                                                              {"dry_run", false, true}}};
inline constexpr StructDesc kWorkflowDesc{"struct Workflow", "struct Workflow with 12 elements", kWorkflowFields};

inline constexpr std::array<FieldDesc, 7> kStepFields = {{{"id", true, false},
                                                         {"name", true, false},
                                                         {"description", false, true},
                                                         {"on_error", false, true},
                                                         {"capture", false, true},
                                                         {"timeout_secs", false, true},
                                                         {"do", true, false}}};
inline constexpr StructDesc kStepDesc{"struct Step", "struct Step with 7 elements", kStepFields};

inline constexpr std::array<FieldDesc, 5> kScheduleFields = {{{"cron", true, false},
                                                             {"timezone", false, true},
                                                             {"enabled", false, true},
                                                             {"label", false, true},
                                                             {"interval_minutes", false, true}}};
inline constexpr StructDesc kScheduleDesc{"struct ScheduleConfig", "struct ScheduleConfig with 5 elements",
                                          kScheduleFields};

inline constexpr std::array<FieldDesc, 7> kInputFields = {{{"name", true, false},
                                                          {"type", false, true},
                                                          {"required", false, true},
                                                          {"default", false, true},
                                                          {"description", false, true},
                                                          {"sensitive", false, true},
                                                          {"options", false, true}}};
inline constexpr StructDesc kInputDesc{"struct InputSpec", "struct InputSpec with 7 elements", kInputFields};

inline constexpr std::array<FieldDesc, 7> kRunFields = {{{"run_id", true, false},
                                                        {"started_at", true, false},
                                                        {"finished_at", false, true},
                                                        {"status", true, false},
                                                        {"steps", false, true},
                                                        {"error", false, true},
                                                        {"variables_snapshot", false, true}}};
inline constexpr StructDesc kRunDesc{"struct RunRecord", "struct RunRecord with 7 elements", kRunFields};

inline constexpr std::array<FieldDesc, 5> kStepRunFields = {{{"step_id", true, false},
                                                            {"started_at", true, false},
                                                            {"finished_at", false, true},
                                                            {"status", true, false},
                                                            {"output_summary", false, true}}};
inline constexpr StructDesc kStepRunDesc{"struct StepRunRecord", "struct StepRunRecord with 5 elements",
                                         kStepRunFields};

inline constexpr std::array<FieldDesc, 8> kSummaryFields = {{{"id", true, false},
                                                            {"name", true, false},
                                                            {"status", true, false},
                                                            {"created_at", false, false},
                                                            {"updated_at", false, false},
                                                            {"step_count", true, false},
                                                            {"last_run", false, false},
                                                            {"last_status", false, false}}};
inline constexpr StructDesc kSummaryDesc{"struct WorkflowSummary", "struct WorkflowSummary with 8 elements",
                                         kSummaryFields};

inline constexpr std::array<FieldDesc, 9> kScheduleRunFields = {{{"run_id", true, false},
                                                                {"workflow_id", true, false},
                                                                {"workflow_title", true, false},
                                                                {"started_at", true, false},
                                                                {"finished_at", false, false},
                                                                {"status", true, false},
                                                                {"error", false, false},
                                                                {"steps", true, false},
                                                                {"step_names", false, true}}};
inline constexpr StructDesc kScheduleRunDesc{"struct ScheduleRunRecord",
                                             "struct ScheduleRunRecord with 9 elements", kScheduleRunFields};

inline constexpr std::array<FieldDesc, 3> kRetryFields = {
    {{"max", true, false}, {"backoff_ms", false, true}, {"backoff_multiplier", false, true}}};
inline constexpr StructDesc kRetryDesc{"struct variant OnError::Retry", "struct variant OnError::Retry with 3 elements",
                                       kRetryFields};
inline constexpr std::array<FieldDesc, 1> kAllowCodesFields = {{{"codes", false, true}}};
inline constexpr StructDesc kAllowCodesDesc{"struct variant OnError::AllowCodes",
                                            "struct variant OnError::AllowCodes with 1 element", kAllowCodesFields};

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

// ---- record readers ---------------------------------------------------------------------------------

template <typename R>
Status read_string_list(R& r, std::vector<std::string>& out) {
  return r.seq([&](R& e) -> Status {
    std::string s;
    VK_TRY(e.str(s));
    out.push_back(std::move(s));
    return {};
  });
}

template <typename R>
Status read_on_error(R& r, OnError& out) {
  return r.enumeration(kOnErrorEnum, [&](std::size_t variant, R& p) -> Status {
    out.kind = static_cast<OnError::Kind>(variant);
    if (variant == 2) {
      std::uint32_t max = 0;
      std::uint64_t backoff = 500;
      double mult = 0;
      VK_TRY(p.structure(kRetryDesc, [&](std::size_t idx, R& v) -> Status {
        switch (idx) {
          case 0: return v.u32(max);
          case 1: return v.u64(backoff, "u64");
          default: return v.f64(mult);
        }
      }));
      out.max = max;
      out.backoff_ms = backoff;
      out.backoff_multiplier = mult;
      return {};
    }
    std::vector<std::int32_t> codes;
    VK_TRY(p.structure(kAllowCodesDesc, [&](std::size_t, R& v) -> Status {
      return v.seq([&](R& e) -> Status {
        std::int32_t c = 0;
        VK_TRY(e.i32(c));
        codes.push_back(c);
        return {};
      });
    }));
    out.codes = std::move(codes);
    return {};
  }, [&](std::size_t variant) { out.kind = static_cast<OnError::Kind>(variant); });
}

template <typename R>
Status read_workflow_status(R& r, WorkflowStatus& out) {
  return r.enumeration(kWorkflowStatusEnum, [](std::size_t, R&) -> Status { return {}; },
                       [&](std::size_t v) { out = static_cast<WorkflowStatus>(v); });
}

template <typename R>
Status read_input_kind(R& r, InputKind& out) {
  return r.enumeration(kInputKindEnum, [](std::size_t, R&) -> Status { return {}; },
                       [&](std::size_t v) { out = static_cast<InputKind>(v); });
}

template <typename R>
Status read_run_status(R& r, RunStatus& out) {
  return r.enumeration(kRunStatusEnum, [&](std::size_t, R& p) -> Status {
    out.kind = RunStatus::Kind::Error;
    return p.str(out.message);
  }, [&](std::size_t v) { out = RunStatus{static_cast<RunStatus::Kind>(v), {}}; });
}

template <typename R>
Status read_step_run_status(R& r, StepRunStatus& out) {
  return r.enumeration(kStepRunStatusEnum, [&](std::size_t, R& p) -> Status {
    out.kind = StepRunStatus::Kind::Error;
    return p.str(out.message);
  }, [&](std::size_t v) { out = StepRunStatus{static_cast<StepRunStatus::Kind>(v), {}}; });
}

template <typename R>
Status read_opt_timestamp(R& r, std::optional<Timestamp>& out) {
  return r.opt([&](R& v) -> Status {
    Timestamp t{};
    VK_TRY(v.timestamp(t));
    out = t;
    return {};
  });
}

template <typename R>
Status read_opt_string(R& r, std::optional<std::string>& out) {
  return r.opt([&](R& v) -> Status {
    std::string s;
    VK_TRY(v.str(s));
    out = std::move(s);
    return {};
  });
}

template <typename R>
Status read_opt_u64(R& r, std::optional<std::uint64_t>& out) {
  return r.opt([&](R& v) -> Status {
    std::uint64_t n = 0;
    VK_TRY(v.u64(n, "u64"));
    out = n;
    return {};
  });
}

template <typename R>
Status read_opt_u32(R& r, std::optional<std::uint32_t>& out) {
  return r.opt([&](R& v) -> Status {
    std::uint32_t n = 0;
    VK_TRY(v.u32(n));
    out = n;
    return {};
  });
}

template <typename R>
Status read_step(R& r, Step& out) {
  Step s;
  return on_ok(r.structure(kStepDesc, [&](std::size_t idx, R& v) -> Status {
    switch (idx) {
      case 0: return v.str(s.id);
      case 1: return v.str(s.name);
      case 2: return v.str(s.description);
      case 3: return read_on_error(v, s.on_error);
      case 4: return read_opt_string(v, s.capture);
      case 5: return read_opt_u64(v, s.timeout_secs);
      default: return v.action(s.action);
    }
  }), [&] { out = std::move(s); });
}

template <typename R>
Status read_steps(R& r, std::vector<Step>& out) {
  return r.seq([&](R& e) -> Status {
    Step s;
    VK_TRY(read_step(e, s));
    out.push_back(std::move(s));
    return {};
  });
}

template <typename R>
Status read_step_run(R& r, StepRunRecord& out) {
  StepRunRecord s;
  return on_ok(r.structure(kStepRunDesc, [&](std::size_t idx, R& v) -> Status {
    switch (idx) {
      case 0: return v.str(s.step_id);
      case 1: return v.timestamp(s.started_at);
      case 2: return read_opt_timestamp(v, s.finished_at);
      case 3: return read_step_run_status(v, s.status);
      default: return read_opt_string(v, s.output_summary);
    }
  }), [&] { out = std::move(s); });
}

template <typename R>
Status read_step_runs(R& r, std::vector<StepRunRecord>& out) {
  return r.seq([&](R& e) -> Status {
    StepRunRecord s;
    VK_TRY(read_step_run(e, s));
    out.push_back(std::move(s));
    return {};
  });
}

template <typename R>
Status read_run(R& r, RunRecord& out) {
  RunRecord s;
  return on_ok(r.structure(kRunDesc, [&](std::size_t idx, R& v) -> Status {
    switch (idx) {
      case 0: return v.str(s.run_id);
      case 1: return v.timestamp(s.started_at);
      case 2: return read_opt_timestamp(v, s.finished_at);
      case 3: return read_run_status(v, s.status);
      case 4: return read_step_runs(v, s.steps);
      case 5: return read_opt_string(v, s.error);
      default:
        return v.map([&](std::string key, R& val) -> Status {
          Json j;
          VK_TRY(val.json(j));
          s.variables_snapshot.insert_or_assign(std::move(key), std::move(j));
          return {};
        });
    }
  }), [&] { out = std::move(s); });
}

template <typename R>
Status read_schedule(R& r, ScheduleConfig& out) {
  ScheduleConfig s;
  return on_ok(r.structure(kScheduleDesc, [&](std::size_t idx, R& v) -> Status {
    switch (idx) {
      case 0: return v.str(s.cron);
      case 1: return v.str(s.timezone);
      case 2: return v.boolean(s.enabled);
      case 3: return read_opt_string(v, s.label);
      default: return read_opt_u32(v, s.interval_minutes);
    }
  }), [&] { out = std::move(s); });
}

template <typename R>
Status read_input(R& r, InputSpec& out) {
  InputSpec s;
  return on_ok(r.structure(kInputDesc, [&](std::size_t idx, R& v) -> Status {
    switch (idx) {
      case 0: return v.str(s.name);
      case 1: return read_input_kind(v, s.type);
      case 2: return v.boolean(s.required);
      case 3:
        return v.opt([&](R& inner) -> Status {
          Json j;
          VK_TRY(inner.json(j));
          s.default_value = std::move(j);
          return {};
        });
      case 4: return read_opt_string(v, s.description);
      case 5: return v.boolean(s.sensitive);
      default:
        return v.opt([&](R& inner) -> Status {
          std::vector<std::string> list;
          VK_TRY(read_string_list(inner, list));
          s.options = std::move(list);
          return {};
        });
    }
  }), [&] { out = std::move(s); });
}

template <typename R>
Status read_workflow(R& r, Workflow& out) {
  Workflow w;
  return on_ok(r.structure(kWorkflowDesc, [&](std::size_t idx, R& v) -> Status {
    switch (idx) {
      case 0: return v.str(w.id);
      case 1: return v.str(w.name);
      case 2: return read_opt_timestamp(v, w.created_at);
      case 3: return read_opt_timestamp(v, w.updated_at);
      case 4: return read_workflow_status(v, w.status);
      case 5: return read_steps(v, w.steps);
      case 6: return read_opt_string(v, w.doc);
      case 7:
        return v.opt([&](R& inner) -> Status {
          ScheduleConfig sc;
          VK_TRY(read_schedule(inner, sc));
          w.schedule = std::move(sc);
          return {};
        });
      case 8:
        return v.seq([&](R& e) -> Status {
          RunRecord run;
          VK_TRY(read_run(e, run));
          w.run_history.push_back(std::move(run));
          return {};
        });
      case 9: return read_opt_u64(v, w.timeout_secs);
      case 10:
        return v.seq([&](R& e) -> Status {
          InputSpec in;
          VK_TRY(read_input(e, in));
          w.inputs.push_back(std::move(in));
          return {};
        });
      default: return v.boolean(w.dry_run);
    }
  }), [&] { out = std::move(w); });
}

template <typename R>
Status read_summary(R& r, WorkflowSummary& out) {
  WorkflowSummary s;
  return on_ok(r.structure(kSummaryDesc, [&](std::size_t idx, R& v) -> Status {
    switch (idx) {
      case 0: return v.str(s.id);
      case 1: return v.str(s.name);
      case 2: return read_workflow_status(v, s.status);
      case 3: return read_opt_timestamp(v, s.created_at);
      case 4: return read_opt_timestamp(v, s.updated_at);
      case 5: return v.u64(s.step_count, "usize");
      case 6: return read_opt_timestamp(v, s.last_run);
      default:
        return v.opt([&](R& inner) -> Status {
          RunStatus st;
          VK_TRY(read_run_status(inner, st));
          s.last_status = std::move(st);
          return {};
        });
    }
  }), [&] { out = std::move(s); });
}

template <typename R>
Status read_schedule_run(R& r, ScheduleRunRecord& out) {
  ScheduleRunRecord s;
  return on_ok(r.structure(kScheduleRunDesc, [&](std::size_t idx, R& v) -> Status {
    switch (idx) {
      case 0: return v.str(s.run_id);
      case 1: return v.str(s.workflow_id);
      case 2: return v.str(s.workflow_title);
      case 3: return v.timestamp(s.started_at);
      case 4: return read_opt_timestamp(v, s.finished_at);
      case 5: return read_run_status(v, s.status);
      case 6: return read_opt_string(v, s.error);
      case 7: return read_step_runs(v, s.steps);
      default:
        return v.map([&](std::string key, R& val) -> Status {
          std::string name;
          VK_TRY(val.str(name));
          s.step_names.insert_or_assign(std::move(key), std::move(name));
          return {};
        });
    }
  }), [&] { out = std::move(s); });
}

}  // namespace velkor::workflow::detail
