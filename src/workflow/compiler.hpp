#pragma once
// The static checks of a workflow before it is saved or run: each step by its kind, tool steps against
// the tool list, chat steps against the model configuration, variable and input references, and the
// sub-workflow calls against the workflows they call. Findings are values (ValidationReport); only
// errors block saving and running.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model_types.hpp"
#include "workflow/report.hpp"
#include "workflow/types.hpp"

namespace velkor::config {
struct ModelRegistry;
class ConfigSource;
}

namespace velkor::workflow {

// Where the call checks read the called workflows (the workflow store in the application).
class WorkflowSource {
 public:
  virtual ~WorkflowSource() = default;
  // The stored workflow, or nothing when there is none or it cannot be read.
  virtual std::optional<Workflow> get(std::string_view id) const = 0;
};

inline constexpr std::uint32_t kRepeatLimit = 100000;
inline constexpr std::uint32_t kCallDepthLimit = 10;

class Compiler {
 public:
  // Checks models against the source's snapshot of the model configuration (null source: the default
  // configuration, loaded afresh); absent or without providers: the model checks are skipped. Chat steps'
  // knowledge entries are looked up where the chat step reads them, inside `knowledge_root`; with no root
  // given, as written.
  static ValidationReport validate_workflow_with_tools(const Workflow& wf, const std::vector<ToolDefinition>& tools,
                                                       const std::shared_ptr<const config::ConfigSource>& config,
                                                       const std::filesystem::path& knowledge_root = {});
  static ValidationReport validate_workflow(const Workflow& wf, const std::shared_ptr<const config::ConfigSource>& config,
                                            const std::filesystem::path& knowledge_root = {}) {
    return validate_workflow_with_tools(wf, {}, config, knowledge_root);
  }
  // The same with the configuration given; null: no configuration.
  static ValidationReport validate_workflow_with(const Workflow& wf, const std::vector<ToolDefinition>& tools,
                                                 const config::ModelRegistry* registry,
                                                 const std::filesystem::path& knowledge_root = {});

  // Call targets, `with` shapes, input mappings and call cycles (errors only).
  static ValidationReport validate_call_report(const Workflow& wf, const WorkflowSource& store);
  static std::vector<std::string> validate_calls(const Workflow& wf, const WorkflowSource& store);
};

// The call steps of `steps` in walk order (into seq, loop bodies, both branches and wait's auto steps).
struct CallSite {
  std::string step_id;
  std::string target;  // the workflow the step runs (`called_workflow_id`)
  std::string step_name;
  Json with;
};
void collect_calls(const std::vector<Step>& steps, std::vector<CallSite>& out);

}  // namespace velkor::workflow
