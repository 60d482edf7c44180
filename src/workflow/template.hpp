#pragma once
// Filling step fields from the run variables: "{{ name }}" placeholders with their pipes, "{{ENV:NAME}}",
// "{{inputs.a.b}}", bracket references and "{params.a.b}". Resolution never fails: what cannot be found
// becomes, by place, the placeholder's own text, nothing, or null.
//
// The run variables are one JSON object (key -> value). Every function here only reads it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.hpp"
#include "utils/locked.hpp"

namespace velkor::workflow {

// Where a run learns the values it must mask in everything it stores or shows. Templating reports each
// value it read from the process environment here, since such values are typically credentials or
// machine-specific paths that should not end up in run records.
class SecretSink {
 public:
  virtual ~SecretSink() = default;
  virtual void add_secret(std::string_view value) = 0;
};

// The secrets of one run: thread-safe, each value kept once, empty values ignored.
class RunSecrets final : public SecretSink {
 public:
  void add_secret(std::string_view value) override;
  std::vector<std::string> values() const;

 private:
  mutable Locked<std::vector<std::string>> values_;
};

// What resolution reads besides the variables. `secrets` may be null (nothing is registered then).
struct TemplateScope {
  const Json& variables;
  SecretSink* secrets = nullptr;
};

// A JSON-valued field (tool parameters, MCP arguments): a new value of the same shape. A string that is
// one lone placeholder keeps the type of what it names; placeholders inside longer strings that cannot
// be resolved stay as written. Object keys are never expanded.
Json resolve_vars(const Json& value, const TemplateScope& scope);
// A text field (wait prompts, chat texts, working directories, capture names): unresolvable placeholders
// become nothing.
std::string resolve_vars_str(std::string_view text, const TemplateScope& scope);

// A bracket reference, else an inputs path, else the exact key. The name is not trimmed.
std::optional<Json> lookup_value(std::string_view name, const Json& variables);
// "inputs.a.b" (alphanumerics, "." and "_" after the prefix) walked through the "inputs" object.
std::optional<Json> lookup_inputs_ref(std::string_view expression, const Json& variables);
// Object members along a dot path; empty pieces are member names too, arrays are never entered.
std::optional<Json> resolve_path(const Json& value, std::string_view dot_path);
// One of default, get, len, json; an unknown pipe passes the value through, an absent value gives null
// (except with default).
Json apply_pipe(std::optional<Json> value, std::string_view pipe);
// A lone plain-name placeholder's value as the field's type: numeric and boolean texts become numbers and
// booleans, null becomes the empty text.
Json coerce_value(Json value);
// "{params.a.b}" references in literal text, resolved in the "params" variable; the rest byte for byte.
std::string replace_params_refs(std::string_view text, const Json& variables);
// A loop's `items` name: a bracket reference, "head.a.b" (exact key, then members), or an exact key.
const Json* resolve_var_by_path(std::string_view name, const Json& variables);

// A process environment variable as "{{ENV:NAME}}" reads it: absent when unset, not valid UTF-8, or when
// the name looks like a credential's (those are never handed to a workflow). A value read is reported to
// `secrets`.
std::optional<std::string> read_env_reference(std::string_view name, SecretSink* secrets);

// A decimal number as text: optional sign, digits with an optional point (at least one digit in all),
// optional exponent ("5", "-0.25", ".5", "5.", "1e3"); no blanks, no words.
bool is_decimal_text(std::string_view text);

// The compact JSON text of a value as run texts show it: no blanks, doubles in their shortest form with
// at least one fraction digit in plain notation between 1e-5 and 1e16, else "1e-6" style exponents.
std::string compact_json_text(const Json& value);

}  // namespace velkor::workflow
