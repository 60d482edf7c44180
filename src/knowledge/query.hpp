#pragma once
// Searching the document map: a listing by title for a blank query, else a substring score over title,
// tags and body.

#include <vector>

#include "knowledge/types.hpp"

namespace velkor::knowledge {

inline constexpr float kTitleScore = 3.0f;
inline constexpr float kTagScore = 2.0f;
inline constexpr float kBodyScore = 0.3f;
inline constexpr std::size_t kBodyCountCap = 10;

std::vector<KnowledgeHit> search_index(const FileMap& files, const QueryRequest& request);

}  // namespace velkor::knowledge
