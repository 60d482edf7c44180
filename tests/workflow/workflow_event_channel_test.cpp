#include <gtest/gtest.h>

#include "core/event_surface.hpp"
#include "workflow/events.hpp"

namespace velkor::wfengine {
namespace {

using namespace velkor::workflow;

// Every workflow event, as the window receives it, has the fields the pages' declaration of the
// `workflow-event` channel says, so the steps panel's types hold for what the engine sends.
TEST(WorkflowEventChannelTest, EveryEventMatchesTheDeclaredPayload) {
  const auto* channel = find_event_channel("workflow-event");
  ASSERT_NE(channel, nullptr);
  const WorkflowEvent events[] = {
      event::RunStarted{"run", "flow"},
      event::StepRunStarted{"s", "Step", 2, "seq"},
      event::StepRunOutput{"s", "text"},
      event::StepRunCompleted{"s", "Step", StepRunStatus{StepRunStatus::Kind::Success, {}}, 1},
      event::StepRunCompleted{"s", "Step", StepRunStatus::error("boom"), 1},
      event::StepRunRetry{"s", 3},
      event::StepRunPaused{"s", "Step", "waiting"},
      event::RunCompleted{"run", RunStatus::error("failed")},
      event::SubWorkflowStarted{"sub", "Sub"},
      event::SubWorkflowCompleted{"sub", "Sub", true},
      event::Error{"message"},
      event::StatusChange{"Ready"},
  };
  for (const auto& e : events) {
    const Json value = to_value(e);
    EXPECT_EQ(check_fields(value, channel->payload), std::vector<std::string>{}) << value.dump();
  }
}

}  // namespace
}  // namespace velkor::wfengine
