/*
 * Finds the variable references inside a step's JSON and reports the first that can't be resolved
 * against the run variables. The validate functions turn a step or condition into JSON and pass it
 * to a recursive walk, which builds a JSON pointer on the way down, cuts strings into template
 * spans and gives each expression to check_expression. That parses a bracketed reference and
 * follows it through the variables; debug mode looks up plain names too. A separate walk answers
 * whether a step names a given input. No state is kept between calls.
 */
#include "workflow/references.hpp"

#include <cctype>

#include "core/bounded_json.hpp"
#include "utils/utf8.hpp"
#include "workflow/json_write.hpp"

namespace velkor::workflow {

namespace {

bool is_root_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

// One JSON literal (a string or a non-negative integer below 2^53) at the start of `s`.
std::optional<FieldReference::Segment> read_segment(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() == '"') {
    // Find the end of the string literal, then let the JSON reader decode it.
    std::size_t i = 1;
    while (i < s.size() && s[i] != '"') {
      if (s[i] == '\\') ++i;
      ++i;
    }
    // A backslash at the very end moves i past the size, hence >= rather than ==.
    if (i >= s.size()) return std::nullopt;
    auto v = parse_json(s.substr(0, i + 1));
    if (!v || !v->is_string()) return std::nullopt;
    s.remove_prefix(i + 1);
    return v->get<std::string>();
  }
  std::size_t i = 0;
  // Takes in letters, signs and dots as well, so that 1.5, 1e3 or -1 is seen whole and refused by
  // the digit test.
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '.' || s[i] == '-' || s[i] == '+'))
    ++i;
  const std::string_view literal = s.substr(0, i);
  if (literal.empty() || literal.front() == '-' || literal.find_first_not_of("0123456789") != std::string_view::npos ||
      (literal.size() > 1 && literal.front() == '0'))
    return std::nullopt;
  // 2^53 is 9007199254740992, which has 16 digits. Longer literals go out here, so stoull can't
  // overflow and throw.
  if (literal.size() > 16) return std::nullopt;
  const std::uint64_t v = std::stoull(std::string(literal));
  if (v >= (std::uint64_t{1} << 53)) return std::nullopt;
  s.remove_prefix(i);
  return v;
}

// Tells at which paths a string is itself an expression, written without braces:
// /do/if/condition/var is one, while /do/if/condition/value is only searched for template spans.
bool is_variable_operand_path(std::string_view path) {
  const bool ends_var = path.size() >= 4 && path.substr(path.size() - 4) == "/var";
  return (ends_var && path.find("/condition/") != std::string_view::npos) || path.starts_with("/do/loop/until/") ||
         path == "/do/loop/for_each/items/var";
}

// Goes depth first and stops at the first message, so the order of the members decides which of
// several bad references is reported.
std::optional<std::string> walk(const Json& value, const std::string& path, const Json& vars, bool debug) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (is_variable_operand_path(path))
      if (auto m = check_expression(s, path, vars, debug)) return m;
    for (const auto& span : template_spans(s))
      if (auto m = check_expression(span.inner, path, vars, debug)) return m;
    return std::nullopt;
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto m = walk(value[i], path + "/" + std::to_string(i), vars, debug)) return m;
    return std::nullopt;
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (auto m = walk(it.value(), path + "/" + escape_pointer(it.key()), vars, debug)) return m;
  }
  return std::nullopt;
}

// Removes `key` the way a swap-remove does: the object's last member takes its place.
void swap_remove(Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) return;
  Json out = Json::object();
  std::vector<std::pair<std::string, Json>> members;
  for (auto it = obj.begin(); it != obj.end(); ++it) members.emplace_back(it.key(), it.value());
  std::size_t at = 0;
  while (members[at].first != key) ++at;
  // Removing b from the list a, b, c, d leaves a, d, c. If the key is itself the last member,
  // pop_back alone drops it.
  if (at + 1 != members.size()) members[at] = std::move(members.back());
  members.pop_back();
  for (auto& [k, v] : members) out[k] = std::move(v);
  obj = std::move(out);
}

// For the input city this accepts city["x"], inputs.city["x"] and inputs["city"], and without
// brackets city, inputs.city and inputs.city.name, these last three also with a filter after a
// bar.
bool expression_names(std::string_view expr, std::string_view name) {
  const std::string inputs_name = "inputs." + std::string(name);
  if (auto ref = parse_field_reference(expr)) {
    if (ref->root == name || ref->root == inputs_name) return true;
    if (ref->root == "inputs" && !ref->segments.empty()) {
      if (const auto* key = std::get_if<std::string>(&ref->segments.front())) return *key == name;
    }
    return false;
  }
  const auto bar = expr.find('|');
  const std::string_view head = trim_white_space(bar == std::string_view::npos ? expr : expr.substr(0, bar));
  return head == name || head == inputs_name || head.starts_with(inputs_name + ".");
}

