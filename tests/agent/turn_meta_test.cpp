/*
 * Checks a turn's recorded figures: their JSON form, what reading accepts or refuses, the
 * arithmetic that keeps 32-bit counters in range, and the token rate of one call. The JSON golden
 * tests pair line i of a fixture file with record i built in code, so the two lists must keep the
 * same order. The remaining tests set up their input in place and share no state.
 */
#include "agent/turn_meta.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "support/temp_env.hpp"

namespace velkor::agent {
namespace {

std::vector<std::string> golden_lines() {
  std::istringstream in(velkor::testing::read_file(velkor::testing::fixture("agent/turn_meta.jsonl")));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Order matters: record i is compared with line i of the fixture. The four cover nothing recorded,
// a few figures, a well-filled record with input tokens at the 32-bit maximum, and rates that JSON
// has no number for.
std::vector<TurnMeta> golden_records() {
  TurnMeta partial;
  partial.duration_ms = 1500;
  partial.tool_calls = 3;
  TurnMeta full{.started_at_ms = 1700000000123, .duration_ms = 65000, .input_tokens = 4294967295u,
                .output_tokens = 812, .cache_hit_tokens = 2048, .iterations = 6, .tool_calls = 9,
                .context_delta_tokens = 3100, .context_start_tokens = 18000, .gen_tps = 57.25, .ttft_ms = 812.5};
  TurnMeta not_finite;
  not_finite.input_tokens = 1;
  not_finite.gen_tps = std::numeric_limits<double>::infinity();
  not_finite.ttft_ms = std::numeric_limits<double>::quiet_NaN();
  return {TurnMeta{}, partial, full, not_finite};
}

TEST(TurnMetaJson, WritesOnlyRecordedFiguresInCamelCase) {
  const auto records = golden_records();
  const auto golden = golden_lines();
  // Stops here on a length mismatch, since the loop indexes golden by the record count and could
  // read past its end.
  ASSERT_EQ(golden.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(dump_compact(Json(records[i])), golden[i]) << i;
}

TEST(TurnMetaJson, GoldenFormsReadBackToTheSameRecord) {
  const auto records = golden_records();
  const auto golden = golden_lines();
  for (std::size_t i = 0; i < 3; ++i) {  // the last line holds nulls, which read back as absent
    auto read = TurnMeta::from_json(Json::parse(golden[i]));
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(*read, records[i]) << i;
  }
}

TEST(TurnMetaRead, AcceptsAliasesNullRatesAndIntegerRates) {
  // The snake_case key fills the same field as its camelCase form, a null rate reads as absent,
  // and an unknown key is ignored.
  auto a = TurnMeta::from_json(Json::parse(R"({"input_tokens":10,"genTps":null,"unknown":[1]})"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->input_tokens, 10u);
  EXPECT_FALSE(a->gen_tps.has_value());

  auto b = TurnMeta::from_json(Json::parse(R"({"ttftMs":250,"started_at_ms":null,"tool_calls":2})"));
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(b->ttft_ms.has_value());
  EXPECT_EQ(*b->ttft_ms, 250.0);
  EXPECT_FALSE(b->started_at_ms.has_value());
  EXPECT_EQ(b->tool_calls, 2u);
}

TEST(TurnMetaRead, RefusesDuplicatesWrongKindsAndOutOfRangeCounters) {
  struct Case {
    const char* json;
    const char* error;
  };
  // A counter given as null is refused, unlike a null rate or start time. The duplicate case
  // spells one field two ways and is reported under its camelCase name; 4294967296 is one above
  // the largest 32-bit value.
  const Case cases[] = {
      {R"({"inputTokens":1,"input_tokens":2})", "duplicate field `inputTokens`"},
      {R"({"iterations":null})", "invalid type: null, expected u32"},
      {R"({"outputTokens":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"toolCalls":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"cacheHitTokens":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"durationMs":"5"})", "invalid type: string \"5\", expected u64"},
      {R"({"genTps":true})", "invalid type: boolean `true`, expected f64"},
      {R"([1])", "invalid type: sequence, expected struct TurnMeta"},
  };
  for (const auto& c : cases) {
    auto r = TurnMeta::from_json(Json::parse(c.json));
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().detail(), c.error) << c.json;
  }
}

TEST(TurnMetaOps, ContextStartCapsAndFinishNeverGoesNegative) {
  TurnMeta m;
  m.set_context_start(5000000000ull);
  EXPECT_EQ(m.context_start_tokens, 4294967295u);

  TurnMeta shrunk;
  shrunk.set_context_start(1000);
  // 800 - 1000 would wrap to 4294967096 in 32-bit unsigned arithmetic, so a context that shrank
  // must give a delta of 0.
  shrunk.finish(1234, 5, 800);
  EXPECT_EQ(shrunk.context_delta_tokens, 0u);
  EXPECT_EQ(shrunk.duration_ms, 1234u);
  EXPECT_EQ(shrunk.tool_calls, 5u);

  TurnMeta grew;
  grew.set_context_start(1000);
  grew.finish(1, 0, 5000000000ull);  // the end is capped before subtracting
  EXPECT_EQ(grew.context_delta_tokens, 4294967295u - 1000u);

  TurnMeta unknown_start;
  // With no context start set, finish has nothing to subtract and leaves the earlier delta of 77
  // alone, whatever end it is given.
  unknown_start.context_delta_tokens = 77;
  unknown_start.finish(1, 0, 99999);
  EXPECT_EQ(unknown_start.context_delta_tokens, 77u);
}

TEST(TurnMetaOps, UsageSumsSaturateInsteadOfWrapping) {
  TurnMeta m;
  m.add_usage(100, 20, 5);
  m.add_usage(50, 0, 1);
  EXPECT_EQ(m.input_tokens, 150u);
  EXPECT_EQ(m.output_tokens, 20u);
  EXPECT_EQ(m.cache_hit_tokens, 6u);

  // 150 + 4294967195 is 50 above the 32-bit maximum, so the sum stays at the maximum instead of
  // wrapping to 49.
  m.add_usage(4294967295u - 100, 5000000000ull, 0);  // one call alone beyond 32 bits
  EXPECT_EQ(m.input_tokens, 4294967295u);
  EXPECT_EQ(m.output_tokens, 4294967295u);
  m.add_usage(1, 1, 4294967295u);
  EXPECT_EQ(m.input_tokens, 4294967295u);
  EXPECT_EQ(m.cache_hit_tokens, 4294967295u);
}

TEST(CallRatesOfOneCall, MeasuredFromTheFirstDeltaOrTheWholeCall) {
  using namespace std::chrono_literals;
  const std::chrono::steady_clock::time_point t0{std::chrono::seconds(1000)};
  struct Case {
    const char* name;
    std::optional<std::chrono::steady_clock::duration> first_after;
    std::chrono::steady_clock::duration end_after;
    std::uint32_t output_tokens;
    CallRates expected;
  };
  // Rates are tokens per second and milliseconds to the first delta. In the first case 2250 - 250
  // ms leaves 2 s, so 100 tokens give 50.0; without a delta, 10 tokens over the full 4 s give 2.5
  // and no time to the first token.
  const Case cases[] = {
      {"first delta after 250 ms, 100 tokens over 2 s", 250ms, 2250ms, 100, {50.0, 250.0}},
      {"no delta: the whole call is generation time", std::nullopt, 4s, 10, {2.5, std::nullopt}},
      {"generation time zero leaves the rate absent", 1s, 1s, 100, {std::nullopt, 1000.0}},
      {"empty call without a delta", std::nullopt, 0s, 0, {std::nullopt, std::nullopt}},
      {"no output tokens is a rate of zero", 10ms, 510ms, 0, {0.0, 10.0}},
  };
  for (const auto& c : cases) {
    std::optional<std::chrono::steady_clock::time_point> first;
    if (c.first_after) first = t0 + *c.first_after;
    const CallRates got = call_rates(t0, first, t0 + c.end_after, c.output_tokens);
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // A generation of one nanosecond is above the epsilon and gives a finite rate.
  const auto tiny = call_rates(t0, t0, t0 + 1ns, 1);
  ASSERT_TRUE(tiny.gen_tps.has_value());
  EXPECT_DOUBLE_EQ(*tiny.gen_tps, 1e9);
}

}  // namespace
}  // namespace velkor::agent
