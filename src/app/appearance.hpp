#pragma once
// What the plugin pages mirror of the desktop frontend and what they run: the theme snapshot and the
// plugin apps with a chat or a workflow run under way.

#include <map>
#include <set>
#include <string>

#include "utils/locked.hpp"

namespace velkor::app {

// The two kinds of plugin runs; a plugin app has at most one of each under way.
enum class PluginRun { Chat, Workflow };

// How marking a plugin app's run as under way ended.
enum class PluginMark {
  Marked,
  AlreadyUnderWay,  // the app already has a run of that kind
  Unreadable,       // the set's lock is poisoned: nothing was marked
};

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

  // ---- the plugin apps with a chat or a workflow run under way ----
  // Marks `id`'s run of that kind as under way, unless one already is.
  PluginMark mark_plugin_run(PluginRun kind, const std::string& id) {
    auto set = runs(kind).lock_checked();
    if (!set) return PluginMark::Unreadable;
    return (*set)->insert(id).second ? PluginMark::Marked : PluginMark::AlreadyUnderWay;
  }
  // Its end: the app may start a run of that kind again.
  void unmark_plugin_run(PluginRun kind, const std::string& id) {
    if (auto set = runs(kind).lock_checked()) (*set)->erase(id);
  }
  // False also when the set is unreadable.
  bool plugin_run_under_way(PluginRun kind, const std::string& id) const {
    auto set = runs(kind).lock_checked();
    return set && (*set)->contains(id);
  }
  // The apps with a run of that kind under way (none when the set is unreadable).
  std::set<std::string> plugin_runs_under_way(PluginRun kind) const {
    auto set = runs(kind).lock_checked();
    if (!set) return {};
    return **set;
  }

 private:
  Locked<std::set<std::string>>& runs(PluginRun kind) const {
    return kind == PluginRun::Chat ? plugin_chats_ : plugin_workflows_;
  }

  mutable Locked<ThemeSnapshot> theme_;
  mutable Locked<std::set<std::string>> plugin_chats_;
  mutable Locked<std::set<std::string>> plugin_workflows_;
};

}  // namespace velkor::app
