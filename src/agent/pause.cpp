#include "agent/pause.hpp"

#include <unordered_map>
#include <utility>

#include "agent/pending_approvals.hpp"
#include "utils/uuid.hpp"

namespace velkor::agent {
namespace {

// Kept inside the run signals, under their lock. Answers have no expiry: one stays until a wait for its
// id consumes it.
struct PauseStore {
  std::optional<std::string> action_id;
  std::unordered_map<std::string, PauseDecision> pending;
};

}  // namespace

void set_pause_decision(const SharedSignals& signals, const std::string& action_id, PauseDecision decision) {
  {
    auto guard = signals.write();
    auto& pending = guard->extension<PauseStore>().pending;
    auto it = pending.find(action_id);
    if (decision.kind != PauseDecision::Kind::Append || it == pending.end()) {
      pending.insert_or_assign(action_id, std::move(decision));
    } else if (it->second.kind == PauseDecision::Kind::Append) {
      // Two instructions given before the loop looked are both kept; an instruction after a stop or a
      // resume has nothing left to add to.
      it->second.text.append("\n").append(decision.text);
    }
  }
  signals.wake_answer_waits();
}

std::optional<PauseDecision> peek_pause_decision(const SharedSignals& signals, const std::string& action_id) {
  auto guard = signals.read();
  const PauseStore* store = guard->find_extension<PauseStore>();
  if (store == nullptr) return std::nullopt;
  auto it = store->pending.find(action_id);
  if (it == store->pending.end()) return std::nullopt;
  return it->second;
}

std::optional<PauseDecision> check_pause_decision(const SharedSignals& signals, const std::string& action_id) {
  auto guard = signals.write();
  auto& pending = guard->extension<PauseStore>().pending;
  auto node = pending.extract(action_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::optional<std::string> get_pause_action_id(const SharedSignals& signals) {
  auto guard = signals.read();
  const PauseStore* store = guard->find_extension<PauseStore>();
  return store == nullptr ? std::nullopt : store->action_id;
}

void set_pause_action_id(const SharedSignals& signals, std::string action_id) {
  auto guard = signals.write();
  guard->extension<PauseStore>().action_id = std::move(action_id);
}

void clear_pause_action_id(const SharedSignals& signals) {
  auto guard = signals.write();
  guard->extension<PauseStore>().action_id.reset();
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