bool mentions(const Json& v, std::string_view name) {
  if (v.is_object()) {
    // A var member holds its expression without braces, so it is compared as a whole; the loop
    // below still searches the same string for template spans.
    if (auto it = v.find("var"); it != v.end() && it->is_string() && expression_names(it->get<std::string>(), name))
      return true;
    for (auto it = v.begin(); it != v.end(); ++it)
      if (mentions(it.value(), name)) return true;
    return false;
  }
  if (v.is_array()) {
    for (const auto& e : v)
      if (mentions(e, name)) return true;
    return false;
  }
  if (v.is_string()) {
    for (const auto& span : template_spans(v.get_ref<const std::string&>()))
      if (expression_names(span.inner, name)) return true;
  }
  return false;
}

}  // namespace

// Works character by character, so the tilde written for a slash is not escaped again: a/b~c
// becomes a~1b~0c.
std::string escape_pointer(std::string_view segment) {
  std::string out;
  for (const char c : segment) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// Finds spans from left to right, without overlap. In "x {{a}} y" the span has begin 2, end 7 and
// inner "a".
std::vector<TemplateSpan> template_spans(std::string_view text) {
  std::vector<TemplateSpan> out;
  std::size_t at = 0;
  for (;;) {
    const auto open = text.find("{{", at);
    if (open == std::string_view::npos) return out;
    bool in_string = false;
    std::size_t i = open + 2;
    std::size_t close = std::string_view::npos;
    while (i < text.size()) {
      const char c = text[i];
      if (in_string) {
        // Inside a quoted key braces are plain text, so {{a["}}"]}} is one span. The character
        // after a backslash is skipped, as it may be a quote that doesn't end the string.
        if (c == '\\') ++i;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '}' && i + 1 < text.size() && text[i + 1] == '}') {
        close = i;
        break;
      }
      ++i;
    }
    // Without a closing marker the rest counts as literal text; spans found earlier are kept.
    if (close == std::string_view::npos) return out;
    out.push_back({open, close + 2, std::string(text.substr(open + 2, close - open - 2))});
    at = close + 2;
  }
}

// Reads the whole expression or nothing: inputs["a b"][0] gives the root inputs, the key "a b" and
// the index 0, while a[0].b is refused for the text after its bracket.
std::optional<FieldReference> parse_field_reference(std::string_view text) {
  text = trim_white_space(text);
  const auto bracket = text.find('[');
  if (bracket == std::string_view::npos) return std::nullopt;
  const std::string_view root = trim_white_space(text.substr(0, bracket));
  if (root.empty() || !(std::isalpha(static_cast<unsigned char>(root[0])) || root[0] == '_')) return std::nullopt;
  for (const char c : root)
    if (!is_root_char(c)) return std::nullopt;
  FieldReference ref{std::string(root), {}};
  std::string_view rest = text.substr(bracket + 1);
  for (;;) {
    rest = trim_start_white_space(rest);
    auto seg = read_segment(rest);
    if (!seg) return std::nullopt;
    ref.segments.push_back(std::move(*seg));
    rest = trim_start_white_space(rest);
    if (rest.empty() || rest.front() != ']') return std::nullopt;
    rest = trim_start_white_space(rest.substr(1));
    if (rest.empty()) return ref;
    if (rest.front() != '[') return std::nullopt;
    rest.remove_prefix(1);
  }
}

// The pointer leads into variables and is good only while that object stays unchanged. A JSON null
// stored there counts as found, unlike a null pointer.
const Json* resolve_field_reference(const FieldReference& ref, const Json& variables) {
  if (!variables.is_object()) return nullptr;
  const Json* cur = nullptr;
  // Only a root beginning with "inputs." is split at its dots: inputs.a.b goes through inputs, a
  // and b. In other roots the dots belong to one key, so step.out is looked up as it stands.
  if (ref.root.starts_with("inputs.")) {
    auto it = variables.find("inputs");
    if (it == variables.end()) return nullptr;
    cur = &*it;
    std::string_view rest = std::string_view(ref.root).substr(7);
    for (;;) {
      const auto dot = rest.find('.');
      const std::string piece(rest.substr(0, dot));
      if (!cur->is_object()) return nullptr;
      auto m = cur->find(piece);
      if (m == cur->end()) return nullptr;
      cur = &*m;
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  } else {
    auto it = variables.find(ref.root);
    if (it == variables.end()) return nullptr;
    cur = &*it;
  }
  for (const auto& seg : ref.segments) {
    if (const auto* key = std::get_if<std::string>(&seg)) {
      if (!cur->is_object()) return nullptr;
      auto m = cur->find(*key);
      if (m == cur->end()) return nullptr;
      cur = &*m;
    } else {
      const auto index = std::get<std::uint64_t>(seg);
      if (!cur->is_array() || index >= cur->size()) return nullptr;
      cur = &(*cur)[index];
    }
  }
  return cur;
}

// Bracketed references must parse and resolve in either mode; plain names are looked up only when
// debug is set. Text not recognised as a reference passes.
std::optional<std::string> check_expression(std::string_view expression, std::string_view field_path,
                                            const Json& variables, bool debug) {
  const std::string_view expr = trim_white_space(expression);
  const std::string path(field_path);
  // The bracket counts only if the part before it looks like a root. In a | default x[0] that part
  // holds spaces and a bar, so the text goes on to the plain-name check.
  if (const auto bracket = expr.find('['); bracket != std::string_view::npos) {
    const std::string_view head = trim_white_space(expr.substr(0, bracket));
    bool plain = !head.empty();
    for (const char c : head) plain = plain && is_root_char(c);
    if (plain) {
      auto ref = parse_field_reference(expr);
      if (!ref) return "invalid_field_reference: " + path + ": " + std::string(expr);
      if (!resolve_field_reference(*ref, variables))
        return "missing_field_reference: " + path + ": " + std::string(expr) + "; refresh the source or supply a test value";
      return std::nullopt;
    }
  }
  if (!debug) return std::nullopt;
  const auto bar = expr.find('|');
  // A default filter right after the first bar supplies a value of its own, so the name may be
  // missing.
  if (bar != std::string_view::npos && trim_white_space(expr.substr(bar + 1)).starts_with("default "))
    return std::nullopt;
  const std::string_view head = trim_white_space(bar == std::string_view::npos ? expr : expr.substr(0, bar));
  if (head.empty() || head.starts_with("ENV:")) return std::nullopt;
  for (const char c : head)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '@' || c == '_')) return std::nullopt;
  // A dotted name may be one key or a path: a.b passes when variables has the key a.b, or an
  // object a with a member b.
  if (variables.is_object() && variables.contains(std::string(head))) return std::nullopt;
  const Json* cur = &variables;
  std::string_view rest = head;
  for (;;) {
    const auto dot = rest.find('.');
    const std::string piece(rest.substr(0, dot));
    if (!cur->is_object() || !cur->contains(piece)) {
      return "missing_test_variable: " + path + ": " + std::string(head) + "; supply a value or choose execution data";
    }
    cur = &(*cur)[piece];
    if (dot == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(dot + 1);
  }
}

// field_path is more than a label: walk also reads it to tell bare operands from text, so it must
// be the value's real place in the step.
std::optional<std::string> visit_references(const Json& value, const std::string& field_path, const Json& variables,
                                            bool debug) {
  return walk(value, field_path, variables, debug);
}

// Works on a JSON copy, so the removals don't touch the step. A custom action may be any value,
// hence the object tests. An if keeps its condition, which is therefore checked here.
std::optional<std::string> validate_step_fields(const Step& step, const Json& variables, bool debug) {
  Json j = to_value(step);
  Json& action = j["do"];
  swap_remove(action, "seq");
  if (action.is_object() && action.contains("loop")) {
    swap_remove(action["loop"], "do");
    swap_remove(action["loop"], "until");
  }
  if (action.is_object() && action.contains("if")) {
    swap_remove(action["if"], "then");
    swap_remove(action["if"], "else");
  }
  swap_remove(action, "auto");
  // A script's code runs as written (its variables reach it as a file): what looks like a placeholder
  // there is the script's own text.
  if (action.is_object() && action.contains("script")) swap_remove(action["script"], "code");
  return walk(action, "/do", variables, debug);
}

// The starting path must match the prefix in is_variable_operand_path, or the condition's bare
// variable names would no longer be checked as expressions.
std::optional<std::string> validate_until(const Condition& until, const Json& variables, bool debug) {
  return walk(to_value(until), "/do/loop/until", variables, debug);
}

// Searches the whole step, including the nested steps, the until condition and the script code
// that validate_step_fields leaves out.
bool uses_input(const Step& step, std::string_view name) { return mentions(to_value(step), name); }

}  // namespace velkor::workflow
