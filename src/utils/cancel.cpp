#include "utils/cancel.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "utils/uuid.hpp"

namespace velkor {

// ---- StopSource -------------------------------------------------------------------------------------------

struct StopSource::State {
  struct Forward {
    std::stop_source target;
    void operator()() noexcept { target.request_stop(); }
  };

  std::stop_source source;
  // Registered on the parent's token; deregistered when this state goes, so a parent outliving many
  // children does not collect their callbacks.
  std::optional<std::stop_callback<Forward>> link;
};

StopSource::StopSource() : state_(std::make_shared<State>()) {}

StopSource StopSource::linked_to(std::stop_token parent) {
  StopSource out;
  if (parent.stop_possible()) out.state_->link.emplace(std::move(parent), State::Forward{out.state_->source});
  return out;
}

bool StopSource::request_stop() const noexcept { return state_->source.request_stop(); }
bool StopSource::stop_requested() const noexcept { return state_->source.stop_requested(); }
std::stop_token StopSource::token() const noexcept { return state_->source.get_token(); }

bool wait_for_stop(const std::stop_token& token, std::chrono::nanoseconds timeout) {
  if (token.stop_requested()) return true;
  if (!token.stop_possible()) return false;
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // A span that would carry the monotonic clock past its last instant has no deadline to wait for.
  if (timeout > std::chrono::nanoseconds::max() - std::chrono::steady_clock::now().time_since_epoch()) {
    cv.wait(lock, token, [] { return false; });
    return true;
  }
  return cv.wait_for(lock, token, timeout, [] { return false; }) || token.stop_requested();
}

bool wait_for_stop_until(const std::stop_token& token, std::chrono::system_clock::time_point deadline) {
  if (token.stop_requested()) return true;
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  if (!token.stop_possible()) {
    // Nothing can wake it early: a wait on the wall clock's deadline, as below.
    while (std::chrono::system_clock::now() < deadline) cv.wait_until(lock, deadline);
    return false;
  }
  // A deadline on the system clock is waited for on the wall clock itself (not converted into a time
  // span of the monotonic clock), so it ends once the wall clock reaches it, after a suspend too.
  return cv.wait_until(lock, token, deadline, [] { return false; }) || token.stop_requested();
}

// ---- RunCtx -------------------------------------------------------------------------------------------

RunCtx::RunCtx() : RunCtx(new_uuid_v4(), StopSource(), std::nullopt) {}

RunCtx::RunCtx(std::string run_id, StopSource stop, std::optional<std::string> execution_owner)
    : run_id_(std::move(run_id)), stop_(std::move(stop)), execution_owner_(std::move(execution_owner)) {}

RunCtx RunCtx::with_owner(std::optional<std::string> execution_owner) const {
  return RunCtx(run_id_, stop_, std::move(execution_owner));
}

RunCtx RunCtx::child() const { return RunCtx(run_id_, stop_.child(), execution_owner_); }

// ---- CancelFlag -------------------------------------------------------------------------------------------

struct CancelFlag::State {
  std::mutex mutex;
  StopSource generation;  // guarded by mutex
  bool claimed = false;   // a run has begun on `generation`
  // Calls that began while `generation` stood stopped: the next cancel() reaches them. Guarded by mutex.
  std::optional<StopSource> late;
};

CancelFlag::CancelFlag() : state_(std::make_shared<State>()) {}

void CancelFlag::cancel() const {
  StopSource current;
  std::optional<StopSource> late;
  {
    std::lock_guard lock(state_->mutex);
    current = state_->generation;
    late = state_->late;
  }
  // Outside the lock: the stop callbacks run here and may call back into the flag.
  current.request_stop();
  if (late) late->request_stop();
}

void CancelFlag::reset() const {
  std::lock_guard lock(state_->mutex);
  if (state_->generation.stop_requested()) {
    state_->generation = StopSource();
    state_->claimed = false;
  }
}

bool CancelFlag::is_cancelled() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->generation.stop_requested();
}

bool CancelFlag::wait_for(std::chrono::nanoseconds timeout) const { return wait_for_stop(token(), timeout); }

std::stop_token CancelFlag::token() const {
  std::lock_guard lock(state_->mutex);
  return state_->generation.token();
}

std::stop_token CancelFlag::call_token() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->generation.stop_requested()) return state_->generation.token();
  if (!state_->late || state_->late->stop_requested()) state_->late = StopSource();
  return state_->late->token();
}

RunCtx CancelFlag::begin_run(std::optional<std::string> execution_owner) const {
  std::lock_guard lock(state_->mutex);
  if (state_->claimed) {
    const bool raised = state_->generation.stop_requested();
    state_->generation = StopSource();
    if (raised) state_->generation.request_stop();
  }
  state_->claimed = true;
  return RunCtx(new_uuid_v4(), state_->generation, std::move(execution_owner));
}

}  // namespace velkor
