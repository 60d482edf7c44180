#pragma once
// Delivery of agent events to the user. The application's events go through one hub that the windows and
// the phone server subscribe to while they are there and leave when they go: the windows get each event
// numbered from the application-wide counter as the window event "velkor-event" (and some events also
// bring a window forward or drive the HUD); the phone server's channel gets the event's JSON alone. A run
// emits to the hub itself (what only the windows are told, to the hub's windows' listeners), so a phone
// server started after the run began hears it all the same. A CompoundEmitter delivers to one window shell
// itself and through the hub to everyone else.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// The application's events, to whoever listens now. Copies share the listeners; emitting tells each
// listener present at that moment, outside the hub's lock, in the order they subscribed.
class EventHub final : public agent::EventEmitter {
  struct Members;

 public:
  EventHub();

  // A listener's place in the hub, left when this goes (or at leave()). Moving it moves the place.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { leave(); }
    void leave();
    bool joined() const { return id_ != 0; }

   private:
    friend class EventHub;
    Subscription(std::weak_ptr<Members> members, std::uint64_t id) : members_(std::move(members)), id_(id) {}
    std::weak_ptr<Members> members_;
    std::uint64_t id_ = 0;
  };

  // Adds `listener` until the answer goes. `windows` names the window shell a windows' listener delivers
  // to, so that an emitter delivering to that shell itself skips it (CompoundEmitter); none for others.
  [[nodiscard]] Subscription subscribe(std::shared_ptr<agent::EventEmitter> listener,
                                       const WindowShell* windows = nullptr) const;
  // Tells every listener.
  void emit(const agent::VelkorEvent& event) override;
  // Tells every listener but the windows' listeners of `windows`, which the caller tells itself.
  void emit_beside(const agent::VelkorEvent& event, const WindowShell* windows) const;
  // Tells only the windows' listeners (those subscribed with a window shell).
  void emit_to_windows(const agent::VelkorEvent& event) const;
  // Tells only the others (the phone server's channel while it runs), not the windows.
  void emit_to_phones(const agent::VelkorEvent& event) const;
  // How many listeners there are now.
  std::size_t listeners() const;

 private:
  std::shared_ptr<Members> members_;
};

// What a run's emitter is made from: the application's hub and the application-wide event counter.
struct EventSources {
  EventHub hub;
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

// One side of the hub as an emitter: its windows alone (what the phones are not told: a pause the window
// asked for, a retry's events) or its phones alone (the shelf's notice that the desktop made another
// conversation the active one).
class HubSide final : public agent::EventEmitter {
 public:
  enum class Side : std::uint8_t { Windows, Phones };
  HubSide(EventHub hub, Side side) : hub_(std::move(hub)), side_(side) {}
  void emit(const agent::VelkorEvent& event) override;

 private:
  EventHub hub_;
  Side side_;
};

// A running phone server's channel, joined to the hub: it hears every event until the answer (its place in
// the hub, which the server's host keeps while it runs) goes.
std::shared_ptr<void> join_phone_channel(const EventHub& hub, MobileSender channel);

// Delivery to one window shell plus, through the hub, to every other listener present at each event (the
// phone server, when it runs). The shell's own windows' listener in the hub is skipped: they hear each
// event once.
class CompoundEmitter final : public agent::EventEmitter {
 public:
  static CompoundEmitter create(std::shared_ptr<WindowShell> shell, const EventSources& sources);

  void emit(const agent::VelkorEvent& event) override;

 private:
  CompoundEmitter(WindowEventEmitter window, const WindowShell* shell, EventHub hub)
      : window_(std::move(window)), shell_(shell), hub_(std::move(hub)) {}

  WindowEventEmitter window_;
  const WindowShell* shell_;
  EventHub hub_;
};

}  // namespace velkor::app
