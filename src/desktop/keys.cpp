/*
 * Translates key names, scroll directions and drag end points into the values the input functions
 * send, without touching any device. A key name goes through key_to_vk to a numeric code, and
 * vk_to_input_key turns that code into the keysym name given to the backend. Both steps report
 * unknown values as errors. The tables and functions hold no changing state, so calls are
 * independent of each other.
 */
#include "desktop/keys.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

namespace velkor::desktop {
namespace {

// Lower-cases the way Unicode does for every character that can lower-case into a key name: ASCII letters
// and the Kelvin sign, whose lower case is "k". Other characters stay and never match a name.
std::string lower_key_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    // The sign takes three bytes in UTF-8: two are skipped here and the third by the loop. Near
    // the end substr returns fewer bytes, which cannot match.
    if (name.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      out += 'k';
      i += 2;
      continue;
    }
    const char c = name[i];
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return out;
}

struct NamedKey {
  std::string_view name;
  std::uint16_t code;
};

// Names must be lower-case, since they are compared with the lowered input. Each code used here
// also needs an entry in kCodeKeys, or the name passes key_to_vk and then fails in
// vk_to_input_key.
constexpr NamedKey kNamedKeys[] = {
    {"backspace", 8}, {"tab", 9},      {"enter", 13},   {"return", 13},  {"shift", 16},  {"ctrl", 17},
    {"control", 17},  {"alt", 18},     {"opt", 18},     {"option", 18},  {"esc", 27},    {"escape", 27},
    {"space", 32},    {"pageup", 33},  {"pagedown", 34}, {"end", 35},    {"home", 36},   {"left", 37},
    {"up", 38},       {"right", 39},   {"down", 40},    {"del", 46},     {"delete", 46}, {"win", 91},
    {"cmd", 91},      {"meta", 91},    {"super", 91},   {"command", 91},
};

struct CodeKey {
  std::uint16_t code;
  std::string_view keysym;
};

constexpr CodeKey kCodeKeys[] = {
    {8, "BackSpace"}, {9, "Tab"},   {13, "Return"}, {16, "Shift_L"}, {17, "Control_L"}, {18, "Alt_L"},
    {27, "Escape"},   {32, "space"}, {33, "Prior"},  {34, "Next"},    {35, "End"},       {36, "Home"},
    {37, "Left"},     {38, "Up"},   {39, "Right"},  {40, "Down"},    {46, "Delete"},    {91, "Super_L"},
};

}  // namespace

DesktopResult<std::uint16_t> key_to_vk(std::string_view name) {
  const std::string lower = lower_key_name(name);
  for (const auto& k : kNamedKeys) {
    if (k.name == lower) return k.code;
  }
  // Digits and letters use the ASCII code of the digit or capital letter: "7" gives 55, and both
  // "a" and "A" give 65.
  if (lower.size() == 1 && lower[0] >= '0' && lower[0] <= '9') return static_cast<std::uint16_t>(lower[0]);
  if (lower.size() == 1 && lower[0] >= 'a' && lower[0] <= 'z') return static_cast<std::uint16_t>(lower[0] - 32);
  // A lone "f" was already taken as a letter above, so at least one character follows it here.
  if ((lower.size() == 2 || lower.size() == 3) && lower[0] == 'f') {
    int n = 0;
    for (std::size_t i = 1; i < lower.size(); ++i) {
      if (lower[i] < '0' || lower[i] > '9') return std::unexpected(DesktopError::input_failed(fmt::format("unknown key: {}", name)));
      n = n * 10 + (lower[i] - '0');
    }
    // "f5" gives 116 and "f12" gives 123. "f05" is refused for its leading zero, and "f13" is out
    // of range; both end in the error below.
    if (lower[1] != '0' && n >= 1 && n <= 12) return static_cast<std::uint16_t>(111 + n);
  }
  return std::unexpected(DesktopError::input_failed(fmt::format("unknown key: {}", name)));
}

