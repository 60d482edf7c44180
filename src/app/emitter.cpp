#include "app/emitter.hpp"

#include "app/shelf/shelf.hpp"
#include "core/signals.hpp"
#include "utils/log.hpp"

namespace velkor::app {

namespace ev = agent::events;

void bring_to_front_no_activate(Window& window) { (void)window.raise_without_focus(); }

[[nodiscard]] Result<std::string> frame_event(std::uint64_t seq, const agent::VelkorEvent& event) {
  auto body = agent::event_to_json(event);
  if (!body) return fail(body.error());
  Json framed = Json::object();
  framed["seq"] = seq;
  framed["event"] = std::move(*body);
  return dump_compact(framed);
}

WindowEventEmitter::WindowEventEmitter(std::shared_ptr<WindowShell> shell,
                                       std::shared_ptr<std::atomic<std::uint64_t>> counter)
    : shell_(std::move(shell)), counter_(std::move(counter)) {}

void WindowEventEmitter::act_on_windows(const agent::VelkorEvent& event) {
  auto main_window = [&] { return shell_->get_window(kMainWindow); };
  if (const auto* e = std::get_if<ev::SecurityCheck>(&event)) {
    if (e->tool != "desktop_action_approval") return;
    if (auto w = main_window()) bring_to_front_no_activate(*w);
  } else if (std::holds_alternative<ev::UserInputRequest>(event)) {
    if (auto w = main_window()) {
      (void)w->show();
      (void)w->set_focus();
    }
  } else if (const auto* e = std::get_if<ev::HudUpdate>(&event)) {
    if (e->phase == "hide" || e->phase == "hidden") {
      shell_->hud_hide();
    } else {
      shell_->hud_show(e->text, e->phase);
    }
  } else if (std::holds_alternative<ev::LeaderDone>(event)) {
    if (auto w = main_window()) {
      (void)w->show();
      (void)w->unminimize();
    }
  }
}

void WindowEventEmitter::emit(const agent::VelkorEvent& event) {
  // Taken first and kept even when delivery fails, so numbers stay unique across emitters.
  const std::uint64_t seq = counter_->fetch_add(1);
  act_on_windows(event);
  auto payload = frame_event(seq, event);
  if (!payload) {
    VLOG_ERROR("[WindowEventEmitter] serialize error: {}", payload.error().to_string());
    return;
  }
  (void)shell_->emit_all(kAgentEventName, std::move(*payload));
}

void announce_stage_changes(const SharedSignals& signals, std::weak_ptr<WindowShell> shell) {
  signals.on_stage_change([shell = std::move(shell)](std::uint8_t stage, std::uint64_t seq) {
    const auto windows = shell.lock();
    if (!windows) return;
    Json payload = Json::object();
    payload["stage"] = execution_stage_name(stage);
    payload["seq"] = seq;
    if (auto sent = windows->emit_all(kExecutionStageEvent, dump_compact(payload)); !sent) {
      VLOG_WARN("[WindowEventEmitter] stage {} not sent: {}", execution_stage_name(stage), sent.error().to_string());
    }
  });
}

void announce_shelf_changes(shelf::Shelf& conversations, std::weak_ptr<WindowShell> shell) {
  conversations.set_change_listener([shell = std::move(shell)] {
    const auto windows = shell.lock();
    if (!windows) return;
    if (auto sent = windows->emit_all(kShelfChangedEvent, "null"); !sent) {
      VLOG_WARN("[WindowEventEmitter] shelf change not sent: {}", sent.error().to_string());
    }
  });
}

MobileWsEmitter::MobileWsEmitter(MobileSender sender) : sender_(std::move(sender)) {}

void MobileWsEmitter::emit(const agent::VelkorEvent& event) {
  auto text = agent::serialize_event(event);
  if (!text) {
    VLOG_ERROR("[MobileWsEmitter] serialize error: {}", text.error().to_string());
    return;
  }
  sender_->send(std::move(*text));
}

CompoundEmitter CompoundEmitter::create(std::shared_ptr<WindowShell> shell, const EventSources& sources) {
  std::optional<MobileWsEmitter> mobile;
  // A poisoned slot counts as empty: the run goes on without the phone rather than failing.
  if (auto slot = sources.mobile_sender.lock_checked(); slot && **slot) mobile.emplace(**slot);
  return CompoundEmitter(WindowEventEmitter(std::move(shell), sources.event_seq), std::move(mobile));
}

void CompoundEmitter::emit(const agent::VelkorEvent& event) {
  window_.emit(event);
  if (mobile_) mobile_->emit(event);
}

}  // namespace velkor::app
