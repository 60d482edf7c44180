#pragma once
// Delivery of agent events to the user: the windows get each event numbered from the application-wide
// counter as the window event "velkor-event" (and some events also bring a window forward or drive the
// HUD); the phone server's channel gets the event's JSON alone. A run is given a CompoundEmitter, which
// does both.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/events.hpp"
#include "app/mobile_channel.hpp"
#include "app/window_shell.hpp"
#include "utils/error.hpp"
#include "utils/locked.hpp"

namespace velkor {
class SharedSignals;
}

namespace velkor::app {

namespace shelf {
class Shelf;
}

// What a run's emitter is made from: the phone server's sending end (empty while no server runs) and the
// application-wide event counter. The slot outlives every emitter factory holding these.
struct EventSources {
  Locked<MobileSender>& mobile_sender;
  std::shared_ptr<std::atomic<std::uint64_t>> event_seq;
};

inline constexpr std::string_view kAgentEventName = "velkor-event";
inline constexpr std::string_view kExecutionStageEvent = "execution-stage";

// Tells every window each change of the run's stage, whoever made it (a window, a phone, a schedule, a
// hand-off), as "execution-stage" {"stage": "idle" | "running" | "finalizing", "seq": the change's number}:
// an idle page waits for it instead of asking on a timer, and keeps the stage of the highest number it has
// heard (two changes on two threads may reach it reversed). A shell that is gone hears nothing.
void announce_stage_changes(const SharedSignals& signals, std::weak_ptr<WindowShell> shell);

inline constexpr std::string_view kShelfChangedEvent = "shelf-changed";

// Tells every window each change of the conversation list, whoever made it (a window, a phone, a run's
// end), as "shelf-changed" (null): the session rail reads the list again on it instead of on a timer.
void announce_shelf_changes(shelf::Shelf& conversations, std::weak_ptr<WindowShell> shell);

// The payload of "velkor-event": {"seq": number, "event": the event's JSON}.
[[nodiscard]] Result<std::string> frame_event(std::uint64_t seq, const agent::VelkorEvent& event);

// Numbers each event, performs the window action it calls for and sends it to every window. Cheap to
// copy; every copy shares the counter.
class WindowEventEmitter final : public agent::EventEmitter {
 public:
  WindowEventEmitter(std::shared_ptr<WindowShell> shell, std::shared_ptr<std::atomic<std::uint64_t>> counter);
  void emit(const agent::VelkorEvent& event) override;

 private:
  void act_on_windows(const agent::VelkorEvent& event);

  std::shared_ptr<WindowShell> shell_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

// Puts the event's compact JSON (without a number) on the phone server's channel. With no phone
// connected the text is dropped silently.
class MobileWsEmitter final : public agent::EventEmitter {
 public:
  explicit MobileWsEmitter(MobileSender sender);
  void emit(const agent::VelkorEvent& event) override;

 private:
  MobileSender sender_;
};

// Window delivery plus, when the phone server was running when this emitter was made, phone delivery.
// That choice is made once: a phone server started later never hears from this emitter.
class CompoundEmitter final : public agent::EventEmitter {
 public:
  static CompoundEmitter create(std::shared_ptr<WindowShell> shell, const EventSources& sources);

  void emit(const agent::VelkorEvent& event) override;
  bool has_phone() const { return mobile_.has_value(); }

 private:
  CompoundEmitter(WindowEventEmitter window, std::optional<MobileWsEmitter> mobile)
      : window_(std::move(window)), mobile_(std::move(mobile)) {}

  WindowEventEmitter window_;
  std::optional<MobileWsEmitter> mobile_;
};

}  // namespace velkor::app
