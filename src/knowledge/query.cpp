/*
 * Filters the document map by tag, then either lists the candidates by title or scores them and
 * sorts by score. Candidates are pointers into the caller's map, so that map must not change
 * during a search.
 */
#include "knowledge/query.hpp"

#include <algorithm>

#include "text/unicode.hpp"
#include "utils/ascii.hpp"
#include "utils/utf8.hpp"

namespace velkor::knowledge {

bool has_requested_tag(const FileMeta& f, const std::vector<std::string>& wanted) {
  for (const auto& tag : f.tags) {
    for (const auto& w : wanted) {
      if (ascii::iequals(tag, w)) return true;
    }
  }
  return false;
}

// The search resumes behind each match, so "aa" counts 2 in "aaaa".
std::size_t count_occurrences(std::string_view haystack, std::string_view needle, std::size_t cap) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos && n < cap;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// The title counts once and each matching tag adds its own share: title "Rust notes", tags "rust"
// and "rustlang" and needle "rust" give 3 + 2 + 2 = 7. Two body matches later add 0.6.
float head_score(std::string_view lower_title, const std::vector<std::string>& lower_tags, std::string_view needle) {
  float score = lower_title.find(needle) != std::string_view::npos ? kTitleScore : 0.0f;
  for (const auto& tag : lower_tags) {
    if (tag.find(needle) != std::string::npos) score += kTagScore;
  }
  return score;
}

std::vector<KnowledgeHit> search_index(const FileMap& files, const QueryRequest& request) {
  std::vector<const FileMeta*> candidates;
  for (const auto& [path, meta] : files) {
    // An empty tag request has to be tested first, since has_requested_tag returns false for an
    // empty list.
    if (request.tags.empty() || has_requested_tag(meta, request.tags)) candidates.push_back(&meta);
  }
  std::vector<KnowledgeHit> hits;
  if (trim_white_space(request.query).empty()) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const FileMeta* a, const FileMeta* b) { return a->title < b->title; });
    for (std::size_t i = 0; i < candidates.size() && i < request.max_results; ++i) hits.push_back(to_hit(*candidates[i]));
    return hits;
  }
  // The whole query is one substring with its own spaces kept; only the blank test trims.
  const std::string needle = text::to_lower(request.query);
  std::vector<std::pair<const FileMeta*, float>> scored;
  for (const FileMeta* f : candidates) {
    std::vector<std::string> tags;
    for (const auto& tag : f->tags) tags.push_back(text::to_lower(tag));
    const float score = add_body_score(head_score(text::to_lower(f->title), tags, needle),
                                       count_occurrences(text::to_lower(f->body_text), needle));
    if (score > 0) scored.emplace_back(f, score);
  }
  // The sort is stable, so documents with equal scores keep the map's order.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (std::size_t i = 0; i < scored.size() && i < request.max_results; ++i) hits.push_back(to_hit(*scored[i].first, scored[i].second));
  return hits;
}

}  // namespace velkor::knowledge
