/*
 * Runs each live, enabled binding on a thread of its own, which sleeps until the next fire time,
 * claims that minute in a file shared between copies of the program and then calls the run
 * function. set_schedule and remove_schedule take turns under change_mutex_, while entries_mutex_
 * guards the maps and lists for short moments and is released before the schedules file is
 * written. A replaced timer moves to the retired list, to be joined once its thread has ended or
 * by stop. restore brings the stored bindings back to life by passing them through set_schedule.
 */
#include "workflow/scheduler.hpp"

#include "core/bounded_json.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <stop_token>
#include <system_error>
#include <thread>

#include "utils/clock.hpp"
#include "utils/file_lock.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "workflow/cron.hpp"
#include "workflow/json_write.hpp"

namespace velkor::workflow {
namespace fs = std::filesystem;

// An entry, the retired list or stop owns the timer until its thread is joined; the thread itself
// holds only a raw pointer to it. If the last owner let go while the thread was still joinable,
// std::thread's destructor would end the process.
struct SchedulerEngine::Timer {
  // Its stop ends the wait for the next fire time at once.
  std::stop_source source;
  std::thread thread;
  // Set by the thread as its body ends, so retire can tell which timers it can join without
  // waiting for a run.
  std::atomic<bool> done{false};

  void stop() { source.request_stop(); }
  void join() {
    if (thread.joinable()) thread.join();
  }
};

namespace {

// What a timer needs to compute its fire times, checked once when the binding is set.
struct Timing {
  // After check_timing succeeds, exactly one of cron and interval is set, and zone is set in both
  // cases; the code that uses them dereferences them on that ground.
  std::optional<CronSchedule> cron;
  std::optional<std::uint32_t> interval;
  std::optional<TimeZone> zone;
};

Result<Timing> check_timing(const ScheduleConfig& config) {
  Timing t;
  // An interval takes precedence: cron text beside it is not parsed and so cannot make the check
  // fail.
  if (config.interval_minutes) {
    if (auto ok = validate_interval(*config.interval_minutes); !ok) return fail(ok.error());
    t.interval = config.interval_minutes;
  } else {
    auto cron = parse_five_field_cron(config.cron);
    if (!cron) return fail(cron.error());
    t.cron = *cron;
  }
  auto zone = parse_timezone(config.timezone);
  if (!zone) return fail(zone.error());
  t.zone = *zone;
  return t;
}

}  // namespace

SchedulerEngine::SchedulerEngine(std::filesystem::path dir, const Clock& clock, const vault::SecretVault& vault)
    : dir_(std::move(dir)),
      schedules_file_(dir_ / kSchedulesFile),
      clock_(clock),
      vault_(vault),
      history_(dir_ / kScheduleHistoryFile) {}

SchedulerEngine::~SchedulerEngine() { stop(); }

Timestamp SchedulerEngine::now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.wall_now());
}

std::map<std::string, ScheduleBinding> SchedulerEngine::load_current() const {
  auto text = read_regular_file_bytes(schedules_file_);
  if (!text) return {};
  auto bindings = read_persisted_schedules(*text);
  if (bindings) return std::move(*bindings);
  if (auto aside = keep_unreadable_aside(schedules_file_)) {
    VLOG_WARN("[scheduler] Failed to parse schedules file: {}; kept as {}", bindings.error().to_string(), aside->string());
  } else {
    VLOG_WARN("[scheduler] Failed to parse schedules file: {}; could not keep it aside: {}", bindings.error().to_string(),
              aside.error());
  }
  return {};
}

