#include "knowledge/query.hpp"

#include <algorithm>

#include "text/unicode.hpp"
#include "utils/ascii.hpp"
#include "utils/utf8.hpp"

namespace velkor::knowledge {
namespace {

bool has_requested_tag(const FileMeta& f, const std::vector<std::string>& wanted) {
  for (const auto& tag : f.tags) {
    for (const auto& w : wanted) {
      if (ascii::iequals(tag, w)) return true;
    }
  }
  return false;
}

std::size_t count_occurrences(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos && n < kBodyCountCap;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

}  // namespace

std::vector<KnowledgeHit> search_index(const FileMap& files, const QueryRequest& request) {
  std::vector<const FileMeta*> candidates;
  for (const auto& [path, meta] : files) {
    if (request.tags.empty() || has_requested_tag(meta, request.tags)) candidates.push_back(&meta);
  }
  std::vector<KnowledgeHit> hits;
  if (trim_white_space(request.query).empty()) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const FileMeta* a, const FileMeta* b) { return a->title < b->title; });
    for (std::size_t i = 0; i < candidates.size() && i < request.max_results; ++i) hits.push_back(to_hit(*candidates[i]));
    return hits;
  }
  const std::string needle = text::to_lower(request.query);
  std::vector<std::pair<const FileMeta*, float>> scored;
  for (const FileMeta* f : candidates) {
    float score = text::to_lower(f->title).find(needle) != std::string::npos ? kTitleScore : 0.0f;
    for (const auto& tag : f->tags) {
      if (text::to_lower(tag).find(needle) != std::string::npos) score += kTagScore;
    }
    score += kBodyScore * static_cast<float>(count_occurrences(text::to_lower(f->body_text), needle));
    if (score > 0) scored.emplace_back(f, score);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (std::size_t i = 0; i < scored.size() && i < request.max_results; ++i) hits.push_back(to_hit(*scored[i].first, scored[i].second));
  return hits;
}

}  // namespace velkor::knowledge
