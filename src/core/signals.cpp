#include "core/signals.hpp"

#include <algorithm>
#include <limits>

namespace velkor {

std::uint8_t SharedSignals::execution_stage() const { return read()->execution_stage; }

namespace {

std::uint64_t start_stamp(const Clock& clock) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(now_unix_ms(clock), 0));
}

}  // namespace

std::uint8_t SharedSignals::set_execution_stage(std::uint8_t stage, const Clock& clock) const {
  std::uint8_t old = kStageIdle;
  std::uint64_t seq = 0;
  {
    auto g = write();
    old = g->execution_stage;
    g->execution_stage = stage;
    if (old != stage) seq = ++g->execution_stage_seq;
    if (old == kStageIdle && stage == kStageRunning) {
      g->execution_started_at_ms = start_stamp(clock);
      g->execution_tool_calls = 0;
    } else if (stage == kStageIdle) {
      g->execution_started_at_ms.reset();
      g->execution_tool_calls = 0;
    }
  }
  if (old != stage) tell_stage(stage, seq);
  return old;
}

bool SharedSignals::claim_running(const Clock& clock) const {
  std::uint64_t seq = 0;
  {
    auto g = write();
    if (g->execution_stage != kStageIdle) return false;
    g->execution_stage = kStageRunning;
    seq = ++g->execution_stage_seq;
    g->execution_started_at_ms = start_stamp(clock);
    g->execution_tool_calls = 0;
  }
  tell_stage(kStageRunning, seq);
  return true;
}

void SharedSignals::on_stage_change(StageListener listener) const {
  std::lock_guard lock(listeners_->mutex);
  listeners_->all.push_back(std::move(listener));
}

void SharedSignals::tell_stage(std::uint8_t stage, std::uint64_t seq) const {
  std::vector<StageListener> all;
  {
    std::lock_guard lock(listeners_->mutex);
    all = listeners_->all;
  }
  for (const auto& listener : all) listener(stage, seq);
}

std::optional<std::uint64_t> SharedSignals::execution_started_at_ms() const {
  return read()->execution_started_at_ms;
}

std::uint64_t SharedSignals::execution_tool_calls() const { return read()->execution_tool_calls; }

std::uint64_t SharedSignals::inc_execution_tool_calls() const {
  auto g = write();
  if (g->execution_tool_calls != std::numeric_limits<std::uint64_t>::max()) ++g->execution_tool_calls;
  return g->execution_tool_calls;
}

bool SharedSignals::wait_until_idle(std::chrono::nanoseconds limit, std::chrono::nanoseconds poll,
                                    const Clock& clock) const {
  const auto deadline = clock.now() + limit;
  for (;;) {
    if (execution_stage() == kStageIdle) return true;
    if (clock.now() >= deadline) return false;
    clock.sleep_for(poll);
  }
}

agent::PromptDesk& SharedSignals::prompt_desk(std::shared_ptr<agent::PromptDesk> (*make)()) const {
  std::call_once(prompt_desk_->made, [&] { prompt_desk_->desk = make(); });
  return *prompt_desk_->desk;
}

}  // namespace velkor
