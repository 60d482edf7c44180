#pragma once
// The session refine: the agent of the current mode condenses its whole conversation into a summary on the
// user's request; the summary replaces the conversation's history (or is appended to a conversation refined
// before), the conversation is mirrored, and the user is told how many messages were condensed. While it
// runs, the windows see the summary being written and anything a tool call would show (RefineStreamFilter).

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/events.hpp"
#include "app/run_stage.hpp"
#include "core/model_types.hpp"
#include "core/texts.hpp"
#include "app/shelf/agent_slots.hpp"
#include "utils/locked.hpp"

namespace velkor {
class AutomationGate;
}
namespace velkor::app::shelf {
class Shelf;
}

namespace velkor::app::interaction {

// The fixed instruction sent to the agent as an internal user message.
extern const std::string_view kRefineInstruction;

struct RefineReply {
  std::string text;
  bool success = false;
};

// Runs one turn of the agent of `agent` on the instruction (appended as an internal user message) with its
// events going to `sink`, bounded by `limit`; the run area installs the real one. A coded error on failure
// or time-out (RefineTimedOut). The reply's text never holds a sensitive answer the user gave that agent.
using RefineRunner = std::function<std::expected<RefineReply, CodedError>(
    shelf::AgentKind agent, std::string_view instruction, std::shared_ptr<agent::EventEmitter> sink,
    std::chrono::seconds limit)>;

// Where the run area installs its runner once it exists: the command is registered before the agents'
// owner is built, so it reads the slot when it is called.
class RefineRunnerSlot {
 public:
  void install(RefineRunner runner) { *runner_.lock() = std::move(runner); }
  RefineRunner get() const { return *runner_.lock(); }

 private:
  mutable Locked<RefineRunner> runner_;
};

// What the refine's time limit depends on: where the model is served, by which provider (the local
// provider's server counts as local wherever it is named, as its transport waits for it) and its
// configured time-out.
struct RefineConnection {
  std::string base_url;
  std::uint64_t timeout_secs = 300;
  std::optional<ProviderKind> provider_kind;
};

// The time limit of a refine run: `fallback` for a remote model; a local model, which may first have to
// load, gets its configured time-out (at least the local floor of 900 s) plus 60 s.
std::chrono::seconds refine_time_limit(const std::optional<RefineConnection>& connection, std::chrono::seconds fallback);

// Whether a session refine runs now: the refines of the front doors that share one take turns.
class RefineTurns {
 public:
  // Takes the turn; false while another refine has it.
  bool begin() {
    bool expected = false;
    return running_.compare_exchange_strong(expected, true);
  }
  void end() { running_.store(false); }
  bool active() const { return running_.load(); }

 private:
  std::atomic<bool> running_{false};
};

struct RefineDeps {
  // The run stage, taken from the run service for the whole refine; empty: every refine is refused as if a
  // run held it.
  StageClaim claim_stage;
  std::shared_ptr<AutomationGate> gate;
  std::shared_ptr<shelf::Shelf> shelf;
  RefineRunner runner;  // empty: the slot's runner
  std::shared_ptr<RefineRunnerSlot> runner_slot;  // null or empty: no agent can run
  // The refine's own events and, filtered, the run's; null: the shelf's sink at the time of the call.
  std::shared_ptr<agent::EventEmitter> events;
  std::shared_ptr<agent::EventEmitter> run_events;
  std::function<void()> clear_run_flags;  // cancel and pause flags
  std::chrono::seconds leader_limit{90};
  std::chrono::seconds workflow_limit{60};
  // The connection of the model the mode runs on at the moment (its base URL, provider and configured
  // time-out); none: the limits above.
  std::function<std::optional<RefineConnection>(shelf::AgentKind)> connection;
  // The turns refines take, whichever front door started them: the doors share them, so a second refine
  // is told a refine is under way and every door's status shows the other's. Null: turns of its own.
  std::shared_ptr<RefineTurns> turns;
};

// The session refine of one front door (the window's command, the phone's route). Refines take turns on
// the shared in-progress flag; the execution lease keeps them apart from every other run.
class SessionRefine {
 public:
  explicit SessionRefine(RefineDeps deps)
      : deps_(std::move(deps)), turns_(deps_.turns ? deps_.turns : std::make_shared<RefineTurns>()) {}
  SessionRefine(const SessionRefine&) = delete;
  SessionRefine& operator=(const SessionRefine&) = delete;

  // Answers the confirmation (RefineDone's words) or why there was none: Refine* codes, the gate's refusal
  // as Detail.
  std::expected<std::string, CodedError> run() const;
  // Whether a refine is running now, started through this door or another sharing its flag.
  bool active() const { return turns_->active(); }

 private:
  RefineDeps deps_;
  std::shared_ptr<RefineTurns> turns_;
};

}  // namespace velkor::app::interaction
