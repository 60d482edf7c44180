/*
 * Decides whether a workflow condition holds against the run's variables. eval_condition turns
 * operands into text through resolve_ref, then compares them as numbers, as plain text or as a
 * pattern, depending on the operator. A reference that leads nowhere becomes empty text rather
 * than an error, so a missing variable still yields a true or false answer.
 */
#include "workflow/conditions.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "utils/ascii.hpp"
#include "workflow/condition_pattern.hpp"
#include "workflow/references.hpp"
#include "workflow/template.hpp"

namespace velkor::workflow {
namespace {

std::string value_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return compact_json_text(v);
}

// Reads operands[0] and operands[1] unchecked, so the caller must ensure there are two. If either
// is not a number the result is false whatever `cmp` is: "abc" is neither greater than 5 nor less
// than or equal to it.
template <typename Cmp>
bool compare_numeric(const std::vector<VarRef>& operands, const Json& variables, Cmp cmp) {
  const auto a = parse_condition_number(resolve_ref(operands[0], variables));
  const auto b = parse_condition_number(resolve_ref(operands[1], variables));
  return a && b && cmp(*a, *b);  // every comparison with NaN is false
}

}  // namespace

std::optional<double> parse_condition_number(std::string_view text) {
  // `word` drops one sign for the name checks only, so "-inf" passes and "+-inf" does not.
  std::string_view word = text;
  if (!word.empty() && (word.front() == '+' || word.front() == '-')) word.remove_prefix(1);
  if (!(is_decimal_text(text) || ascii::iequals(word, "inf") || ascii::iequals(word, "infinity") ||
        ascii::iequals(word, "nan")))
    return std::nullopt;
  // Checked above, so strtod reads exactly this text (no hex, no blanks); out of range gives infinity.
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

std::string resolve_ref(const VarRef& ref, const Json& variables) {
  if (!ref.is_var()) return ref.text;
  const std::string_view name = ref.text;
  if (!variables.is_object()) return {};
  // Tested before the dot, so a name with both, such as "a[0].b", goes to the field reference
  // parser whole.
  if (name.find('[') != std::string_view::npos) {
    auto parsed = parse_field_reference(name);
    const Json* v = parsed ? resolve_field_reference(*parsed, variables) : nullptr;
    return v ? value_text(*v) : std::string();
  }
  if (const auto dot = name.find('.'); dot != std::string_view::npos) {
    // The rest after the first dot is one member name, not a path.
    auto head = variables.find(std::string(name.substr(0, dot)));
    if (head == variables.end() || !head->is_object()) return {};
    // For "a.b.c" this looks up the member "b.c" of `a`.
    auto m = head->find(std::string(name.substr(dot + 1)));
    return m == head->end() ? std::string() : value_text(*m);
  }
  auto it = variables.find(std::string(name));
  // A top-level null reads as empty, just like an absent variable.
  if (it == variables.end() || it->is_null()) return {};
  return value_text(*it);
}

bool eval_condition(const Condition& c, const Json& variables) {
  using Op = Condition::Op;
  if (c.op == Op::Always) return c.always;
  if (condition_has_single_operand(c.op)) {
    // Without an operand both the empty test and its opposite are false.
    if (c.operands.empty()) return false;
    const bool empty = resolve_ref(c.operands.front(), variables).empty();
    return c.op == Op::Empty ? empty : !empty;
  }
  if (c.operands.size() < 2) return false;
  switch (c.op) {
    case Op::Gt: return compare_numeric(c.operands, variables, [](double a, double b) { return a > b; });
    case Op::Lt: return compare_numeric(c.operands, variables, [](double a, double b) { return a < b; });
    case Op::Gte: return compare_numeric(c.operands, variables, [](double a, double b) { return a >= b; });
    case Op::Lte: return compare_numeric(c.operands, variables, [](double a, double b) { return a <= b; });
    default: break;
  }
  // From here operands compare as text: "1.0" does not equal "1", though Gte and Lte both hold for
  // them.
  const std::string a = resolve_ref(c.operands[0], variables);
  const std::string b = resolve_ref(c.operands[1], variables);
  switch (c.op) {
    case Op::Equals: return a == b;
    case Op::NotEquals: return a != b;
    // An empty `b` is found in any text, so Contains and StartsWith are then true.
    case Op::Contains: return a.find(b) != std::string::npos;
    case Op::StartsWith: return a.starts_with(b);
    case Op::Regex: return condition_pattern_matches(a, b);  // the first operand is the pattern
    default: return false;
  }
}

}  // namespace velkor::workflow
