#pragma once
// The pages the semantic tools show the model instead of a whole tree: the candidate page (the token,
// facts about the read, up to 20 candidate summaries within 7000 characters of compact JSON, every control
// candidate, and where to go next) and the region page (up to 20 nodes to narrow a new read to). Pure:
// each takes a copy of a space and the moment the token's remaining life is measured at. Key orders are
// part of the format; lengths count characters, never bytes, and a cut adds no mark.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "semantic_desktop/backend.hpp"
#include "utils/clock.hpp"
#include "utils/json.hpp"

namespace velkor::semantic_desktop {

inline constexpr std::size_t kPageCandidates = 20;
inline constexpr std::size_t kPageCharacterBudget = 7000;
inline constexpr std::size_t kSummaryDescriptionChars = 360;
inline constexpr std::size_t kPageRegions = 20;
inline constexpr std::size_t kRegionNameChars = 80;
// An incomplete read of at least this many nodes offers a continuation of the tree.
inline constexpr std::size_t kTreeContinuationNodes = 200;
inline constexpr std::string_view kRegionHint =
    "从区域列表选取 subtree_id 发起新的局部观察；新观察会替换旧候选。菜单可通过 scope=menu 观察。";

// {"id", "kind", "description" (first 360 characters), "risk", "target" (null when none)}.
Json candidate_summary(const desktop_automation::ActionCandidate& candidate);

// Whole milliseconds left of the token's life at `now`, never below 0.
std::uint64_t expires_in_ms(const ActionSpace& space, Clock::Steady::time_point now);

// "<token>:tree:<offset>" for an incomplete read of at least 200 nodes, the offset being the scope's plus
// the nodes read (held at the largest value); nothing otherwise.
std::optional<std::string> next_tree_cursor(const ActionSpace& space);

// The candidate page from candidate index `cursor` on.
Json action_space_page(const ActionSpace& space, std::uint64_t cursor, Clock::Steady::time_point now);
// The candidate page at cursor 0.
Json action_space_json(const ActionSpace& space, Clock::Steady::time_point now);
// The region page from node index `cursor` on.
Json region_page(const ActionSpace& space, std::uint64_t cursor);

}  // namespace velkor::semantic_desktop
