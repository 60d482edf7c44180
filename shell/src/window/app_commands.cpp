/*
 * Registers the commands on the given registry, with handlers that share ownership of the window
 * shell and the start-up state and so can run long after registration has returned. Two commands
 * can end start-up; both go through the same finished flag, so whichever comes first runs the
 * startup_ended hook and the other leaves it out.
 */
#include "src/window/app_commands.hpp"

#include <optional>
#include <string>
#include <tuple>

#include "app/toolbar/toolbar_fields.hpp"
#include "core/texts.hpp"
#include "src/commands/record_answer.hpp"
#include "src/splash.hpp"
#include "utils/log.hpp"

namespace velkor::shell {
using namespace velkor::app;
namespace {

struct SplashStatusArgs {
  std::string text;
  std::optional<std::uint8_t> pct;
  static constexpr auto kArgs =
      std::tuple{command_arg("text", &SplashStatusArgs::text), command_arg("pct", &SplashStatusArgs::pct)};
};

struct HudUpdateArgs {
  std::string text;
  std::string phase;
  static constexpr auto kArgs =
      std::tuple{command_arg("text", &HudUpdateArgs::text), command_arg("phase", &HudUpdateArgs::phase)};
};

}  // namespace

void register_app_commands(CommandRegistry& registry, std::shared_ptr<WindowShell> shell,
                           std::shared_ptr<StartupState> startup, AppControls controls) {
  registry.add_typed<NoArgs>("get_app_version", [](NoArgs) {
    return RecordAnswer<toolbar_answers::fields::kAppVersionRec>{
        {.name = std::string(kProductName), .version = std::string(kAppVersion), .identifier = std::string(kAppIdentifier)}};
  });

  registry.add_typed<NoArgs>("finish_startup", [shell, startup, ended = controls.startup_ended](NoArgs) {
    // The exchange sets the flag and returns its old value in one step, so of two overlapping
    // calls just one sees false and counts as first.
    const bool first = !startup->finished.exchange(true);
    VLOG_INFO("[Startup] finish_startup：关闭 splash、显示主窗");
    if (auto splash = shell->get_window(kSplashWindow)) {
      if (auto closed = splash->close(); !closed) VLOG_WARN("[Startup] 关闭 splash 失败: {}", closed.error().to_string());
    } else {
      VLOG_DEBUG("[Startup] finish_startup 重复调用（splash 已关闭）");
    }
    if (auto main = shell->get_window(kMainWindow)) {
      if (auto shown = main->show(); !shown) VLOG_WARN("[Startup] 显示主窗失败: {}", shown.error().to_string());
      (void)main->unminimize();
      (void)main->set_focus();
    } else {
      VLOG_ERROR("[Startup] finish_startup 时 main 窗口缺失");
    }
    // Last on purpose: the main window has been told to show before the work held back from
    // start-up begins. A repeated call still raises the main window but does not run the hook
    // again.
    if (first && ended) ended();
  });

  // The splash's "后台下载": start-up ends now, the model download carries on and the HUD says where to follow it.
  registry.add_typed<NoArgs>("splash_skip_download", [shell, startup, ended = controls.startup_ended](NoArgs) {
    VLOG_INFO("[Splash] user chose background download — closing splash early");
    // Should finish_startup arrive after this, it finds the flag already set and skips the hook.
    const bool first = !startup->finished.exchange(true);
    if (auto splash = shell->get_window(kSplashWindow)) (void)splash->close();
    if (auto main = shell->get_window(kMainWindow)) {
      (void)main->show();
      (void)main->set_focus();
    }
    shell->hud_show(render(TextCode::HudModelsDownloading), "info");
    (void)shell->emit_all("splash:skipped", "null");
    if (first && ended) ended();
  });

  registry.add_typed<SplashStatusArgs>("splash_status_update", [shell, startup](SplashStatusArgs a) {
    emit_splash_progress(*shell, *startup, a.pct, std::move(a.text));
  });

  registry.add_typed<HudUpdateArgs>("hud_update", [shell](HudUpdateArgs a) {
    shell->hud_show(std::move(a.text), std::move(a.phase));
  });
  registry.add_typed<NoArgs>("hud_hide", [shell](NoArgs) { shell->hud_hide(); });

  registry.add_typed<NoArgs>("exit_app", [quit = controls.quit](NoArgs) {
    // An unset control makes the command do nothing; calling an empty std::function would throw.
    if (quit) quit();
  });
  registry.add_typed<NoArgs>("restart_app", [restart = controls.restart](NoArgs) {
    if (restart) restart();
  });
}

}  // namespace velkor::shell
