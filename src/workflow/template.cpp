/*
 * Replaces placeholders in workflow text and JSON with values from the run's variables, its
 * parameters and the environment. resolve_vars walks a JSON value and lets a string that is one
 * whole placeholder become a value of any type, while resolve_vars_str always produces text. Both
 * split text with template_spans and share the bracket, `inputs.` and `{params.x}` lookups, but
 * they differ on a miss: the first leaves the placeholder as written, the second drops it. Pipes
 * take a looked-up value or a miss and turn it into a result. Environment values pass through
 * read_env_reference, which reports them to the scope's secret sink before they are used.
 */
#include "workflow/template.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "core/bounded_json.hpp"
#include "text/unicode.hpp"
#include "utils/ascii.hpp"
#include "utils/secret_name.hpp"
#include "utils/utf8.hpp"
#include "workflow/references.hpp"

namespace velkor::workflow {
namespace {

// Steps by decoded character rather than by byte, so names in other scripts pass. Empty text
// passes too, so a caller that needs a non-empty name has to test the length itself.
template <typename Pred>
bool all_chars(std::string_view s, Pred pred) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = decode_char_at(s, i);
    if (!pred(c.value)) return false;
    i += c.length;
  }
  return true;
}

bool name_char(char32_t c) { return text::is_alphanumeric(c) || c == U'_'; }
// "@" is accepted only when the placeholder is the whole JSON string; resolve_vars_str tests with
// name_char, so there `{{@x}}` does not reach the plain variable lookup.
bool lone_name_char(char32_t c) { return name_char(c) || c == U'@'; }
bool path_char(char32_t c) { return name_char(c) || c == U'.'; }

// Each end is stripped on its own and of every quote in a row, so unbalanced quotes go as well:
// `""a"` becomes `a`.
std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// The result points into `obj` and lasts only as long as it does. Answering nullptr for a
// non-object lets path walks step into a string or array and simply end as a miss.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

std::optional<Json> bracket_value(std::string_view expression, const Json& variables) {
  if (auto ref = parse_field_reference(expression))
    if (const Json* v = resolve_field_reference(*ref, variables)) return *v;
  return std::nullopt;
}

// The name and pipe of "name | pipe", or nothing when the expression has no "|".
std::optional<std::pair<std::string_view, std::string_view>> split_pipe(std::string_view expression) {
  // Only the first bar splits, so a pipe argument may hold more of them: `a | default x|y` gives
  // the name `a` and the pipe `default x|y`.
  const auto bar = expression.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return std::pair{trim_white_space(expression.substr(0, bar)), trim_white_space(expression.substr(bar + 1))};
}

// A miss is handed on as nothing rather than as null, because apply_pipe treats the two
// differently for `len`.
std::optional<Json> pipe_subject(std::string_view name, const TemplateScope& scope) {
  if (name.size() >= 4 && name.starts_with("ENV:")) {
    if (auto v = read_env_reference(name.substr(4), scope.secrets)) return Json(std::move(*v));
    return std::nullopt;
  }
  return lookup_value(name, scope.variables);
}

// Text a value contributes to a longer string.
void append_value(std::string& out, const Json& value) {
  // Strings go in bare, without JSON quotes or escapes. Null would be written as `null`, which is
  // why resolve_vars_str deals with it before calling this.
  if (value.is_string()) out += value.get_ref<const std::string&>();
  else out += compact_json_text(value);
}

// The lone-placeholder rules; nothing when none of them finds a value.
std::optional<Json> resolve_lone(std::string_view expr, const TemplateScope& scope) {
  const Json& vars = scope.variables;
  if (auto v = bracket_value(expr, vars)) return v;
  // A pipe always yields a value, so the rules below are not tried after it: `{{gone | len}}`
  // becomes JSON null instead of staying as text.
  if (auto parts = split_pipe(expr)) return apply_pipe(pipe_subject(parts->first, scope), parts->second);
  // Only plain variables are coerced: a variable holding the text "42" arrives as the number 42,
  // whereas values found through brackets, `inputs.` or ENV keep the type they have.
  if (all_chars(expr, lone_name_char))
    if (const Json* v = member(vars, expr)) return coerce_value(*v);
  if (expr.size() >= 4 && expr.starts_with("ENV:") && all_chars(expr.substr(4), name_char))
    if (auto v = read_env_reference(expr.substr(4), scope.secrets)) return Json(std::move(*v));
  return lookup_inputs_ref(expr, vars);
}

