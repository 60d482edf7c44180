// The run service's operations over its own state (run_state.hpp).
#include "app/run/run_state.hpp"

#include <utility>

namespace velkor::app::run {

namespace {

// Whole seconds from `stamp_ms` to now; -1 for 0 (never). A stamp in the future counts as 0.
std::int64_t seconds_since_stamp(std::uint64_t stamp_ms, const Clock& clock) {
  if (stamp_ms == 0) return -1;
  const auto now = static_cast<std::uint64_t>(now_unix_ms(clock));
  const std::uint64_t diff = now > stamp_ms ? now - stamp_ms : 0;
  return static_cast<std::int64_t>(diff / 1000);
}

}  // namespace

std::optional<std::string> RunService::mode() const {
  auto mode = state_->current_mode.read_checked();
  if (!mode) return std::nullopt;
  return std::string(**mode);
}

bool RunService::restore_mode(std::string mode) {
  auto cell = state_->current_mode.lock_checked();
  if (!cell) return false;
  **cell = std::move(mode);
  return true;
}

std::optional<session::SessionText> RunService::backed_up_conversation() const {
  auto session = state_->session.lock_checked();
  if (!session) return std::nullopt;
  return (*session)->backup;
}

void RunService::forget_pause() { state_->pause_flag->store(false); }
void RunService::clear_run_flags() {
  deps_.cancel.reset();
  forget_pause();
}

void RunService::forget_conversation() {
  if (auto session = state_->session.lock_checked()) {
    (*session)->backup.reset();
    (*session)->instruction.clear();
    (*session)->instruction_send_id.reset();
    (*session)->instruction_images.clear();
  }
  if (auto exec = state_->execution.lock_checked()) (*exec)->pending_retry.reset();
}

std::uint64_t RunService::completed_at_ms() const { return state_->completed_at_ms.load(); }
void RunService::record_process_start() {
  state_->process_started_at_ms.store(static_cast<std::uint64_t>(now_unix_ms(*state_->clock)));
}
void RunService::record_completion() {
  state_->completed_at_ms.store(static_cast<std::uint64_t>(now_unix_ms(*state_->clock)));
}

std::int64_t RunService::elapsed_since_process_start() const {
  return seconds_since_stamp(state_->process_started_at_ms.load(), *state_->clock);
}
std::int64_t RunService::elapsed_since_completion() const {
  return seconds_since_stamp(state_->completed_at_ms.load(), *state_->clock);
}

}  // namespace velkor::app::run
