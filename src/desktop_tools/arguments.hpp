#pragma once
// The integer readers the desktop tools share. A key counts as absent when the arguments are not an object
// or lack it; an explicit null is present and of the wrong type for every reader.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json.hpp"

namespace velkor::desktop_tools {

inline constexpr std::string_view kHwndRequired = "hwnd is required";

// The member, or nullptr when absent.
const Json* member(const Json& arguments, std::string_view key);

// A JSON integer in the signed 32-bit range; nothing when absent; anything else present (a float even
// with a zero fraction, a string of digits, a boolean, null, an integer out of range) fails with the key
// followed by " 必须为有效的 32 位整数".
std::expected<std::optional<std::int32_t>, std::string> optional_i32(const Json& arguments, std::string_view key);

// The window id under "hwnd": a JSON integer that is a 32-bit window id, read either as X11 reports it
// (unsigned, up to 4294967295) or as its signed form. Anything else, an integer outside those 32 bits
// included (4294967297 is no alias of window 1), is no window id.
std::optional<std::int32_t> window_id(const Json& arguments);

// A window id as the tools' results give it: X11's unsigned form.
inline std::uint32_t wire_id(std::int32_t hwnd) { return static_cast<std::uint32_t>(hwnd); }

// A JSON integer that fits a signed 64-bit number, taken as its low 32 bits; nothing for anything else.
std::optional<std::int32_t> low_bits_i32(const Json* value);

// The text of a string member; nothing for an absent member or one of another type.
std::optional<std::string> string_member(const Json& arguments, std::string_view key);

}  // namespace velkor::desktop_tools
