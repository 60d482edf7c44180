#pragma once
// A piece of work run in a child process of the test (fork), and what it cost there: the most heap memory
// the work held at once beyond what the child started with (every allocation and release counted by the
// sanitizer's allocator; in a build without it, the kernel's high-water mark of the child's resident set,
// reset when the child starts), its time, and its one-line answer. A reader fed a hostile file is measured
// this way: what it held is the child's alone, and a reader that would run away is ended at the bound.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace velkor::testing {

struct ChildCost {
  bool finished = false;           // the work ended (and answered) within the bounds
  bool over_memory = false;        // the child was ended for holding more than the memory bound
  std::uint64_t peak_bytes = 0;    // memory the work held at most, beyond the child's own at its start
  std::chrono::milliseconds took{0};
  std::string answer;              // what the work returned
};

// Runs `work` in a child; past `bound` the child is killed and `finished` is false. With a `memory_bound`,
// the child also ends at the allocation that takes the work past it (without the sanitizer: once its
// resident memory, looked at every few milliseconds, passes it), and `over_memory` says so, `peak_bytes`
// then being what it held then: a reader that would take gigabytes is stopped long before it can hurt the
// machine.
ChildCost cost_in_child(const std::function<std::string()>& work, std::chrono::milliseconds bound,
                        std::uint64_t memory_bound = 0);

inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

}  // namespace velkor::testing
