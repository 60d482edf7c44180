/*
 * Adapts the GTK window shell to the window operations a capture calls, from whichever thread it
 * runs on. Queries, hiding, building the overlay and placing go through on_ui, which runs a
 * closure on the UI thread and hands back its result, or nothing when the wait runs out. Each
 * operation then decides what a missing answer means: an error, false, or nothing at all. Showing
 * with focus and emitting call the shell directly.
 */
#include "src/window/capture_windows.hpp"

#include <algorithm>
#include <chrono>
#include <future>

#include "src/window/gtk_shell.hpp"
#include "src/window/ui.hpp"
#include "utils/log.hpp"

namespace velkor::shell::window {
namespace {

// A UI thread that does not answer within this bound is busy elsewhere (a modal chooser); the capture
// goes on without the answer.
constexpr auto kUiAnswerLimit = std::chrono::seconds(5);

// Called on the UI thread, it runs fn at once, since waiting there for a posted closure would
// block the thread that has to run it. The promise is shared because the closure may run after the
// wait was given up and must still find it alive. For the same reason callers capture the shell
// and a copy of the label by value.
template <typename T, typename F>
std::optional<T> on_ui(F fn) {
  if (ui::on_ui_thread()) return fn();
  auto promise = std::make_shared<std::promise<T>>();
  auto answer = promise->get_future();
  ui::post([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); });
  if (answer.wait_for(kUiAnswerLimit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

class GtkCaptureWindows final : public toolbar::CaptureWindows {
 public:
  explicit GtkCaptureWindows(std::shared_ptr<GtkWindowShell> shell) : shell_(std::move(shell)) {}

  bool exists(std::string_view label) override {
    // No answer in time reads the same as no such window.
    return on_ui<bool>([s = shell_, l = std::string(label)] { return s->has_window(l); }).value_or(false);
  }
  void hide(std::string_view label) override {
    (void)on_ui<bool>([s = shell_, l = std::string(label)] {
      s->hide(l);
      return true;
    });
  }
  Result<bool> visible(std::string_view label) override {
    // Two layers of optional: the outer one is empty when the UI thread did not answer, the inner
    // one when the shell knows no such label.
    auto shown = on_ui<std::optional<bool>>([s = shell_, l = std::string(label)] { return s->is_visible(l); });
    if (!shown) return fail(VelkorError::tool("the window shell did not answer"));
    if (!*shown) return fail(VelkorError::tool("no window " + std::string(label)));
    return **shown;
  }
  void show_and_focus(std::string_view label) override {
    if (auto w = shell_->get_window(label)) {
      (void)w->show();
      (void)w->set_focus();
    }
  }
  Status build_overlay() override {
    auto built = on_ui<Status>([s = shell_] { return s->ensure_window(capture_overlay_window()); });
    if (!built) return fail(VelkorError::tool("the window shell did not answer"));
    return *built;
  }
  Result<std::optional<toolbar::MonitorArea>> primary_monitor() override {
    auto area = on_ui<std::optional<MonitorGeometry>>([s = shell_] { return s->primary_monitor(); });
    if (!area) return fail(VelkorError::tool("the window shell did not answer"));
    // No primary monitor is a success with an empty value; only a missing answer is an error.
    if (!*area) return std::optional<toolbar::MonitorArea>();
    const MonitorGeometry& g = **area;
    // Negative sizes become 0 before the cast, as -1 would turn into 4294967295.
    return std::optional<toolbar::MonitorArea>(toolbar::MonitorArea{
        g.x, g.y, static_cast<std::uint32_t>(std::max(0, g.width)), static_cast<std::uint32_t>(std::max(0, g.height))});
  }
  void place(std::string_view label, const toolbar::MonitorArea& area) override {
    (void)on_ui<bool>([s = shell_, l = std::string(label), area] {
      s->place(l, {area.x, area.y, static_cast<int>(area.width), static_cast<int>(area.height)});
      return true;
    });
  }
  void emit(std::string_view event, std::string payload_json) override {
    if (auto sent = shell_->emit_all(event, std::move(payload_json)); !sent) {
      VLOG_WARN("[capture] {} not delivered: {}", event, sent.error().to_string());
    }
  }

 private:
  std::shared_ptr<GtkWindowShell> shell_;
};

}  // namespace

std::shared_ptr<toolbar::CaptureWindows> gtk_capture_windows(std::shared_ptr<GtkWindowShell> shell) {
  return std::make_shared<GtkCaptureWindows>(std::move(shell));
}

}  // namespace velkor::shell::window
