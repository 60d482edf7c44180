#include "agent/task_runs.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "agent/events.hpp"
#include "core/bounded_json.hpp"
#include "session/json_read.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"

namespace velkor::agent {

namespace {

namespace fs = std::filesystem;
using session::ObjectReader;

constexpr std::uint64_t kU32Max = 0xFFFFFFFFu;

[[nodiscard]] Result<RunState> parse_state(const Json& value, std::string_view where) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    for (RunState s : {RunState::Running, RunState::Completed, RunState::Failed, RunState::Interrupted}) {
      if (text == run_state_name(s)) return s;
    }
    return fail(VelkorError::json(fmt::format("{}.state: unknown run state \"{}\"", where, text)));
  }
  return fail(VelkorError::json(fmt::format("{}.state: expected a string, found {}", where, value.type_name())));
}

[[nodiscard]] Result<std::optional<RunOrigin>> parse_origin(const Json* value, std::string_view where) {
  if (value == nullptr || value->is_null()) return std::optional<RunOrigin>{};
  const std::string place = fmt::format("{}.origin", where);
  ObjectReader r(*value, place);
  if (!r.ok()) return r.error();
  RunOrigin origin;
  auto plan_path = r.required_string("plan_path");
  if (!plan_path) return fail(plan_path.error());
  auto task_no = r.optional_unsigned("task_no");
  if (!task_no) return fail(task_no.error());
  origin.plan_path = std::move(*plan_path);
  origin.task_no = *task_no;
  return std::optional<RunOrigin>(std::move(origin));
}

[[nodiscard]] Result<TaskRun> parse_run(const Json& value, std::string_view where) {
  ObjectReader r(value, where);
  if (!r.ok()) return r.error();
  TaskRun run;
  for (auto [key, slot] : {std::pair{"run_id", &run.run_id}, std::pair{"title", &run.title},
                           std::pair{"task", &run.task}, std::pair{"goal_type", &run.goal_type}}) {
    auto text = r.required_string(key);
    if (!text) return fail(text.error());
    *slot = std::move(*text);
  }
  auto origin = parse_origin(r.find("origin"), where);
  if (!origin) return fail(origin.error());
  run.origin = std::move(*origin);
  auto attempt = r.required_unsigned("attempt", kU32Max);
  if (!attempt) return fail(attempt.error());
  run.attempt = static_cast<std::uint32_t>(*attempt);
  auto state_value = r.required_any("state");
  if (!state_value) return fail(state_value.error());
  auto state = parse_state(*state_value, where);
  if (!state) return fail(state.error());
  run.state = *state;
  auto started = r.required_unsigned("started_at");
  if (!started) return fail(started.error());
  run.started_at = *started;
  auto settled = r.optional_unsigned("settled_at");
  if (!settled) return fail(settled.error());
  run.settled_at = *settled;
  auto duration = r.optional_unsigned("duration_ms");
  if (!duration) return fail(duration.error());
  run.duration_ms = *duration;
  if (const Json* ok = r.find("ok"); ok != nullptr && !ok->is_null()) {
    if (!ok->is_boolean()) return fail(r.wrong_type("ok", "a boolean or null", *ok));
    run.ok = ok->get<bool>();
  }
  auto summary = r.optional_string("summary");
  if (!summary) return fail(summary.error());
  run.summary = std::move(*summary);
  return run;
}

bool same_task(const TaskRun& existing, const std::string& title, const std::optional<RunOrigin>& origin) {
  if (origin.has_value() != existing.origin.has_value()) return false;
  if (origin) return existing.origin->plan_path == origin->plan_path && existing.origin->task_no == origin->task_no;
  return existing.title == title;
}

void settle_in_place(TaskRun& run, RunState state, bool ok, std::string summary, std::uint64_t now) {
  run.state = state;
  run.settled_at = now;
  run.duration_ms = now >= run.started_at ? now - run.started_at : 0;
  run.ok = ok;
  run.summary = std::move(summary);
}

}  // namespace

[[nodiscard]] Result<std::vector<TaskRun>> parse_task_runs(std::string_view text) {
  auto json = parse_json(text);
  if (!json) return fail(json.error());
  if (!json->is_array()) {
    return fail(VelkorError::json(fmt::format("expected an array of task runs, found {}", json->type_name())));
  }
  std::vector<TaskRun> runs;
  runs.reserve(json->size());
  for (std::size_t i = 0; i < json->size(); ++i) {
    auto run = parse_run((*json)[i], fmt::format("[{}]", i));
    if (!run) return fail(run.error());
    runs.push_back(std::move(*run));
  }
  return runs;
}

