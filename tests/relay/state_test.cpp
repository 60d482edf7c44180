// The published channel states and the back-off: the JSON forms, the jittered doubling to 60 s per attempt,
// the fault latch, the rationed log lines and the `since` of a streak.

#include <gtest/gtest.h>

#include "relay/state.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace velkor::relay {
namespace {

using std::chrono::milliseconds;

TEST(RelayState, FreshStoreAndJsonForms) {
  RelayStateStore store;
  EXPECT_EQ(to_json(store.get()).dump(), R"({"relay":{"status":"disabled"},"tunnel":{"status":"disabled"}})");
  store.set(Channel::Tunnel, Retrying{.last_error = "x", .since = 7, .attempts = 2});
  store.set(Channel::Relay, Fault{"r"});
  EXPECT_EQ(to_json(store.get()).dump(),
            R"({"relay":{"status":"fault","reason":"r"},"tunnel":{"status":"retrying","since":7,"attempts":2,"last_error":"x"}})");
}

class BackoffTest : public ::testing::Test {
 protected:
  // Each failure in a later interval of the log pipeline, where repeats of one line would fold.
  milliseconds fail(bool fault = false, const std::string& text = "boom") {
    clock_.advance(std::chrono::seconds(11));
    return register_failure(store_, Channel::Relay, "[Relay]", backoff_, fault, text, clock_);
  }
  velkor::testing::FakeClock clock_;
  velkor::testing::LogCapture logs_{&clock_};
  RelayStateStore store_;
  Backoff backoff_ = Backoff::start(clock_);
};

TEST_F(BackoffTest, WaitsStayWithinTheJitteredLadderPerAttempt) {
  // Many seeds: the bounds hold whatever the generator gives.
  for (std::uint64_t seed = 1; seed < 400; seed += 2) {
    Backoff b;
    b.jitter = seed * 0x9E3779B97F4A7C15ULL | 1;
    const std::vector<std::pair<int, int>> bounds = {{1600, 2400}, {3200, 4800}, {6400, 9600}, {12800, 19200},
                                                     {25600, 38400}, {48000, 60000}, {48000, 60000}, {48000, 60000}};
    for (std::size_t i = 0; i < bounds.size(); ++i) {
      const auto wait = register_failure(store_, Channel::Relay, "[Relay]", b, false, "x", clock_);
      EXPECT_GE(wait.count(), bounds[i].first) << "attempt " << i + 1 << " seed " << seed;
      EXPECT_LE(wait.count(), bounds[i].second) << "attempt " << i + 1 << " seed " << seed;
    }
  }
}

TEST_F(BackoffTest, StreakLogsAreRationedAndTheFifthFailureIsAFault) {
  (void)fail();
  EXPECT_EQ(logs_.messages("WARN").size(), 1u);
  (void)fail();
  EXPECT_EQ(logs_.messages("INFO").size(), 1u);
  (void)fail();
  (void)fail();
  EXPECT_TRUE(std::holds_alternative<Retrying>(store_.get().relay));
  EXPECT_EQ(std::get<Retrying>(store_.get().relay).attempts, 4u);
  (void)fail();
  EXPECT_EQ(store_.get().relay, ChannelState(Fault{"连续 5 次连接失败：boom"}));
  (void)fail();
  EXPECT_EQ(store_.get().relay, ChannelState(Fault{"连续 6 次连接失败：boom"}));
  EXPECT_EQ(logs_.matching("进入故障态").size(), 1u);
  EXPECT_EQ(logs_.messages("WARN").size(), 2u);
  EXPECT_EQ(logs_.messages("DEBUG").size(), 5u);
}

TEST_F(BackoffTest, FaultLatchesTheSlowPaceUntilReset) {
  const auto first = fail(true, "HTTP 401");
  EXPECT_GE(first.count(), 48000);
  EXPECT_LE(first.count(), 60000);
  EXPECT_EQ(store_.get().relay, ChannelState(Fault{"配置/鉴权类错误（HTTP 401），请检查 relay_client.json"}));
  EXPECT_EQ(logs_.matching("已切 60s 慢档探测").size(), 1u);
  // An ordinary failure of the same streak still waits the fault pace and shows as retrying.
  const auto second = fail(false, "refused");
  EXPECT_GE(second.count(), 48000);
  EXPECT_TRUE(std::holds_alternative<Retrying>(store_.get().relay));
  (void)fail(true, "HTTP 401");
  EXPECT_EQ(logs_.matching("已切 60s 慢档探测").size(), 1u);
  backoff_.reset();
  const auto after_reset = fail();
  EXPECT_LE(after_reset.count(), 2400);
}

TEST_F(BackoffTest, StreakKeepsItsSinceAndSecondsAreTruncated) {
  (void)fail();
  const auto since = std::get<Retrying>(store_.get().relay).since;
  EXPECT_EQ(since, 1'700'000'011u);
  (void)fail();
  EXPECT_EQ(std::get<Retrying>(store_.get().relay).since, since);
  store_.set(Channel::Relay, Connected{});
  (void)fail();
  EXPECT_EQ(std::get<Retrying>(store_.get().relay).since, since + 22);
  // The first warning names the whole seconds of a wait between 1.6 and 2.4 s.
  const auto warning = logs_.messages("WARN").at(0);
  EXPECT_TRUE(warning.find("（1s 后重试）") != std::string::npos || warning.find("（2s 后重试）") != std::string::npos)
      << warning;
}

TEST(ConnectErrorTest, SummaryAndFaultRule) {
  EXPECT_EQ(ConnectError::websocket("HTTP error: 401", 401).summary(), "HTTP 401");
  EXPECT_TRUE(ConnectError::websocket("x", 401).is_fault());
  EXPECT_FALSE(ConnectError::websocket("x", 500).is_fault());
  EXPECT_FALSE(ConnectError::websocket("Connection refused").is_fault());
  EXPECT_TRUE(ConnectError::setup("URL 缺少 host").is_fault());
  EXPECT_FALSE(ConnectError::disconnected("server closed").is_fault());
  EXPECT_EQ(ConnectError::disconnected("server closed").summary(), "server closed");
}

}  // namespace
}  // namespace velkor::relay
