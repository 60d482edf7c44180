#pragma once
// The page's TypeScript types of the records the plugin commands answer, written from the same descriptions
// their writers follow. Nothing reads them back, so each has its `X` interface as written and no `XInput`.
// Header-only, for the build-time type generator; nothing in the program includes it.

#include "core/record_fields.hpp"
#include "plugins/plugin_fields.hpp"

namespace velkor::plugins {

// The generator asks it whether a name is one of these records (has) and writes their interfaces (text).
using TsAnswerRecords =
    ::velkor::records::TsInterfaces<plugin_fields::kManifestRec, plugin_fields::kSummaryRec,
                                    plugin_fields::kWorkflowSummaryRec, plugin_fields::kRunOutcomeRec>;

}  // namespace velkor::plugins
