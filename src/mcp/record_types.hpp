#pragma once
// The page's TypeScript types of the records the MCP commands answer, written from the same descriptions
// their writers follow. Nothing reads them back, so each has its `X` interface as written and no `XInput`.
// Header-only, for the build-time type generator; nothing in the program includes it.

#include "mcp/server_list_fields.hpp"

namespace velkor::mcp {

// The generator asks it whether a name is one of these records (has) and writes their interfaces (text).
using TsAnswerRecords = ::velkor::records::TsInterfaces<server_list_fields::kEntryRec, server_list_fields::kListRec>;

}  // namespace velkor::mcp
