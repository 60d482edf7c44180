/*
 * Reads JSON into the semantic records and reports the first problem as a sentence. Input comes as
 * a Json value or as text, and both become a JsonTree first, so one set of readers serves both. A
 * record's reader builds a table of Field entries whose lambdas store into a local record, then
 * hands the table to read_record, which walks the object or array and stops at the first error.
 * The public functions near the end add the tool's own wording or fall back to Unknown.
 */
#include "desktop_automation/record_readers.hpp"

#include <functional>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "core/json_tree.hpp"

namespace velkor::desktop_automation {
namespace {

using Type = JsonTree::Type;
// Nothing on success, else the error's description.
using Step = std::optional<std::string>;

std::string found(const JsonTree& t) {
  switch (t.type) {
    case Type::Null: return "null";
    case Type::Boolean: return fmt::format("boolean `{}`", t.boolean);
    case Type::Integer: return fmt::format("integer `{}`", t.integer);
    case Type::Unsigned: return fmt::format("integer `{}`", t.unsigned_);
    case Type::Float: return fmt::format("floating point `{}`", t.number);
    case Type::String: return "string " + dump_compact(Json(t.text));
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "value";
}

std::string invalid_type(const JsonTree& t, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found(t), expected);
}

template <typename E>
std::string unknown_variant(std::string_view name) {
  std::string list;
  for (auto n : EnumNames<E>::kNames) list += (list.empty() ? "`" : ", `") + std::string(n) + "`";
  return fmt::format("unknown variant `{}`, expected one of {}", name, list);
}

// Takes "partial" and {"partial": null} as the same value. Both forms end in the same lookup, so
// they share the unknown variant error.
template <typename E>
ReadResult<E> read_enum(const JsonTree& t) {
  std::string_view name;
  if (t.type == Type::String) {
    name = t.text;
  } else if (t.type == Type::Object) {
    if (t.members.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    name = t.members.front().name;
    // A known name with a payload is refused here. An unknown name falls through, so {"x": 1} is
    // reported as an unknown variant and not as a bad payload.
    if (auto v = enum_from_name<E>(name); v && t.members.front().value.type != Type::Null)
      return std::unexpected(invalid_type(t.members.front().value, "unit variant"));
  } else {
    return std::unexpected(invalid_type(t, "string or map"));
  }
  auto v = enum_from_name<E>(name);
  if (!v) return std::unexpected(unknown_variant<E>(name));
  return *v;
}

Step read_text(const JsonTree& t, std::string& out) {
  if (t.type != Type::String) return invalid_type(t, "a string");
  out = t.text;
  return {};
}

Step read_optional_text(const JsonTree& t, std::optional<std::string>& out) {
  if (t.type == Type::Null) {
    out.reset();
    return {};
  }
  std::string s;
  if (auto e = read_text(t, s)) return e;
  out = std::move(s);
  return {};
}

// Null empties the optional here, while read_required_enum passes null on to read_enum, which
// refuses it as neither string nor map.
template <typename E>
Step read_optional_enum(const JsonTree& t, std::optional<E>& out) {
  if (t.type == Type::Null) {
    out.reset();
    return {};
  }
  auto v = read_enum<E>(t);
  if (!v) return v.error();
  out = *v;
  return {};
}

template <typename E>
Step read_required_enum(const JsonTree& t, E& out) {
  auto v = read_enum<E>(t);
  if (!v) return v.error();
  out = *v;
  return {};
}

// An unsigned integer written without fraction or exponent, at most `max`.
Step read_unsigned(const JsonTree& t, std::uint64_t max, std::string_view type_name, std::uint64_t& out) {
  // `max` lets one reader serve u8, u16 and u64. With a maximum of 65535, 70000 gives "invalid
  // value: integer `70000`, expected u16", while 1.5 or "7" gives an invalid type, since the range
  // wording is kept for integers.
  if (t.type == Type::Unsigned && t.unsigned_ <= max) {
    out = t.unsigned_;
    return {};
  }
  if (t.type == Type::Unsigned || t.type == Type::Integer)
    return fmt::format("invalid value: {}, expected {}", found(t), type_name);
  return invalid_type(t, type_name);
}

Step read_number(const JsonTree& t, double& out) {
  if (!t.is_number()) return invalid_type(t, "f64");
  out = t.number;
  return {};
}

// One field of a record. Its place in the table is also its place in the array form, so reordering
// a table changes which element goes where. The lambdas capture the reader's local variables by
// reference, so a table must not outlive the call that built it.
struct Field {
  std::string_view name;
  bool required;
  std::function<Step(const JsonTree&)> read;
};

struct Shape {
  std::string_view name;   // "SemanticLocator"
  bool text;               // read from text: a repeated field is refused, extra array elements are trailing
  bool deny_unknown;       // a member that is no field ends the read
};

// One record in object or sequence form. Fields not seen keep the values the caller set beforehand.
Step read_record(const JsonTree& t, const Shape& shape, std::span<const Field> fields) {
  if (t.type == Type::Array) {
    const std::size_t n = t.elements.size();
    // Optional fields may be cut from the end: the first one missing ends the read with success,
    // without looking at later fields. Required fields must therefore come before optional ones in
    // a table. For the six fields of DesktopExpectation two valid elements suffice, and one gives
    // "invalid length 1, expected struct DesktopExpectation with 6 elements".
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= n) {
        if (fields[i].required)
          return fmt::format("invalid length {}, expected struct {} with {} elements", n, shape.name, fields.size());
        return {};
      }
      if (auto e = fields[i].read(t.elements[i])) return e;
    }
    if (n > fields.size()) {
      if (shape.text) return std::string("trailing characters: the array holds more elements than the record");
      return fmt::format("invalid length {}, expected fewer elements in array", n);
    }
    return {};
  }
  if (t.type != Type::Object) return invalid_type(t, fmt::format("struct {}", shape.name));
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [name, value] : t.members) {
    std::size_t i = 0;
    while (i < fields.size() && fields[i].name != name) ++i;
    if (i == fields.size()) {
      if (!shape.deny_unknown) continue;
      std::string list;
      for (const auto& f : fields) list += (list.empty() ? "`" : ", `") + std::string(f.name) + "`";
      return fmt::format("unknown field `{}`, expected one of {}", name, list);
    }
    // Without `text` a repeated field is read again over the first, so a lambda must replace what
    // is stored, not add to it; the list and map readers clear first.
    if (seen[i] && shape.text) return fmt::format("duplicate field `{}`", name);
    seen[i] = true;
    if (auto e = fields[i].read(value)) return e;
  }
  // Checked after the members were read, so a bad value wins over a missing field: {"choice": 5}
  // as a choice answer complains about the 5, not about the absent `type`.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i]) return fmt::format("missing field `{}`", fields[i].name);
  return {};
}

