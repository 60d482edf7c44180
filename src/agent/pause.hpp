#pragma once
// Pausing a running agent loop and answering the pause. The loops and the controllers (window commands,
// phone routes) never call each other: they meet in the pause answers of the run's prompt desk
// (prompt_desk.hpp) and in the run's pause and cancel flags. Each pause is named by an action id that reaches
// the user interface in an execution_paused event and comes back with the answer.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/events.hpp"
#include "utils/cancel.hpp"
#include "utils/clock.hpp"

namespace velkor {
class SharedSignals;
}  // namespace velkor

namespace velkor::agent {

// The user's answer to one pause: go on, go on with an added instruction, or stop gracefully.
struct PauseDecision {
  enum class Kind : std::uint8_t { Continue, Append, Terminate };
  Kind kind = Kind::Continue;
  std::string text;  // the instruction of Append; empty otherwise

  static PauseDecision resume() { return {Kind::Continue, {}}; }
  static PauseDecision append(std::string instruction) { return {Kind::Append, std::move(instruction)}; }
  static PauseDecision terminate() { return {Kind::Terminate, {}}; }
  bool operator==(const PauseDecision&) const = default;
};

// Stores an answer. Continue and Terminate replace whatever is pending for the id. Append is stored when
// nothing is; it is added to a pending Append after a line feed; it is dropped when Continue or
// Terminate is pending.
void set_pause_decision(const SharedSignals& signals, const std::string& action_id, PauseDecision decision);
// The pending answer, left in place.
std::optional<PauseDecision> peek_pause_decision(const SharedSignals& signals, const std::string& action_id);
// The pending answer, taken out.
std::optional<PauseDecision> check_pause_decision(const SharedSignals& signals, const std::string& action_id);

std::optional<std::string> get_pause_action_id(const SharedSignals& signals);
void set_pause_action_id(const SharedSignals& signals, std::string action_id);
// Pending answers stay.
void clear_pause_action_id(const SharedSignals& signals);

// Waits for the answer and consumes it, woken by set_pause_decision (never on a timer); Terminate when the
// run is stopped (the pending answer then stays), Continue when nobody answered within kAnswerLife (300 s
// on `clock`).
PauseDecision wait_for_pause_decision_global(const SharedSignals& signals, const std::string& action_id,
                                             std::stop_token stop, const Clock& clock = system_clock());

// ---- the two sides ----

// A loop's pause check point: nothing while the pause flag is clear. Otherwise it takes the announced
// pause id (or makes one of its own), announces the pause unless an answer is already waiting (a graceful
// stop), waits for the decision, clears the pause flag and hands the decision back to act on.
std::optional<PauseDecision> pause_checkpoint(const SharedSignals& signals, std::atomic<bool>& pause_flag,
                                              std::stop_token stop, EventEmitter* emitter,
                                              const Clock& clock = system_clock());

// A controller's pause: a fresh id becomes the pause id, the flag is set and the pause announced.
std::string request_pause(const SharedSignals& signals, std::atomic<bool>& pause_flag, EventEmitter* emitter);

// A controller's graceful stop: the Terminate answer is stored before the flag is set, so the loop finds
// it at its check point without announcing a pause. Returns the id.
std::string request_graceful_stop(const SharedSignals& signals, std::atomic<bool>& pause_flag);

}  // namespace velkor::agent
