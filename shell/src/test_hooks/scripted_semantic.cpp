/*
 * Builds a semantic desktop backend whose window comes from a JSON script instead of a live
 * desktop, when an environment variable names that script. The script is read once. The source
 * then hands out copies of its window, the adapter turns each node into one Invoke candidate with
 * the scripted risk, and the executor only notes the candidate's id in a log. Backends made by the
 * returned function share these three objects, so revisions keep counting from one backend to the
 * next.
 */
#include "test_hooks/scripted_semantic.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "core/bounded_json.hpp"
#include "desktop_automation/types.hpp"
#include "semantic_desktop/backend.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"

namespace velkor::shell::test_hooks {
namespace {

namespace da = desktop_automation;
using semantic_desktop::ActionCandidate;
using semantic_desktop::AutomationError;
using semantic_desktop::LocatedObservation;
using semantic_desktop::Observation;
using semantic_desktop::ObservationScope;
using semantic_desktop::SemanticLocator;

// The two halves part ways after reading: the window goes to the source and the risks to the
// adapter, which joins them again by node id.
struct Script {
  Observation window;
  std::map<std::string, da::RiskClass> risks;  // by node id
};

// An unreadable file, text that is not a JSON object, or a single node that is not an object
// rejects the whole script. Absent or unknown names are milder: the role becomes Other and the
// risk Reversible.
std::optional<Script> read_script(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  auto parsed = parse_bounded_json(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  Script s;
  s.window.source_id = "test-script";
  s.window.app = {.id = j.value(Json::json_pointer("/app/id"), ""),
                  .display_name = j.value(Json::json_pointer("/app/display_name"), "")};
  s.window.window = {.id = j.value(Json::json_pointer("/window/id"), ""),
                     .title = j.value(Json::json_pointer("/window/title"), "")};
  for (const Json& n : j.value("nodes", Json::array())) {
    if (!n.is_object()) return std::nullopt;
    da::UiNode node;
    node.id = n.value("id", "");
    node.role = da::enum_from_name<da::UiRole>(n.value("role", "other")).value_or(da::UiRole::Other);
    node.accessible_name = n.value("name", "");
    // The node id serves as automation id too, because the adapter writes node ids into its
    // locators and later matches them against candidate targets.
    node.automation_id = node.id;
    node.supported_actions = {da::NativeAction::Invoke};
    // Nodes that repeat an id all stay in the window, but they share the risk of the last one.
    s.risks[node.id] = da::enum_from_name<da::RiskClass>(n.value("risk", "reversible")).value_or(da::RiskClass::Reversible);
    s.window.nodes.push_back(std::move(node));
  }
  return s;
}

class ScriptedSource final : public semantic_desktop::ObservationSource {
 public:
  explicit ScriptedSource(Observation window) : window_(std::move(window)) {}
  std::expected<Observation, AutomationError> observe(const ObservationScope&, std::stop_token) const override {
    Observation read = window_;
    // The first read has revision 1. The counter is atomic and the window itself is never changed,
    // so parallel reads each get their own number.
    read.revision = ++revision_;
    return read;
  }
  std::expected<LocatedObservation, AutomationError> locate(const SemanticLocator& locator,
                                                            std::stop_token stop) const override {
    // The locator is not searched for: whatever it names, the answer is the full window, scoped to
    // the script's application.
    return observe_locator(locator, ObservationScope{.app_id = window_.app.id}, stop);
  }
  std::expected<LocatedObservation, AutomationError> observe_locator(const SemanticLocator&, const ObservationScope& scope,
                                                                     std::stop_token stop) const override {
    auto read = observe(scope, stop);
    if (!read) return std::unexpected(read.error());
    return LocatedObservation{.observation = std::move(*read), .scope = scope};
  }

 private:
  Observation window_;
  mutable std::atomic<std::uint64_t> revision_{0};
};

class ScriptedAdapter final : public semantic_desktop::SemanticAdapter {
 public:
  ScriptedAdapter(std::map<std::string, da::RiskClass> risks, std::string app_id)
      : risks_(std::move(risks)), app_id_(std::move(app_id)) {}
  std::expected<std::vector<ActionCandidate>, AutomationError> derive_candidates(std::string_view,
                                                                                 const Observation& o) const override {
    std::vector<ActionCandidate> out;
    for (const da::UiNode& node : o.nodes) {
      const auto risk = risks_.find(node.id);
      // A node "ok" named "Save", read at revision 4, becomes candidate "cand-ok" with target
      // "ok", description "Save" and revision 4. The revision ties the candidate to the
      // observation it came from.
      out.push_back(ActionCandidate{.id = "cand-" + node.id, .observation_revision = o.revision, .target = node.id,
                                    .kind = da::kind::Invoke{}, .public_description = node.accessible_name.value_or(node.id),
                                    .local_risk = risk == risks_.end() ? da::RiskClass::Reversible : risk->second});
    }
    // A window without nodes is an error rather than an empty list, and resolve_locator passes
    // that error on.
    if (out.empty()) return std::unexpected(AutomationError(AutomationError::Kind::CandidateConstructionFailed, "empty window"));
    return out;
  }
  std::optional<SemanticLocator> candidate_locator(const ActionCandidate& c) const override {
    if (!c.target) return std::nullopt;
    return SemanticLocator{.app_id = app_id_, .automation_id = *c.target, .supported_action = da::NativeAction::Invoke};
  }
  std::optional<SemanticLocator> node_locator(const Observation&, const da::UiNode& node) const override {
    return SemanticLocator{.app_id = app_id_, .automation_id = node.id};
  }
  bool readback_trusted(const da::UiNode&) const override { return true; }
  bool covers_expectation(const da::DesktopExpectation&, const Observation&) const override { return true; }
  std::expected<ActionCandidate, AutomationError> resolve_locator(const SemanticLocator& locator, da::NativeAction,
                                                                  const Observation& o,
                                                                  const da::ExecutionInput&) const override {
    // Candidates are derived afresh from the given observation, so the result carries its revision
    // even when the locator was made from an earlier one. With repeated ids the first match wins;
    // the requested action and the input play no part.
    auto candidates = derive_candidates("", o);
    if (!candidates) return std::unexpected(candidates.error());
    for (auto& c : *candidates)
      if (c.target == locator.automation_id) return std::move(c);
    return std::unexpected(AutomationError(AutomationError::Kind::CandidateConstructionFailed, "no element"));
  }

 private:
  std::map<std::string, da::RiskClass> risks_;
  std::string app_id_;
};

class RecordingExecutor final : public semantic_desktop::ActionExecutor {
 public:
  explicit RecordingExecutor(std::string log) : log_(std::move(log)) {}
  std::expected<da::ActionReceipt, AutomationError> execute(const Observation&, const ActionCandidate& candidate,
                                                            const da::ExecutionInput& input, std::stop_token) const override {
    // Held while the file is opened, written and closed, so lines from parallel calls do not mix.
    std::lock_guard lock(mutex_);
    if (!log_.empty()) {
      // Opened anew for each action and closed at the end of this block, so the line is handed to
      // the file before the receipt is returned. Append mode keeps the lines already there.
      std::ofstream out(log_, std::ios::app);
      out << candidate.id << '\n';
    }
    // The receipt says Sent with or without a log, although nothing is delivered to a desktop; the
    // delivery mode is the one the caller asked for.
    return da::ActionReceipt{.candidate_id = candidate.id,
                             .dispatched = da::DispatchState::Sent,
                             .delivery_mode = input.delivery_mode,
                             .detail = std::nullopt};
  }

 private:
  std::string log_;
  mutable std::mutex mutex_;
};

}  // namespace

std::optional<ScriptedBackend> scripted_semantic_backend_from_environment() {
  const char* window = std::getenv("VELKOR_TEST_SEMANTIC_WINDOW");
  // Unset and empty both mean that no scripted backend is wanted, so nothing is logged, unlike a
  // path that fails to read.
  if (window == nullptr || *window == '\0') return std::nullopt;
  auto script = read_script(window);
  if (!script) {
    VLOG_WARN("[TEST] the scripted semantic window {} does not read", window);
    return std::nullopt;
  }
  const char* actions = std::getenv("VELKOR_TEST_SEMANTIC_ACTIONS");
  // Copied out before the window is moved into the source, because the adapter needs the id for
  // its locators.
  std::string app_id = script->window.app.id;
  VLOG_WARN("[TEST] a scripted semantic desktop backend is installed ({})", window);
  auto source = std::make_shared<ScriptedSource>(std::move(script->window));
  auto adapter = std::make_shared<ScriptedAdapter>(std::move(script->risks), std::move(app_id));
  // Without an actions path the executor gets an empty one and keeps no log.
  auto executor = std::make_shared<RecordingExecutor>(actions != nullptr ? actions : "");
  // The captured pointers keep the three parts alive as long as the function is; only the registry
  // loader differs from one backend to the next.
  return [source, adapter, executor](semantic_desktop::ModelRegistryLoader decision_settings) {
    return semantic_desktop::make_semantic_desktop_backend(
        source, adapter, executor, semantic_desktop::BackendOptions{.load_model_registry = std::move(decision_settings)});
  };
}

}  // namespace velkor::shell::test_hooks