ReadResult<SemanticContext> read_context(const JsonTree& t) {
  SemanticContext c;
  const Field fields[] = {
      {"role", false, [&](const JsonTree& v) { return read_optional_enum(v, c.role); }},
      {"automation_id", false, [&](const JsonTree& v) { return read_optional_text(v, c.automation_id); }},
      {"accessible_name", false, [&](const JsonTree& v) { return read_optional_text(v, c.accessible_name); }},
  };
  // No field is required and unknown members are skipped, so {} is a valid context with its three
  // members empty.
  if (auto e = read_record(t, {"SemanticContext", false, false}, fields)) return std::unexpected(*e);
  return c;
}

ReadResult<SemanticLocator> read_locator(const JsonTree& t) {
  SemanticLocator l;
  const Field fields[] = {
      {"app_id", true, [&](const JsonTree& v) { return read_text(v, l.app_id); }},
      {"window_id", false, [&](const JsonTree& v) { return read_optional_text(v, l.window_id); }},
      {"window_title", false, [&](const JsonTree& v) { return read_optional_text(v, l.window_title); }},
      {"role", false, [&](const JsonTree& v) { return read_optional_enum(v, l.role); }},
      {"automation_id", false, [&](const JsonTree& v) { return read_optional_text(v, l.automation_id); }},
      {"accessible_name", false, [&](const JsonTree& v) { return read_optional_text(v, l.accessible_name); }},
      {"ancestor_chain", false,
       [&](const JsonTree& v) -> Step {
         if (v.type != Type::Array) return invalid_type(v, "a sequence");
         l.ancestor_chain.clear();
         for (const auto& e : v.elements) {
           auto c = read_context(e);
           if (!c) return c.error();
           l.ancestor_chain.push_back(std::move(*c));
         }
         return {};
       }},
      {"supported_action", false, [&](const JsonTree& v) { return read_optional_enum(v, l.supported_action); }},
      {"ordinal_hint", false,
       [&](const JsonTree& v) -> Step {
         if (v.type == Type::Null) {
           l.ordinal_hint.reset();
           return {};
         }
         // The range is checked in 64 bits before narrowing; the plain cast would turn 70000 into
         // 4464.
         std::uint64_t n = 0;
         if (auto e = read_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16", n)) return e;
         l.ordinal_hint = static_cast<std::uint16_t>(n);
         return {};
       }},
  };
  if (auto e = read_record(t, {"SemanticLocator", false, false}, fields)) return std::unexpected(*e);
  return l;
}

// Unknown members are refused at this level, but the nested locator keeps its own shape and
// ignores them. Optional fields that are not given keep the initial values of DesktopExpectation.
ReadResult<DesktopExpectation> read_expectation(const JsonTree& t) {
  DesktopExpectation d;
  const Field fields[] = {
      {"locator", true,
       [&](const JsonTree& v) -> Step {
         auto l = read_locator(v);
         if (!l) return l.error();
         d.locator = std::move(*l);
         return {};
       }},
      {"condition", true, [&](const JsonTree& v) { return read_required_enum(v, d.condition); }},
      {"value", false, [&](const JsonTree& v) { return read_optional_text(v, d.value); }},
      {"expected", false,
       [&](const JsonTree& v) -> Step {
         if (v.type != Type::Boolean) return invalid_type(v, "a boolean");
         d.expected = v.boolean;
         return {};
       }},
      {"timeout_ms", false,
       [&](const JsonTree& v) {
         return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64", d.timeout_ms);
       }},
      {"stable_samples", false,
       [&](const JsonTree& v) -> Step {
         std::uint64_t n = 0;
         if (auto e = read_unsigned(v, std::numeric_limits<std::uint8_t>::max(), "u8", n)) return e;
         d.stable_samples = static_cast<std::uint8_t>(n);
         return {};
       }},
  };
  if (auto e = read_record(t, {"DesktopExpectation", false, true}, fields)) return std::unexpected(*e);
  return d;
}

// `strict` picks the table and the shape. Both variants write into the same record, and both
// refuse a repeated field, since the two shapes set `text`.
ReadResult<ChoiceAnswer> read_answer(const JsonTree& t, bool strict) {
  ChoiceAnswer a;
  const Field fields[] = {
      {"type", true, [&](const JsonTree& v) { return read_text(v, a.type); }},
      {"choice", true, [&](const JsonTree& v) { return read_text(v, a.choice); }},
      {"probabilities", true,
       [&](const JsonTree& v) -> Step {
         if (v.type != Type::Object) return invalid_type(v, "a map");
         a.probabilities.clear();
         for (const auto& [id, p] : v.members) {
           double x = 0;
           if (auto e = read_number(p, x)) return e;
           a.probabilities[id] = x;  // a repeated id: the later number wins
         }
         return {};
       }},
      {"confidence", true, [&](const JsonTree& v) { return read_number(v, a.confidence); }},
  };
  // The lenient form also knows `action`, read and dropped.
  const Field lenient[] = {fields[0], fields[1], fields[2], fields[3],
                           {"action", false, [](const JsonTree&) -> Step { return {}; }}};
  // The lenient table copies the four entries, whose lambdas still refer to `a`. In array form it
  // allows a fifth element for `action`, which the strict table reports as trailing.
  Step e = strict ? read_record(t, {"ChoiceAnswer", true, true}, fields)
                  : read_record(t, {"SovelChoiceAnswer", true, false}, lenient);
  if (e) return std::unexpected(*e);
  return a;
}

// Reads the model, the answers by name and the usage, passing `strict` down so that one reply is
// not read by mixed rules. The usage member is required in both modes, even where its counts are
// not.
ReadResult<TarnPathResponse> read_response(const JsonTree& t, bool strict) {
  TarnPathResponse r;
  std::uint64_t& in = r.usage.input_tokens;
  std::uint64_t& out = r.usage.output_tokens;
  const std::uint64_t any = std::numeric_limits<std::uint64_t>::max();
  // `strict` doubles as the required flag: an empty usage object is an error in strict mode and
  // keeps the record's initial counts in lenient mode.
  const Field usage_fields[] = {
      {"input_tokens", strict, [&](const JsonTree& v) { return read_unsigned(v, any, "u64", in); }},
      {"output_tokens", strict, [&](const JsonTree& v) { return read_unsigned(v, any, "u64", out); }},
  };
  const Shape usage_shape{strict ? "TarnPathUsage" : "SovelUsage", true, strict};
  const Field fields[] = {
      {"model", true, [&](const JsonTree& v) { return read_text(v, r.model); }},
      {"answers", true,
       [&](const JsonTree& v) -> Step {
         if (v.type != Type::Object) return invalid_type(v, "a map");
         r.answers.clear();
         for (const auto& [name, answer] : v.members) {
           auto a = read_answer(answer, strict);
           if (!a) return a.error();
           // Answer names are map keys, not fields, so the repeated field check does not reach
           // them and a later answer replaces an earlier one of the same name.
           r.answers[name] = std::move(*a);
         }
         return {};
       }},
      {"usage", true, [&](const JsonTree& v) { return read_record(v, usage_shape, usage_fields); }},
  };
  // An unknown `routing` member would be skipped anyway. The entry matters for the array form,
  // where it allows a fourth element, and for an object that names `routing` twice, which is
  // refused.
  const Field lenient[] = {fields[0], fields[1], fields[2],
                           {"routing", false, [](const JsonTree&) -> Step { return {}; }}};
  Step e = strict ? read_record(t, {"TarnPathResponse", true, true}, fields)
                  : read_record(t, {"SovelResponse", true, false}, lenient);
  if (e) return std::unexpected(*e);
  return r;
}

// Text that does not parse fails here with the parser's detail, in the same error string as a
// wrong shape, so callers handle one kind of failure.
template <typename T, typename F>
ReadResult<T> from_text(std::string_view text, F&& read) {
  auto tree = parse_json_tree(text);
  if (!tree) return std::unexpected(tree.error().detail());
  return read(*tree);
}

}  // namespace

