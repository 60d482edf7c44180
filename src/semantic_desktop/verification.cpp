/*
 * Samples a desktop condition until it has held long enough or time runs out, and reports the
 * outcome as JSON. The tool entry point parses and validates the expectation, then hands it to the
 * verification loop. Each pass of the loop settles the window to look at, reads its tree on a pool
 * thread, and judges the tree into a status and reason. A run counter of satisfied passes decides
 * when to end. Failed or late reads become an undecided status and the loop goes on, while
 * cancellation or a failed candidate derivation ends it with an error.
 */
#include "semantic_desktop/verification.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "agent/desktop_approval.hpp"
#include "core/texts.hpp"
#include "desktop_automation/record_readers.hpp"
#include "semantic_desktop/entry.hpp"
#include "semantic_desktop/workflow_step.hpp"
#include "tools/registry.hpp"
#include "utils/blocking_pool.hpp"

namespace velkor::semantic_desktop {
namespace {

namespace da = desktop_automation;
using da::DesktopExpectation;
using da::StateCondition;
using da::StateStatus;

using ReadAnswer = std::expected<Observation, AutomationError>;

// Where a read on the pool leaves its answer. Shared: a read cut at the deadline still finishes into it.
struct ReadSlot {
  // Guards the answer, which stays empty until the pool task has finished, whether by result or by
  // error.
  std::mutex mutex;
  std::condition_variable_any done_cv;
  std::optional<ReadAnswer> answer;
};

// One read of `scope` on the backend's pool, waited for until `deadline` (on the backend's clock) or the
// caller's stop; nothing when it did not answer in time. A read given up on is asked to stop.
std::optional<ReadAnswer> read_until(const SemanticHandles& handles, const ObservationScope& scope,
                                     std::stop_token caller_stop, Clock::Steady::time_point deadline) {
  // Held by both this function and the task, because the task may still write its answer after
  // this function has given up and returned.
  auto slot = std::make_shared<ReadSlot>();
  std::stop_source read_stop;
  // Passes the caller's stop on to the read while this function waits. Declared after read_stop,
  // so it is destroyed first and never calls into a dead stop source.
  std::stop_callback follow(caller_stop, [&read_stop] { read_stop.request_stop(); });
  auto submitted = handles.pool().submit([source = handles.shared_source(), scope, stop = read_stop.get_token(), slot] {
    // The preset error is what remains when something other than a std::exception is thrown, so
    // the slot gets an answer on every path.
    ReadAnswer answer = std::unexpected(AutomationError(AutomationError::Kind::ObservationFailed, "the UI-tree adapter failed"));
    try {
      answer = source->observe(scope, stop);
    } catch (const std::exception& e) {
      answer = std::unexpected(AutomationError(AutomationError::Kind::ObservationFailed, e.what()));
    } catch (...) {
    }
    {
      std::lock_guard lock(slot->mutex);
      slot->answer = std::move(answer);
    }
    slot->done_cv.notify_all();
  });
  if (!submitted) return ReadAnswer(std::unexpected(AutomationError(AutomationError::Kind::ObservationFailed,
                                                                    submitted.error().to_string())));
  // A deadline already passed becomes a zero wait, which still takes an answer that is already
  // there.
  const auto left = std::max(deadline - handles.clock().now(), Clock::Steady::duration::zero());
  std::unique_lock lock(slot->mutex);
  slot->done_cv.wait_for(lock, caller_stop, left, [&] { return slot->answer.has_value(); });
  // The slot decides, not the reason the wait ended: an answer that came in together with a stop
  // or timeout is still used. The result has three forms: empty for no answer, an error for a
  // failed read, or the observation.
  if (slot->answer) return std::move(*slot->answer);
  read_stop.request_stop();
  return std::nullopt;
}

// Starts out as Unknown, so a sample counts as satisfied or unsatisfied only once something has
// established it.
struct Sample {
  StateStatus status = StateStatus::Unknown;
  std::string reason;
};

// The nodes of `observation` that answer to the expectation's locator, and whether every node had a
// locator of its own.
struct Matched {
  // Points into the observation's own node list, so the observation must outlive this and stay
  // unchanged.
  std::vector<const UiNode*> nodes;
  bool fully_located = true;
};

// True when the locator asks for something the plain name and role comparison in match_nodes
// cannot check.
bool locator_is_precise(const SemanticLocator& locator) {
  return locator.automation_id.has_value() || !locator.ancestor_chain.empty();
}

Matched match_nodes(const SemanticAdapter& adapter, const SemanticLocator& wanted, const Observation& observation,
                    const std::vector<ActionCandidate>& candidates) {
  // Ids of nodes whose action candidate has a matching locator: a second way to recognise a node
  // that has no locator itself.
  std::set<std::string> targets;
  for (const ActionCandidate& candidate : candidates) {
    if (!candidate.target) continue;
    if (const auto located = adapter.candidate_locator(candidate); located && locator_matches(wanted, *located))
      targets.insert(*candidate.target);
  }
  Matched matched;
  for (const UiNode& node : observation.nodes) {
    bool passes = false;
    if (const auto located = adapter.node_locator(observation, node)) {
      passes = locator_matches(wanted, *located);
    } else {
      matched.fully_located = false;
      // Without a node locator, a matching candidate is enough. Failing that, name and role are
      // compared, but only for an imprecise locator: a wanted name "Save" accepts a node of that
      // name, while "Save" plus an automation id does not, since the id cannot be confirmed.
      if (targets.contains(node.id)) {
        passes = true;
      } else if (!locator_is_precise(wanted)) {
        const bool name_ok = !wanted.accessible_name || node.accessible_name == wanted.accessible_name;
        const bool role_ok = !wanted.role || *wanted.role == node.role;
        passes = name_ok && role_ok;
      }
    }
    if (passes) matched.nodes.push_back(&node);
  }
  return matched;
}

// Judges one completed read; an error only when the adapter cannot derive candidates from it.
std::expected<Sample, std::string> judge(const SemanticAdapter& adapter, const DesktopExpectation& expectation,
                                         const Observation& observation) {
  auto candidates = adapter.derive_candidates("", observation);
  if (!candidates) return std::unexpected(candidates.error().display());
  const Matched matched = match_nodes(adapter, expectation.locator, observation, *candidates);

  Sample sample;
  // When the adapter says the observation does not cover the expectation, nothing is evaluated and
  // the status stays Unknown.
  if (adapter.covers_expectation(expectation, observation)) {
    DesktopExpectation within_window = expectation;
    within_window.locator.window_id.reset();
    within_window.locator.window_title.reset();
    sample.status = da::evaluate(within_window, observation, matched.nodes);
  }
  // One matched node with an untrusted value is enough to withdraw the verdict, whether it was
  // satisfied or unsatisfied.
  if (expectation.condition == StateCondition::ValueEquals &&
      std::ranges::any_of(matched.nodes, [&](const UiNode* node) { return !adapter.readback_trusted(*node); })) {
    sample.status = StateStatus::Unknown;
  }
  // Absence proves nothing when the adapter could not place every node and the locator is precise.
  if (!matched.fully_located && matched.nodes.empty() && locator_is_precise(expectation.locator))
    sample.status = StateStatus::Unknown;
  sample.reason = std::string(observation.incomplete ? kReasonPartialTree : kReasonReadback);
  return sample;
}

Json verification_object(StateStatus status, std::uint8_t stable, std::chrono::milliseconds elapsed,
                         std::string reason) {
  Json j = Json::object();
  j["status"] = da::enum_name(status);
  j["stable_samples"] = stable;
  j["elapsed_ms"] = std::max<std::int64_t>(elapsed.count(), 0);
  j["reason"] = std::move(reason);
  j["read_only"] = true;
  return j;
}

// Two sources can cancel: the caller's own stop, and the run signals where the backend has them.
bool cancelled(const SemanticBackend& backend, const CallerRun& caller) {
  if (caller.stop.stop_requested()) return true;
  const auto& signals = backend.run_signals();
  return signals && agent::desktop_approval::cancellation_requested(*signals, caller.stop);
}

}  // namespace

std::expected<Json, std::string> verify_expected_state(const std::optional<TargetService>& targets,
                                                       const SemanticBackend& backend, const CallerRun& caller,
                                                       const DesktopExpectation& expectation,
                                                       const ObservationScope& scope) {
  if (auto valid = da::validate(expectation); !valid) return std::unexpected(valid.error());
  const auto& handles = backend.handles();
  const Clock& clock = handles.clock();
  const auto start = clock.now();
  const auto deadline = start + std::chrono::milliseconds(expectation.timeout_ms);
  // With a timeout of 0 the deadline equals the start, which ends the loop after one pass; the
  // read then needs a bound of its own or it would get no time at all.
  const auto read_deadline = expectation.timeout_ms > 0 ? deadline : start + kSingleReadBound;

  Sample sample;
  std::uint8_t stable = 0;
  for (;;) {
    if (cancelled(backend, caller)) return std::unexpected(std::string(kVerifyCancelled));

    // Copied afresh on each pass, so a window resolved earlier does not carry over.
    ObservationScope current = scope;
    bool window_missing = false;
    bool read_wanted = true;
    if (targets) {
      const auto& locator = expectation.locator;
      auto resolved = targets->verification_scope(locator.app_id, locator.window_id, locator.window_title);
      // Three outcomes: an error leaves this pass undecided with the error as its reason, an empty
      // result means the window is absent, and a scope replaces the given one.
      if (!resolved) {
        sample.reason = std::move(resolved.error());
        read_wanted = false;
      } else if (!*resolved) {
        window_missing = true;
      } else {
        current = std::move(**resolved);
      }
    }

    if (window_missing) {
      // An absent window settles the pass without a read. It still counts as one sample, so
      // absence too must hold for the required run.
      sample.status = expectation.condition == StateCondition::WindowAbsent ? StateStatus::Satisfied
                                                                              : StateStatus::Unsatisfied;
      sample.reason = std::string(kReasonWindowGone);
    } else if (read_wanted) {
      // Every read covers the whole window from the top of the tree.
      current.subtree_id.reset();
      current.scope_offset = 0;
      auto read = read_until(handles, current, caller.stop, read_deadline);
      if (!read) {
        sample = {.status = StateStatus::Unknown, .reason = std::string(kReasonReadTimeout)};
      } else if (!*read) {
        sample = {.status = StateStatus::Unknown, .reason = read->error().display()};
      } else {
        auto judged = judge(handles.adapter(), expectation, **read);
        if (!judged) return std::unexpected(std::move(judged.error()));
        sample = std::move(*judged);
      }
    } else {
      sample.status = StateStatus::Unknown;
    }

    if (sample.status == StateStatus::Satisfied) {
      // Stops at 255, as one more would wrap the 8-bit counter to 0 and lose the run.
      if (stable < 255) ++stable;
    } else {
      // Only consecutive passes count: with 2 required, satisfied, unknown, satisfied, satisfied
      // gives 1, 0, 1, 2.
      stable = 0;
    }
    // Tested before the deadline, so a pass that completes the run succeeds even if time ran out
    // during it.
    if (stable >= expectation.stable_samples) break;
    const auto now = clock.now();
    if (now >= deadline) {
      // A run cut short is not reported as satisfied: with 3 required and 2 reached, the status is
      // Unknown and stable_samples is 2.
      if (sample.status == StateStatus::Satisfied) sample = {.status = StateStatus::Unknown, .reason = std::string(kReasonNotStable)};
      break;
    }
    // The pause is cut to the time left: 40 ms before the deadline it lasts 40 ms, not 125.
    clock.sleep_for(std::min<Clock::Steady::duration>(kVerifyPause, deadline - now), caller.stop);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
  return verification_object(sample.status, stable, elapsed, std::move(sample.reason));
}

std::optional<TargetService> verification_targets(const tools::ToolRegistry& registry) {
  auto service = registry.target_service();
  // Either level being empty gives none, and verification then reads its scope without resolving a
  // window.
  if (!service || !*service) return std::nullopt;
  return TargetService(**service);
}

tools::ToolOutcome verify_state_tool(const SemanticBackend& backend, const tools::ToolRegistry& registry,
                                     const Json& arguments, const CallerRun& caller) {
  const Json& given = arguments.is_object() && arguments.contains("expectation") ? arguments.at("expectation") : arguments;
  auto expectation = da::read_desktop_expectation(given);
  if (!expectation) return fail_with(render(TextCode::SemExpectationInvalid, {expectation.error()}));
  // Both refusals come before clear_space, so an invalid expectation leaves the stored action
  // space in place.
  if (auto valid = da::validate(*expectation); !valid) return fail_with(std::move(valid.error()));

  ObservationScope scope;
  scope.app_id = expectation->locator.app_id;
  scope.delivery_mode = DeliveryMode::Auto;
  // A state check makes the latest observation's token useless: the model observes again before acting.
  backend.clear_space();
  auto verified = verify_expected_state(verification_targets(registry), backend, caller, *expectation, scope);
  if (!verified) return answer_failed(std::move(verified.error()));
  return succeed_with(*verified);
}

}  // namespace velkor::semantic_desktop
