#include "agent/pending_requests.hpp"

#include <gtest/gtest.h>

#include "agent/pending_approvals.hpp"
#include "core/signals.hpp"
#include "support/fake_clock.hpp"

namespace velkor::agent {
namespace {

using namespace std::chrono_literals;
using velkor::testing::FakeClock;

TEST(PendingApprovals, FileLookUpRemoveAndExpire) {
  SharedSignals signals;
  FakeClock clock;
  const auto a = approval::add(signals, "tenet", "标题", "内容", Json{{"k", 1}}, clock);
  const auto b = approval::add(signals, "desktop_action", "确认本次桌面操作", "click", Json(nullptr), clock);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 36u);
  auto got = approval::get(signals, a, clock);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, "tenet");
  EXPECT_EQ(got->metadata, (Json{{"k", 1}}));
  EXPECT_EQ(got->created_at, "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(approval::get(signals, a, clock), got);  // a look-up leaves it
  EXPECT_FALSE(approval::get(signals, std::string(a).replace(0, 1, "X"), clock));
  EXPECT_EQ(approval::remove(signals, a, clock), got);
  EXPECT_FALSE(approval::remove(signals, a, clock));

  clock.advance(599'900ms);
  EXPECT_TRUE(approval::get(signals, b, clock));
  clock.advance(100ms);  // 600 s after filing
  EXPECT_FALSE(approval::get(signals, b, clock));
}

TEST(PendingInputs, AnswerCancelPollAndExpire) {
  SharedSignals signals;
  FakeClock clock;
  const auto id = user_input::add(signals, PendingInput{.title = "Key", .prompt = "API key?", .input_type = "text",
                                                        .sensitive = true},
                                  clock);
  auto got = user_input::get(signals, id);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->sensitive);
  EXPECT_EQ(got->input_type, "text");
  EXPECT_EQ(got->action_id, id);

  EXPECT_FALSE(user_input::poll_response(signals, id, clock));  // still pending
  user_input::cancel(signals, id);
  const auto submitted = user_input::submit(signals, id, "hello", clock);  // the last word before the poll wins
  ASSERT_TRUE(submitted);
  EXPECT_EQ(*submitted, *got);  // the request as filed, secret and kind included
  EXPECT_EQ(user_input::poll_response(signals, id, clock), "hello");
  EXPECT_FALSE(user_input::poll_response(signals, id, clock));
  EXPECT_FALSE(user_input::get(signals, id));

  const auto other = user_input::add(signals, PendingInput{.title = "t", .prompt = "p", .input_type = "color"}, clock);
  user_input::submit(signals, other, "abc", clock);
  user_input::cancel(signals, other);
  // The loop's own poll reads the same slot.
  EXPECT_EQ(poll_user_input_response(signals, other, clock), std::string(kUserInputCancelled));

  EXPECT_FALSE(user_input::submit(signals, "unknown", "x", clock));
  user_input::cancel(signals, "unknown");

  const auto old = user_input::add(signals, PendingInput{.title = "t", .prompt = "p", .input_type = "text"}, clock);
  clock.advance(600s);
  EXPECT_TRUE(user_input::get(signals, old));  // not swept by a look-up
  EXPECT_FALSE(user_input::submit(signals, old, "late", clock));
  EXPECT_FALSE(user_input::get(signals, old));
}

TEST(PendingRequests, TimeStampsShowTheFractionOnlyWhenThereIsOne) {
  using Wall = Clock::Wall;
  const Wall::time_point base{std::chrono::seconds(1'700'000'000)};
  EXPECT_EQ(rfc3339_compact(base), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(rfc3339_compact(base + 250ms), "2023-11-14T22:13:20.250+00:00");
  EXPECT_EQ(rfc3339_compact(base + 1500us), "2023-11-14T22:13:20.001500+00:00");
  EXPECT_EQ(rfc3339_compact(base + std::chrono::duration_cast<Wall::duration>(7ns)), "2023-11-14T22:13:20.000000007+00:00");
}

}  // namespace
}  // namespace velkor::agent