ReadResult<SemanticLocator> read_semantic_locator(const Json& value) { return read_locator(json_tree_of(value)); }
ReadResult<SemanticContext> read_semantic_context(const Json& value) { return read_context(json_tree_of(value)); }
ReadResult<DesktopExpectation> read_desktop_expectation(const Json& value) {
  return read_expectation(json_tree_of(value));
}

template <typename E>
ReadResult<E> read_enum_value(const Json& value) {
  return read_enum<E>(json_tree_of(value));
}
// The template body is in this source file, so other files can link only against the enumerations
// listed here. A new enumeration needs its own line.
template ReadResult<UiRole> read_enum_value<UiRole>(const Json&);
template ReadResult<NativeAction> read_enum_value<NativeAction>(const Json&);
template ReadResult<Verification> read_enum_value<Verification>(const Json&);
template ReadResult<DispatchState> read_enum_value<DispatchState>(const Json&);
template ReadResult<ActionEffect> read_enum_value<ActionEffect>(const Json&);
template ReadResult<ScrollDirection> read_enum_value<ScrollDirection>(const Json&);
template ReadResult<ScrollAmount> read_enum_value<ScrollAmount>(const Json&);
template ReadResult<DeliveryMode> read_enum_value<DeliveryMode>(const Json&);
template ReadResult<StateCondition> read_enum_value<StateCondition>(const Json&);
template ReadResult<CompletionPolicy> read_enum_value<CompletionPolicy>(const Json&);

