#pragma once
// The page's TypeScript type of the annotation the annotation commands answer, written from the same
// description its writer follows (`Annotation`, as written; the commands take their own arguments, so
// there is no `AnnotationInput`). Header-only, for the build-time type generator; nothing in the program
// includes it.

#include <string>
#include <string_view>

#include "annotation/annotation_fields.hpp"

namespace velkor::annotation {

namespace detail {
using TsRecords = ::velkor::records::TsInterfaces<annotation_fields::kAnnotationRec>;
}  // namespace detail

inline bool is_described_answer_record(std::string_view name) { return detail::TsRecords::has(name); }

inline std::string answer_record_types_ts() {
  return "/** The annotation the annotation commands answer, as the program writes it. */\n" +
         detail::TsRecords::text(true);
}

}  // namespace velkor::annotation
