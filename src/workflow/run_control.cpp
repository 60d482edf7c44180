/*
 * Keeps one entry per registered run under a single mutex; outside calls, by workflow or by run,
 * change its flags while the run's handle reads them. The handle itself holds only the ids and the
 * stop source, so once the entry is gone its flags read as false and its secrets as empty. Ending
 * a pause notifies the condition variable that a paused run waits on. Chat histories live in a
 * separate map and can outlast the run's entry. The active-run slot is independent of all this,
 * with its own mutexes and a guard that frees it.
 */
#include "workflow/run_control.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "utils/uuid.hpp"
#include "workflow/run_records.hpp"

namespace velkor::workflow {

namespace {
// A paused run looks at its state at least this often, so no wait is unbounded even if a wake-up
// were missed.
constexpr std::chrono::seconds kPauseRecheck{1};
constexpr std::size_t kUserCancelMarksKept = 64;
}  // namespace

RunHandle::RunHandle(RunControl& control, std::string run_id, std::string workflow_id)
    : control_(control), run_id_(std::move(run_id)), workflow_id_(std::move(workflow_id)) {}

// Takes the control's mutex, so the last handle must not be dropped while that mutex is held, and
// the control must outlive its handles.
RunHandle::~RunHandle() { control_.unregister(run_id_); }

// Reads the flag, not the stop token: after a mere request_stop the token is stopped but this
// stays false.
bool RunHandle::cancelled() const {
  std::lock_guard lock(control_.mutex_);
  auto it = control_.runs_.find(run_id_);
  return it != control_.runs_.end() && it->second.cancelled;
}

bool RunHandle::pause_requested() const {
  std::lock_guard lock(control_.mutex_);
  auto it = control_.runs_.find(run_id_);
  return it != control_.runs_.end() && it->second.paused;
}

// Returns false at once if stop was already requested, even for a run that isn't paused. settled
// reads the map, so it is evaluated with the lock held.
bool RunHandle::wait_while_paused(const std::stop_token& stop) const {
  std::unique_lock lock(control_.mutex_);
  auto settled = [&] {
    auto it = control_.runs_.find(run_id_);
    return it == control_.runs_.end() || it->second.cancelled || !it->second.paused;
  };
  while (!settled() && !stop.stop_requested()) control_.changed_.wait_for(lock, stop, kPauseRecheck, settled);
  // Looked up again because the wait released the lock and the entry may have gone meanwhile.
  auto it = control_.runs_.find(run_id_);
  return it != control_.runs_.end() && !it->second.cancelled && !stop.stop_requested();
}

// Replaces the whole list, including values put there by add_secret, so it belongs before those
// calls.
void RunHandle::set_secrets(std::vector<std::string> secrets) {
  std::lock_guard lock(control_.mutex_);
  if (auto it = control_.runs_.find(run_id_); it != control_.runs_.end()) it->second.secrets = std::move(secrets);
}

void RunHandle::add_secret(std::string_view value) {
  if (value.empty()) return;
  std::lock_guard lock(control_.mutex_);
  auto it = control_.runs_.find(run_id_);
  if (it == control_.runs_.end()) return;
  auto& list = it->second.secrets;
  if (std::find(list.begin(), list.end(), value) == list.end()) list.emplace_back(value);
}

std::vector<std::string> RunHandle::secrets() const {
  std::lock_guard lock(control_.mutex_);
  auto it = control_.runs_.find(run_id_);
  return it == control_.runs_.end() ? std::vector<std::string>{} : it->second.secrets;
}

std::shared_ptr<RunHandle> RunControl::register_run(std::string run_id, std::string workflow_id) {
  // Declared before the lock: if something below throws, the lock is released first and the
  // handle's destructor can take the same mutex without a deadlock.
  std::shared_ptr<RunHandle> handle(new RunHandle(*this, run_id, workflow_id));
  std::lock_guard lock(mutex_);
  RunState& state = runs_[run_id];
  state.workflow_id = workflow_id;
  // The plain pointer stays good because the handle's destructor erases this entry, under the
  // mutex, before the handle is gone.
  state.handle = handle.get();
  // The first run to register uses up the waiting pause; a second run started after it is not held
  // by it.
  if (auto it = pending_pauses_.find(workflow_id); it != pending_pauses_.end()) {
    state.paused = true;
    pending_pauses_.erase(it);
  }
  return handle;
}

void RunControl::unregister(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  runs_.erase(run_id);
  changed_.notify_all();
}

// The caller holds mutex_. Nothing is notified, since a new pause has no waiting run to wake.
bool RunControl::pause_locked(std::string_view workflow_id) {
  bool any = false;
  for (auto& [id, state] : runs_) {
    if (state.workflow_id != workflow_id) continue;
    state.paused = true;
    any = true;
  }
  return any;
}

void RunControl::pause(std::string_view workflow_id) {
  std::lock_guard lock(mutex_);
  // The search for runs and the storing of the request share one lock, so a run registering at the
  // same moment can't miss the pause. Asking twice keeps one entry.
  if (!pause_locked(workflow_id)) pending_pauses_.emplace(workflow_id);
}

bool RunControl::pause_running(std::string_view workflow_id) {
  std::lock_guard lock(mutex_);
  return pause_locked(workflow_id);
}

void RunControl::resume(std::string_view workflow_id) {
  std::lock_guard lock(mutex_);
  for (auto& [id, state] : runs_) {
    if (state.workflow_id == workflow_id) state.paused = false;
  }
  if (auto it = pending_pauses_.find(workflow_id); it != pending_pauses_.end()) pending_pauses_.erase(it);
  changed_.notify_all();
}

// The caller holds mutex_ and notifies changed_ afterwards. The flags serve the run's own checks,
// the stop request whatever watches its token.
void RunControl::cancel_locked(RunState& state) {
  // The flag is set before the pause ends, so the woken run finds itself cancelled.
  state.cancelled = true;
  state.paused = false;
  if (state.handle != nullptr) state.handle->stop_.request_stop();
}

void RunControl::cancel(std::string_view workflow_id) {
  std::lock_guard lock(mutex_);
  for (auto& [id, state] : runs_) {
    if (state.workflow_id == workflow_id) cancel_locked(state);
  }
  if (auto it = pending_pauses_.find(workflow_id); it != pending_pauses_.end()) pending_pauses_.erase(it);
  changed_.notify_all();
}

void RunControl::pause_run(std::string_view run_id) {
  std::lock_guard lock(mutex_);
  // An unregistered run is ignored and, unlike in pause, nothing is kept for later.
  if (auto it = runs_.find(run_id); it != runs_.end()) it->second.paused = true;
}

void RunControl::resume_run(std::string_view run_id) {
  std::lock_guard lock(mutex_);
  if (auto it = runs_.find(run_id); it != runs_.end()) it->second.paused = false;
  changed_.notify_all();
}

void RunControl::cancel_run(std::string_view run_id) {
  std::lock_guard lock(mutex_);
  if (auto it = runs_.find(run_id); it != runs_.end()) cancel_locked(it->second);
  changed_.notify_all();
}

std::string RunControl::redact(std::string_view run_id, std::string_view text) const {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(run_id);
  if (it == runs_.end()) return std::string(text);
  return mask_secrets(text, it->second.secrets);
}

std::vector<std::string> RunControl::active_runs(std::string_view workflow_id) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, state] : runs_) {
    if (state.workflow_id == workflow_id) out.push_back(id);
  }
  return out;
}

