/*
 * Stands in for the desktop in tests with prepared answers: trees parsed from JSON, candidates
 * derived from their nodes, and executors that refuse or record. A test first queues reads with
 * push or push_located and may set a script; each later observe or observe_locator call then uses
 * up one queued read, and the adapter turns an observation into candidates, candidates into
 * locators and locators back into candidates. Locators carry node ids, which is what lets
 * resolve_locator find a candidate again. The source, the adapter and the scripted executor each
 * guard their changing state with a mutex of their own.
 */
#include "fake_adapter.hpp"

#include <stdexcept>

#include "core/bounded_json.hpp"
#include "desktop_automation/types.hpp"

namespace velkor::semantic_desktop::testing {

namespace da = desktop_automation;

Observation tree(std::string_view json) {
  auto parsed = parse_bounded_json(json);
  if (!parsed) throw std::invalid_argument("fixture tree: " + parsed.error().to_string());
  const Json& j = *parsed;
  Observation o;
  o.source_id = "fake";
  if (j.contains("app")) o.app = {.id = j["app"].value("id", ""), .display_name = j["app"].value("display_name", "")};
  if (j.contains("window")) o.window = {.id = j["window"].value("id", ""), .title = j["window"].value("title", "")};
  // The typed default matters: value() returns the type of its default, so a plain 1 would read
  // the revision as an int and cut large numbers.
  o.revision = j.value("revision", std::uint64_t{1});
  o.source_stamp = j.value("captured_at_ms", std::uint64_t{0});
  o.incomplete = j.value("incomplete", false);
  for (const Json& n : j.value("nodes", Json::array())) {
    UiNode node;
    // The id is the one member a node must have: at() throws when it is missing, while the others
    // fall back to a default or stay unset.
    node.id = n.at("id").get<std::string>();
    // An absent role reads as other, but a misspelt one throws, so a typo in a fixture cannot
    // quietly become a default.
    const auto role = da::enum_from_name<da::UiRole>(n.value("role", "other"));
    if (!role) throw std::invalid_argument("fixture tree: unknown role");
    node.role = *role;
    if (n.contains("name")) node.accessible_name = n["name"].get<std::string>();
    if (n.contains("automation_id")) node.automation_id = n["automation_id"].get<std::string>();
    if (n.contains("value")) node.value = da::value_fingerprint(n["value"].get<std::string>());
    // Each key is paired with the address of the field it fills. A key that the fixture leaves out
    // does not touch its field, so no false is written for a state nobody gave.
    for (const auto& [key, state] : {std::pair{"checked", &node.checked}, std::pair{"selected", &node.selected},
                                     std::pair{"expanded", &node.expanded}}) {
      if (n.contains(key)) *state = n[key].get<bool>();
    }
    node.focused = n.value("focused", false);
    node.enabled = n.value("enabled", true);
    node.visible = n.value("visible", true);
    node.value_protected = n.value("protected", false);
    for (const Json& action : n.value("actions", Json::array())) {
      const auto native = da::enum_from_name<da::NativeAction>(action.get<std::string>());
      if (!native) throw std::invalid_argument("fixture tree: unknown action");
      node.supported_actions.push_back(*native);
    }
    o.nodes.push_back(std::move(node));
  }
  return o;
}

// These have no target, so candidate_locator gives no locator for them and resolve_locator passes
// over them. A count of 0 gives an empty list.
std::vector<ActionCandidate> numbered_candidates(const Observation& observation, std::size_t count) {
  std::vector<ActionCandidate> candidates;
  candidates.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    candidates.push_back(ActionCandidate{.id = "c" + std::to_string(i),
                                         .observation_revision = observation.revision,
                                         .target = std::nullopt,
                                         .kind = da::kind::Invoke{},
                                         .public_description = "press " + std::to_string(i),
                                         .local_risk = da::RiskClass::Reversible,
                                         .preconditions = {},
                                         .expected_effects = {}});
  }
  return candidates;
}

void FakeSource::push(std::expected<Observation, AutomationError> read) {
  std::lock_guard lock(mutex_);
  reads_.push_back(std::move(read));
}

std::vector<std::thread::id> FakeSource::read_threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

std::vector<ObservationScope> FakeSource::read_scopes() const {
  std::lock_guard lock(mutex_);
  return scopes_;
}

std::size_t FakeSource::reads_left() const {
  std::lock_guard lock(mutex_);
  return reads_.size();
}

std::expected<Observation, AutomationError> FakeSource::observe(const ObservationScope& scope, std::stop_token) const {
  std::lock_guard lock(mutex_);
  // The call is recorded before the queue is looked at, so a read that finds nothing is recorded
  // too: with one read pushed and two calls made, read_threads and read_scopes have two entries
  // each, and the second call gets the error.
  threads_.push_back(std::this_thread::get_id());
  scopes_.push_back(scope);
  if (reads_.empty()) {
    return std::unexpected(AutomationError(AutomationError::Kind::ObservationFailed, "no scripted read left"));
  }
  // Moved out before pop_front, which destroys the front element.
  auto read = std::move(reads_.front());
  reads_.pop_front();
  return read;
}

// Refuses whatever was queued: reads given to push_located are answered by observe_locator only.
std::expected<LocatedObservation, AutomationError> FakeSource::locate(const SemanticLocator&, std::stop_token) const {
  return std::unexpected(AutomationError(AutomationError::Kind::ObservationFailed, "element not found"));
}

void FakeSource::push_located(std::expected<LocatedObservation, AutomationError> read) {
  std::lock_guard lock(mutex_);
  located_.push_back(std::move(read));
}

