#include "app/emitter.hpp"

#include <algorithm>
#include <utility>

#include "app/shelf/shelf.hpp"
#include "core/signals.hpp"
#include "utils/log.hpp"

namespace velkor::app {

namespace ev = agent::events;

void bring_to_front_no_activate(Window& window) { (void)window.raise_without_focus(); }

struct EventHub::Members {
  struct Listener {
    std::uint64_t id;
    std::shared_ptr<agent::EventEmitter> listener;
    const WindowShell* windows;
  };
  mutable std::mutex mutex;
  std::uint64_t next_id = 1;
  std::vector<Listener> all;

  // Tells the listeners `chosen` picks, outside the lock: a listener may subscribe or leave meanwhile.
  template <typename Pick>
  void tell(const agent::VelkorEvent& event, Pick chosen) const {
    std::vector<std::shared_ptr<agent::EventEmitter>> now;
    {
      std::lock_guard lock(mutex);
      now.reserve(all.size());
      for (const auto& l : all) {
        if (chosen(l)) now.push_back(l.listener);
      }
    }
    for (const auto& listener : now) listener->emit(event);
  }
};

EventHub::EventHub() : members_(std::make_shared<Members>()) {}

EventHub::Subscription::Subscription(Subscription&& other) noexcept
    : members_(std::move(other.members_)), id_(std::exchange(other.id_, 0)) {}

EventHub::Subscription& EventHub::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    leave();
    members_ = std::move(other.members_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void EventHub::Subscription::leave() {
  const std::uint64_t id = std::exchange(id_, 0);
  if (id == 0) return;
  std::shared_ptr<agent::EventEmitter> gone;  // let go of outside the lock
  if (auto members = members_.lock()) {
    std::lock_guard lock(members->mutex);
    auto it = std::find_if(members->all.begin(), members->all.end(), [id](const auto& l) { return l.id == id; });
    if (it != members->all.end()) {
      gone = std::move(it->listener);
      members->all.erase(it);
    }
  }
  members_.reset();
}

EventHub::Subscription EventHub::subscribe(std::shared_ptr<agent::EventEmitter> listener,
                                           const WindowShell* windows) const {
  if (!listener) return Subscription();
  std::lock_guard lock(members_->mutex);
  const std::uint64_t id = members_->next_id++;
  members_->all.push_back(Members::Listener{id, std::move(listener), windows});
  return Subscription(members_, id);
}

void EventHub::emit(const agent::VelkorEvent& event) { emit_beside(event, nullptr); }

void EventHub::emit_beside(const agent::VelkorEvent& event, const WindowShell* windows) const {
  members_->tell(event, [windows](const Members::Listener& l) { return windows == nullptr || l.windows != windows; });
}

void EventHub::emit_to_windows(const agent::VelkorEvent& event) const {
  members_->tell(event, [](const Members::Listener& l) { return l.windows != nullptr; });
}

void EventHub::emit_to_phones(const agent::VelkorEvent& event) const {
  members_->tell(event, [](const Members::Listener& l) { return l.windows == nullptr; });
}

void HubSide::emit(const agent::VelkorEvent& event) {
  if (side_ == Side::Windows) {
    hub_.emit_to_windows(event);
  } else {
    hub_.emit_to_phones(event);
  }
}

std::size_t EventHub::listeners() const {
  std::lock_guard lock(members_->mutex);
  return members_->all.size();
}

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

std::shared_ptr<void> join_phone_channel(const EventHub& hub, MobileSender channel) {
  return std::make_shared<EventHub::Subscription>(hub.subscribe(std::make_shared<MobileWsEmitter>(std::move(channel))));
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
  const WindowShell* windows = shell.get();
  return CompoundEmitter(WindowEventEmitter(std::move(shell), sources.event_seq), windows, sources.hub);
}

void CompoundEmitter::emit(const agent::VelkorEvent& event) {
  window_.emit(event);
  hub_.emit_beside(event, shell_);
}

}  // namespace velkor::app
