#include "agent/turn_meta.hpp"

#include <array>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "agent/turn_meta_fields.hpp"

namespace velkor::agent {
namespace {

constexpr std::uint64_t kTurnU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t cap_u32(std::uint64_t v) { return static_cast<std::uint32_t>(v > kTurnU32Max ? kTurnU32Max : v); }

// How a value looks in the reader's messages: `1.5`, "text", null, a map...
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

VelkorError invalid_type(const Json& v, std::string_view expected) {
  return VelkorError::json(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}
VelkorError invalid_value(const Json& v, std::string_view expected) {
  return VelkorError::json(fmt::format("invalid value: {}, expected {}", describe(v), expected));
}

[[nodiscard]] Result<std::uint64_t> read_unsigned(const Json& v, std::uint64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return fail(invalid_value(v, expected));
    return n;
  }
  if (v.is_number_integer()) return fail(invalid_value(v, expected));  // negative
  return fail(invalid_type(v, expected));
}

enum Field : std::size_t {
  kStartedAt, kDuration, kInput, kOutput, kCacheHit, kIterations, kToolCalls, kContextDelta, kContextStart,
  kGenTps, kTtft, kFieldCount,
};

struct FieldName {
  std::string_view camel;
  std::string_view snake;
};

constexpr std::array<FieldName, kFieldCount> kNames{{
    {"startedAtMs", "started_at_ms"},
    {"durationMs", "duration_ms"},
    {"inputTokens", "input_tokens"},
    {"outputTokens", "output_tokens"},
    {"cacheHitTokens", "cache_hit_tokens"},
    {"iterations", "iterations"},
    {"toolCalls", "tool_calls"},
    {"contextDeltaTokens", "context_delta_tokens"},
    {"contextStartTokens", "context_start_tokens"},
    {"genTps", "gen_tps"},
    {"ttftMs", "ttft_ms"},
}};

std::optional<Field> field_of(std::string_view key) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (key == kNames[i].camel || key == kNames[i].snake) return static_cast<Field>(i);
  }
  return std::nullopt;
}

}  // namespace

void TurnMeta::set_context_start(std::uint64_t context_tokens) { context_start_tokens = cap_u32(context_tokens); }

void TurnMeta::add_usage(std::uint64_t input, std::uint64_t output, std::uint64_t cache_hit) {
  input_tokens = cap_u32(std::uint64_t{input_tokens} + cap_u32(input));
  output_tokens = cap_u32(std::uint64_t{output_tokens} + cap_u32(output));
  cache_hit_tokens = cap_u32(std::uint64_t{cache_hit_tokens} + cap_u32(cache_hit));
}

CallRates call_rates(std::chrono::steady_clock::time_point start,
                     std::optional<std::chrono::steady_clock::time_point> first_token,
                     std::chrono::steady_clock::time_point end, std::uint32_t output_tokens) {
  using Seconds = std::chrono::duration<double>;
  CallRates rates;
  if (first_token) rates.ttft_ms = Seconds(*first_token - start).count() * 1000.0;
  const double generation_s = Seconds(end - (first_token ? *first_token : start)).count();
  if (generation_s > std::numeric_limits<double>::epsilon()) rates.gen_tps = output_tokens / generation_s;
  return rates;
}

void TurnMeta::finish(std::uint64_t duration, std::uint32_t calls, std::uint64_t context_end_tokens) {
  duration_ms = duration;
  tool_calls = calls;
  if (context_start_tokens != 0) {
    const std::uint32_t end = cap_u32(context_end_tokens);
    context_delta_tokens = end > context_start_tokens ? end - context_start_tokens : 0;
  }
}

Result<TurnMeta> TurnMeta::from_json(const Json& value) {
  if (!value.is_object()) return fail(invalid_type(value, "struct TurnMeta"));
  TurnMeta meta;
  std::array<bool, kFieldCount> seen{};
  std::uint32_t* counters[] = {&meta.input_tokens,       &meta.output_tokens, &meta.cache_hit_tokens,
                               &meta.iterations,         &meta.tool_calls,    &meta.context_delta_tokens,
                               &meta.context_start_tokens};
  for (const auto& [key, v] : value.items()) {
    const auto field = field_of(key);
    if (!field) continue;
    if (seen[*field]) return fail(VelkorError::json(fmt::format("duplicate field `{}`", kNames[*field].camel)));
    seen[*field] = true;
    switch (*field) {
      case kStartedAt:
      case kDuration: {
        auto& slot = *field == kStartedAt ? meta.started_at_ms : meta.duration_ms;
        if (v.is_null()) break;
        auto n = read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
        if (!n) return fail(n.error());
        slot = *n;
        break;
      }
      case kGenTps:
      case kTtft: {
        auto& slot = *field == kGenTps ? meta.gen_tps : meta.ttft_ms;
        if (v.is_null()) break;
        if (!v.is_number()) return fail(invalid_type(v, "f64"));
        slot = v.get<double>();
        break;
      }
      default: {
        auto n = read_unsigned(v, kTurnU32Max, "u32");
        if (!n) return fail(n.error());
        *counters[*field - kInput] = static_cast<std::uint32_t>(*n);
        break;
      }
    }
  }
  return meta;
}

void to_json(Json& j, const TurnMeta& m) { j = records::write_record<turn_meta_fields::kTurnMetaRec>(m); }

}  // namespace velkor::agent
