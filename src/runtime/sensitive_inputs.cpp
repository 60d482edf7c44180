/*
 * Swaps kept values for placeholders and back, working from one list of pairs in the order they
 * were kept. keep() appends to that list, and the other methods read it without changing it. Json
 * is handled by two recursive walkers that visit string values, so object keys stay as they are.
 * conceal() does the replacing for both conceal_values() and conceal_result().
 */
#include "runtime/sensitive_inputs.hpp"

#include <fmt/format.h>

namespace velkor::runtime {

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` would be found at `pos` with nothing to step over, so the loop below would not
  // end.
  if (from.empty()) return text;
  std::string out;
  std::size_t pos = 0;
  // The search resumes behind each hit in the source text, so inserted text is not searched again
  // and a `to` that contains `from` cannot make it loop.
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// Every string inside `value` shown to `see`.
template <typename See>
void each_string(const Json& value, const See& see) {
  if (value.is_string()) {
    see(value.get_ref<const std::string&>());
  } else if (value.is_structured()) {
    for (const auto& child : value) each_string(child, see);
  }
}

// Every string inside `value` through `change`.
template <typename Change>
void edit_strings(Json& value, const Change& change) {
  if (value.is_string()) {
    value = change(value.get<std::string>());
  } else if (value.is_structured()) {
    for (auto& child : value) edit_strings(child, change);
  }
}

}  // namespace

std::string SensitiveInputs::keep(std::string_view action_id, std::string value) {
  std::string placeholder = fmt::format("[[sensitive-input:{}]]", action_id);
  values_.emplace_back(placeholder, std::move(value));
  return placeholder;
}

Json SensitiveInputs::reveal(const Json& arguments) const {
  Json copy = arguments;
  if (values_.empty()) return copy;
  edit_strings(copy, [this](std::string text) {
    for (const auto& [placeholder, secret] : values_) text = replace_all(std::move(text), placeholder, secret);
    return text;
  });
  return copy;
}

std::vector<std::string> SensitiveInputs::values_in(const Json& arguments) const {
  std::vector<std::string> out;
  if (values_.empty()) return out;
  // One flag per kept value: a placeholder found in several strings yields its value once.
  std::vector<bool> held(values_.size(), false);
  each_string(arguments, [&](const std::string& text) {
    for (std::size_t i = 0; i < values_.size(); ++i) held[i] = held[i] || text.find(values_[i].first) != std::string::npos;
  });
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if (held[i]) out.push_back(values_[i].second);
  }
  return out;
}

Json SensitiveInputs::conceal_values(const Json& value) const {
  Json copy = value;
  if (!values_.empty()) edit_strings(copy, [this](std::string text) { return conceal(std::move(text)); });
  return copy;
}

std::string SensitiveInputs::conceal(std::string text) const {
  for (const auto& [placeholder, secret] : values_) {
    // A value of one or two characters would take ordinary letters out of every output.
    if (secret.size() < 3) continue;
    // A tool that echoes its arguments as JSON spells a value with a quote, a backslash or a line break
    // escaped; that spelling is the value too.
    const std::string quoted = dump_compact(Json(secret));
    // Drops the enclosing quotes. The view points into `quoted`, which has to live until the
    // replacement is done.
    const std::string_view escaped = std::string_view(quoted).substr(1, quoted.size() - 2);
    if (escaped != secret) text = replace_all(std::move(text), escaped, placeholder);
    text = replace_all(std::move(text), secret, placeholder);
  }
  return text;
}

void SensitiveInputs::conceal_result(ToolResult& result) const {
  if (result.output) result.output = conceal(std::move(*result.output));
  if (result.error) result.error = conceal(std::move(*result.error));
}

}  // namespace velkor::runtime
