#pragma once
// Timing and token figures of one agent turn, as the frontend receives them (camelCase JSON, only the
// figures that were recorded) and as it hands them back inside chat-history records.

#include <chrono>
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
  // Adds one model call's usage. The sums saturate at the largest 32-bit value instead of wrapping, so a
  // very long turn reads as "at least this much", never as a small number.
  void add_usage(std::uint64_t input, std::uint64_t output, std::uint64_t cache_hit);
  // Closes the turn. The context growth is only known when the start size was recorded; a context that
  // shrank (a refine during the turn) counts as no growth.
  void finish(std::uint64_t duration_ms, std::uint32_t tool_calls, std::uint64_t context_end_tokens);

  // Reads the camelCase form and its snake_case aliases. A field given under both names, a counter that
  // is not an unsigned 32-bit integer, or a value of the wrong kind fails the whole read; unknown keys
  // are ignored.
  [[nodiscard]] static Result<TurnMeta> from_json(const Json& value);

  bool operator==(const TurnMeta&) const = default;
};

// Generation rate and time to first token of one model call, as token_usage events and genTps/ttftMs
// carry them.
struct CallRates {
  std::optional<double> gen_tps;  // output tokens per second of generation
  std::optional<double> ttft_ms;  // absent when no text or reasoning delta arrived
  bool operator==(const CallRates&) const = default;
};

// `first_token` is when the call's first text or reasoning delta arrived. Generation runs from there to
// `end`, or over the whole call when nothing arrived; a generation time too short to divide by (not above
// the double epsilon) leaves the rate absent rather than infinite.
CallRates call_rates(std::chrono::steady_clock::time_point start,
                     std::optional<std::chrono::steady_clock::time_point> first_token,
                     std::chrono::steady_clock::time_point end, std::uint32_t output_tokens);

// Only present optionals and non-zero counters are written; a non-finite rate is written as null.
void to_json(Json& j, const TurnMeta& meta);

}  // namespace velkor::agent
