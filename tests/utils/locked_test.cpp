#include "utils/locked.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace velkor {
namespace {

TEST(Locked, AThrowingHolderPoisonsForStrictUsersOnly) {
  Locked<std::vector<int>> shared(std::vector<int>{1});
  try {
    auto guard = shared.lock();
    guard->push_back(2);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(shared.is_poisoned());
  const auto strict = shared.lock_checked();
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().to_string(), "Agent error: poisoned lock: another task failed inside");
  EXPECT_EQ(shared.lock()->size(), 2u) << "tolerant users carry on with the value as left";

  shared.clear_poison();
  EXPECT_TRUE(shared.lock_checked());
  { auto ok = shared.lock(); }
  EXPECT_FALSE(shared.is_poisoned()) << "a holder that leaves normally does not poison";
  shared.lock().poison();
  EXPECT_TRUE(shared.is_poisoned());
}

TEST(Locked, ExceptionInFlightBeforeTheGuardDoesNotPoison) {
  // A guard taken inside a destructor during unwinding must compare against the exceptions already in
  // flight, not just "any exception".
  Locked<int> shared(0);
  struct TouchOnUnwind {
    Locked<int>& l;
    ~TouchOnUnwind() { *l.lock() += 1; }
  };
  try {
    TouchOnUnwind t{shared};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(*shared.lock(), 1);
  EXPECT_FALSE(shared.is_poisoned());
}

TEST(RwLocked, ReadersShareAndStrictReadSeesPoison) {
  RwLocked<int> value(5);
  {
    auto a = value.read();
    int seen = 0;
    std::thread([&] { seen = *value.read(); }).join();  // a second reader while `a` is held
    EXPECT_EQ(seen, 5);
    EXPECT_EQ(*a, 5);
  }
  try {
    auto w = value.lock();
    *w = 6;
    throw std::logic_error("writer failed");
  } catch (const std::logic_error&) {
  }
  EXPECT_FALSE(value.read_checked());
  EXPECT_EQ(*value.read(), 6);
}

}  // namespace
}  // namespace velkor
