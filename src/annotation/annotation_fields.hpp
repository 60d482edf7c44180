#pragma once
// The description of an annotation as annotations.json keeps it and the annotation commands answer it:
// written and typed for the pages from here. The file's reader keeps its own rules (aliases, defaults for
// old files). Include from .cpp files (and the page type generator).

#include <cstdint>
#include <string>

#include "annotation/types.hpp"
#include "core/json_fields.hpp"

namespace velkor::annotation::annotation_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

// RFC 3339 in UTC (format_rfc3339).
struct Time {
  using V = Timestamp;
  static Json write(const V& v) { return format_rfc3339(v); }
  static std::string ts(TsSide) { return "string"; }
};

inline constexpr auto kAnnotationRec = record<Annotation>(
    "Annotation", "", field<Text>("id", &Annotation::id), field<Text>("keyword", &Annotation::keyword),
    field<List<Text>>("keywords", &Annotation::keywords), field<Text>("description", &Annotation::description),
    field<List<Text>>("paths", &Annotation::paths), field<List<Text>>("tags", &Annotation::tags),
    field<Text>("group", &Annotation::group), field<Flag>("builtin", &Annotation::builtin),
    field<I32>("priority", &Annotation::priority), field<List<Text>>("relations", &Annotation::relations),
    field<Opt<Text>>("memory_entry_id", &Annotation::memory_entry_id),
    field<Time>("created_at", &Annotation::created_at), field<Time>("updated_at", &Annotation::updated_at));

}  // namespace velkor::annotation::annotation_fields
