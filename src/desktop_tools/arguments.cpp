/*
 * Reads typed members out of a tool call's JSON arguments. Lookup and type checks come first, then
 * integers are widened to signed 64 bits, and each reader applies its own 32-bit rule to that wide
 * value.
 */
#include "core/texts.hpp"
#include "desktop_tools/arguments.hpp"

#include <limits>

namespace velkor::desktop_tools {

// The pointer refers into the arguments, so it must not outlive them.
const Json* member(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

namespace {

// The value of an integer member as a signed 64-bit number; nothing for a float, a non-number or an
// unsigned integer above the signed range.
std::optional<std::int64_t> as_i64(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // Unsigned values are tested before the conversion, since one above the signed maximum would
  // otherwise turn negative and could pass the callers' range checks.
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return value->get<std::int64_t>();
}

}  // namespace

std::expected<std::optional<std::int32_t>, std::string> optional_i32(const Json& arguments, std::string_view key) {
  const Json* value = member(arguments, key);
  if (value == nullptr) return std::optional<std::int32_t>();
  const auto wide = as_i64(value);
  // Absence was already answered above, so an empty wide value here means a present member of the
  // wrong type or size.
  if (!wide || *wide < std::numeric_limits<std::int32_t>::min() || *wide > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(render(TextCode::DeskIntegerInvalid, {key}));
  }
  return std::optional<std::int32_t>(static_cast<std::int32_t>(*wide));
}

std::optional<std::int32_t> window_id(const Json& arguments) {
  const auto wide = as_i64(member(arguments, "hwnd"));
  if (!wide || *wide < std::numeric_limits<std::int32_t>::min() || *wide > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
    return std::nullopt;
  }
  // Both spellings of an id meet in one signed value: 4294967295 and -1 both give -1.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(*wide));
}

std::optional<std::int32_t> low_bits_i32(const Json* value) {
  const auto wide = as_i64(value);
  if (!wide) return std::nullopt;
  // Higher bits are dropped instead of refused: 4294967297 gives 1, where window_id gives nothing.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*wide)));
}

std::optional<std::string> string_member(const Json& arguments, std::string_view key) {
  const Json* value = member(arguments, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace velkor::desktop_tools
