#include "semantic_desktop/goal_keys.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "text/unicode.hpp"
#include "utils/ascii.hpp"
#include "utils/utf8.hpp"

namespace velkor::semantic_desktop {
namespace {

namespace da = desktop_automation;

std::u32string characters(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = decode_char_at(text, i);
    out.push_back(c.value);
    i += c.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_control_kind(const da::CandidateKind& k) {
  return std::holds_alternative<da::kind::Done>(k) || std::holds_alternative<da::kind::AskUser>(k) ||
         std::holds_alternative<da::kind::CannotProceed>(k);
}

// Levenshtein distance within `limit`, two rows over the characters of `a`; false as soon as a whole row
// exceeds the limit, since no later row can come back under it.
bool within_edit_distance(const std::u32string& a, const std::u32string& b, std::size_t limit) {
  std::vector<std::size_t> previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    std::size_t row_min = current[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
      row_min = std::min(row_min, current[j]);
    }
    if (row_min > limit) return false;
    std::swap(previous, current);
  }
  return previous[b.size()] <= limit;
}

}  // namespace

std::string normalize_goal_key(std::string_view goal) {
  std::string key;
  bool gap = false;
  for (std::size_t i = 0; i < goal.size();) {
    const auto c = decode_char_at(goal, i);
    // One character at a time: the mapping must not look at its neighbours (no final-sigma form).
    const std::string_view one = goal.substr(i, c.length);
    const std::string lowered = c.value < 0x80 ? ascii::lower(one) : text::to_lower(one);
    i += c.length;
    for (char32_t l : characters(lowered)) {
      if (!text::is_alphanumeric(l)) {
        gap = true;
        continue;
      }
      if (gap && !key.empty()) key.push_back(' ');
      gap = false;
      append_utf8(key, l);
    }
  }
  if (key.empty()) return std::string(kNonsemanticGoal);
  return key;
}

bool same_bounded_goal(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (a.empty() || b.empty()) return false;
  const std::u32string ca = characters(a), cb = characters(b);
  const std::size_t shorter = std::min(ca.size(), cb.size());
  const std::size_t longer = std::max(ca.size(), cb.size());
  const bool contained = a.find(b) != std::string_view::npos || b.find(a) != std::string_view::npos;
  if (contained && shorter * 4 >= longer * 3) return true;
  const std::size_t limit = std::max<std::size_t>(3, longer / 10);
  if (longer - shorter > limit) return false;
  return within_edit_distance(ca, cb, limit);
}

std::vector<da::ActionCandidate> decision_candidates(const ActionSpace& space) {
  std::vector<const da::ActionCandidate*> actionable;
  for (const auto& c : space.candidates)
    if (!is_control_kind(c.kind)) actionable.push_back(&c);

  std::vector<da::ActionCandidate> offered;
  std::unordered_set<std::string_view> seen_keys;
  for (const auto* c : actionable) {
    if (offered.size() == kVariedDecisionCandidates) break;
    if (seen_keys.insert(c->target ? std::string_view(*c->target) : std::string_view(c->id)).second)
      offered.push_back(*c);
  }
  for (const auto* c : actionable) {
    if (offered.size() >= kActionableDecisionCandidates) break;
    if (std::ranges::none_of(offered, [&](const da::ActionCandidate& o) { return o.id == c->id; }))
      offered.push_back(*c);
  }
  std::size_t controls = 0;
  for (const auto& c : space.candidates) {
    if (controls == kControlDecisionCandidates) break;
    if (!is_control_kind(c.kind)) continue;
    offered.push_back(c);
    ++controls;
  }

  da::ActionCandidate primary;
  primary.id = std::string(kPrimaryDecisionId);
  primary.observation_revision = space.observation.revision;
  primary.kind = da::kind::CannotProceed{};
  primary.local_risk = da::RiskClass::ReadOnly;
  primary.public_description = fmt::format(
      "Hand off to the primary reasoning model: choose when target/intent is ambiguous, more context or another "
      "candidate page is needed, or no clear action is justified. This batch offers {} of {} local candidates; "
      "tree incomplete: {}. No user approval is requested.",
      offered.size(), space.candidates.size(), space.observation.incomplete);
  offered.push_back(std::move(primary));
  return offered;
}

}  // namespace velkor::semantic_desktop
