#include "utils/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// A receiver with a wake-up call is woken when a value arrives after it read everything (once, however
// many follow before it reads again), once when it falls more than the buffer behind, and on close.
TEST(Broadcast, WakeUpCallComesOncePerDrainOncePerFallAndOnClose) {
  auto bus = std::make_unique<Broadcast<int>>(3);
  int wakes = 0;
  auto rx = bus->subscribe([&] { ++wakes; });
  auto plain = bus->subscribe();
  bus->send(1);
  bus->send(2);
  EXPECT_EQ(wakes, 1) << "the second value finds the receiver already woken";
  EXPECT_EQ(rx.try_recv().value(), 1);
  bus->send(3);
  EXPECT_EQ(wakes, 1) << "it has not read everything yet";
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().value(), 3);
  EXPECT_EQ(rx.try_recv().error(), RecvError::timeout());
  bus->send(4);
  EXPECT_EQ(wakes, 2) << "read everything: the next value wakes it";
  EXPECT_EQ(rx.missed(), std::nullopt);
  for (int i = 5; i <= 9; ++i) bus->send(i);
  EXPECT_EQ(wakes, 3) << "falling behind wakes it once, not at each value lost";
  EXPECT_EQ(rx.missed(), std::optional<std::uint64_t>(3));  // 4, 5, 6 are gone
  EXPECT_EQ(rx.try_recv().error(), RecvError::lagged(3));
  EXPECT_EQ(rx.try_recv().value(), 7);
  bus.reset();
  EXPECT_EQ(wakes, 4) << "closing wakes it, so it sees the end";
  EXPECT_EQ(rx.try_recv().value(), 8);
  EXPECT_EQ(rx.try_recv().value(), 9);
  EXPECT_EQ(rx.try_recv().error(), RecvError::closed());
}

// take() hands over what is waiting under one lock; having taken everything (not only when it found
// nothing) the receiver is woken by the next value, and loss and close come as recv reports them.
TEST(Broadcast, TakeHandsOverWhatWaitsAndTakingEverythingRearmsTheWakeUp) {
  auto bus = std::make_unique<Broadcast<int>>(4);
  int wakes = 0;
  auto rx = bus->subscribe([&] { ++wakes; });
  std::vector<int> got;
  for (int i = 1; i <= 3; ++i) bus->send(i);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(rx.take(got, 2).value(), 2u);
  bus->send(4);
  EXPECT_EQ(wakes, 1) << "3 is still waiting";
  EXPECT_EQ(rx.take(got, 8).value(), 2u);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  bus->send(5);
  EXPECT_EQ(wakes, 2) << "it took everything: the next value wakes it";
  EXPECT_EQ(rx.take(got, 8).value(), 1u);
  EXPECT_EQ(rx.take(got, 8).value(), 0u);
  for (int i = 6; i <= 11; ++i) bus->send(i);
  EXPECT_EQ(rx.take(got, 8).error(), RecvError::lagged(2));  // 6 and 7 are gone
  got.clear();
  EXPECT_EQ(rx.take(got, 8).value(), 4u);
  EXPECT_EQ(got, (std::vector<int>{8, 9, 10, 11}));
  bus->send(12);
  bus.reset();
  got.clear();
  EXPECT_EQ(rx.take(got, 8).value(), 1u);
  EXPECT_EQ(rx.take(got, 8).error(), RecvError::closed());
  EXPECT_EQ(got, (std::vector<int>{12}));
}

TEST(Broadcast, NoWakeUpAfterTheReceiverIsGoneWhileAnotherSendsAlongside) {
  Broadcast<int> bus(8);
  std::atomic<int> after{0};
  std::atomic<bool> gone{false};
  std::jthread sender([&](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested(); ++i) bus.send(i);
  });
  for (int round = 0; round < 200; ++round) {
    gone = false;
    {
      auto rx = bus.subscribe([&] {
        if (gone) ++after;
      });
      while (rx.try_recv()) {
      }
    }
    gone = true;
  }
  sender.request_stop();
  sender.join();
  EXPECT_EQ(after.load(), 0);
}

TEST(TextBroadcast, EveryReceiverGetsTheOneTextSent) {
  TextBroadcast bus(4);
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  EXPECT_EQ(bus.send(std::string(1000, 'x')), 2u);
  const auto first = a.try_recv().value();
  const auto second = b.try_recv().value();
  EXPECT_EQ(first.get(), second.get()) << "shared, not copied per receiver";
  EXPECT_EQ(*first, std::string(1000, 'x'));
}

}  // namespace
}  // namespace velkor
