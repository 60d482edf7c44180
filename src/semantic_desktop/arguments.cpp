/*
 * Reads single members of a tool call's JSON through one shared lookup; only required_string turns
 * a missing or mistyped value into an error.
 */
#include "semantic_desktop/arguments.hpp"

#include "core/texts.hpp"
#include "utils/utf8.hpp"

namespace velkor::semantic_desktop {
// The pointer refers into `arguments` and must not outlive it. A member holding JSON null is still
// found, and the typed readers then reject it.
const Json* member(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  const auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

std::expected<std::string, std::string> required_string(const Json& arguments, std::string_view key) {
  if (const Json* value = member(arguments, key); value != nullptr && value->is_string()) {
    const std::string_view trimmed = trim_white_space(value->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::unexpected(render(TextCode::SemArgumentEmpty, {key}));
}

std::optional<std::string> optional_string(const Json& arguments, std::string_view key) {
  if (const Json* value = member(arguments, key); value != nullptr && value->is_string()) {
    return value->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::uint64_t> optional_cursor(const Json& arguments, std::string_view key) {
  const Json* value = member(arguments, key);
  if (value == nullptr) return std::nullopt;
  // A 5 stored as unsigned returns here and a 5 stored as signed on the next line; -1 and 5.0 fail
  // both tests.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace velkor::semantic_desktop
