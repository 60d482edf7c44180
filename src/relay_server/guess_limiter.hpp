#pragma once
// How many wrong credentials (device tokens, caller tokens) an address may show before it is held off: after
// `allowed` failures within `window` of its first one, every attempt is refused until that window ends. The
// tokens are 128 random bits, so guessing never pays; the bound keeps a flood of guesses from costing the
// relay more than a table lookup each. The table is bounded too: past `tracked` addresses the one whose
// window began first is forgotten.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace velkor::relay_server {

class GuessLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  GuessLimiter(std::size_t allowed, std::chrono::seconds window, std::size_t tracked = 4096)
      : allowed_(allowed), window_(window), tracked_(tracked) {}

  // The whole seconds left (at least 1) while the address is held off; nothing when it may try.
  std::optional<std::chrono::seconds> held_off(const std::string& key, Clock::time_point now);
  void failed(const std::string& key, Clock::time_point now);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Clock::time_point since;
    std::size_t failures = 0;
  };
  std::size_t allowed_;
  std::chrono::seconds window_;
  std::size_t tracked_;
  std::map<std::string, Entry> entries_;
};

}  // namespace velkor::relay_server
