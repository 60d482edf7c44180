#pragma once
// Folding of high-frequency repetitions: per output, at most one event per source location passes in each
// fold window; the rest are counted so a periodic summary can say how much was held back.

#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/clock.hpp"
#include "utils/locked.hpp"

namespace velkor::log {

inline constexpr std::chrono::seconds kFoldWindow{10};

// Key of a source location: a hash of the file path's bytes, then the line. Never the message text, so
// one hot line folds however its message varies. Events without file and line share one key.
std::uint64_t source_key(const char* file, int line) noexcept;

class CollapseCounter {
 public:
  // True when the event passes; false when it is folded (and counted).
  bool admit(std::uint64_t key, Clock::Steady::time_point now);
  // (key, folded count) for every key with a count above 0; those counts restart from 0.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> take_folded();

 private:
  struct Entry {
    Clock::Steady::time_point last_admitted;
    std::uint64_t folded = 0;
  };
  // Entries are never pruned: one per distinct source location, a bounded set in a given build.
  Locked<std::unordered_map<std::uint64_t, Entry>> entries_;
};

// The per-output filter in front of one output; shares its counter with that output's summary task.
class CollapseFilter {
 public:
  CollapseFilter(std::shared_ptr<CollapseCounter> counter, const Clock& clock)
      : counter_(std::move(counter)), clock_(&clock) {}

  bool enabled(const char* file, int line) const { return counter_->admit(source_key(file, line), clock_->now()); }
  CollapseCounter& counter() const { return *counter_; }

 private:
  std::shared_ptr<CollapseCounter> counter_;
  const Clock* clock_;
};

}  // namespace velkor::log
