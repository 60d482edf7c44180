#pragma once
// Progress of the splash window during start-up. Every report also counts as start-up activity for the
// start-up watchdog.

#include <cstdint>
#include <optional>
#include <string>

#include "app/startup_state.hpp"
#include "app/window_shell.hpp"
#include "utils/clock.hpp"
#include "utils/json.hpp"

namespace velkor::shell {

inline constexpr std::string_view kSplashProgressEvent = "splash:progress";

struct SplashProgress {
  std::optional<std::uint8_t> pct;  // null in JSON when not given
  std::string text;
};

// {"pct": number or null, "text": text}
void to_json(Json& j, const SplashProgress& progress);

// Records the activity in `startup`, then sends "splash:progress" to every window (a failure to send is
// ignored).
void emit_splash_progress(app::WindowShell& shell, app::StartupState& startup, std::optional<std::uint8_t> pct,
                          std::string text, const Clock& clock = system_clock());

}  // namespace velkor::shell
