#pragma once
// The text of the references a user attached to a message (a quote, a screenshot, a workflow, a skill, a
// knowledge page), which leads the turn the model reads: the references' parts, a rule, then the message.
// What the user is shown as their own message is the message.

#include <string>
#include <string_view>

namespace velkor::runtime {

// The turn the model reads: the references' text, the rule, then the message; the message alone when the
// references gave no text.
std::string with_reference_lead(std::string_view references, std::string_view message);

// What a workflow, skill or knowledge reference (`kind`) whose file is missing stands for, on one line:
// "[Workflow not found: <id>]", "[Skill not found: <id>]", "[Knowledge not found: <id>]".
std::string missing_file_reference(std::string_view kind, std::string_view id);

// The message of a turn `with_reference_lead` built: the text after the rule that ends the references'
// text, found part by part, so a rule the message holds stays in it; any other text unchanged. A quote or a
// referenced document may hold such a rule of its own: a part ends where the next one opens, and the last
// one as `part_end` in the source tells.
std::string_view without_reference_lead(std::string_view turn);

// The message as the user wrote it, of a user's turn as the model reads it: without the annotations' lines
// and the references' text in front of it.
std::string_view message_as_written(std::string_view turn);

}  // namespace velkor::runtime
