#pragma once
// The refine check after a run (is the context full enough to condense the conversation, and must the
// user be asked?) and the memory record of a finished refine.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "store/memory_entry.hpp"
#include "utils/clock.hpp"

namespace velkor::session {
class Session;
}
namespace velkor::store {
class Database;
}

namespace velkor::agent {

class EventEmitter;

// Bounds of the configurable force threshold of the large tier; also sent with every refine prompt.
inline constexpr double kForceThresholdMin = 0.5;
inline constexpr double kForceThresholdMax = 0.8;

inline constexpr std::size_t kRefineIntentChars = 100;
inline constexpr std::size_t kRefineSummaryChars = 8000;

enum class RefineTier : std::uint8_t { Small, Medium, Large };

// "small", "medium", "large".
std::string_view refine_tier_name(RefineTier tier);
// Small up to 256000 tokens, medium up to 600000, large above.
RefineTier refine_tier_for(std::uint64_t context_window);
// 0.75 small, 0.8 medium; large: the configured threshold clamped to [0.5, 0.8].
double force_ratio(RefineTier tier, double configured_large_threshold);
// The share of the window at which the user is asked first; none for the small tier.
std::optional<double> prompt_ratio(RefineTier tier);
// window × ratio truncated to whole tokens (negative gives 0, too large saturates).
std::uint64_t token_limit(std::uint64_t context_window, double ratio);

// Announces a refine through a `refine_prompt` event when the session is full enough: a question above
// the prompt limit, a forced refine above the force limit (the small tier only forces). Counts forced
// refines in `forced_refines`. Never changes the session; a null emitter only logs and counts.
void maybe_refine_session(const session::Session& session, std::uint32_t& forced_refines,
                          std::uint64_t context_window, double configured_large_threshold, EventEmitter* emitter);

// The title of a refined text: its first line that is not blank and does not open with "[" or "`",
// else the whole text; at most 100 characters.
std::string refine_intent(std::string_view refined);

// Stores a refined summary as a distilled memory entry, beside the conversation's earlier ones (also those of
// the same second); the error is the text the caller may show.
[[nodiscard]] std::expected<void, std::string> save_refine_entry(store::Database& db, std::string_view session_id,
                                                   std::string_view turn_id, std::string_view refined,
                                                   std::string_view source, memory::AgentType agent_type,
                                                   const Clock& clock = system_clock());

}  // namespace velkor::agent
