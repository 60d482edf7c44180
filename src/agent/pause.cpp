#include "agent/pause.hpp"

#include <utility>

#include "agent/pending_approvals.hpp"
#include "agent/prompt_desk.hpp"
#include "utils/uuid.hpp"

namespace velkor::agent {

void set_pause_decision(const SharedSignals& signals, const std::string& action_id, PauseDecision decision) {
  auto& desk = prompt_desk(signals);
  {
    auto pauses = desk.pauses.lock();
    auto& pending = pauses->pending;
    auto it = pending.find(action_id);
    if (decision.kind != PauseDecision::Kind::Append || it == pending.end()) {
      pending.insert_or_assign(action_id, std::move(decision));
    } else if (it->second.kind == PauseDecision::Kind::Append) {
      // Two instructions given before the loop looked are both kept; an instruction after a stop or a
      // resume has nothing left to add to.
      it->second.text.append("\n").append(decision.text);
    }
  }
  desk.waits->wake();
}

std::optional<PauseDecision> peek_pause_decision(const SharedSignals& signals, const std::string& action_id) {
  auto pauses = prompt_desk(signals).pauses.read();
  auto it = pauses->pending.find(action_id);
  if (it == pauses->pending.end()) return std::nullopt;
  return it->second;
}

std::optional<PauseDecision> check_pause_decision(const SharedSignals& signals, const std::string& action_id) {
  auto node = prompt_desk(signals).pauses.lock()->pending.extract(action_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::optional<std::string> get_pause_action_id(const SharedSignals& signals) {
  return prompt_desk(signals).pauses.read()->action_id;
}

void set_pause_action_id(const SharedSignals& signals, std::string action_id) {
  prompt_desk(signals).pauses.lock()->action_id = std::move(action_id);
}

void clear_pause_action_id(const SharedSignals& signals) {
  prompt_desk(signals).pauses.lock()->action_id.reset();
}

PauseDecision wait_for_pause_decision_global(const SharedSignals& signals, const std::string& action_id,
                                             std::stop_token stop, const Clock& clock) {
  auto outcome = wait_for_answer(signals, clock, std::move(stop), [&] { return check_pause_decision(signals, action_id); });
  if (auto* decision = std::get_if<PauseDecision>(&outcome)) return std::move(*decision);
  return std::holds_alternative<PollCancelled>(outcome) ? PauseDecision::terminate() : PauseDecision::resume();
}

std::optional<PauseDecision> pause_checkpoint(const SharedSignals& signals, std::atomic<bool>& pause_flag,
                                              std::stop_token stop, EventEmitter* emitter, const Clock& clock) {
  if (!pause_flag.load()) return std::nullopt;
  // A pause id of the loop's own making is not stored: only controllers announce pause ids.
  const std::optional<std::string> announced = get_pause_action_id(signals);
  const std::string action_id = announced ? *announced : new_uuid_v4();
  if (emitter != nullptr && !peek_pause_decision(signals, action_id)) {
    emitter->emit(events::ExecutionPaused{.action_id = action_id});
  }
  PauseDecision decision = wait_for_pause_decision_global(signals, action_id, std::move(stop), clock);
  pause_flag.store(false);
  return decision;
}

std::string request_pause(const SharedSignals& signals, std::atomic<bool>& pause_flag, EventEmitter* emitter) {
  std::string action_id = new_uuid_v4();
  set_pause_action_id(signals, action_id);
  pause_flag.store(true);
  if (emitter != nullptr) emitter->emit(events::ExecutionPaused{.action_id = action_id, .requested = true});
  return action_id;
}

std::string request_graceful_stop(const SharedSignals& signals, std::atomic<bool>& pause_flag) {
  std::string action_id = new_uuid_v4();
  set_pause_action_id(signals, action_id);
  set_pause_decision(signals, action_id, PauseDecision::terminate());
  pause_flag.store(true);
  return action_id;
}

}  // namespace velkor::agent