// The caller must not hold entries_mutex_, since snapshot takes it and it is not recursive.
// Example: with A and B in the file and the changes {B: none, C: binding}, A and C are written,
// and A stays as the file had it, even if another copy changed it.
Status SchedulerEngine::persist(const std::map<std::string, std::optional<ScheduleBinding>>& changes) const {
  if (auto made = create_data_dirs(dir_); !made) return made;
  const SharedFileLock copies = SharedFileLock::acquire_or_log(schedules_file_);
  std::map<std::string, ScheduleBinding> bindings;
  // Tells a file that parsed to no bindings, which remains the starting point, from one that is
  // missing or did not parse.
  bool read = false;
  if (auto text = read_regular_file_bytes(schedules_file_)) {
    if (auto stored = read_persisted_schedules(*text)) {
      bindings = std::move(*stored);
      read = true;
    }
  }
  if (!read) {
    (void)load_current();  // keeps an unreadable file aside before it is replaced
    bindings = snapshot();
  }
  for (const auto& [id, binding] : changes) {
    if (binding) bindings.insert_or_assign(id, *binding);
    else bindings.erase(id);
  }
  return write_file_atomic(schedules_file_, write_persisted_schedules(bindings));
}

std::map<std::string, ScheduleBinding> SchedulerEngine::snapshot() const {
  std::lock_guard lock(entries_mutex_);
  std::map<std::string, ScheduleBinding> out;
  for (const auto& [id, e] : entries_) out.emplace(id, e.binding);
  // try_emplace lets the live binding win when a retained one has the same id.
  for (const auto& [id, b] : retained_) out.try_emplace(id, b);
  return out;
}

void SchedulerEngine::retain(const std::string& workflow_id, ScheduleBinding binding) {
  std::lock_guard lock(entries_mutex_);
  retained_.insert_or_assign(workflow_id, std::move(binding));
}

void SchedulerEngine::drop_retained(const std::string& workflow_id) {
  std::lock_guard lock(entries_mutex_);
  if (retained_.erase(workflow_id) > 0) dropped_.push_back(workflow_id);
}

Status SchedulerEngine::persist_current() {
  std::map<std::string, std::optional<ScheduleBinding>> changes;
  std::vector<std::string> dropped;
  {
    std::lock_guard lock(entries_mutex_);
    dropped = dropped_;
  }
  // Removals go in first and the snapshot overwrites them, so an id that was dropped and then set
  // or retained again is written, not erased.
  for (const auto& id : dropped) changes.emplace(id, std::nullopt);
  for (auto& [id, binding] : snapshot()) changes.insert_or_assign(id, std::move(binding));
  if (auto written = persist(changes); !written) return written;
  // Only ids copied before the write are cleared, and only once it succeeded; after a failed write
  // they wait for the next call.
  std::lock_guard lock(entries_mutex_);
  std::erase_if(dropped_, [&](const std::string& id) { return std::find(dropped.begin(), dropped.end(), id) != dropped.end(); });
  return {};
}

// Does not wait for a run in progress. This also lets a run replace or remove its own schedule:
// its timer is not done yet, so the thread is never made to join itself here.
void SchedulerEngine::retire(std::shared_ptr<Timer> timer) {
  if (!timer) return;
  timer->stop();
  std::lock_guard lock(entries_mutex_);
  // Timers whose thread has ended are joined here, so replacing bindings does not pile them up.
  std::erase_if(retired_, [](const std::shared_ptr<Timer>& t) {
    if (!t->done) return false;
    t->join();
    return true;
  });
  retired_.push_back(std::move(timer));
}

