#pragma once
// The page's TypeScript types of the records the conversation commands answer (message submission, the
// chat history, the session shelf, the answers to a running agent, memory, custom agents), written from the same descriptions
// their writers follow. No reader follows them (a custom agent card keeps its strict reader), so each has its
// `X` interface as written and no `XInput`; where a page sends one it is any object, checked on the native
// side. Header-only, for the build-time type generator; nothing in the program includes it.

#include <string>
#include <string_view>

#include "app/enhanced_mode_fields.hpp"
#include "app/interaction/interaction_fields.hpp"
#include "app/shelf/shelf_fields.hpp"
#include "app/ui_record_fields.hpp"
#include "custom_agents/custom_agent_fields.hpp"
#include "memory/memory_fields.hpp"

namespace velkor::app {

namespace detail {

using TsAnswerRecords = ::velkor::records::TsInterfaces<
    ui_record_fields::kSessionInfoRec, ui_record_fields::kExecutionStateRec, ui_record_fields::kSubmitAnswerRec,
    ui_record_fields::kTraceItemRec, ui_record_fields::kChatRecordRec,
    shelf::shelf_fields::kItemRec, shelf::shelf_fields::kProjectRec, shelf::shelf_fields::kSortPrefsRec,
    shelf::shelf_fields::kListRec, shelf::shelf_fields::kDraftRec,
    interaction::interaction_fields::kApprovalRec, interaction::interaction_fields::kToolRunRec,
    memory::memory_fields::kMemoryRec, memory::memory_fields::kPageRec, memory::memory_fields::kStatsRec,
    memory::memory_fields::kOverviewRec, memory::memory_fields::kTimelineStatsRec,
    memory::memory_fields::kSessionSummaryRec, memory::memory_fields::kTurnRec, memory::memory_fields::kTenetRec,
    memory::memory_fields::kTenetListRec, custom_agents::custom_agent_fields::kCardRec,
    enhanced::mode_fields::kModeRec>;

}  // namespace detail

// Whether `name` is a described answer record, whose types answer_record_types_ts writes.
inline bool is_described_answer_record(std::string_view name) { return detail::TsAnswerRecords::has(name); }

inline std::string answer_record_types_ts() {
  return "/** The records the conversation commands answer, as the program writes them. */\n" +
         detail::TsAnswerRecords::text(true);
}

}  // namespace velkor::app