std::optional<Json> resolve_lone_params(std::string_view text, const Json& vars) {
  // The opening has 8 characters and the brace one more, so more than 9 means at least one
  // character of name: `{params.a}` has 10, and the name is 10 - 9 = 1 long.
  if (!(text.size() > 9 && text.starts_with("{params.") && text.ends_with("}"))) return std::nullopt;
  const std::string_view name = text.substr(8, text.size() - 9);
  if (!all_chars(name, path_char)) return std::nullopt;
  const Json* params = member(vars, "params");
  if (params == nullptr) return std::nullopt;
  return resolve_path(*params, name);
}

// For strings that mix text and placeholders. Pipes and ENV are not evaluated here, so such a
// placeholder stays as written unless a variable has exactly that key. Inserted values are not
// scanned again; only the literal stretches between spans go through replace_params_refs.
std::string expand_json_string(std::string_view text, const Json& vars) {
  std::string out;
  std::size_t at = 0;
  for (const auto& span : template_spans(text)) {
    out += replace_params_refs(text.substr(at, span.begin - at), vars);
    const std::string_view expr = trim_white_space(span.inner);
    std::optional<Json> value = bracket_value(expr, vars);
    if (!value)
      if (const Json* v = member(vars, expr)) value = *v;
    if (!value) value = lookup_inputs_ref(expr, vars);
    if (value) append_value(out, *value);
    else out += text.substr(span.begin, span.end - span.begin);
    at = span.end;
  }
  out += replace_params_refs(text.substr(at), vars);
  return out;
}

std::optional<std::int64_t> parse_integer_text(std::string_view t) {
  std::string_view digits = t;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // from_chars takes a leading minus but refuses a plus, so the plus has to go first.
  if (t.front() == '+') t.remove_prefix(1);
  std::int64_t v = 0;
  const auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  // A number beyond 64 bits fails here, and coerce_value then reads it as a double.
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// to_chars gives the shortest digits that read back as the same double; they are then laid out by
// hand. For 1234.5 the scientific form is 1.2345e+03, so digits are 12345, the exponent 3 and the
// point falls after 4 digits.
std::string format_double(double d) {
  if (!std::isfinite(d)) return "null";
  // Zero lies below the plain-notation range and would otherwise come out as `0e0`.
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  const double mag = std::fabs(d);
  if (mag >= 1e-5 && mag < 1e16) {
    std::string out;
    const int point = exp + 1;  // digits before the decimal point
    // 0.00012 has digits 12 and exponent -4, so point is -3 and three zeros follow `0.`.
    if (point <= 0) {
      out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      // The added `.0` keeps a whole double recognisable as a float: 100 has the digit 1 and point
      // 3, giving `100.0`.
      out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return sign + out;
  }
  std::string mant = digits.substr(0, 1);
  if (digits.size() > 1) mant += "." + digits.substr(1);
  return sign + mant + "e" + std::to_string(exp);
}

// Containers are walked here, one recursion per nesting level, so that floats at any depth reach
// format_double; keys and other scalars use dump_compact for their quoting.
void write_compact(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write_compact(out, e);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        out += dump_compact(Json(it.key()));
        out += ':';
        write_compact(out, it.value());
      }
      out += '}';
      return;
    }
    case Json::value_t::number_float: out += format_double(v.get<double>()); return;
    default: out += dump_compact(v); return;
  }
}

}  // namespace