DesktopResult<InputKey> vk_to_input_key(std::uint16_t code) {
  for (const auto& k : kCodeKeys) {
    if (k.code == code) return InputKey{std::string(k.keysym)};
  }
  if (code >= 48 && code <= 57) return InputKey{std::string(1, static_cast<char>(code))};
  // Letters come out in lower case, so 67 gives "c", the keysym of the key without Shift.
  if (code >= 65 && code <= 90) return InputKey{std::string(1, static_cast<char>(code + 32))};
  if (code >= 112 && code <= 123) return InputKey{fmt::format("F{}", code - 111)};
  return std::unexpected(DesktopError::input_failed(fmt::format("unsupported key code: 0x{:X}", code)));
}

// Stops at the first unknown name and returns its error.
DesktopResult<void> validate_keys(const std::vector<std::string>& names) {
  if (names.empty()) return std::unexpected(DesktopError::input_failed("hotkey requires at least one key"));
  for (const auto& n : names) {
    if (auto code = key_to_vk(n); !code) return std::unexpected(code.error());
  }
  return {};
}

DesktopResult<std::int32_t> scroll_delta(std::string_view direction, std::int32_t amount) {
  // Refusing negative amounts also makes the negation below sound: the largest amount, 2147483647,
  // has a negative counterpart. The sign carries the direction to the backend, so "left" by 3
  // gives -3.
  if (amount < 0) return std::unexpected(DesktopError::input_failed("scroll amount must be non-negative"));
  if (direction == "up" || direction == "left") return -amount;
  if (direction == "down" || direction == "right") return amount;
  return std::unexpected(DesktopError::input_failed(fmt::format("unknown scroll direction: {}", direction)));
}

bool scroll_is_horizontal(std::string_view direction) { return direction == "left" || direction == "right"; }

namespace {
std::int32_t to_coordinate(double v) {
  // NaN and values beyond the 32-bit range are handled before the cast, which is undefined for
  // them. In between, 2.5 becomes 3 and -2.5 becomes -3.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // halves away from zero
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}
}  // namespace

// Returns exactly `steps` points; the start itself is not one of them.
std::vector<Point> drag_path(std::int32_t sx, std::int32_t sy, std::int32_t ex, std::int32_t ey, std::uint32_t steps) {
  std::vector<Point> points;
  if (steps == 0) return points;
  // Converted to double before subtracting, because the difference of two 32-bit coordinates can
  // overflow 32 bits.
  const double dx = static_cast<double>(ex) - sx;
  const double dy = static_cast<double>(ey) - sy;
  const double d = std::sqrt(dx * dx + dy * dy);
  double nx = 0, ny = 0;
  // (nx, ny) is the unit vector at right angles to the path. For a zero-length path it stays zero,
  // which avoids a division by zero and leaves every point on the start.
  if (d > std::numeric_limits<double>::epsilon()) {
    nx = -dy / d;
    ny = dx / d;
  }
  // One hundredth of the distance, capped at 1.5 pixels, which is reached at 150 pixels.
  const double amplitude = std::min(1.5, d * 0.01);
  points.reserve(steps);
  for (std::uint32_t i = 1; i <= steps; ++i) {
    const double t = static_cast<double>(i) / steps;
    // Slow at both ends and fast in the middle: t of 0.25, 0.5 and 0.75 gives 0.0625, 0.5 and
    // 0.9375 of the way.
    const double e = t < 0.5 ? 4 * t * t * t : 1 - std::pow(2 - 2 * t, 3) / 2;
    const double s = std::sin(std::numbers::pi * t);
    // Sideways offset: six full swings over the path, faded to zero at both ends by the squared
    // sine. From (0, 0) to (100, 0) in 20 steps, the fifth point has t 0.25 and an offset of
    // practically 0, giving (6, 0).
    const double o = std::sin(12 * std::numbers::pi * t) * amplitude * s * s;
    points.push_back({to_coordinate(sx + e * dx + nx * o), to_coordinate(sy + e * dy + ny * o)});
  }
  // Sets the exact end whatever the rounding gave; the list cannot be empty here, as zero steps
  // returned earlier.
  points.back() = {ex, ey};
  return points;
}

}  // namespace velkor::desktop
