#include "plugins/theme.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/texts.hpp"
#include "utils/utf8.hpp"

namespace velkor::plugins {
namespace {

bool safe_name(std::string_view name) {
  if (name.size() < 2 || !name.starts_with("--")) return false;
  return std::all_of(name.begin() + 2, name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool safe_value(std::string_view value) {
  return value.find_first_of(";{}<>\\\n\r") == std::string_view::npos;
}

}  // namespace

std::expected<void, std::string> check_theme_snapshot(const std::string& base,
                                                      const std::map<std::string, std::string>& overrides) {
  if (trim_white_space(base).empty()) return std::unexpected(render(TextCode::ThemeBaseEmpty));
  if (base.find("*/") != std::string::npos || base.find_first_of("<\n\r") != std::string::npos) {
    return std::unexpected(render(TextCode::ThemeBaseInvalid, {base}));
  }
  if (overrides.size() > kThemeMaxOverrides) {
    return std::unexpected(render(TextCode::ThemeTooManyOverrides, {std::to_string(kThemeMaxOverrides)}));
  }
  for (const auto& [name, value] : overrides) {
    if (!safe_name(name)) return std::unexpected(render(TextCode::ThemeOverrideKeyInvalid, {name}));
    if (char_count(value) > kThemeMaxValueChars) {
      return std::unexpected(render(TextCode::ThemeOverrideValueTooLong, {std::to_string(kThemeMaxValueChars), name}));
    }
    if (!safe_value(value)) return std::unexpected(render(TextCode::ThemeOverrideValueInvalid, {name}));
  }
  return {};
}

}  // namespace velkor::plugins
