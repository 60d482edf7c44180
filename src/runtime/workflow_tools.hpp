#pragma once
// The workflow engine as the leader loop's two workflow tools (workflow_validate, workflow_run) use it.
// The workflow area implements it over its engine; the engine's own lock discipline (read lock for the
// refresh, the look-ups and the whole run, write lock to lend the leader's resources) stays inside the
// implementation.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/model_types.hpp"
#include "runtime/mode.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"
#include "workflow/caller_secrets.hpp"
#include "workflow/tool_runner.hpp"

namespace velkor::agent {
class EventEmitter;
}
namespace velkor::llm {
class ApiClient;
class ClientFactory;
}
namespace velkor::tools {
class ToolRegistry;
}
namespace velkor::workflow {
struct Workflow;
}

namespace velkor::runtime {

struct WorkflowValidation {
  bool passed = true;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// Runs one tool of a workflow step: the success text or the failure text. `stop` is the step's: the workflow
// run's cancellation and time-outs stop it, and the call must return soon after.
using WorkflowToolRunner = workflow::ToolRunner;

class WorkflowEngine {
 public:
  virtual ~WorkflowEngine() = default;
  // Re-reads the stored workflows (WorkflowStore::load_all).
  [[nodiscard]] virtual Status refresh() = 0;
  // The stored workflows' ids, in the store's order.
  virtual std::vector<std::string> list_ids() = 0;
  // Static check against the given schemas; nothing when the store has no such workflow.
  virtual std::optional<WorkflowValidation> validate(const std::string& id, const std::vector<ToolDefinition>& schemas) = 0;
  // Lends the leader's model client, tools and (when given) client factory for chat and tool steps.
  virtual void lend(std::shared_ptr<llm::ApiClient> client, std::shared_ptr<const tools::ToolRegistry> tools,
                    const llm::ClientFactory* factory) = 0;
  // Runs the workflow to its end (WorkflowEngine::execute_workflow with fresh false): its summary, or the
  // failure whose display text becomes the call's error. `secrets`: what the caller holds secret in `inputs`.
  [[nodiscard]] virtual Result<std::string> execute(const std::string& id, std::optional<Json> inputs,
                                                    workflow::CallerSecrets secrets, WorkflowToolRunner runner,
                                                    agent::EventEmitter* emitter, Mode source) = 0;
  // Reads and clears the mark that the user stopped the workflow run shown on the HUD.
  virtual bool take_user_cancelled() = 0;
  // Cancels the workflow run shown on the HUD as the user's stop: its workflow id, or nothing when no
  // run owns the HUD (default: nothing).
  virtual std::optional<std::string> cancel_hud_owner() { return std::nullopt; }
  // The stored workflow, for the designer's own validation against its tools; nothing when the store has
  // no such workflow (default: nothing).
  virtual std::shared_ptr<const workflow::Workflow> definition(const std::string& id) {
    (void)id;
    return nullptr;
  }
  // What refuses a run of `wf` besides its own definition: its calls of other stored workflows (a target
  // not stored, a mapping that does not fit, a cycle); none by default.
  virtual std::vector<std::string> call_errors(const workflow::Workflow& wf) {
    (void)wf;
    return {};
  }
  // Why `id` is not in the store although its folder holds a definition file (WorkflowStore::
  // validation_load_error: the file cannot be read, or the line, column and parse error); nothing when
  // there is no such file or it parses (default: nothing).
  virtual std::optional<std::string> load_error(const std::string& id) {
    (void)id;
    return std::nullopt;
  }
  // Where chat steps read their knowledge entries, for that validation (default: unknown, empty).
  virtual std::filesystem::path knowledge_root() const { return {}; }
};

// The stored id a workflow_run id names: the id itself when it is stored; else the one stored id that
// contains it; else the id unchanged (the engine then reports it unknown). Two or more stored ids
// containing it: the error "workflow_run: ambiguous id '{id}' matches {n} workflows: {ids}".
std::expected<std::string, std::string> resolve_workflow_id(const std::string& id, const std::vector<std::string>& stored);

// How a loop's guards read outside text for its model (enclosed in the untrusted markers, withheld when it
// tries to take the model over).
using OutsideTextScan = std::function<std::string(std::string)>;

// A workflow run's outcome as the model reads it. When the user stopped the run from the HUD the output
// says so, a notice for the model goes to `notices` and the HUD is told. A failed run names its failing
// step's error, which is that step's own text (a page's or an MCP server's answer, a command's error
// stream): it passes `scan` (when given), the rest of the failure (the steps done, the resume hint) is ours.
ToolResult workflow_run_result(Result<std::string> summary, bool user_stopped, std::vector<std::string>& notices,
                               agent::EventEmitter* emitter, const OutsideTextScan& scan = {});

}  // namespace velkor::runtime
