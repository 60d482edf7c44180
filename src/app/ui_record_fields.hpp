#pragma once
// The descriptions of the records of ui_records.hpp that are written from one (the program's name, the run's
// stage, message submission's answer): written and typed for the pages from here. Include from .cpp files (and the page type generator).

#include "app/ui_records.hpp"
#include "core/json_fields.hpp"

namespace velkor::shell::ui_record_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

inline constexpr auto kSessionInfoRec =
    record<SessionInfo>("SessionInfo", "", field<Text>("version", &SessionInfo::version),
                        field<Text>("name", &SessionInfo::name), field<Text>("description", &SessionInfo::description));

inline constexpr auto kExecutionStateRec = record<ExecutionSnapshot>(
    "ExecutionState", "", field<Text>("stage", &ExecutionSnapshot::stage), field<Flag>("busy", &ExecutionSnapshot::busy),
    field<Flag>("append_accepting", &ExecutionSnapshot::append_accepting),
    field<Opt<U64>>("started_at_ms", &ExecutionSnapshot::started_at_ms),
    field<U64>("tool_calls", &ExecutionSnapshot::tool_calls));

inline constexpr auto kSubmitAnswerRec = record<ProcessInputResponse>(
    "ProcessInputResponse", "", field<Flag>("success", &ProcessInputResponse::success),
    field<Text>("message", &ProcessInputResponse::message),
    field<Opt<Flag>>("appended", &ProcessInputResponse::appended, Presence::Option, Put::IfSet),
    field<Opt<Text>>("rejected", &ProcessInputResponse::rejected, Presence::Option, Put::IfSet),
    field<Opt<Text>>("image_warning", &ProcessInputResponse::image_warning, Presence::Option, Put::IfSet),
    field<U64>("steps_count", &ProcessInputResponse::steps_count));

}  // namespace velkor::shell::ui_record_fields
