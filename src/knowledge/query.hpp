#pragma once
// Searching the document map: a listing by title for a blank query, else a substring score over title,
// tags and body. `search_index` is the plain pass over every document; the word index (word_index.hpp)
// answers the same from its postings and scores its candidates with the pieces below.

#include <string_view>
#include <vector>

#include "knowledge/types.hpp"

namespace velkor::knowledge {

inline constexpr float kTitleScore = 3.0f;
inline constexpr float kTagScore = 2.0f;
inline constexpr float kBodyScore = 0.3f;
inline constexpr std::size_t kBodyCountCap = 10;

// Whether one of the document's tags equals one of `wanted`, ASCII letters compared without case.
bool has_requested_tag(const FileMeta& f, const std::vector<std::string>& wanted);
// Non-overlapping occurrences of `needle` from the start, counted up to the cap.
std::size_t count_occurrences(std::string_view haystack, std::string_view needle, std::size_t cap = kBodyCountCap);
// The title's and tags' share of a score, from their lower-cased forms.
float head_score(std::string_view lower_title, const std::vector<std::string>& lower_tags, std::string_view needle);
// A whole score: the head's share plus the body's occurrences (up to the cap), in this order of float steps.
inline float add_body_score(float head, std::size_t body_count) {
  return head + kBodyScore * static_cast<float>(body_count < kBodyCountCap ? body_count : kBodyCountCap);
}

// Listing or ranked search over every document of the map.
std::vector<KnowledgeHit> search_index(const FileMap& files, const QueryRequest& request);

}  // namespace velkor::knowledge
