#pragma once
// Deciding a step condition against the run variables. Evaluation never fails: an unusable condition
// (too few operands, a text that is no number, a pattern that does not compile) is false.

#include <string>

#include "utils/json.hpp"
#include "workflow/types.hpp"

namespace velkor::workflow {

bool eval_condition(const Condition& condition, const Json& variables);

// One operand as text: a literal as written; a variable as its string, or its compact JSON text; missing
// things as the empty text.
std::string resolve_ref(const VarRef& ref, const Json& variables);

// A number as the numeric operators read it ("5", "-0.25", ".5", "5.", "1e3", "inf", "NaN"; no blanks).
std::optional<double> parse_condition_number(std::string_view text);

}  // namespace velkor::workflow
