#pragma once
// The page's TypeScript types of the records the tool area's commands answer, written from the same
// descriptions their writers follow. Nothing reads them back, so each has its `X` interface as written and
// no `XInput`. Header-only, for the build-time type generator; nothing in the program includes it.

#include "tools/background_task_fields.hpp"
#include "tools/tool_schema_fields.hpp"

namespace velkor::tools {

// The generator asks it whether a name is one of these records (has) and writes their interfaces (text).
using TsAnswerRecords = ::velkor::records::TsInterfaces<background_task_fields::kViewRec, tool_schema_fields::kSchemaRec>;

}  // namespace velkor::tools
