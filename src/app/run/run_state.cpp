#include "app/run/run_state.hpp"

#include <utility>

#include "app/run/live_agents.hpp"

namespace velkor::app {

RunState::RunState(const Clock& clock)
    : clock_(&clock),
      agents_(std::make_shared<run::LiveAgents>()),
      pause_flag_(std::make_shared<std::atomic<bool>>(false)),
      current_mode_(std::make_shared<RwLocked<std::string>>(std::string("leader"))),
      signals_(new_shared_signals()),
      event_seq_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

RunState::~RunState() = default;

void RunState::record_process_start() { stamps().record_start(); }

void RunState::record_completion() { completed_at_ms_.store(static_cast<std::uint64_t>(now_unix_ms(*clock_))); }

std::int64_t RunState::elapsed_since_process_start() const {
  return seconds_since_stamp(process_started_at_ms_.load(), *clock_);
}
std::int64_t RunState::elapsed_since_completion() const {
  return seconds_since_stamp(completed_at_ms_.load(), *clock_);
}

std::optional<session::SessionText> RunState::backed_up_conversation() {
  auto session = session_.lock_checked();
  if (!session) return std::nullopt;
  return (*session)->backup;
}

bool RunState::keep_backed_up_conversation(std::optional<session::SessionText> backup) {
  auto session = session_.lock_checked();
  if (!session) return false;
  (*session)->backup = std::move(backup);
  return true;
}

std::string RunState::kept_instruction() {
  auto session = session_.lock_checked();
  if (!session) return {};
  return (*session)->instruction;
}

bool RunState::keep_instruction(std::string message, std::optional<std::string> send_id) {
  auto session = session_.lock_checked();
  if (!session) return false;
  (*session)->instruction = std::move(message);
  (*session)->instruction_send_id = std::move(send_id);
  return true;
}

std::optional<PendingRetry> RunState::pending_retry() {
  auto execution = execution_.lock_checked();
  if (!execution) return std::nullopt;
  return (*execution)->pending_retry;
}

bool RunState::keep_pending_retry(std::optional<PendingRetry> retry) {
  auto execution = execution_.lock_checked();
  if (!execution) return false;
  (*execution)->pending_retry = std::move(retry);
  return true;
}

std::optional<std::string> RunState::last_finished_send_id() {
  auto execution = execution_.lock_checked();
  if (!execution || (*execution)->finished_send_ids.empty()) return std::nullopt;
  return (*execution)->finished_send_ids.back();
}

std::optional<std::string> RunState::mode() const {
  auto mode = current_mode_->read_checked();
  if (!mode) return std::nullopt;
  return std::string(**mode);
}

bool RunState::set_mode(std::string mode) {
  auto cell = current_mode_->lock_checked();
  if (!cell) return false;
  **cell = std::move(mode);
  return true;
}

std::optional<bool> RunState::enhanced_for(const std::string& session_id) const {
  auto table = enhanced_modes_.lock_checked();
  if (!table) return std::nullopt;
  auto it = (*table)->find(session_id);
  if (it == (*table)->end()) return std::nullopt;
  return it->second;
}

bool RunState::set_enhanced_for(const std::string& session_id, bool on) {
  auto table = enhanced_modes_.lock_checked();
  if (!table) return false;
  (**table)[session_id] = on;
  return true;
}

std::optional<bool> RunState::take_enhanced_for(const std::string& session_id) {
  auto table = enhanced_modes_.lock_checked();
  if (!table) return std::nullopt;
  auto it = (*table)->find(session_id);
  if (it == (*table)->end()) return std::nullopt;
  const bool on = it->second;
  (*table)->erase(it);
  return on;
}

std::optional<bool> RunState::pending_workflow_enhanced() {
  auto session = session_.lock_checked();
  if (!session) return std::nullopt;
  return (*session)->pending_workflow_enhanced;
}

bool RunState::keep_pending_workflow_enhanced(std::optional<bool> choice) {
  auto session = session_.lock_checked();
  if (!session) return false;
  (*session)->pending_workflow_enhanced = choice;
  return true;
}

std::optional<bool> RunState::take_pending_workflow_enhanced() {
  auto session = session_.lock_checked();
  if (!session) return std::nullopt;
  return std::exchange((*session)->pending_workflow_enhanced, std::nullopt);
}

}  // namespace velkor::app