std::shared_ptr<SchedulerEngine::Timer> SchedulerEngine::start_timer(const std::string& workflow_id,
                                                                     const ScheduleBinding& binding, Json inputs,
                                                                     ScheduleRunFn run) {
  auto timing = check_timing(binding.config);
  if (!timing) return nullptr;  // checked by the caller already
  auto timer = std::make_shared<Timer>();
  // The thread uses the engine through this, so the engine has to outlive it; the destructor sees
  // to that by calling stop. The inputs and the run function are the thread's own copies, which
  // later changes to the binding do not touch.
  timer->thread = std::thread([this, t = timer.get(), stop = timer->source.get_token(), id = workflow_id,
                               anchor = binding.anchor_at, timing = std::move(*timing), inputs = std::move(inputs),
                               run = std::move(run)] {
    // A destructor sets the flag, so each return from the loop below marks the timer as done.
    struct MarkDone {
      Timer* t;
      ~MarkDone() { t->done = true; }
    } mark{t};
    while (!stop.stop_requested()) {
      // The clock is read anew each round, so fire times that passed during a run are skipped, not
      // made up. With a 15 minute grid from 10:00 and a run from 10:15 to 10:50, the next one is
      // 11:00.
      const Timestamp at = now();
      std::optional<Timestamp> next;
      // An interval binding without an anchor leaves next empty, which ends the thread below.
      if (timing.cron) next = next_occurrence(*timing.cron, *timing.zone, at);
      else if (anchor) next = next_interval_occurrence(*anchor, *timing.interval, at);
      if (!next) {
        VLOG_ERROR("[scheduler] Cron expression has no future occurrence");
        return;
      }
      // Asleep until the wall clock reaches the fire time: a machine suspended meanwhile fires the run on
      // waking, not as much later as it slept.
      const Timestamp until = std::max<Timestamp>(*next, at + std::chrono::milliseconds(1));
      if (!clock_.sleep_until(std::chrono::time_point_cast<Clock::Wall::duration>(until), stop) ||
          stop.stop_requested())
        return;
      if (!claim_fire(id, *next)) {
        VLOG_INFO("[scheduler] {} at {}: another copy of the program runs it", id, format_timestamp(*next));
        continue;
      }
      try {
        // An exception leaving the thread function would end the whole process; caught here, it
        // costs this run only and the loop goes on to the next fire time.
        if (run) run(id, inputs);
      } catch (const std::exception& e) {
        VLOG_ERROR("[scheduler] Scheduled task panicked: {}", e.what());
      } catch (...) {
        VLOG_ERROR("[scheduler] Scheduled task panicked: unknown exception");
      }
    }
  });
  return timer;
}

bool SchedulerEngine::claim_fire(const std::string& workflow_id, Timestamp at) const {
  // Claims older than this are dropped at each write, so the file holds about one line per schedule.
  constexpr std::int64_t kKeptMinutes = 7 * 24 * 60;
  // Two copies' timers fire within moments of each other; a claim further ahead than this means the wall
  // clock was set back since, and the schedule runs again from the clock's new time.
  constexpr std::int64_t kClockSetBackMinutes = 60;
  // Claims are compared by whole minutes since the epoch, so fire times of 10:05:00 and 10:05:42
  // count as the same one.
  const std::int64_t minute = std::chrono::floor<std::chrono::minutes>(at.time_since_epoch()).count();
  const fs::path file = dir_ / kScheduleClaimsFile;
  auto lock = SharedFileLock::acquire(file);
  if (!lock) {
    VLOG_WARN("[scheduler] {}: the claims of other copies could not be locked ({}); it runs here",
              workflow_id, lock.error().to_string());
    return true;
  }
  Json claims = Json::object();
  std::error_code ec;
  if (fs::exists(file, ec)) {
    auto text = read_regular_text_file(file);
    if (!text) {
      VLOG_WARN("[scheduler] {}: {} unreadable ({}); it runs here", workflow_id, file.string(), text.error().to_string());
      return true;
    }
    // A damaged file claims nothing: the runs it would have held go on.
    if (auto parsed = parse_json(*text); parsed && parsed->is_object()) claims = std::move(*parsed);
  }
  const auto it = claims.find(workflow_id);
  if (it != claims.end() && it->is_number_integer()) {
    const std::int64_t claimed = it->get<std::int64_t>();
    // With minute 1000, a claim of 1000 or 1060 refuses the run, while 999 lets it go on as an
    // older claim and 1061 as a sign that the clock was set back.
    if (claimed >= minute && claimed - minute <= kClockSetBackMinutes) return false;
    if (claimed > minute) {
      VLOG_WARN("[scheduler] {}: claimed up to {} min ahead of the clock; the clock was set back, runs go on",
                workflow_id, claimed - minute);
    }
  }
  claims[workflow_id] = minute;
  for (auto c = claims.begin(); c != claims.end();) {
    // The distance counts in both directions, so claims more than 10080 minutes ahead go as well
    // as old ones. The claim just stored has distance 0 and stays.
    if (!c->is_number_integer() || std::abs(c->get<std::int64_t>() - minute) > kKeptMinutes) c = claims.erase(c);
    else ++c;
  }
  // A failed write still lets the run go on: running twice is accepted here over not running at
  // all.
  if (auto written = write_file_atomic(file, claims.dump()); !written) {
    VLOG_WARN("[scheduler] {}: claim not recorded ({}); it runs here", workflow_id, written.error().to_string());
  }
  return true;
}

