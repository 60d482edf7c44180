#pragma once
// The children of shell calls that went on in the background after their call: watched until they end, so
// their ledger entries go when they end on their own and the window's list and count hear of it then.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "utils/process.hpp"

namespace velkor::tools {

// How often a child without a pidfd (an old kernel) is looked at.
inline constexpr std::chrono::milliseconds kKeptChildPoll{200};

// A watcher thread, running while any child is kept, waits on the children's ends (their pidfds),
// reaps each, hands it back to its keeper's `release(true)` and reports its id to `ended`. The destructor
// stops the thread and calls `release(false)` for those still running: their keeper stops what reads
// them; the processes themselves run on. A child that cannot be waited for is released (false) and not
// reported: the ledger's pruning finds its end.
class KeptChildren {
 public:
  using Release = std::function<void(bool exited)>;

  explicit KeptChildren(std::function<void(const std::string& id)> ended);
  ~KeptChildren();
  KeptChildren(const KeptChildren&) = delete;
  KeptChildren& operator=(const KeptChildren&) = delete;

  // Watches `child`, which ledger entry `id` names. Without a watcher thread (the thread limit reached)
  // the children that ended are reaped at each later keep.
  void keep(std::string id, Child child, Release release = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::tools
