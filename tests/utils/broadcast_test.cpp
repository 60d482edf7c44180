#include "utils/broadcast.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace velkor {
namespace {

using namespace std::chrono_literals;

TEST(Broadcast, EveryReceiverSeesEveryValueSentAfterItSubscribed) {
  Broadcast<std::string> bus(4);
  EXPECT_EQ(bus.send("before anyone listens"), 0u);
  auto first = bus.subscribe();
  EXPECT_EQ(bus.send("one"), 1u);
  auto second = bus.subscribe();
  EXPECT_EQ(bus.send("two"), 2u);

  EXPECT_EQ(first.recv(1s).value(), "one");
  EXPECT_EQ(first.recv(1s).value(), "two");
  EXPECT_EQ(second.recv(1s).value(), "two");
  EXPECT_EQ(first.recv(10ms).error(), RecvError::timeout());

  { auto gone = std::move(second); }
  EXPECT_EQ(bus.receiver_count(), 1u);
  EXPECT_EQ(bus.send("three"), 1u);
}

TEST(Broadcast, SlowReceiverIsToldHowManyItMissedAndResumesAtTheOldestKept) {
  Broadcast<int> bus(3);
  auto slow = bus.subscribe();
  auto fast = bus.subscribe();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(bus.send(i), 2u) << "a slow receiver never blocks the sender";
    EXPECT_EQ(fast.recv(1s).value(), i);
  }
  EXPECT_EQ(slow.recv(1s).error(), RecvError::lagged(7));
  EXPECT_EQ(slow.recv(1s).value(), 7);
  EXPECT_EQ(slow.recv(1s).value(), 8);
  // Lagging again after catching up counts only the new loss.
  for (int i = 10; i < 15; ++i) bus.send(i);
  EXPECT_EQ(slow.recv(1s).error(), RecvError::lagged(3));  // 9, 10, 11 dropped
  EXPECT_EQ(slow.recv(1s).value(), 12);
}

TEST(Broadcast, CloseLetsReceiversDrainThenReportsClosed) {
  auto bus = std::make_unique<Broadcast<int>>(4);
  auto rx = bus->subscribe();
  bus->send(1);
  bus->send(2);
  bus.reset();  // the sender going away closes it
  EXPECT_EQ(rx.recv(1s).value(), 1);
  EXPECT_EQ(rx.recv(1s).value(), 2);
  EXPECT_EQ(rx.recv(1s).error(), RecvError::closed());
}

TEST(Broadcast, TimedReceiveWakesOnSendAndOnClose) {
  Broadcast<int> bus(2);
  auto rx = bus.subscribe();
  std::jthread sender([&] {
    std::this_thread::sleep_for(20ms);
    bus.send(9);
    std::this_thread::sleep_for(20ms);
    bus.close();
  });
  EXPECT_EQ(rx.recv(30s).value(), 9);
  EXPECT_EQ(rx.recv(30s).error(), RecvError::closed());
  EXPECT_EQ(bus.send(10), 0u) << "nothing is delivered after close";
}

}  // namespace
}  // namespace velkor