Status SchedulerEngine::set_schedule(const Workflow& workflow, ScheduleConfig config, const Json& inputs,
                                     std::optional<Timestamp> anchor, ScheduleRunFn run,
                                     const std::set<std::string>& held) {
  std::lock_guard change(change_mutex_);
  if (auto timing = check_timing(config); !timing) return fail(timing.error());

  // Read before config is moved into the new binding and while the map still holds the old entry.
  const std::optional<Timestamp> kept = kept_anchor(workflow.id, config);
  std::optional<Timestamp> chosen;
  // An explicit anchor wins over the kept grid, and that over the present time; a cron binding
  // gets none.
  if (config.interval_minutes) chosen = anchor ? anchor : kept ? kept : std::optional<Timestamp>(now());

  auto binding = make_schedule_binding(std::move(config), workflow.inputs, inputs, vault_, held);
  if (!binding) return fail(binding.error());
  binding->anchor_at = chosen;

  if (auto written = persist({{workflow.id, *binding}}); !written) return written;

  std::shared_ptr<Timer> timer;
  // The timer gets the plain inputs as passed in, not the form stored in the binding. It starts
  // before the old one is stopped; if both reach the same minute, the recorded claim lets only one
  // of them run.
  if (binding->config.enabled) timer = start_timer(workflow.id, *binding, inputs.is_object() ? inputs : Json::object(), std::move(run));
  std::shared_ptr<Timer> old_timer;
  {
    std::lock_guard lock(entries_mutex_);
    auto& entry = entries_[workflow.id];
    // Moved out before the entry is overwritten, because the assignment could otherwise destroy a
    // timer whose thread is still joinable.
    old_timer = std::move(entry.timer);
    retained_.erase(workflow.id);
    entry = Entry{std::move(*binding), std::move(timer)};
  }
  retire(std::move(old_timer));
  return {};
}

void SchedulerEngine::remove_schedule(const std::string& workflow_id) {
  std::lock_guard change(change_mutex_);
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard lock(entries_mutex_);
    if (auto it = entries_.find(workflow_id); it != entries_.end()) {
      timer = std::move(it->second.timer);
      entries_.erase(it);
    }
    retained_.erase(workflow_id);
  }
  retire(std::move(timer));
  // Written even when no live binding was found, so an entry present only in the file goes too.
  // The timer has been told to stop by then, whatever becomes of the write.
  if (auto written = persist({{workflow_id, std::nullopt}}); !written)
    VLOG_ERROR("[scheduler] Failed to persist schedule removal: {}", written.error().to_string());
}

std::vector<std::pair<std::string, ScheduleConfig>> SchedulerEngine::list_schedules() const {
  std::lock_guard lock(entries_mutex_);
  std::vector<std::pair<std::string, ScheduleConfig>> out;
  for (const auto& [id, e] : entries_) out.emplace_back(id, e.binding.config);
  return out;
}

