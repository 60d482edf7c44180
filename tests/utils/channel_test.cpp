/*
 * Exercises a queue shared between threads from both ends: what senders and receivers get back
 * when it is closed, empty or full, and what wakes them while they wait. In the blocking cases a
 * jthread sleeps 20 ms before it acts, so the main thread is normally waiting by then. The 30 s
 * bounds are there to end a wait that nothing wakes, not to be reached. The stress test at the end
 * checks delivery under contention.
 */
#include "utils/channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace velkor {
namespace {

using namespace std::chrono_literals;

TEST(Channel, CloseRefusesSendersButReceiversDrainFirst) {
  Channel<std::string> ch;
  ASSERT_TRUE(ch.send("a"));
  ASSERT_TRUE(ch.send("b"));
  ch.close();
  EXPECT_EQ(ch.send("c").error(), SendError::Closed);
  EXPECT_EQ(ch.recv_for(1s).value(), "a");
  EXPECT_EQ(ch.recv_for(1s).value(), "b");
  EXPECT_EQ(ch.recv_for(1s).error(), RecvError::closed());
  EXPECT_EQ(ch.try_recv().error(), RecvError::closed());
}

TEST(Channel, TimedReceiveTimesOutAndWakesOnSendOrClose) {
  Channel<int> ch;
  EXPECT_EQ(ch.recv_for(10ms).error(), RecvError::timeout());
  EXPECT_EQ(ch.try_recv().error(), RecvError::timeout());

  std::jthread sender([&] {
    std::this_thread::sleep_for(20ms);
    (void)ch.send(5);
    std::this_thread::sleep_for(20ms);
    ch.close();
  });
  EXPECT_EQ(ch.recv_for(30s).value(), 5);
  EXPECT_EQ(ch.recv_for(30s).error(), RecvError::closed()) << "close wakes a waiting receiver";
}

TEST(Channel, BoundedSendWaitsForRoomWithinItsBound) {
  Channel<int> ch(2);
  ASSERT_TRUE(ch.try_send(1));
  ASSERT_TRUE(ch.try_send(2));
  EXPECT_EQ(ch.try_send(3).error(), SendError::Full);
  EXPECT_EQ(ch.send(3, 10ms).error(), SendError::Full);

  std::jthread receiver([&] {
    std::this_thread::sleep_for(20ms);
    (void)ch.recv_for(1s);
  });
  EXPECT_TRUE(ch.send(3, 30s)) << "room appears when a receiver takes one";
  receiver.join();
  // The receiver took 1 to make the room, so 2 and 3 are left, in sending order.
  EXPECT_EQ(ch.recv_for(1s).value(), 2);
  EXPECT_EQ(ch.recv_for(1s).value(), 3);
}

TEST(Channel, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  Channel<int> ch(8);
  constexpr int kProducers = 4, kPerProducer = 500, kConsumers = 3;
  // One vector per consumer, so the threads append without a lock.
  std::vector<std::vector<int>> got(kConsumers);
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < kConsumers; ++c) {
      threads.emplace_back([&, c] {
        for (;;) {
          auto v = ch.recv_for(30s);
          if (!v) return;
          got[c].push_back(*v);
        }
      });
    }
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.send(p * kPerProducer + i, 30s));
      });
    }
    // All sends must be over before the close, or a late one would be refused. The consumers then
    // drain what is queued, get the closed error and return, and the end of the block joins them
    // before `got` is read.
    producers.clear();  // joins
    ch.close();
  }
  std::vector<int> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kProducers * kPerProducer));
  for (int i = 0; i < kProducers * kPerProducer; ++i) ASSERT_EQ(all[i], i);
}

}  // namespace
}  // namespace velkor
