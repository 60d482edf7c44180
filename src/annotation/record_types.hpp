#pragma once
// The page's TypeScript type of the annotation the annotation commands answer, written from the same
// description its writer follows (`Annotation`, as written; the commands take their own arguments, so
// there is no `AnnotationInput`). Header-only, for the build-time type generator; nothing in the program
// includes it.

#include "annotation/annotation_fields.hpp"

namespace velkor::annotation {

// The generator asks it whether a name is one of these records (has) and writes their interfaces (text).
using TsAnswerRecords = ::velkor::records::TsInterfaces<annotation_fields::kAnnotationRec>;

}  // namespace velkor::annotation
