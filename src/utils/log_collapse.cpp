#include "utils/log_collapse.hpp"

#include <cstring>
#include <string_view>

#include "utils/hash.hpp"

namespace velkor::log {

std::uint64_t source_key(const char* file, int line) noexcept {
  std::uint64_t h = fnv1a64(file == nullptr ? std::string_view() : std::string_view(file, std::strlen(file)));
  // One more FNV-1a step over the line, so different lines of one file get different keys.
  h ^= static_cast<std::uint32_t>(line);
  h *= 0x100000001b3ULL;
  return h;
}

bool CollapseCounter::admit(std::uint64_t key, Clock::Steady::time_point now) {
  auto entries = entries_.lock();
  auto [it, inserted] = entries->try_emplace(key, Entry{now, 0});
  if (inserted) return true;
  // Whole seconds, as the window is specified: 9.9 s after the last admitted event still folds.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - it->second.last_admitted) < kFoldWindow) {
    ++it->second.folded;
    return false;
  }
  it->second.last_admitted = now;
  return true;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> CollapseCounter::take_folded() {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  auto entries = entries_.lock();
  for (auto& [key, entry] : *entries) {
    if (entry.folded == 0) continue;
    out.emplace_back(key, entry.folded);
    entry.folded = 0;
  }
  return out;
}

}  // namespace velkor::log
