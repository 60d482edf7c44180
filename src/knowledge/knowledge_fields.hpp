#pragma once
// The description of a knowledge search hit as the knowledge commands answer it: written and typed for the
// pages from here. Include from .cpp files (and the page type generator).

#include <charconv>
#include <string>

#include "core/json_fields.hpp"
#include "knowledge/types.hpp"

namespace velkor::knowledge::knowledge_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

// The shortest text of the float itself, then read as a double, so JSON shows 5.9 and not its widening.
struct Score {
  using V = float;
  static Json write(V v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    double shortest = 0;
    std::from_chars(buf, r.ptr, shortest);
    return shortest;
  }
  static std::string ts(TsSide) { return "number"; }
};

inline constexpr auto kHitRec = record<KnowledgeHit>(
    "KnowledgeItem", "", field<Text>("rel_path", &KnowledgeHit::rel_path), field<Text>("title", &KnowledgeHit::title),
    field<List<Text>>("tags", &KnowledgeHit::tags), field<Text>("snippet", &KnowledgeHit::snippet),
    field<U64>("file_mtime", &KnowledgeHit::file_mtime), field<Score>("score", &KnowledgeHit::score));

}  // namespace velkor::knowledge::knowledge_fields
