#pragma once
// The description of a background task as list_background_tasks answers it (background_ledger.hpp):
// written and typed for the pages from here. Include from .cpp files (and the page type generator).

#include "core/json_fields.hpp"
#include "tools/background_ledger.hpp"

namespace velkor::tools::background_task_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

// output_path is null when the task keeps no log.
inline constexpr auto kViewRec = record<BackgroundTaskView>(
    "BackgroundTaskView", "", field<Text>("id", &BackgroundTaskView::id),
    field<Text>("tool", &BackgroundTaskView::tool), field<Text>("command", &BackgroundTaskView::command),
    field<U32>("pid", &BackgroundTaskView::pid), field<U64>("started_at_ms", &BackgroundTaskView::started_at_ms),
    field<U64>("elapsed_ms", &BackgroundTaskView::elapsed_ms), field<Flag>("retain", &BackgroundTaskView::retain),
    field<Opt<Text>>("output_path", &BackgroundTaskView::output_path));

}  // namespace velkor::tools::background_task_fields
