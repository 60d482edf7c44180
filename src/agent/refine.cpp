/*
 * Judges how full a session's context is against limits set by the size of the model's window, and
 * files the text of a finished refine in the memory store. The check picks a tier, turns its
 * ratios into token limits and then does nothing, asks the user or announces a forced refine; it
 * only announces and counts, and does not condense anything itself. Saving is a separate path: it
 * finds a free entry id, derives a title and a shortened summary, and inserts the entry. Failures
 * there are both logged and returned as text.
 */
#include "agent/refine.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "agent/agent_state.hpp"
#include "agent/events.hpp"
#include "session/session.hpp"
#include "store/memory.hpp"
#include "text/unicode.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::agent {

namespace {

// Both limits belong to the lower tier: a window of 256000 is small, 256001 is medium, and 600001
// is large.
constexpr std::uint64_t kSmallTierMax = 256000;
constexpr std::uint64_t kMediumTierMax = 600000;
// Refines of one conversation in one second that keep an entry each; a refine takes a model call, so no
// user comes near it.
constexpr int kMaxRefinesPerSecond = 100;

// Clamps instead of letting the cast wrap: 5000000000 becomes 4294967295, where a plain cast would
// give 705032704.
std::uint32_t saturate_u32(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

double percent(double ratio) { return ratio * 100.0; }

// The id of a refine entry is its conversation and second; a later refine of the same conversation in that
// second takes the next of "-2", "-3", ..., since the store replaces an entry stored again under its id.
// Refines of one conversation take turns (they hold the execution lease), so the id found stays free.
std::expected<std::string, std::string> free_refine_id(store::Database& db, const std::string& base) {
  // With base "refine-a-5" the ids tried are "refine-a-5", "refine-a-5-2" and so on up to
  // "refine-a-5-100"; if all are taken the caller gets an error, and no earlier entry is replaced.
  for (int n = 1; n <= kMaxRefinesPerSecond; ++n) {
    std::string id = n == 1 ? base : fmt::format("{}-{}", base, n);
    auto taken = store::get_entry_by_id(db, id);
    // A failed lookup is not read as a free id, since storing under it could replace an existing
    // entry.
    if (!taken) return std::unexpected(taken.error().to_string());
    if (!*taken) return id;
  }
  return std::unexpected(fmt::format("{} refines of one conversation in one second ({})", kMaxRefinesPerSecond, base));
}

}  // namespace

std::string_view refine_tier_name(RefineTier tier) {
  switch (tier) {
    case RefineTier::Small: return "small";
    case RefineTier::Medium: return "medium";
    case RefineTier::Large: return "large";
  }
  // A value outside the enumerators is treated as small throughout: this name, a force ratio of
  // 0.75 and no asking.
  return "small";
}

RefineTier refine_tier_for(std::uint64_t context_window) {
  if (context_window <= kSmallTierMax) return RefineTier::Small;
  if (context_window <= kMediumTierMax) return RefineTier::Medium;
  return RefineTier::Large;
}

double force_ratio(RefineTier tier, double configured_large_threshold) {
  switch (tier) {
    case RefineTier::Small: return 0.75;
    case RefineTier::Medium: return 0.8;
    case RefineTier::Large:
      // max then min, so a NaN setting lands on a bound instead of passing through.
      return std::min(std::max(configured_large_threshold, kForceThresholdMin), kForceThresholdMax);
  }
  return 0.75;
}

std::optional<double> prompt_ratio(RefineTier tier) {
  switch (tier) {
    case RefineTier::Small: return std::nullopt;
    case RefineTier::Medium: return 0.5;
    case RefineTier::Large: return 0.3;
  }
  return std::nullopt;
}

std::uint64_t token_limit(std::uint64_t context_window, double ratio) {
  const double product = static_cast<double>(context_window) * ratio;
  // Written as a negation so that a NaN product also gives 0; converting NaN to an integer is
  // undefined.
  if (!(product > 0.0)) return 0;
  // As a double this constant rounds to 2^64, the first value the cast below could not hold, so
  // the comparison must include equality.
  if (product >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(product);
}

void maybe_refine_session(const session::Session& session, std::uint32_t& forced_refines,
                          std::uint64_t context_window, double configured_large_threshold, EventEmitter* emitter) {
  // A count of 0 from the API means there is none to use, and the session's own estimate stands
  // in.
  const std::uint64_t tokens =
      session.api_input_tokens != 0 ? session.api_input_tokens : session.estimate_token_usage();
  const RefineTier tier = refine_tier_for(context_window);
  const double force = force_ratio(tier, configured_large_threshold);
  const std::uint64_t force_limit = token_limit(context_window, force);

  // Sends one event with the figures of this check. Returning on a null emitter leaves only the
  // event out; the callers below still log and count.
  auto announce = [&](std::uint64_t refine_limit, double threshold, bool forced) {
    if (emitter == nullptr) return;
    emitter->emit(events::RefinePrompt{
        .current_tokens = saturate_u32(tokens),
        .refine_limit = saturate_u32(refine_limit),
        .force_limit = saturate_u32(force_limit),
        .threshold = threshold,
        .context_window = saturate_u32(context_window),
        .tier = std::string(refine_tier_name(tier)),
        .force_threshold = force,
        .force_min = kForceThresholdMin,
        .force_max = kForceThresholdMax,
        .forced = forced,
    });
  };

  const auto ask_ratio = prompt_ratio(tier);
  // Without an ask ratio there is a single limit. A window of 200000 gives 150000: 149999 tokens
  // do nothing, 150000 force a refine.
  if (!ask_ratio) {
    if (tokens < force_limit) return;
    VLOG_INFO("[REFINE] tier=small cw={} tokens={} force_limit={} ({:.0f}%) — refine without prompting",
              context_window, tokens, force_limit, percent(force));
    announce(force_limit, force, true);
    ++forced_refines;
    return;
  }

  // A window of 400000 gives a prompt limit of 200000 and a force limit of 320000, so 250000
  // tokens ask and 320000 force. The ask ratios, 0.5 and 0.3, lie below the force ratios of their
  // tiers, which leaves a band for asking.
  const std::uint64_t prompt_limit = token_limit(context_window, *ask_ratio);
  if (tokens < prompt_limit) return;
  if (tokens < force_limit) {
    VLOG_INFO("[REFINE] tier={} cw={} tokens={} prompt_limit={} ({:.0f}%) force={:.0f}% — asking user",
              refine_tier_name(tier), context_window, tokens, prompt_limit, percent(*ask_ratio), percent(force));
    announce(prompt_limit, *ask_ratio, false);
    return;
  }
  VLOG_WARN("[REFINE] tier={} cw={} tokens={} force_limit={} ({:.0f}%) — forced refine", refine_tier_name(tier),
            context_window, tokens, force_limit, percent(force));
  // Still carries the prompt limit and the ask ratio, unlike the small tier, which sends its force
  // values there. The forced flag is what tells this event from a question.
  announce(prompt_limit, *ask_ratio, true);
  ++forced_refines;
}

std::string refine_intent(std::string_view refined) {
  std::string_view rest = refined;
  // Stays the whole text unless a line qualifies, so a text made only of bracketed, fenced or
  // blank lines still gets a title.
  std::string_view chosen = refined;
  while (true) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The opening character is tested before trimming, so an indented "[" does not exclude a line.
    // "[note]", a blank line and then "  Fix login" give "Fix login".
    if (!line.starts_with('[') && !line.starts_with('`') && !text::trim(line).empty()) {
      chosen = text::trim(line);
      break;
    }
    // The last line has no newline after it; without this exit, end + 1 would wrap to 0 and the
    // loop would never finish.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::string(take_chars(chosen, kRefineIntentChars));
}

[[nodiscard]] std::expected<void, std::string> save_refine_entry(store::Database& db, std::string_view session_id,
                                                   std::string_view turn_id, std::string_view refined,
                                                   std::string_view source, memory::AgentType agent_type,
                                                   const Clock& clock) {
  // Whole seconds, so two refines of a session within one second share a base id and rely on
  // free_refine_id to part them.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  auto id = free_refine_id(db, fmt::format("refine-{}-{}", session_id, seconds));
  if (!id) {
    std::string message = fmt::format("Failed to save refine entry (source={}): {}", source, id.error());
    VLOG_WARN("{}", message);
    return std::unexpected(std::move(message));
  }
  auto entry = memory::MemoryEntry::create(std::move(*id), std::string(session_id), std::string(turn_id), agent_type,
                                           memory::MemoryKind::Distill);
  // Taken from the full text, not from the shortened summary below.
  entry.intent = refine_intent(refined);
  entry.summary = std::string(take_chars(refined, kRefineSummaryChars));
  entry.goal_type = "session_refine";
  entry.tags = {"session_refine", std::string(source)};

  if (auto stored = store::insert_entry(db, entry); !stored) {
    std::string message =
        fmt::format("Failed to save refine entry (source={}): {}", source, stored.error().to_string());
    VLOG_WARN("{}", message);
    return std::unexpected(std::move(message));
  }
  VLOG_INFO("Refined entry saved to memory: source={}", source);
  return {};
}

std::expected<void, std::string> ReactAgent::save_refine_entry(std::string_view refined,
                                                              std::string_view source) const {
  // The qualifier is needed: inside the class the member of the same name hides the free function.
  // The entry is filed under the session's current turn, with the default system clock.
  return agent::save_refine_entry(memory_db(), session.id, session.current_turn_id(), refined, source,
                                  memory::AgentType::Leader);
}

}  // namespace velkor::agent
