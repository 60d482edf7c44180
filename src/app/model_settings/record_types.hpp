#pragma once
// The page's TypeScript types of the records the model settings commands answer (the held connection, the
// vision test, a provider's refreshed model list and what merging it changed), written from the same
// descriptions their writers follow. Nothing reads them back, so each has its `X` interface as written and
// no `XInput`. Header-only, for the build-time type generator; nothing in the program includes it.

#include "app/model_settings/model_answer_fields.hpp"
#include "app/model_settings/model_refresh_fields.hpp"

namespace velkor::app::llm_config {

// The generator asks it whether a name is one of these records (has) and writes their interfaces (text).
using TsAnswerRecords =
    ::velkor::records::TsInterfaces<model_answer_fields::kCurrentConfigRec, model_answer_fields::kVisionTestRec,
                                    model_refresh_fields::kSyncReportRec, model_refresh_fields::kRefreshRec>;

}  // namespace velkor::app::llm_config
