/*
 * Ties the structs of ui_records.hpp to their JSON keys through member pointers, at compile time,
 * so the key, type and write rule of a member stand together in one field entry. Fields with
 * Put::IfSet or Put::IfNotEmpty are left out of the JSON when the optional is unset or the list
 * empty. The descriptions hold no mutable state, and the chat message's nests the step's and the
 * agent's turn meta description.
 */
#pragma once
// The descriptions of the records of ui_records.hpp that are written from one (the program's name, the run's
// stage, message submission's answer, the chat history's messages and their steps): written and typed for
// the pages from here. The history records keep their own readers
// (ui_record_fields.cpp). Include from .cpp files (and the page type generator).

#include "agent/turn_meta_fields.hpp"
#include "app/ui_records.hpp"
#include "core/json_fields.hpp"

namespace velkor::app::ui_record_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

inline constexpr auto kSessionInfoRec =
    record<SessionInfo>("SessionInfo", "", field<Text>("version", &SessionInfo::version),
                        field<Text>("name", &SessionInfo::name), field<Text>("description", &SessionInfo::description));

// The record is named "ExecutionState" although the struct is ExecutionSnapshot. started_at_ms is
// optional but names no Put::IfSet, unlike the optionals of the records below, so field's default
// rule decides how an unset start time is written.
inline constexpr auto kExecutionStateRec = record<ExecutionSnapshot>(
    "ExecutionState", "", field<Text>("stage", &ExecutionSnapshot::stage), field<U64>("seq", &ExecutionSnapshot::seq),
    field<Flag>("busy", &ExecutionSnapshot::busy),
    field<Flag>("append_accepting", &ExecutionSnapshot::append_accepting),
    field<Opt<U64>>("started_at_ms", &ExecutionSnapshot::started_at_ms),
    field<U64>("tool_calls", &ExecutionSnapshot::tool_calls));

// appended has three states: unset leaves the key out, while false is a set value and is still
// written.
inline constexpr auto kSubmitAnswerRec = record<ProcessInputResponse>(
    "ProcessInputResponse", "", field<Flag>("success", &ProcessInputResponse::success),
    field<Text>("message", &ProcessInputResponse::message),
    field<Opt<Flag>>("appended", &ProcessInputResponse::appended, Presence::Option, Put::IfSet),
    field<Opt<Text>>("rejected", &ProcessInputResponse::rejected, Presence::Option, Put::IfSet),
    field<Opt<Text>>("image_warning", &ProcessInputResponse::image_warning, Presence::Option, Put::IfSet),
    field<U64>("steps_count", &ProcessInputResponse::steps_count));

// Stands before kChatRecordRec and is constexpr because that record takes it as a template
// argument. The key is "callId" while the member is call_id. History records are read back by a
// separate reader, so a key renamed or added here has to be matched there to survive the round
// trip.
inline constexpr auto kTraceItemRec = record<HistoryTraceItem>(
    "HistoryTraceItem", "", field<Text>("kind", &HistoryTraceItem::kind),
    field<Opt<Text>>("callId", &HistoryTraceItem::call_id, Presence::Option, Put::IfSet),
    field<Opt<Text>>("name", &HistoryTraceItem::name, Presence::Option, Put::IfSet),
    field<Opt<Text>>("status", &HistoryTraceItem::status, Presence::Option, Put::IfSet),
    field<Opt<Text>>("params", &HistoryTraceItem::params, Presence::Option, Put::IfSet),
    field<Opt<Text>>("text", &HistoryTraceItem::text, Presence::Option, Put::IfSet));

// A message of get_chat_history's answer.
inline constexpr auto kChatRecordRec = record<HistoryMessage>(
    "ChatRecord", "", field<Text>("role", &HistoryMessage::role), field<Text>("content", &HistoryMessage::content),
    field<Opt<Text>>("kind", &HistoryMessage::kind, Presence::Option, Put::IfSet),
    field<Opt<Text>>("message_id", &HistoryMessage::message_id, Presence::Option, Put::IfSet),
    field<List<Text>>("images", &HistoryMessage::images, Presence::Default, Put::IfNotEmpty),
    field<List<Text>>("audio", &HistoryMessage::audio, Presence::Default, Put::IfNotEmpty),
    field<Opt<U64>>("timestamp", &HistoryMessage::timestamp, Presence::Option, Put::IfSet),
    field<List<Record<kTraceItemRec>>>("trace_items", &HistoryMessage::trace_items, Presence::Default,
                                       Put::IfNotEmpty),
    field<Opt<Record<agent::turn_meta_fields::kTurnMetaRec>>>("meta", &HistoryMessage::meta, Presence::Option,
                                                              Put::IfSet),
    field<Opt<Text>>("source", &HistoryMessage::source, Presence::Option, Put::IfSet),
    field<Opt<U64>>("steps_count", &HistoryMessage::steps_count, Presence::Option, Put::IfSet));

}  // namespace velkor::app::ui_record_fields
