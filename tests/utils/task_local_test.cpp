/*
 * Checks that a nested binding hides the outer one on its own thread only, and that leaving each
 * scope restores what was bound before, down to nothing.
 */
#include "utils/task_local.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace velkor {
namespace {

TEST(TaskLocal, ScopesNestAndRestoreAndStayOnTheirThread) {
  TaskLocal<std::string> owner;
  TaskLocal<std::string> other;
  EXPECT_EQ(owner.get(), nullptr);
  {
    TaskLocal<std::string>::Scope outer(owner, "run-1");
    ASSERT_NE(owner.get(), nullptr);
    EXPECT_EQ(*owner.get(), "run-1");
    EXPECT_EQ(other.get(), nullptr) << "locals are independent";
    {
      TaskLocal<std::string>::Scope inner(owner, "run-2");
      EXPECT_EQ(owner.value(), "run-2");
      // Starts non-empty, so the nullopt expected below can only come from the thread's own read.
      std::optional<std::string> seen_elsewhere = "unset";
      std::thread([&] { seen_elsewhere = owner.value(); }).join();
      EXPECT_EQ(seen_elsewhere, std::nullopt) << "another thread has its own binding";
    }
    // The inner scope's end restores run-1 rather than clearing the binding.
    EXPECT_EQ(owner.value(), "run-1");
  }
  EXPECT_EQ(owner.get(), nullptr);
  EXPECT_EQ(owner.value(), std::nullopt);
}

}  // namespace
}  // namespace velkor