// Guards strtod, which would also accept `inf`, `nan`, hex and trailing text. `.5`, `5.` and `1e3`
// pass; `.`, `e5` and `1e` do not.
bool is_decimal_text(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

void RunSecrets::add_secret(std::string_view value) {
  if (value.empty()) return;
  // The lock is held across the search and the append, so two threads adding the same value cannot
  // both insert it.
  auto list = values_.lock();
  if (std::find(list->begin(), list->end(), value) == list->end()) list->emplace_back(value);
}

std::vector<std::string> RunSecrets::values() const { return *values_.lock(); }

std::optional<std::string> read_env_reference(std::string_view name, SecretSink* secrets) {
  // A name with "=" or NUL is no variable name; getenv would read another one.
  if (name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) return std::nullopt;
  // A refused name looks just like an unset one, so a `default` pipe applies to it.
  if (is_secret_env_name(name)) return std::nullopt;
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  if (secrets != nullptr) secrets->add_secret(value);
  return std::string(value);
}

std::string compact_json_text(const Json& value) {
  std::string out;
  write_compact(out, value);
  return out;
}

// Builds a new value and leaves the input alone. Object keys are copied unexpanded; only string
// values are resolved.
Json resolve_vars(const Json& value, const TemplateScope& scope) {
  switch (value.type()) {
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& e : value) out.push_back(resolve_vars(e, scope));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = resolve_vars(it.value(), scope);
      return out;
    }
    case Json::value_t::string: {
      const std::string_view text = value.get_ref<const std::string&>();
      if (text.size() >= 4 && text.starts_with("{{") && text.ends_with("}}")) {
        // The value replaces the string with its own type: `{{items}}` holding an array yields the
        // array. When no rule matches, the text falls through to expand_json_string.
        if (auto v = resolve_lone(trim_white_space(text.substr(2, text.size() - 4)), scope)) return std::move(*v);
      } else if (auto v = resolve_lone_params(text, scope.variables)) {
        return std::move(*v);
      }
      return expand_json_string(text, scope.variables);
    }
    default: return value;
  }
}

std::string resolve_vars_str(std::string_view text, const TemplateScope& scope) {
  const Json& vars = scope.variables;
  std::string out;
  std::size_t at = 0;
  for (const auto& span : template_spans(text)) {
    out += replace_params_refs(text.substr(at, span.begin - at), vars);
    // Advanced before any `continue`, so a placeholder without a value is skipped instead of being
    // copied with the next literal stretch.
    at = span.end;
    const std::string_view expr = trim_white_space(span.inner);
    std::optional<Json> value = bracket_value(expr, vars);
    if (!value) {
      if (auto parts = split_pipe(expr)) {
        value = apply_pipe(pipe_subject(parts->first, scope), parts->second);
      } else if (expr.size() >= 4 && expr.starts_with("ENV:")) {
        if (auto env = read_env_reference(expr.substr(4), scope.secrets)) out += *env;
        continue;
      } else if (all_chars(expr, name_char)) {
        if (const Json* v = member(vars, expr)) value = *v;
      } else {
        value = lookup_inputs_ref(expr, vars);
      }
    }
    if (!value) continue;
    if (value->is_null()) {
      // A bracket reference that reaches null says so; a plain null variable reads as nothing.
      if (expr.find('[') != std::string_view::npos) out += "null";
    } else {
      append_value(out, *value);
    }
  }
  out += replace_params_refs(text.substr(at), vars);
  return out;
}

// The literal key comes last, so a variable actually named `inputs.x` is seen only when the path
// below `inputs` finds nothing.
std::optional<Json> lookup_value(std::string_view name, const Json& variables) {
  if (auto v = bracket_value(name, variables)) return v;
  if (auto v = lookup_inputs_ref(name, variables)) return v;
  if (const Json* v = member(variables, name)) return *v;
  return std::nullopt;
}

std::optional<Json> lookup_inputs_ref(std::string_view expression, const Json& variables) {
  if (!(expression.size() > 7 && expression.starts_with("inputs."))) return std::nullopt;
  const std::string_view path = expression.substr(7);
  if (!all_chars(path, path_char)) return std::nullopt;
  const Json* inputs = member(variables, "inputs");
  if (inputs == nullptr) return std::nullopt;
  return resolve_path(*inputs, path);
}

// Walks objects only; an array index is not a segment. A key that holds null is found and returned
// as null, unlike a missing key, which gives nothing.
std::optional<Json> resolve_path(const Json& value, std::string_view dot_path) {
  const Json* cur = &value;
  for (;;) {
    const auto dot = dot_path.find('.');
    cur = member(*cur, dot_path.substr(0, dot));
    if (cur == nullptr) return std::nullopt;
    if (dot == std::string_view::npos) return *cur;
    dot_path.remove_prefix(dot + 1);
  }
}

