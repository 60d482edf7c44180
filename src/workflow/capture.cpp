/*
 * Puts step outputs into the run's variables and makes the masked copy that is kept of them.
 * secret_texts turns a sensitive value into the texts to look for, mask_secrets replaces them in
 * one string, and mask_value applies that through nested JSON for the snapshot. Storing does no
 * masking, so the live variables still hold the real values.
 */
#include "workflow/capture.hpp"

#include <algorithm>

#include "core/bounded_json.hpp"
#include "utils/utf8.hpp"

namespace velkor::workflow {
namespace {

// Keys are masked as well as string values, since a secret can end up as an object's key. Numbers,
// booleans and null are copied unchanged.
Json mask_value(const Json& value, const std::vector<std::string>& secrets) {
  switch (value.type()) {
    case Json::value_t::string: return mask_secrets(value.get_ref<const std::string&>(), secrets);
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& e : value) out.push_back(mask_value(e, secrets));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (auto it = value.begin(); it != value.end(); ++it) out[mask_secrets(it.key(), secrets)] = mask_value(it.value(), secrets);
      return out;
    }
    default: return value;
  }
}

}  // namespace

void capture_output(const std::optional<std::string>& capture, std::string_view output, Json& variables,
                    SecretSink* secrets) {
  if (!capture) return;
  // The name is expanded before `variables` is touched, so it can refer to earlier captures but
  // not to this output.
  std::string key = resolve_vars_str(*capture, {variables, secrets});
  auto parsed = parse_json(output);
  if (!variables.is_object()) variables = Json::object();
  // The output 42 is stored as a number and "42 apples" as text. An existing variable of that name
  // is overwritten.
  variables[std::move(key)] = parsed ? std::move(*parsed) : Json(std::string(output));
}

std::vector<std::string> secret_texts(const Json& value) {
  const bool holds_nothing = value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
                             ((value.is_array() || value.is_object()) && value.empty());
  if (holds_nothing) return {};
  // A string needs both forms: the JSON text has quotes and escapes, so a secret holding a quote
  // or a line break looks different there from its plain content.
  std::vector<std::string> out{dump_compact(value)};
  if (value.is_string()) out.push_back(value.get<std::string>());
  return out;
}

std::string mask_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::string_view> longer;
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    // Counted in characters and not bytes, so a single Chinese character falls under this rule
    // too.
    if (char_count(s) == 1) {
      if (text == s) return std::string(kSecretMask);
      continue;
    }
    longer.push_back(s);
  }
  if (longer.empty()) return std::string(text);
  // With the secrets "ab" and "abcd", the text "xabcd" becomes "x" and one mask. Trying "ab" first
  // would leave "cd" readable.
  std::sort(longer.begin(), longer.end(), [](auto a, auto b) { return a.size() > b.size(); });
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::string_view rest = text.substr(i);
    auto hit = std::find_if(longer.begin(), longer.end(), [&](std::string_view s) { return rest.starts_with(s); });
    if (hit != longer.end()) {
      out += kSecretMask;
      i += hit->size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::map<std::string, Json> strip_sensitive_from_snapshot(const Json& variables,
                                                          const std::set<std::string>& sensitive_names,
                                                          const std::vector<std::string>& secrets) {
  std::map<std::string, Json> out;
  if (!variables.is_object()) return out;
  for (auto it = variables.begin(); it != variables.end(); ++it) {
    if (sensitive_names.contains(it.key())) continue;
    // Names are dropped at the top level and directly inside `inputs`. Deeper down only the
    // masking applies.
    if (it.key() == "inputs" && it.value().is_object()) {
      Json kept = Json::object();
      for (auto m = it.value().begin(); m != it.value().end(); ++m)
        if (!sensitive_names.contains(m.key())) kept[m.key()] = m.value();
      out[mask_secrets(it.key(), secrets)] = mask_value(kept, secrets);
      continue;
    }
    out[mask_secrets(it.key(), secrets)] = mask_value(it.value(), secrets);
  }
  return out;
}

}  // namespace velkor::workflow
