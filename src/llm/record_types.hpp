#pragma once
// The page's TypeScript types of the records the model clients' commands answer (a model a provider lists),
// written from the same descriptions their writers follow. Nothing reads them back, so each has its `X`
// interface as written and no `XInput`. Header-only, for the build-time type generator; nothing in the
// program includes it.

#include "llm/providers/model_brief_fields.hpp"

namespace velkor::llm {

// The generator asks it whether a name is one of these records (has) and writes their interfaces (text).
using TsAnswerRecords = ::velkor::records::TsInterfaces<model_brief_fields::kBriefRec>;

}  // namespace velkor::llm