bool RunControl::run_paused(std::string_view run_id) const {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(run_id);
  return it != runs_.end() && it->second.paused;
}

bool RunControl::has_pending_pause(std::string_view workflow_id) const {
  std::lock_guard lock(mutex_);
  return pending_pauses_.find(workflow_id) != pending_pauses_.end();
}

void RunControl::cancel_by_user(std::string_view workflow_id) {
  std::lock_guard lock(mutex_);
  for (auto& [id, state] : runs_) {
    if (state.workflow_id != workflow_id) continue;
    cancel_locked(state);
    // A second stop while the run is still ending must not add another mark, or one would remain
    // after take_user_cancelled.
    if (std::find(user_cancelled_.begin(), user_cancelled_.end(), id) == user_cancelled_.end()) {
      user_cancelled_.push_back(id);
    }
  }
  // The newest marks are at the back: of 66 marks the first 2 are erased and 64 remain.
  if (user_cancelled_.size() > kUserCancelMarksKept) {
    user_cancelled_.erase(user_cancelled_.begin(),
                          user_cancelled_.begin() + static_cast<std::ptrdiff_t>(user_cancelled_.size() - kUserCancelMarksKept));
  }
  if (auto it = pending_pauses_.find(workflow_id); it != pending_pauses_.end()) pending_pauses_.erase(it);
  changed_.notify_all();
}

bool RunControl::take_user_cancelled(std::string_view run_id) {
  std::lock_guard lock(mutex_);
  auto it = std::find(user_cancelled_.begin(), user_cancelled_.end(), run_id);
  if (it == user_cancelled_.end()) return false;
  user_cancelled_.erase(it);
  return true;
}

std::vector<Json> RunControl::chat_history(std::string_view run_id, std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto run = chats_.find(run_id);
  if (run == chats_.end()) return {};
  auto it = run->second.by_key.find(key);
  return it == run->second.by_key.end() ? std::vector<Json>{} : it->second;
}

