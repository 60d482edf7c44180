#pragma once
// Searches go first on the disk. The background readers of the saved indexes (each a whole file, hundreds
// of megabytes at a hundred thousand entries) read in slices, a request at a time, and wait while a search is
// under way, so on a cold page cache a search's few page reads queue behind one request at most.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>

#include "utils/error.hpp"

namespace velkor::store {

// How much a background reader reads at a time: what a search that starts meanwhile may wait behind (a
// few milliseconds of a disk). Searches one after the other let it read a slice between each two: smaller
// slices left the saved graph half read after a hundred searches, each of which then read its own pages.
inline constexpr std::size_t kBackgroundReadSlice = std::size_t{4} << 20;
// The longest a reader waits for searches to pause before it reads its next slice anyway, so a steady
// stream of searches slows the reading without stopping it.
inline constexpr std::chrono::milliseconds kBackgroundReadYield{100};
// How much of a slice goes to the disk at once. A slice asked for in one read goes out as requests of the
// disk's largest size (about 1 MB here), all in flight together, and a search's page read that comes meanwhile
// queues behind them (2-3 ms at the p99 on a virtual disk); read a request at a time, it queues behind one at
// most, and between two requests the reader lets a search under way finish first.
inline constexpr std::size_t kBackgroundReadRequest = std::size_t{128} << 10;
// The longest the requests of one slice wait, all told, for searches under way: about what reading the slice
// takes (4 MB at some 500 MB/s), so beside a steady stream of searches the reading goes on at about half its
// pace or more. Waiting out every search held back the word index's file at a million entries: the index was
// ready 0.6 s later than with slices read in one go, 0.4 s with this bound.
inline constexpr std::chrono::milliseconds kBackgroundRequestYield{10};

class SearchGate {
 public:
  // Held for the length of one search.
  class Pass {
   public:
    explicit Pass(SearchGate& gate) : gate_(gate) { gate_.active_.fetch_add(1, std::memory_order_acq_rel); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() { gate_.leave(); }

   private:
    SearchGate& gate_;
  };

  // Waits, up to `bound`, until no search is under way or a stop is asked.
  void wait_quiet(std::chrono::milliseconds bound, std::stop_token stop);
  // How many searches have ended so far.
  std::uint64_t ended() const { return ended_.load(std::memory_order_acquire); }
  // Waits, up to `bound`, until no search is under way or one has ended since ended() said `since`, a stop
  // is asked or `go` says so: for reading that would slow the searches of the moment, but must not wait
  // for a steady stream of them. `go` is looked at under the gate's lock; whoever makes it true calls wake().
  void wait_turn(std::uint64_t since, std::chrono::milliseconds bound, std::stop_token stop,
                 const std::function<bool()>& go);
  void wake();
  int active() const { return active_.load(std::memory_order_acquire); }
  // How many readers wait in wait_turn() now.
  int waiting() const { return turn_waiters_.load(std::memory_order_acquire); }

 private:
  void leave();

  std::atomic<int> active_{0};
  std::atomic<std::uint64_t> ended_{0};
  std::atomic<int> turn_waiters_{0};
  std::mutex mutex_;
  std::condition_variable_any quiet_;
};

// How a background reader paces itself (see the constants above).
struct BackgroundReadPace {
  std::size_t slice = kBackgroundReadSlice;
  std::chrono::milliseconds yield = kBackgroundReadYield;
  std::size_t request = kBackgroundReadRequest;
  std::chrono::milliseconds request_yield = kBackgroundRequestYield;
};

// Reads `file` into the page cache slice by slice, giving way to searches between slices and between the
// requests of a slice (see above), so that whoever reads it whole next reads memory. `read_to`, when given,
// is told the bytes read so far after each request. Fails when the file cannot be read; a stop ends it early
// without an error (the reader that follows then reads the rest itself).
[[nodiscard]] Status read_into_page_cache(const std::filesystem::path& file, SearchGate& gate, std::stop_token stop,
                                          const BackgroundReadPace& pace = {},
                                          const std::function<void(std::uint64_t)>& read_to = {});

}  // namespace velkor::store
