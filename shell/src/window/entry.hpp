#pragma once
// Decisions of the program entry that come before any window: the headless sub-command and the browser
// settings handed to the browser connection through the environment.

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/preferences.hpp"

namespace velkor::shell {

// The second argument is exactly "task".
bool is_task_command(std::span<const std::string> args);

// The variables to set, in order: the user-run browser endpoint and, with it, the stored browser identity.
std::vector<std::pair<std::string, std::string>> browser_environment(const config::UserPreferences& prefs);

// Sets them; a value the environment cannot hold (a NUL character) is skipped and logged. The browser
// variables still missing are then added blank, so that choosing an endpoint later changes them in place.
// Called while the process has a single thread.
void export_browser_environment(const config::UserPreferences& prefs);

}  // namespace velkor::shell