std::optional<ScheduleConfig> SchedulerEngine::get_schedule(const std::string& workflow_id) const {
  std::lock_guard lock(entries_mutex_);
  auto it = entries_.find(workflow_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.binding.config;
}

Result<std::optional<Json>> SchedulerEngine::get_decoded_inputs(const std::string& workflow_id,
                                                                const std::vector<InputSpec>& specs) const {
  // Copied under the lock and decoded after it is released, so opening sealed inputs does not hold
  // up the other users of the map.
  std::optional<ScheduleBinding> binding;
  {
    std::lock_guard lock(entries_mutex_);
    if (auto it = entries_.find(workflow_id); it != entries_.end()) binding = it->second.binding;
  }
  if (!binding) return std::optional<Json>();
  auto decoded = decode_binding_inputs(*binding, specs, vault_);
  if (!decoded) return fail(decoded.error());
  return std::optional<Json>(std::move(*decoded));
}

std::set<std::string> SchedulerEngine::get_held_inputs(const std::string& workflow_id,
                                                       const std::vector<InputSpec>& specs) const {
  std::lock_guard lock(entries_mutex_);
  const auto it = entries_.find(workflow_id);
  if (it == entries_.end()) return {};
  return held_binding_inputs(it->second.binding, specs);
}

std::optional<Timestamp> SchedulerEngine::kept_anchor(const std::string& workflow_id, const ScheduleConfig& config) const {
  if (!config.interval_minutes) return std::nullopt;
  std::lock_guard lock(entries_mutex_);
  const auto it = entries_.find(workflow_id);
  if (it == entries_.end()) return std::nullopt;
  const auto& old = it->second.binding.config;
  // Any difference in these settings starts a new grid. Going from 30 to 45 minutes drops the old
  // anchor, and so does disabling a schedule: enabling it later begins anew.
  if (!old.enabled || !config.enabled || old.interval_minutes != config.interval_minutes || old.timezone != config.timezone)
    return std::nullopt;
  return it->second.binding.anchor_at;
}

Result<std::vector<Timestamp>> SchedulerEngine::preview(const ScheduleConfig& config, std::size_t count,
                                                        std::optional<Timestamp> anchor) const {
  auto timing = check_timing(config);
  if (!timing) return fail(timing.error());
  const Timestamp start = now();
  const Timestamp grid = anchor.value_or(start);
  std::vector<Timestamp> out;
  Timestamp cursor = start;
  while (out.size() < count) {
    // Each result becomes the cursor for the next search. From 10:10, with a 30 minute interval
    // anchored at 10:00, the list runs 10:30, 11:00, 11:30.
    auto next = timing->cron ? next_occurrence(*timing->cron, *timing->zone, cursor)
                             : next_interval_occurrence(grid, *timing->interval, cursor);
    // A cron expression that runs out of occurrences gives a shorter, possibly empty list; for an
    // interval the same is an error.
    if (!next) {
      if (timing->interval) return fail(VelkorError::agent("无法计算间隔调度"));
      break;
    }
    out.push_back(*next);
    cursor = *next;
  }
  return out;
}

std::size_t SchedulerEngine::restore(const std::function<std::optional<Workflow>(const std::string&)>& find,
                                     const ScheduleRunFn& run) {
  auto stored = load_current();
  {
    // Every stored binding is in the map before the first set rewrites the file, so none drops out of it.
    std::lock_guard lock(entries_mutex_);
    for (const auto& [id, binding] : stored) entries_.try_emplace(id, Entry{binding, nullptr});
  }
  std::size_t started = 0;
  for (auto& [id, binding] : stored) {
    auto workflow = find(id);
    // The failure stands unless the workflow is found, so an unknown one takes the same path as
    // inputs that do not decode or a set that fails.
    Status set = fail(VelkorError::agent("Workflow not found: " + id));
    if (workflow) {
      auto inputs = decode_binding_inputs(binding, workflow->inputs, vault_);
      set = inputs ? set_schedule(*workflow, binding.config, *inputs, binding.anchor_at, run,
                                  held_binding_inputs(binding, workflow->inputs))
                   : fail(inputs.error());
    }
    if (set) {
      // Counts successful sets, including those of disabled bindings, which get no timer.
      ++started;
      continue;
    }
    // Kept in the map and the file as it was, without a timer.
    VLOG_WARN("[scheduler] Schedule of workflow '{}' not restored: {}", id, set.error().to_string());
  }
  return started;
}

// All timers are told to stop before the first join, so their runs wind down side by side. The
// joins happen without entries_mutex_, since a run still going may call a method that takes it.
// Must not be called from within a run, which would then join its own thread. A second call finds
// nothing left to stop.
void SchedulerEngine::stop() {
  std::vector<std::shared_ptr<Timer>> timers;
  {
    std::lock_guard lock(entries_mutex_);
    for (auto& [id, e] : entries_)
      if (e.timer) timers.push_back(std::move(e.timer));
    for (auto& t : retired_) timers.push_back(std::move(t));
    retired_.clear();
  }
  for (auto& t : timers) t->stop();
  for (auto& t : timers) t->join();
}

}  // namespace velkor::workflow
