#pragma once
// Scoped edits: the user selects steps in the editor and describes a change; the model proposes
// replacements for exactly those steps, which are checked to stay inside the selection (same ids, no
// children, containers keep their kind) and handed back to the editor. Nothing here writes a workflow:
// applying is the editor's action after review. Steps stay raw JSON throughout, so what the editor sent
// passes through unchanged.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/command_registry.hpp"
#include "core/model_types.hpp"
#include "utils/json.hpp"
#include "workflow/types.hpp"

namespace velkor::llm {
class ApiClient;
}

namespace velkor::wfengine::scoped_edit {

inline constexpr std::size_t kMaxInstructionChars = 16000;
inline constexpr std::size_t kMaxContextBytes = 262144;
inline constexpr std::size_t kMaxDepth = 64;
inline constexpr std::uint32_t kMaxOutputTokens = 8192;
inline constexpr int kMaxAttempts = 2;
inline constexpr std::string_view kProgressEvent = "workflow-edit-progress";

struct VariableDeclaration {
  std::string name;
  std::string source;
  bool maybe_unset = false;
};

struct ScopedVariables {
  std::string step_id;
  std::vector<VariableDeclaration> variables;
};

struct ScopedEditRequest {
  std::optional<std::string> request_id;
  std::string base_revision;
  std::vector<Json> steps;  // the whole top-level list as the editor holds it
  std::vector<std::string> selected_ids;
  std::string instruction;
  std::vector<workflow::InputSpec> inputs;
  std::vector<ScopedVariables> variables;
};

struct ScopedUpdate {
  std::string step_id;
  Json step;
};

struct ScopedEditProposal {
  static constexpr std::string_view kCommandTypeName = "WfScopedEditProposal";
  std::string base_revision;
  std::string summary;
  std::vector<ScopedUpdate> updates;
};

Json to_value(const ScopedVariables& v);
Json to_value(const ScopedEditProposal& p);
void to_json(Json& j, const ScopedEditProposal& p);

// Strict: an unknown or missing key fails with the reader's text.
[[nodiscard]] std::expected<ScopedEditRequest, std::string> read_request(const Json& value);

// From id to the step, over every step of the tree (top level and every lane).
using StepIndex = std::unordered_map<std::string, const Json*>;

// The step's action kind ("tool", "seq", ...), or why it cannot be edited.
[[nodiscard]] std::expected<std::string, std::string> action_kind(const Json& step);
// The JSON pointers of the kind's child lists ("/do/seq", "/do/if/then", ...).
std::vector<std::string_view> lane_paths(std::string_view kind);
// The step with every present child list emptied.
[[nodiscard]] std::expected<Json, std::string> own_step(const Json& step);
[[nodiscard]] std::expected<void, std::string> index_steps(const std::vector<Json>& steps, std::size_t depth,
                                                          StepIndex& index);
[[nodiscard]] std::expected<StepIndex, std::string> validate_selection(const ScopedEditRequest& request);
// The model request: a fixed system prompt and one user message holding the edit context.
[[nodiscard]] std::expected<MessageRequest, std::string> build_request(const ScopedEditRequest& request,
                                                                      const std::vector<ToolDefinition>& tools,
                                                                      std::string_view model);

// Reads the model's answer and checks it by a trial application.
[[nodiscard]] std::expected<ScopedEditProposal, std::string> normalize_proposal(const ScopedEditRequest& request,
                                                                               std::string_view answer);
// The whole top-level step list with the proposal merged in; "stale_revision" when the proposal was made
// for another revision of the workflow than `current_revision`.
[[nodiscard]] std::expected<std::vector<Json>, std::string> apply_proposal(const ScopedEditRequest& request,
                                                                          const ScopedEditProposal& proposal,
                                                                          std::string_view current_revision);

// One model call: the whole answer text, or why there is none.
[[nodiscard]] std::expected<std::string, std::string> collect_proposal(const llm::ApiClient& client,
                                                                      const MessageRequest& request);
// At most two calls: a malformed first answer is sent back once for correction, announced through
// `on_correcting` (when the request has an id).
[[nodiscard]] std::expected<ScopedEditProposal, std::string> propose_with_progress(
    const llm::ApiClient& client, const ScopedEditRequest& request, MessageRequest model_request,
    const std::function<void(const Json& progress)>& on_correcting);

// What the command needs of the application.
struct ScopedEditDeps {
  // The client of the model bound to the "workflow" role, or the text to answer.
  std::function<std::expected<std::shared_ptr<const llm::ApiClient>, std::string>()> workflow_client;
  // The definitions of every registered tool, in the registry's order.
  std::function<std::vector<ToolDefinition>()> tool_definitions;
  // Emits a window event to every window.
  std::function<void(std::string_view event, const Json& payload)> emit;
};

// wf_propose_scoped_edit {request}: the checked proposal; nothing is saved.
void register_scoped_edit_commands(CommandRegistry& registry, ScopedEditDeps deps);

}  // namespace velkor::wfengine::scoped_edit
