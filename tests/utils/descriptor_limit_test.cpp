#include "utils/descriptor_limit.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace velkor {
namespace {

// The start-up raise: the soft limit goes up to the hard one (within the cap), never down.
TEST(DescriptorLimit, SoftLimitIsRaisedWithinTheHardOneAndTheCap) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const std::uint64_t hard = saved.rlim_max == RLIM_INFINITY ? kDescriptorLimitCap : saved.rlim_max;
  ASSERT_GT(hard, 256u) << "the test needs room under the hard limit";
  struct Case {
    std::uint64_t soft;
    std::uint64_t cap;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {256, kDescriptorLimitCap, std::min<std::uint64_t>(hard, kDescriptorLimitCap)},
      {256, 300, 300},  // the cap holds under a higher hard limit
      {256, 200, 256},  // never lowered
  };
  for (const auto& c : cases) {
    rlimit low = saved;
    low.rlim_cur = c.soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto raised = raise_descriptor_limit(c.cap);
    ASSERT_TRUE(raised) << raised.error();
    EXPECT_EQ(raised->before, c.soft);
    EXPECT_EQ(raised->now, c.expected);
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, c.expected);
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace velkor
