#pragma once
// Instructions the user adds while a run is under way. They wait in the run inbox's append queue and
// the agent loop hands them to the model, at its next step, as one section that overrides older plans.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/run_inbox.hpp"

namespace velkor::mobile_append {

// Starts every section made by format_mobile_append_section; lets the shelf and the submission path
// recognise the section so it never becomes a title or preview.
inline constexpr std::string_view kAppendMarker = "[APPEND]";

// Queues the instruction as given. Refused (false) when it is only white space or when an entry with the
// same trimmed text is already queued; the check and the append happen under one write lock.
bool enqueue(const RunInbox& inbox, std::string instruction);

// Takes the whole queue, leaving it empty, and when it held any instruction hands them to `tell` (which puts
// them into the conversation and announces the take) before an acceptance can be announced in between
// (RunInbox::hold_append_announcement). Returns whether anything was taken.
bool take_queue(const RunInbox& inbox, const std::function<void(const std::vector<std::string>&)>& tell);

// True when the trimmed candidate is not empty and equals the trimmed last instruction.
bool is_duplicate_of_last(std::string_view last, std::string_view candidate);

bool is_append_section(std::string_view text);

// The section for the agent's prompt: marker, header, then one "- item" line per instruction.
std::string format_mobile_append_section(const std::vector<std::string>& items);

// The section by which the leader's conversation keeps the instructions a sub-task took while it ran: the
// user said them in this conversation, and the leader reads them as already handed to that task, whose
// result comes just before.
std::string format_sub_task_append_section(const std::vector<std::string>& items);

// The instructions of a section made by format_mobile_append_section or format_sub_task_append_section, in
// order; empty for any other text. An instruction that itself held a line "- …" comes back as two: the
// section keeps no other boundary.
std::vector<std::string> append_section_items(std::string_view section);

// The shorter form without the marker that the workflow-design agent uses.
std::string format_mobile_append_priority(const std::vector<std::string>& items);

}  // namespace velkor::mobile_append
