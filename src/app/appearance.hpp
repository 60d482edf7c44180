#pragma once
// What the plugin pages mirror of the desktop frontend and what they run: the theme snapshot and the
// plugin apps with a chat or a workflow run under way.

#include <map>
#include <set>
#include <string>

#include "utils/locked.hpp"

namespace velkor::app {

// The desktop frontend's theme as plugin pages should mirror it.
struct ThemeSnapshot {
  std::string base = "dark";
  std::map<std::string, std::string> overrides;  // CSS custom-property name -> value
  bool operator==(const ThemeSnapshot&) const = default;
};

class Appearance {
 public:
  Appearance() = default;
  Appearance(const Appearance&) = delete;
  Appearance& operator=(const Appearance&) = delete;

  // The theme as last saved (the defaults when none was, or when the cell is poisoned).
  ThemeSnapshot theme() const {
    auto theme = theme_.lock_checked();
    if (!theme) return {};
    return **theme;
  }
  // Replaces the theme whole; false (nothing changed) when the cell is poisoned.
  bool save_theme(ThemeSnapshot theme) {
    auto cell = theme_.lock_checked();
    if (!cell) return false;
    **cell = std::move(theme);
    return true;
  }
  // Plugin apps with a chat / a workflow run under way.
  Locked<std::set<std::string>>& plugin_chats() { return plugin_chats_; }
  Locked<std::set<std::string>>& plugin_workflows() { return plugin_workflows_; }

 private:
  mutable Locked<ThemeSnapshot> theme_;
  Locked<std::set<std::string>> plugin_chats_;
  Locked<std::set<std::string>> plugin_workflows_;
};

}  // namespace velkor::app