// Unknown members are ignored, so a record with extra members still decodes, while repeating one
// of the four fields makes it unreadable.
ReadResult<DesktopActionError> read_desktop_action_error(std::string_view text) {
  return from_text<DesktopActionError>(text, [](const JsonTree& t) -> ReadResult<DesktopActionError> {
    DesktopActionError d;
    const Field fields[] = {
        {"dispatch_state", true, [&](const JsonTree& v) { return read_required_enum(v, d.dispatch_state); }},
        {"effect", true, [&](const JsonTree& v) { return read_required_enum(v, d.effect); }},
        {"message", true, [&](const JsonTree& v) { return read_text(v, d.message); }},
        {"retry_allowed", false,
         [&](const JsonTree& v) -> Step {
           if (v.type == Type::Null) {
             d.retry_allowed.reset();
             return {};
           }
           if (v.type != Type::Boolean) return invalid_type(v, "a boolean");
           d.retry_allowed = v.boolean;
           return {};
         }},
    };
    if (auto e = read_record(t, {"DesktopActionError", true, false}, fields)) return std::unexpected(*e);
    return d;
  });
}

ReadResult<ChoiceAnswer> read_choice_answer(std::string_view text) {
  return from_text<ChoiceAnswer>(text, [](const JsonTree& t) { return read_answer(t, true); });
}