std::optional<std::uint64_t> run_id_number(std::string_view run_id) {
  constexpr std::string_view kPrefix = "run-";
  if (!run_id.starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = run_id.substr(kPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

TaskRunRegistry::TaskRunRegistry(const Clock& clock) : clock_(clock) {}

std::uint64_t TaskRunRegistry::now_ms() const {
  return static_cast<std::uint64_t>(now_unix_ms(clock_));
}

void TaskRunRegistry::bind_persistence(fs::path dir) {
  auto state = state_.lock_checked();
  if (!state) return;
  if (!(*state)->dir) (*state)->dir = std::move(dir);
}

std::optional<fs::path> TaskRunRegistry::persist_path() const {
  auto state = state_.lock_checked();
  if (!state || !(*state)->dir) return std::nullopt;
  return *(*state)->dir / kTaskRunsFileName;
}

std::size_t TaskRunRegistry::load_and_sweep() {
  std::size_t swept = 0;
  {
    // The whole load happens under the one lock: a second caller must see it done, and an open() racing
    // with it must number its run past the loaded ids.
    auto state = state_.lock_checked();
    if (!state || (*state)->loaded) return 0;
    State& s = **state;
    s.loaded = true;
    std::vector<TaskRun> parsed;
    if (s.dir) {
      if (auto text = read_text_file(*s.dir / kTaskRunsFileName)) {
        if (auto runs = parse_task_runs(*text)) {
          parsed = std::move(*runs);
        } else {
          VLOG_WARN("[TaskRun] 旧快照解析失败（忽略）: {}", runs.error().to_string());
        }
      }
    }
    for (const auto& run : parsed) {
      if (auto n = run_id_number(run.run_id); n && *n > s.seq) s.seq = *n;
    }
    for (auto& run : parsed) s.runs.push_back(std::move(run));
    swept = interrupt_running(s.runs);
  }
  flush();
  return swept;
}

std::size_t TaskRunRegistry::interrupt_running(std::vector<TaskRun>& runs) const {
  std::size_t changed = 0;
  const std::uint64_t now = now_ms();
  for (auto& run : runs) {
    if (run.state != RunState::Running) continue;
    settle_in_place(run, RunState::Interrupted, false, std::string(kSweptRunSummary), now);
    ++changed;
  }
  return changed;
}

Result<std::size_t> TaskRunRegistry::sweep_unsettled() {
  std::size_t changed = 0;
  {
    auto state = state_.lock_checked();
    if (!state) return fail(VelkorError::agent(std::string(kRunListPoisoned)));
    changed = interrupt_running((*state)->runs);
  }
  if (changed > 0) flush();
  return changed;
}

void TaskRunRegistry::start_generation() {
  if (auto state = state_.lock_checked()) (*state)->runs.clear();
  flush();
}

Result<std::string> TaskRunRegistry::open(std::string title, std::string task, std::string goal_type,
                                          std::optional<RunOrigin> origin) {
  std::string run_id;
  {
    auto state = state_.lock_checked();
    if (!state) return fail(VelkorError::agent(std::string(kRunListPoisoned)));
    State& s = **state;
    run_id = fmt::format("run-{}", ++s.seq);
    std::uint32_t earlier = 0;
    for (const auto& run : s.runs) {
      if (same_task(run, title, origin)) ++earlier;
    }
    TaskRun run;
    run.run_id = run_id;
    run.title = std::move(title);
    run.task = std::move(task);
    run.goal_type = std::move(goal_type);
    run.origin = std::move(origin);
    run.attempt = earlier + 1;
    run.state = RunState::Running;
    run.started_at = now_ms();
    s.runs.push_back(std::move(run));
  }
  flush();
  return run_id;
}

Result<bool> TaskRunRegistry::settle_as(std::string_view run_id, RunState state, bool ok, std::string summary) {
  {
    auto locked = state_.lock_checked();
    if (!locked) return fail(VelkorError::agent(std::string(kRunListPoisoned)));
    const std::uint64_t now = now_ms();
    auto& list = (*locked)->runs;
    auto it = std::find_if(list.rbegin(), list.rend(), [&](const TaskRun& run) {
      return run.run_id == run_id && run.state == RunState::Running;
    });
    if (it == list.rend()) return false;
    settle_in_place(*it, state, ok, std::move(summary), now);
  }
  flush();
  return true;
}

Result<bool> TaskRunRegistry::settle(std::string_view run_id, bool success, std::string summary) {
  return settle_as(run_id, success ? RunState::Completed : RunState::Failed, success, std::move(summary));
}

Result<bool> TaskRunRegistry::settle_interrupted(std::string_view run_id, std::string reason) {
  return settle_as(run_id, RunState::Interrupted, false, std::move(reason));
}

std::vector<TaskRun> TaskRunRegistry::snapshot() const {
  auto state = state_.lock_checked();
  if (!state) return {};
  return (*state)->runs;
}

void TaskRunRegistry::flush() const {
  // Serialises whole writes (not the state): the file moved into place last holds the latest list.
  std::lock_guard order(flush_mutex_);
  std::vector<TaskRun> copy;
  fs::path path;
  {
    auto state = state_.lock_checked();
    if (!state || !(*state)->dir) return;
    copy = (*state)->runs;
    path = *(*state)->dir / kTaskRunsFileName;
  }
  std::error_code ec;
  create_data_dirs(path.parent_path(), ec);
  std::string text;
  try {
    // Stray bytes in a title or summary cost one character each, not the whole ledger.
    text = dump_compact(Json(copy));
  } catch (const std::exception& e) {
    VLOG_WARN("[TaskRun] 序列化快照失败: {}", e.what());
    return;
  }
  // The ledger only mirrors memory for the interface; a failed write is not worth a caller's attention.
  (void)write_file_atomic(path, text);
}

RunGuard::RunGuard(std::string run_id, std::shared_ptr<TaskRunRegistry> registry,
                   std::shared_ptr<EventEmitter> emitter)
    : run_id_(std::move(run_id)), registry_(std::move(registry)), emitter_(std::move(emitter)) {}

RunGuard::RunGuard(RunGuard&& other) noexcept
    : run_id_(std::move(other.run_id_)),
      registry_(std::move(other.registry_)),
      emitter_(std::move(other.emitter_)),
      settled_(other.settled_) {
  other.settled_ = true;
}

void RunGuard::emit_runs() const {
  if (emitter_ && registry_) emitter_->emit(events::TaskRuns{registry_->snapshot()});
}

void RunGuard::settle(bool success, std::string summary) {
  if (settled_ || !registry_) return;
  (void)registry_->settle(run_id_, success, std::move(summary));
  settled_ = true;
  emit_runs();
}

RunGuard::~RunGuard() {
  if (settled_ || !registry_) return;
  settled_ = true;
  (void)registry_->settle_interrupted(run_id_, std::string(kGuardDropReason));
  emit_runs();
}

}  // namespace velkor::agent
