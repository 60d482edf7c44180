#pragma once
// The page's TypeScript types of the records the decision services' connection tests answer, written from
// the same descriptions their writers follow. Nothing reads them back, so each has its `X` interface as
// written and no `XInput`. Header-only, for the build-time type generator; nothing in the program includes it.

#include "desktop_automation/connection_status_fields.hpp"

namespace velkor::desktop_automation {

// The generator asks it whether a name is one of these records (has) and writes their interfaces (text).
using TsAnswerRecords =
    ::velkor::records::TsInterfaces<connection_status_fields::kDravikRec, connection_status_fields::kSovelRec>;

}  // namespace velkor::desktop_automation
