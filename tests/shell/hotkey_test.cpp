/*
 * Shortcut strings in different spellings are checked against the tool they select, or nullopt for
 * no tool.
 */
#include "src/hotkey.hpp"

#include <gtest/gtest.h>

namespace velkor::shell {
namespace {

TEST(DesktopToolForHotkey, ControlWithDigitOneToThreeOnly) {
  struct Case {
    const char* shortcut;
    std::optional<std::string_view> tool;
  };
  // Case and spaces do not matter, but the whole key must match: "Ctrl+10" and "Ctrl+Digit12"
  // start with a valid digit and still select nothing.
  const Case cases[] = {
      {"Control+Digit1", "screenshot"}, {"ctrl + 2", "picker"},    {"Ctrl+3", "color_picker"},
      {"CONTROL+DIGIT2", "picker"},     {"Ctrl+Shift+1", std::nullopt}, {"Ctrl+4", std::nullopt},
      {"Ctrl+10", std::nullopt},        {"Alt+1", std::nullopt},   {"1", std::nullopt},
      {"Super+Ctrl+1", std::nullopt},   {"Ctrl+Key1", std::nullopt}, {"Ctrl+Digit12", std::nullopt},
      {"Ctrl+", std::nullopt},          {"", std::nullopt},        {"ctrl+altgr", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_tool_for_hotkey(c.shortcut), c.tool) << c.shortcut;
}

}  // namespace
}  // namespace velkor::shell
