#pragma once
// The lines of the user's annotations that lead a turn naming them: the model reads the turn with them in
// front of the message; what the user is shown as their own message is the message alone.

#include <string>
#include <string_view>
#include <vector>

namespace velkor::runtime {

// "[相关标注: <keyword>] <description>", the description's blank lines left out.
std::string annotation_line(std::string_view keyword, std::string_view description);

// The turn the model reads: the lines joined by line feeds, a blank line, then the message; the message
// alone when there are no lines.
std::string with_annotation_lead(const std::vector<std::string>& lines, const std::string& message);

// The message of a turn that `with_annotation_lead` built (its text after the first blank line that follows
// the lines); any other text unchanged.
std::string_view without_annotation_lead(std::string_view turn);

}  // namespace velkor::runtime
