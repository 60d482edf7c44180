#pragma once
// Whether a workflow would stop and wait for a person: a scheduled run starts with nobody at the computer,
// so such a workflow must not be scheduled, and a scheduled run of one is refused before its first step.
//
// Three kinds of step need a person: a tool call of request_user_input or desktop_semantic_execute, a wait
// step with a confirmation text, and every chat step (its agent may ask the user). Steps with children are
// examined through all of them: both branches of an if, every loop body, the automatic steps of a wait
// without text, whether they would run or not. Called workflows are followed wherever the call stands,
// however deep the chain; a workflow already being examined higher up the chain is not examined again, so
// a cycle ends. A called workflow the store cannot give does not block.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/types.hpp"

namespace velkor::workflow {

class WorkflowSource;

// The blocker message of the first step within `step` (depth-first, then branch order) that needs a
// person; calls are not followed.
std::optional<std::string> human_blocker_in_step(const Step& step);
// The first of `steps`, in order, that has a blocker; calls are not followed.
std::optional<std::string> human_blocker_in_steps(const std::vector<Step>& steps);
// As human_blocker_in_steps, following every call through `store`. `self_id` names the workflow whose
// steps these are (so that a workflow calling itself is not read again); it may be empty.
std::optional<std::string> human_blocker_with_calls(const WorkflowSource& store, const std::vector<Step>& steps,
                                                    std::string_view self_id = {});

// The refusals built around a blocker message.
// Saving a schedule: "无法定时执行：{}。定时运行必须能在无人介入下跑完——请去掉该环节，或改用手动运行。"
std::string schedule_save_refusal(std::string_view blocker);
// A scheduled run: "定时运行未执行：{}。该环节需要人在场，请改用手动运行或去掉它。"
std::string schedule_run_refusal(std::string_view blocker);
// The schedule editor's note: "{}。定时运行必须能在无人介入下跑完。"
std::string schedule_ineligible_reason(std::string_view blocker);

}  // namespace velkor::workflow