std::vector<std::pair<SemanticLocator, ObservationScope>> FakeSource::locator_reads() const {
  std::lock_guard lock(mutex_);
  return locator_reads_;
}

std::expected<LocatedObservation, AutomationError> FakeSource::observe_locator(const SemanticLocator& locator,
                                                                               const ObservationScope& scope,
                                                                               std::stop_token) const {
  std::lock_guard lock(mutex_);
  locator_reads_.emplace_back(locator, scope);
  if (located_.empty()) return std::unexpected(AutomationError(AutomationError::Kind::ObservationFailed, "element not found"));
  auto read = std::move(located_.front());
  located_.pop_front();
  return read;
}

void FakeAdapter::script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::expected<std::vector<ActionCandidate>, AutomationError> FakeAdapter::derive_candidates(
    std::string_view, const Observation& observation) const {
  {
    // The script runs with the mutex held, so it must not call back into members of this adapter
    // that lock it, such as readback_trusted or derive_candidates: std::mutex is not recursive.
    // The block ends the lock before the derivation below, which uses only the observation.
    std::lock_guard lock(mutex_);
    if (script_) return script_(observation);
  }
  std::vector<ActionCandidate> candidates;
  for (const UiNode& node : observation.nodes) {
    // For a node n1 without a name this gives the id cand-n1, the target n1 and the description
    // n1.
    candidates.push_back(ActionCandidate{.id = "cand-" + node.id,
                                         .observation_revision = observation.revision,
                                         .target = node.id,
                                         .kind = da::kind::Invoke{},
                                         .public_description = node.accessible_name.value_or(node.id),
                                         .local_risk = da::RiskClass::Reversible,
                                         .preconditions = {},
                                         .expected_effects = {}});
  }
  return candidates;
}

// Puts the target's node id into automation_id, not the node's own automation id, because
// resolve_locator compares that field with candidate targets. A kind whose name is no native
// action leaves supported_action empty.
std::optional<SemanticLocator> FakeAdapter::candidate_locator(const ActionCandidate& candidate) const {
  if (!candidate.target) return std::nullopt;
  // The native action a kind of the same name performs (invoke, set_checked, scroll, ...).
  return SemanticLocator{.app_id = "fake.app",
                         .automation_id = *candidate.target,
                         .supported_action = da::enum_from_name<NativeAction>(da::kind_name(candidate.kind))};
}

std::optional<SemanticLocator> FakeAdapter::node_locator(const Observation&, const UiNode& node) const {
  return SemanticLocator{.app_id = "fake.app", .automation_id = node.id};
}

void FakeAdapter::distrust_readback() {
  std::lock_guard lock(mutex_);
  distrust_ = true;
}

bool FakeAdapter::readback_trusted(const UiNode&) const {
  std::lock_guard lock(mutex_);
  return !distrust_;
}

bool FakeAdapter::covers_expectation(const DesktopExpectation&, const Observation&) const { return true; }

std::expected<ActionCandidate, AutomationError> FakeAdapter::resolve_locator(const SemanticLocator& locator,
                                                                             NativeAction action,
                                                                             const Observation& observation,
                                                                             const ExecutionInput&) const {
  // Goes through derive_candidates, script included, so a locator resolves only to what the
  // adapter offers at that moment. Without a script the candidates are all invokes, and any other
  // action ends in the error for no element.
  auto candidates = derive_candidates("", observation);
  if (!candidates) return std::unexpected(candidates.error());
  std::vector<ActionCandidate> found;
  for (ActionCandidate& candidate : *candidates) {
    // Both the target and the kind have to fit, as a script may offer several candidates for one
    // node. A candidate without a target is never taken.
    if (candidate.target && candidate.target == locator.automation_id && da::kind_name(candidate.kind) == da::enum_name(action))
      found.push_back(std::move(candidate));
  }
  // Two nodes with the same id would give two matches. Picking one would hide the ambiguity, so
  // that is an error just like no match.
  if (found.size() != 1) {
    return std::unexpected(AutomationError(AutomationError::Kind::CandidateConstructionFailed,
                                           found.empty() ? "no element for the locator" : "several elements for the locator"));
  }
  return std::move(found.front());
}

std::expected<ActionReceipt, AutomationError> RefusingExecutor::execute(const Observation&, const ActionCandidate&,
                                                                        const ExecutionInput&, std::stop_token) const {
  return std::unexpected(AutomationError(AutomationError::Kind::ExecutionFailed, "no action in tests"));
}

}  // namespace velkor::semantic_desktop::testing

namespace velkor::semantic_desktop::testing {

ScriptedExecutor::ScriptedExecutor(Script script) : script_(std::move(script)) {}

std::vector<ScriptedExecutor::Call> ScriptedExecutor::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::expected<ActionReceipt, AutomationError> ScriptedExecutor::execute(const Observation& fresh,
                                                                        const ActionCandidate& candidate,
                                                                        const ExecutionInput& input,
                                                                        std::stop_token) const {
  // Held while the script runs as well, so concurrent actions are answered one at a time, and a
  // script must not ask this executor for calls(), which takes the same mutex.
  std::lock_guard lock(mutex_);
  // Stored before the script decides, so refused actions appear in calls() too.
  calls_.push_back(Call{.fresh = fresh, .candidate = candidate, .input = input});
  if (script_) return script_(fresh, candidate, input);
  return ActionReceipt{.candidate_id = candidate.id, .dispatched = da::DispatchState::Sent, .delivery_mode = input.delivery_mode,
                       .detail = std::nullopt};
}

}  // namespace velkor::semantic_desktop::testing
