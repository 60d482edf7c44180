#pragma once
// The desktop theme as plugin pages follow it: the checks a reported snapshot passes before it replaces
// the one the phone server's theme.css is made from.

#include <cstddef>
#include <expected>
#include <map>
#include <string>

namespace velkor::plugins {

inline constexpr std::size_t kThemeMaxOverrides = 100;
inline constexpr std::size_t kThemeMaxValueChars = 500;

// "主题 base 不能为空", "主题覆盖条目超过上限 100", "主题覆盖 key 必须以 -- 开头: {name}",
// "主题覆盖值超过 500 字符: {name}".
//
// The snapshot's text is written into a stylesheet verbatim, so a name is "--" and [A-Za-z0-9-] only, and
// a value holds no ";", braces, angle brackets, backslash or line break: either would end the declaration
// and let a page's stylesheet carry rules of its own choosing. A bad name is refused with the name rule's
// message, a bad value with "主题覆盖值含非法字符: {name}", and a base that would close its comment
// ("*/", "<", a line break) with "主题 base 非法: {base}".
std::expected<void, std::string> check_theme_snapshot(const std::string& base,
                                                      const std::map<std::string, std::string>& overrides);

}  // namespace velkor::plugins
