#pragma once
// The three faces of a platform's UI-tree adapter (UI Automation, an accessibility bus) as the semantic
// desktop backend uses them. This program ships no implementation: a platform that has one installs a
// backend built over it, and until then the semantic tools say the platform offers none.
//
// Every operation blocks its calling thread, as the program's other outbound calls do; a read or an action
// ends its waits early when `stop` is requested. The backend calls them on its blocking pool, never while
// it holds one of its locks.

#include <expected>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "desktop_automation/expectation.hpp"
#include "desktop_automation/types.hpp"

namespace velkor::semantic_desktop {

using desktop_automation::ActionCandidate;
using desktop_automation::ActionReceipt;
using desktop_automation::AutomationError;
using desktop_automation::ExecutionInput;
using desktop_automation::NativeAction;
using desktop_automation::Observation;
using desktop_automation::ObservationScope;
using desktop_automation::SemanticLocator;
using desktop_automation::UiNode;

using desktop_automation::DesktopExpectation;

// The read that holds a located element, and the scope that read covered.
struct LocatedObservation {
  Observation observation;
  ObservationScope scope;
};

class ObservationSource {
 public:
  virtual ~ObservationSource() = default;
  // Reads the scope's tree. No subtree and offset 0 read the whole window from the top; a read cut short at
  // its node bound is marked incomplete; every read carries its own revision.
  [[nodiscard]] virtual std::expected<Observation, AutomationError> observe(const ObservationScope& scope,
                                                                            std::stop_token stop) const = 0;
  // Finds a saved locator's element; an error when it is not there.
  [[nodiscard]] virtual std::expected<LocatedObservation, AutomationError> locate(const SemanticLocator& locator,
                                                                                  std::stop_token stop) const = 0;
  // Reads the part of `scope` that holds the locator's element.
  [[nodiscard]] virtual std::expected<LocatedObservation, AutomationError> observe_locator(
      const SemanticLocator& locator, const ObservationScope& scope, std::stop_token stop) const = 0;
};

// Turns reads into candidates and locators and judges read-backs. Pure computation on what it is given.
class SemanticAdapter {
 public:
  virtual ~SemanticAdapter() = default;
  // 1 to 4096 candidates with non-blank unique ids, each stamped with the read's revision, in offer order.
  // The goal text only shapes and explains them.
  [[nodiscard]] virtual std::expected<std::vector<ActionCandidate>, AutomationError> derive_candidates(
      std::string_view goal, const Observation& observation) const = 0;
  // Nothing for a candidate without a stable address (it then has no saveable step).
  virtual std::optional<SemanticLocator> candidate_locator(const ActionCandidate& candidate) const = 0;
  virtual std::optional<SemanticLocator> node_locator(const Observation& observation, const UiNode& node) const = 0;
  // Whether the node's read-back value can be believed.
  virtual bool readback_trusted(const UiNode& node) const = 0;
  // Whether the read may be judged against the expectation at all.
  virtual bool covers_expectation(const DesktopExpectation& expectation, const Observation& observation) const = 0;
  // The one candidate for `action` on the located element; never acts.
  [[nodiscard]] virtual std::expected<ActionCandidate, AutomationError> resolve_locator(
      const SemanticLocator& locator, NativeAction action, const Observation& observation,
      const ExecutionInput& input) const = 0;
};

class ActionExecutor {
 public:
  virtual ~ActionExecutor() = default;
  // Performs one native action on a fresh read. An execution-failed error carries an encoded desktop action
  // error when the executor knows how far the action got.
  [[nodiscard]] virtual std::expected<ActionReceipt, AutomationError> execute(const Observation& fresh,
                                                                              const ActionCandidate& candidate,
                                                                              const ExecutionInput& input,
                                                                              std::stop_token stop) const = 0;
};

}  // namespace velkor::semantic_desktop
