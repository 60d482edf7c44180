#pragma once
// The level filter in front of every output, built from the log-filter variable's directives.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/log.hpp"

namespace velkor::log {

// The variable the level filter starts from, in spdlog's syntax: "warn,velkor::llm=debug".
inline constexpr const char* kFilterEnvVar = "SPDLOG_LEVEL";

class LevelFilter {
 public:
  // Keeps the target directives of `directives`, sets the default to INFO whatever level `directives`
  // gives without a target, and caps the DevTools client at WARN. Unknown levels and malformed entries are
  // skipped.
  static LevelFilter from_directives(std::string_view directives);
  // The same from the environment variable (unset counts as empty).
  static LevelFilter from_env();

  // A target directive covers its own target and every target below it ("velkor::llm" covers
  // "velkor::llm::client"); the most specific one decides.
  bool enabled(Level level, std::string_view target) const noexcept;

 private:
  struct Directive {
    std::string target;
    int min_level;  // lowest level that passes; above Error means nothing passes
  };
  int default_min_ = static_cast<int>(Level::Info);
  std::vector<Directive> directives_;  // most specific first
};

}  // namespace velkor::log
