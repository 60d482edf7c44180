#include "app/run/live_agents.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace velkor::app::run {
namespace {

// Before a run builds an agent, and after a holder failed inside the lock, nobody's call on an agent runs;
// the answer tells the two apart, since a failed holder must fail a strict caller later.
TEST(LiveAgents, ACallOnAnAgentRunsOnlyWhenTheAgentIsThereAndTheLockIsSound) {
  struct Case {
    std::string name;
    bool poison;
    AgentAccess::Reach expected;
  };
  for (const Case& c : {Case{"no agent yet", false, AgentAccess::Reach::Absent},
                        Case{"a failed holder", true, AgentAccess::Reach::Poisoned}}) {
    SCOPED_TRACE(c.name);
    LiveAgents agents;
    if (c.poison) {
      // A holder that fails inside leaves the slots poisoned.
      EXPECT_THROW(agents.with_agents([](shelf::AgentView&) { throw std::runtime_error("failed inside"); }),
                   std::runtime_error);
    }
    int ran = 0;
    EXPECT_EQ(agents.with_leader([&](runtime::Runtime&) { ++ran; }), c.expected);
    EXPECT_EQ(agents.with_workflow([&](runtime::WorkflowAgent&) { ++ran; }), c.expected);
    EXPECT_EQ(ran, 0);
    // The shelf's view: no conversation to read while no agent holds one; nothing at all when poisoned.
    bool viewed = false;
    const bool entered = agents.with_agents([&](shelf::AgentView& view) {
      viewed = true;
      EXPECT_EQ(view.session(shelf::AgentKind::Leader), nullptr);
      EXPECT_EQ(view.session(shelf::AgentKind::Workflow), nullptr);
      EXPECT_FALSE(view.replace_session(shelf::AgentKind::Leader, session::Session{}));
    });
    EXPECT_EQ(entered, !c.poison);
    EXPECT_EQ(viewed, !c.poison);
  }
}

}  // namespace
}  // namespace velkor::app::run
