#pragma once
// The description of TurnMeta as the pages receive it: camelCase keys in order, a timing only when
// recorded, a counter only when not zero, a rate only when recorded and null when not finite. Its reader
// (turn_meta.cpp) stays its own, as it also takes the snake_case aliases. Include from .cpp files (and the
// page type generator).

#include "agent/turn_meta.hpp"
#include "core/json_fields.hpp"

namespace velkor::agent::turn_meta_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

inline constexpr auto kTurnMetaRec = record<TurnMeta>(
    "TurnMeta", "", field<Opt<U64>>("startedAtMs", &TurnMeta::started_at_ms, Presence::Option, Put::IfSet),
    field<Opt<U64>>("durationMs", &TurnMeta::duration_ms, Presence::Option, Put::IfSet),
    field<U32>("inputTokens", &TurnMeta::input_tokens, Presence::Default, Put::IfNotZero),
    field<U32>("outputTokens", &TurnMeta::output_tokens, Presence::Default, Put::IfNotZero),
    field<U32>("cacheHitTokens", &TurnMeta::cache_hit_tokens, Presence::Default, Put::IfNotZero),
    field<U32>("iterations", &TurnMeta::iterations, Presence::Default, Put::IfNotZero),
    field<U32>("toolCalls", &TurnMeta::tool_calls, Presence::Default, Put::IfNotZero),
    field<U32>("contextDeltaTokens", &TurnMeta::context_delta_tokens, Presence::Default, Put::IfNotZero),
    field<U32>("contextStartTokens", &TurnMeta::context_start_tokens, Presence::Default, Put::IfNotZero),
    field<Opt<FiniteF64>>("genTps", &TurnMeta::gen_tps, Presence::Option, Put::IfSet),
    field<Opt<FiniteF64>>("ttftMs", &TurnMeta::ttft_ms, Presence::Option, Put::IfSet));

}  // namespace velkor::agent::turn_meta_fields
