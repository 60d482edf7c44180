/*
 * Checks how the two workflow tools pass calls on to a backend that is installed into a slot at
 * run time. First the slot is empty and the refusals are compared; then a recording backend goes
 * in and the list of calls shows what reached it and in what form.
 */
#include "agent_tools/process_tools.hpp"

#include <gtest/gtest.h>

#include "tool_test_support.hpp"

namespace velkor::agent_tools {
namespace {

using testing::refused;
using testing::succeeded;

TEST(ProcessTools, WorkflowToolsReachTheInstalledBackendOnly) {
  WorkflowBackendSlot slot;
  EXPECT_EQ(refused(workflow_run(slot, {{"id", "wf"}})), kWorkflowEngineUnavailable);
  EXPECT_EQ(refused(workflow_validate(slot, {{"id", "wf"}})), kWorkflowEngineUnavailable);
  // The slot is still empty here, yet the message is about the id, so the arguments are checked
  // before the backend. An id of the wrong type counts as missing.
  EXPECT_EQ(refused(workflow_run(slot, Json::object())), "workflow_run: missing id");
  EXPECT_EQ(refused(workflow_validate(slot, {{"id", 3}})), "workflow_validate: missing id");

  // Both lambdas write into this list by reference. What slot.lock() returns is a temporary that
  // ends with the assignment, so it is no longer held when the tools run.
  std::vector<std::string> calls;
  *slot.lock() = std::make_shared<const WorkflowToolBackend>(WorkflowToolBackend{
      .run = [&](const std::string& id, std::optional<Json> inputs, const tools::ToolRun&) -> tools::ToolOutcome {
        calls.push_back("run " + id + " " + (inputs ? inputs->dump() : "none"));
        return tools::success_result("ran");
      },
      .validate = [&](const std::string& id) -> tools::ToolOutcome {
        calls.push_back("validate " + id);
        return tools::success_result("{}");
      }});
  EXPECT_EQ(succeeded(workflow_run(slot, {{"id", "wf"}, {"inputs", {{"a", 1}}}})), "ran");
  // Inputs that are not an object are dropped: the run still goes ahead and the backend sees none.
  EXPECT_EQ(succeeded(workflow_run(slot, {{"id", "wf"}, {"inputs", "not an object"}})), "ran");
  EXPECT_EQ(succeeded(workflow_validate(slot, {{"id", "wf"}})), "{}");
  EXPECT_EQ(calls, (std::vector<std::string>{R"(run wf {"a":1})", "run wf none", "validate wf"}));
}

}  // namespace
}  // namespace velkor::agent_tools
