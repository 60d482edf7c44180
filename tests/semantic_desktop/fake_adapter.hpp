#pragma once
// A scripted UI-tree adapter for the semantic desktop tests: the source answers the reads it was given, in
// order, each written as a small JSON tree; the adapter offers one invoke candidate per node unless a test
// scripts the candidates itself.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "semantic_desktop/adapter.hpp"

namespace velkor::semantic_desktop::testing {

// {"app": {"id", "display_name"}, "window": {"id", "title"}, "revision", "captured_at_ms", "incomplete",
//  "nodes": [{"id", "role", "name", "automation_id", "value" (its fingerprint is kept), "checked", "selected",
//  "expanded", "focused", "enabled" (true), "visible" (true), "protected", "actions"}]}; missing members
// keep their defaults. Throws on a malformed fixture.
Observation tree(std::string_view json);

// `count` candidates "c0", "c1", ... of the observation's revision, each an invoke with a short description.
std::vector<ActionCandidate> numbered_candidates(const Observation& observation, std::size_t count);

class FakeSource final : public ObservationSource {
 public:
  void push(std::expected<Observation, AutomationError> read);
  // The threads the reads ran on, and the scopes they were asked for, in order.
  std::vector<std::thread::id> read_threads() const;
  std::vector<ObservationScope> read_scopes() const;
  std::size_t reads_left() const;
  // The read observe_locator answers next (after it, it answers "element not found"), with the scope the
  // read covered; the locators and scopes it was asked for.
  void push_located(std::expected<LocatedObservation, AutomationError> read);
  std::vector<std::pair<SemanticLocator, ObservationScope>> locator_reads() const;

  std::expected<Observation, AutomationError> observe(const ObservationScope& scope, std::stop_token stop) const override;
  std::expected<LocatedObservation, AutomationError> locate(const SemanticLocator& locator,
                                                            std::stop_token stop) const override;
  std::expected<LocatedObservation, AutomationError> observe_locator(const SemanticLocator& locator,
                                                                     const ObservationScope& scope,
                                                                     std::stop_token stop) const override;

 private:
  mutable std::mutex mutex_;
  mutable std::deque<std::expected<Observation, AutomationError>> reads_;
  mutable std::vector<std::thread::id> threads_;
  mutable std::vector<ObservationScope> scopes_;
  mutable std::deque<std::expected<LocatedObservation, AutomationError>> located_;
  mutable std::vector<std::pair<SemanticLocator, ObservationScope>> locator_reads_;
};

class FakeAdapter final : public SemanticAdapter {
 public:
  using Script = std::function<std::expected<std::vector<ActionCandidate>, AutomationError>(const Observation&)>;
  // Replaces the one-candidate-per-node derivation.
  void script(Script script);
  // Makes readback_trusted false for every node.
  void distrust_readback();

  std::expected<std::vector<ActionCandidate>, AutomationError> derive_candidates(
      std::string_view goal, const Observation& observation) const override;
  // resolve_locator: the one derived candidate whose target is the locator's automation id and whose kind
  // is named like the action; an error for none or several.
  // A locator for candidates that act on a node, with the native action of the kind's name; none otherwise.
  std::optional<SemanticLocator> candidate_locator(const ActionCandidate& candidate) const override;
  std::optional<SemanticLocator> node_locator(const Observation& observation, const UiNode& node) const override;
  bool readback_trusted(const UiNode& node) const override;
  bool covers_expectation(const DesktopExpectation& expectation, const Observation& observation) const override;
  std::expected<ActionCandidate, AutomationError> resolve_locator(const SemanticLocator& locator, NativeAction action,
                                                                  const Observation& observation,
                                                                  const ExecutionInput& input) const override;

 private:
  mutable std::mutex mutex_;
  Script script_;
  bool distrust_ = false;
};

// Refuses every action: nothing in these tests may act.
class RefusingExecutor final : public ActionExecutor {
 public:
  std::expected<ActionReceipt, AutomationError> execute(const Observation& fresh, const ActionCandidate& candidate,
                                                        const ExecutionInput& input, std::stop_token stop) const override;
};

// Records every action it is asked for and answers what the script says (by default a receipt of a
// sent action for the candidate it was given).
class ScriptedExecutor final : public ActionExecutor {
 public:
  using Script = std::function<std::expected<ActionReceipt, AutomationError>(
      const Observation& fresh, const ActionCandidate& candidate, const ExecutionInput& input)>;
  struct Call {
    Observation fresh;
    ActionCandidate candidate;
    ExecutionInput input;
  };
  explicit ScriptedExecutor(Script script = {});
  std::vector<Call> calls() const;

  std::expected<ActionReceipt, AutomationError> execute(const Observation& fresh, const ActionCandidate& candidate,
                                                        const ExecutionInput& input, std::stop_token stop) const override;

 private:
  Script script_;
  mutable std::mutex mutex_;
  mutable std::vector<Call> calls_;
};

}  // namespace velkor::semantic_desktop::testing
