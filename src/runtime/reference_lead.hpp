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

// The message of a turn `with_reference_lead` built: the text after the rule that ends the references'
// text; any other text unchanged. A referenced document may hold such a rule of its own, so the message is
// what follows the last one.
std::string_view without_reference_lead(std::string_view turn);

// The message as the user wrote it, of a user's turn as the model reads it: without the annotations' lines
// and the references' text in front of it.
std::string_view message_as_written(std::string_view turn);

}  // namespace velkor::runtime
