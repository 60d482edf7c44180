#pragma once
// Timing and token figures of one agent turn, as the frontend receives them (camelCase JSON, only the
// figures that were recorded) and as it hands them back inside chat-history records.

#include <cstdint>
#include <optional>

#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::agent {

struct TurnMeta {
  std::optional<std::uint64_t> started_at_ms;
  std::optional<std::uint64_t> duration_ms;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t cache_hit_tokens = 0;
  std::uint32_t iterations = 0;
  std::uint32_t tool_calls = 0;
  std::uint32_t context_delta_tokens = 0;
  std::uint32_t context_start_tokens = 0;
  std::optional<double> gen_tps;
  std::optional<double> ttft_ms;

  // Stores the context size at the start of the turn, capped at the largest 32-bit value.
  void set_context_start(std::uint64_t context_tokens);
  // Closes the turn. The context growth is only known when the start size was recorded; a context that
  // shrank (a refine during the turn) counts as no growth.
  void finish(std::uint64_t duration_ms, std::uint32_t tool_calls, std::uint64_t context_end_tokens);

  // Reads the camelCase form and its snake_case aliases. A field given under both names, a counter that
  // is not an unsigned 32-bit integer, or a value of the wrong kind fails the whole read; unknown keys
  // are ignored.
  static Result<TurnMeta> from_json(const Json& value);

  bool operator==(const TurnMeta&) const = default;
};

// Only present optionals and non-zero counters are written; a non-finite rate is written as null.
void to_json(Json& j, const TurnMeta& meta);

// A float as JSON: null when it is not finite.
Json finite_or_null(double value);

}  // namespace velkor::agent
