#include "utils/single_copy.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "support/temp_env.hpp"

namespace velkor {
namespace {

TEST(SingleCopy, ALaterClaimInTheSameFolderAsksTheFirstAndNoOtherFolderIsTouched) {
  testing::TempDir dir;
  auto first = SingleCopy::claim(dir / "data");
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(first->first());
  ASSERT_GE(first->listen_fd(), 0);

  auto second = SingleCopy::claim(dir / "data");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->first());
  auto elsewhere = SingleCopy::claim(dir / "other-data");
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere->first());

  // The first copy's main loop: one readable turn of its socket.
  std::jthread loop([&] {
    pollfd p{.fd = first->listen_fd(), .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&p, 1, 20'000), 1);
    EXPECT_TRUE(first->answer_one());
  });
  EXPECT_TRUE(second->ask_first_to_raise(std::chrono::seconds(20)));
  loop.join();

  // Gone, the first copy leaves nothing held: the next claim is the one copy.
  first->release();
  auto next = SingleCopy::claim(dir / "data");
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->first());
  // A second start that finds nobody answering says so within its bound.
  EXPECT_FALSE(SingleCopy::claim(dir / "data")->ask_first_to_raise(std::chrono::milliseconds(200)));
}

}  // namespace
}  // namespace velkor
