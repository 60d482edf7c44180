/*
 * Checks the set of hidden agents, which maps an agent's id to the moment it was hidden. One test
 * walks a single set through hide, unhide and lookup. The next shows that a copy works on the same
 * entries as its source, while a newly made set starts empty. The last relies on that sharing:
 * threads hold copies, write and read at once, and the final contents are compared after the join.
 */
#include "handoff/hidden_agents.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace velkor::handoff {
namespace {

TEST(HiddenAgentsOwner, HideUnhideAndLookup) {
  HiddenAgents hidden;
  EXPECT_EQ(hidden.since("never"), std::nullopt);
  hidden.hide("opencode", 10);
  hidden.hide("opencode", 20);
  hidden.hide("claude-code", 5);
  EXPECT_EQ(hidden.since("opencode"), 20u) << "hiding again keeps the later moment";
  EXPECT_EQ(hidden.all().size(), 2u);
  hidden.unhide("opencode");
  // Unhiding an id that is not in the set is allowed and leaves the other entries alone.
  hidden.unhide("not-there");
  EXPECT_EQ(hidden.since("opencode"), std::nullopt);
  EXPECT_EQ(hidden.since("claude-code"), 5u);
  EXPECT_EQ(hidden.all(), (HiddenAgents::Moments{{"claude-code", 5}}));
}

TEST(HiddenAgentsOwner, CopiesShareOneSetAndNewOnesAreApart) {
  HiddenAgents a;
  // Hiding works through a const copy, which is why the lambdas in the thread test can capture the
  // set by value without being mutable.
  const HiddenAgents b = a;
  b.hide("coder", 7);
  EXPECT_EQ(a.since("coder"), 7u);
  a.unhide("coder");
  EXPECT_EQ(b.since("coder"), std::nullopt);
  HiddenAgents c;
  a.hide("web", 1);
  EXPECT_TRUE(c.all().empty());
}

// The commands' threads and the doorbell's pool use the same set at once: each writer's own agents end as it
// left them, and a reader sees whole entries only.
TEST(HiddenAgentsOwner, UsedFromSeveralThreadsAtOnce) {
  HiddenAgents hidden;
  constexpr int kWriters = 4;
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([hidden, w] {
      const std::string kept = "kept-" + std::to_string(w);
      const std::string gone = "gone-" + std::to_string(w);
      for (int i = 1; i <= kRounds; ++i) {
        hidden.hide(kept, static_cast<std::uint64_t>(i));
        hidden.hide(gone, static_cast<std::uint64_t>(i));
        // Ending a round with unhide leaves no "gone-" entry behind, while "kept-" stays at the
        // last round's moment, 500.
        hidden.unhide(gone);
      }
    });
  }
  threads.emplace_back([hidden] {
    for (int i = 0; i < kRounds; ++i) {
      for (const auto& [id, moment] : hidden.all()) {
        EXPECT_TRUE(id.starts_with("kept-") || id.starts_with("gone-")) << id;
        EXPECT_GE(moment, 1u);
        EXPECT_LE(moment, static_cast<std::uint64_t>(kRounds));
      }
      (void)hidden.since("kept-0");
    }
  });
  for (auto& t : threads) t.join();
  HiddenAgents::Moments want;
  for (int w = 0; w < kWriters; ++w) want["kept-" + std::to_string(w)] = kRounds;
  EXPECT_EQ(hidden.all(), want);
}

}  // namespace
}  // namespace velkor::handoff
