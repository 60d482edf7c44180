#pragma once
// The page's TypeScript type of a knowledge search hit, written from the description its writer follows
// (`KnowledgeItem`, as written). Header-only, for the build-time type generator; nothing in the program
// includes it.

#include "knowledge/knowledge_fields.hpp"

namespace velkor::knowledge {

// The generator asks it whether a name is one of these records (has) and writes their interfaces (text).
using TsAnswerRecords = ::velkor::records::TsInterfaces<knowledge_fields::kHitRec>;

}  // namespace velkor::knowledge