void RunControl::set_chat_history(std::string_view run_id, std::string_view workflow_id, std::string key,
                                  std::vector<Json> messages) {
  std::lock_guard lock(mutex_);
  // An existing entry is kept, so the run's other keys survive while the list under this key is
  // replaced.
  auto [it, inserted] = chats_.try_emplace(std::string(run_id));
  it->second.workflow_id = std::string(workflow_id);
  it->second.by_key[std::move(key)] = std::move(messages);
}

void RunControl::adopt_chat_histories(std::string_view from_run, std::string_view to_run) {
  std::lock_guard lock(mutex_);
  auto it = chats_.find(from_run);
  if (it == chats_.end() || from_run == to_run) return;
  // Taken out before the erase destroys it; it then replaces whatever conversations to_run had.
  Conversations moved = std::move(it->second);
  chats_.erase(it);
  chats_[std::string(to_run)] = std::move(moved);
}

void RunControl::drop_chat_histories(std::string_view run_id) {
  std::lock_guard lock(mutex_);
  if (auto it = chats_.find(run_id); it != chats_.end()) chats_.erase(it);
}

// A run still registered keeps its conversations. A resuming run has to adopt first: the ended run
// it continues has no entry in runs_, so its conversations would be dropped here.
void RunControl::drop_stale_chat_histories(std::string_view workflow_id) {
  std::lock_guard lock(mutex_);
  for (auto it = chats_.begin(); it != chats_.end();) {
    if (it->second.workflow_id == workflow_id && runs_.find(it->first) == runs_.end()) {
      it = chats_.erase(it);
    } else {
      ++it;
    }
  }
}

// Counts conversations, not runs: two runs with 1 and 2 keys give 3.
std::size_t RunControl::chat_history_count() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [id, c] : chats_) n += c.by_key.size();
  return n;
}

// ---- the active-run slot -------------------------------------------------------------------------

std::string_view run_source_tag(RunSource source) {
  switch (source) {
    case RunSource::Leader: return "leader";
    case RunSource::WorkflowAgent: return "workflow";
    case RunSource::CustomAgent: return "custom";
    case RunSource::Ui: return "ui";
    case RunSource::Schedule: return "schedule";
    case RunSource::Plugin: return "plugin";
  }
  return "ui";
}

// A guard that was moved from has no slot and must not empty it, as the new guard still holds it.
// The slot must outlive its guards.
ActiveRunGuard::~ActiveRunGuard() {
  if (slot_ == nullptr) return;
  std::lock_guard lock(slot_->mutex_);
  slot_->active_.reset();
}

std::expected<ActiveRunGuard, VelkorError> ActiveRunSlot::acquire(std::string workflow_id, RunSource source,
                                                                  std::string run_id) {
  // Held from the test to the assignment, so two callers can't both find the slot free.
  std::lock_guard lock(mutex_);
  if (active_) {
    if (is_agent_source(source)) {
      return std::unexpected(
          VelkorError::agent(fmt::format("工作流正在执行中，请等待完成后重试（当前：{}）", active_->source)));
    }
    return std::unexpected(VelkorError::agent(std::string(kEngineBusyText)));
  }
  if (!is_agent_source(source)) {
    // An agent loop that runs a workflow inline is itself what the provider reports as busy.
    std::shared_ptr<BusyProvider> busy;
    {
      // Only the pointer is copied under busy_mutex_. The call comes later, so set_busy_provider
      // needn't wait for it, and a replaced provider lives until its call ends.
      std::lock_guard busy_lock(busy_mutex_);
      busy = busy_;
    }
    // Runs with mutex_ still held, so the provider must not call info either, which locks the same
    // mutex.
    if (busy && *busy && (*busy)()) return std::unexpected(VelkorError::agent(std::string(kEngineBusyText)));
  }
  active_ = ActiveRunInfo{std::move(workflow_id), run_id.empty() ? new_uuid_v4() : std::move(run_id),
                          std::string(run_source_tag(source)), static_cast<std::uint64_t>(now_unix_ms(clock_))};
  return ActiveRunGuard(*this);
}

std::optional<ActiveRunInfo> ActiveRunSlot::info() const {
  std::lock_guard lock(mutex_);
  return active_;
}

void ActiveRunSlot::set_busy_provider(BusyProvider provider) {
  // An empty function is stored as null, which turns the busy check off.
  auto next = provider ? std::make_shared<BusyProvider>(std::move(provider)) : nullptr;
  std::lock_guard lock(busy_mutex_);
  busy_ = std::move(next);
}

}  // namespace velkor::workflow