ReadResult<TarnPathResponse> read_tarnpath_response(std::string_view text) {
  return from_text<TarnPathResponse>(text, [](const JsonTree& t) { return read_response(t, true); });
}

ReadResult<TarnPathResponse> read_sovel_response(std::string_view text) {
  return from_text<TarnPathResponse>(text, [](const JsonTree& t) { return read_response(t, false); });
}

ReadResult<SemanticLocator> read_locator_argument(const Json& arguments) {
  // A value that is no object is answered like an absent locator. The test has to come before
  // at(), which needs the member to exist.
  if (!arguments.is_object() || !arguments.contains("locator")) return std::unexpected(std::string("locator 不能为空"));
  auto l = read_semantic_locator(arguments.at("locator"));
  if (!l) return std::unexpected("locator 格式无效: " + l.error());
  return l;
}

ReadResult<NativeAction> read_action_argument(const Json& arguments) {
  if (!arguments.is_object() || !arguments.contains("action")) return std::unexpected(std::string("action 不能为空"));
  auto a = read_enum_value<NativeAction>(arguments.at("action"));
  // For {"action": 5} the reader's description follows the prefix: "invalid type: integer `5`,
  // expected string or map".
  if (!a) return std::unexpected("action 格式无效: " + a.error());
  return a;
}

namespace {

// Swaps whatever error the reader gave for one fixed text and passes a good value through, so the
// argument functions below differ just in reader and text.
template <typename T>
ReadResult<T> with_text(ReadResult<T> read, std::string_view text) {
  if (!read) return std::unexpected(std::string(text));
  return read;
}

}  // namespace

ReadResult<SemanticLocator> read_target_locator_argument(const Json& value) {
  return with_text(read_semantic_locator(value), kTargetLocatorInvalid);
}
ReadResult<DeliveryMode> read_delivery_mode_argument(const Json& value) {
  return with_text(read_enum_value<DeliveryMode>(value), kDeliveryModeInvalid);
}
ReadResult<ScrollDirection> read_direction_argument(const Json& value) {
  return with_text(read_enum_value<ScrollDirection>(value), kDirectionInvalid);
}
ReadResult<ScrollAmount> read_amount_argument(const Json& value) {
  return with_text(read_enum_value<ScrollAmount>(value), kAmountInvalid);
}

// Gives a plain value with no error path, so a misspelt verification cannot be told from a missing
// one.
Verification verification_of(const Json& result) {
  if (!result.is_object() || !result.contains("verification")) return Verification::Unknown;
  return read_enum_value<Verification>(result.at("verification")).value_or(Verification::Unknown);
}

DispatchState dispatch_state_of(const Json& result) {
  // Without a report the answer is Unknown and not NotSent, because NotSent would claim that
  // nothing was dispatched.
  if (!result.is_object() || !result.contains("dispatch_state")) return DispatchState::Unknown;
  return read_enum_value<DispatchState>(result.at("dispatch_state")).value_or(DispatchState::Unknown);
}

}  // namespace velkor::desktop_automation
