/*
 * Counts failures per key in windows that start at the first failure and do not slide. held_off
 * only asks and failed only counts, so a caller has to use both; whichever meets an ended window
 * first drops its entry.
 */
#include "relay_server/guess_limiter.hpp"

#include <algorithm>

namespace velkor::relay_server {

std::optional<std::chrono::seconds> GuessLimiter::held_off(const std::string& key, Clock::time_point now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  const auto ends = it->second.since + window_;
  if (now >= ends) {
    entries_.erase(it);
    return std::nullopt;
  }
  if (it->second.failures < allowed_) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(ends - now);
  // The cast drops the fraction: 2.9 seconds left reads as 2, and 0.4 reads as 0, which is raised
  // to 1.
  return std::max(left, std::chrono::seconds(1));
}

void GuessLimiter::failed(const std::string& key, Clock::time_point now) {
  auto it = entries_.find(key);
  if (it != entries_.end() && now >= it->second.since + window_) {
    entries_.erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    if (entries_.size() >= tracked_) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const auto& a, const auto& b) { return a.second.since < b.second.since; });
      entries_.erase(oldest);
    }
    it = entries_.emplace(key, Entry{now, 0}).first;
  }
  ++it->second.failures;
}

}  // namespace velkor::relay_server