Json apply_pipe(std::optional<Json> value, std::string_view pipe) {
  pipe = trim_white_space(pipe);
  if (char_count(pipe) >= 7 && pipe.starts_with("default")) {
    // Null counts as missing here, and the fallback is always text: `default 5` gives the string
    // "5", a bare `default` the empty string.
    if (!value || value->is_null()) return Json(std::string(strip_quotes(trim_white_space(pipe.substr(7)))));
    return std::move(*value);
  }
  if (pipe.starts_with("get")) {
    if (!value || value->is_null()) return nullptr;
    auto found = resolve_path(*value, strip_quotes(trim_white_space(pipe.substr(3))));
    return found ? std::move(*found) : Json(nullptr);
  }
  // Past this point a miss is null, but a present null carries on: `len` gives 0 for it.
  if (!value) return nullptr;
  if (pipe == "len") {
    // Counts UTF-8 bytes, not characters, so "é" has length 2.
    if (value->is_string()) return Json(static_cast<std::uint64_t>(value->get_ref<const std::string&>().size()));
    if (value->is_array()) return Json(static_cast<std::uint64_t>(value->size()));
    return Json(std::uint64_t{0});
  }
  if (pipe.starts_with("json ")) {
    // One key, not a dotted path as with `get`. Text that does not parse leaves `source` at the
    // string itself, where the key lookup misses and gives null.
    const std::string_view key = strip_quotes(trim_white_space(pipe.substr(5)));
    const Json* source = &*value;
    Json parsed;
    if (value->is_string()) {
      if (auto doc = parse_json(value->get_ref<const std::string&>())) {
        parsed = std::move(*doc);
        source = &parsed;
      }
    }
    const Json* found = member(*source, key);
    return found ? *found : Json(nullptr);
  }
  // An unrecognised pipe passes the value through unchanged.
  return std::move(*value);
}

// Integers are tried before decimals so that they stay exact: " 42 " becomes 42 and "1.50" becomes
// 1.5. Text matching no form is returned with its surrounding spaces intact.
Json coerce_value(Json value) {
  if (value.is_null()) return Json("");
  if (!value.is_string()) return value;
  const std::string_view t = trim_white_space(value.get_ref<const std::string&>());
  if (auto i = parse_integer_text(t)) {
    if (*i >= 0) return Json(static_cast<std::uint64_t>(*i));
    return Json(*i);
  }
  if (is_decimal_text(t)) {
    const std::string copy(t);
    const double d = std::strtod(copy.c_str(), nullptr);
    // "1e999" overflows to infinity and therefore stays a string.
    if (std::isfinite(d)) return Json(d);
  }
  if (ascii::iequals(t, "true")) return Json(true);
  if (ascii::iequals(t, "false")) return Json(false);
  return value;
}

// With params {n: 3}, `k={params.n} {params.z}` becomes `k=3 {params.z}`: unknown or malformed
// references stay as written. Scanning resumes after the closing brace, so inserted text is not
// expanded again.
std::string replace_params_refs(std::string_view text, const Json& variables) {
  constexpr std::string_view kOpen = "{params.";
  const Json* params = member(variables, "params");
  if (params == nullptr || text.find(kOpen) == std::string_view::npos) return std::string(text);
  std::string out;
  for (;;) {
    const auto open = text.find(kOpen);
    if (open == std::string_view::npos) break;
    out += text.substr(0, open);
    const auto close = text.find('}', open + kOpen.size());
    if (close == std::string_view::npos) {
      out += text.substr(open);
      return out;
    }
    const std::string_view whole = text.substr(open, close + 1 - open);
    const std::string_view name = text.substr(open + kOpen.size(), close - open - kOpen.size());
    std::optional<Json> value;
    if (!name.empty() && all_chars(name, path_char)) value = resolve_path(*params, name);
    if (value) append_value(out, *value);
    else out += whole;
    text.remove_prefix(close + 1);
  }
  out += text;
  return out;
}

// Gives a pointer rather than a copy, so the caller must keep `variables` alive and unchanged
// while using it. A name with a bracket is left wholly to the field reference parser, with no
// fallback to the dotted walk.
const Json* resolve_var_by_path(std::string_view name, const Json& variables) {
  if (name.find('[') != std::string_view::npos) {
    auto ref = parse_field_reference(name);
    return ref ? resolve_field_reference(*ref, variables) : nullptr;
  }
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return member(variables, name);
  const Json* cur = member(variables, name.substr(0, dot));
  std::string_view rest = name.substr(dot + 1);
  while (cur != nullptr) {
    const auto next = rest.find('.');
    cur = member(*cur, rest.substr(0, next));
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  return cur;
}

}  // namespace velkor::workflow
