/*
 * The activity time is stamped before the event goes out, so a report restarts the watchdog's
 * silence count even when sending fails; a missing percentage travels as null, distinct from 0.
 */
#include "src/splash.hpp"

namespace velkor::shell {

void to_json(Json& j, const SplashProgress& p) {
  j = Json::object();
  j["pct"] = p.pct ? Json(*p.pct) : Json(nullptr);
  j["text"] = p.text;
}

void emit_splash_progress(WindowShell& shell, StartupState& startup, std::optional<std::uint8_t> pct,
                          std::string text, const Clock& clock) {
  startup.last_activity_ms.exchange(static_cast<std::uint64_t>(now_unix_ms(clock)));
  (void)shell.emit_all(kSplashProgressEvent, dump_compact(Json(SplashProgress{pct, std::move(text)})));
}

}  // namespace velkor::shell
