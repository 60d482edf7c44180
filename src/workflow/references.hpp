#pragma once
// The template syntax of step fields as the template engine, the static checks and the run-time checks
// share it: spans between "{{" and "}}", bracketed field references (a root name followed by bracketed
// JSON keys or indexes), and the run-time reference checks of a step's own fields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/json.hpp"
#include "workflow/types.hpp"

namespace velkor::workflow {

struct TemplateSpan {
  std::size_t begin = 0;  // offset of "{{"
  std::size_t end = 0;    // offset just after "}}"
  std::string inner;      // untrimmed text between the markers
  bool operator==(const TemplateSpan&) const = default;
};

std::vector<TemplateSpan> template_spans(std::string_view text);

struct FieldReference {
  using Segment = std::variant<std::string, std::uint64_t>;  // a key or an index below 2^53
  std::string root;
  std::vector<Segment> segments;  // at least one
  bool operator==(const FieldReference&) const = default;
};

std::optional<FieldReference> parse_field_reference(std::string_view text);
// A view into `variables` (an object of run variables), or null when nothing is there.
const Json* resolve_field_reference(const FieldReference& ref, const Json& variables);

// Nothing when the expression passes; else the message. `debug` widens the check to plain names.
std::optional<std::string> check_expression(std::string_view expression, std::string_view field_path,
                                            const Json& variables, bool debug);
std::optional<std::string> visit_references(const Json& value, const std::string& field_path, const Json& variables,
                                            bool debug);
// The first unresolvable reference in a step's own fields (child steps and a loop's until excluded).
std::optional<std::string> validate_step_fields(const Step& step, const Json& variables, bool debug);
std::optional<std::string> validate_until(const Condition& until, const Json& variables, bool debug);
// Whether the step refers to the declared input `name` anywhere.
bool uses_input(const Step& step, std::string_view name);

// A JSON pointer segment: "~" as "~0", then "/" as "~1".
std::string escape_pointer(std::string_view segment);

}  // namespace velkor::workflow
