/*
 * Turns workflow events into JSON and log text from their field descriptions, and broadcasts them
 * through a bounded queue. The bus and its subscriptions share one State under one mutex; emit
 * appends an event and drops the oldest when full, and each subscription reads at its own cursor.
 * A slow reader never blocks emit: it is told how many events it missed and goes on from the
 * oldest one held.
 */
#include "workflow/events.hpp"

#include <algorithm>

#include "core/event_surface.hpp"
#include "utils/log.hpp"
#include "workflow/event_fields.hpp"

namespace velkor::workflow {

const EventFamily& workflow_event_family() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const EventFamilyTable table("WorkflowEvent", event_fields::WorkflowEvents::notations(), "event");
  return table.family;
}

Json to_value(const WorkflowEvent& e) {
  Json j = Json::object();
  event_fields::WorkflowEvents::visit(e, [&]<const auto& D>(const auto& v) {
    j["event"] = std::string(D.name);
    records::put_fields<D>(j, v);
  });
  return j;
}

// Gives the form StepRunOutput { step_id: ..., text: ... }, with the fields in the order of the
// description.
std::string debug_text(const WorkflowEvent& e) {
  std::string out;
  event_fields::WorkflowEvents::visit(e, [&]<const auto& D>(const auto& v) {
    std::string fields;
    D.fields.each([&](const auto& f) {
      using C = typename std::decay_t<decltype(f)>::Codec;
      fields += (fields.empty() ? "" : ", ") + std::string(f.key) + ": " + C::text(v.*(f.member));
    });
    out = event_fields::text_name(D.name) + " { " + fields + " }";
  });
  return out;
}

// The events with sequence numbers [next_seq - held.size(), next_seq); each subscription keeps the
// number of the next event it will read.
struct EventBus::State {
  // A capacity of 0 becomes 1, so the newest event is always held.
  explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  const std::size_t capacity;
  mutable std::mutex mutex;
  std::condition_variable arrived;
  std::deque<WorkflowEvent> held;
  std::uint64_t next_seq = 0;
  // Weak, so a dropped subscription simply expires here; emit clears out the expired entries.
  std::vector<std::weak_ptr<std::uint64_t>> cursors;
  bool closed = false;

  std::uint64_t oldest() const { return next_seq - held.size(); }
  std::size_t live() const {
    return static_cast<std::size_t>(
        std::count_if(cursors.begin(), cursors.end(), [](const auto& c) { return !c.expired(); }));
  }
  // The backlog of the slowest live subscription, limited to what is held: with next_seq 10, 4
  // events held and a cursor at 3, oldest is 6 and the result is 4. Without subscriptions it is 0.
  std::size_t queued() const {
    std::uint64_t slowest = next_seq;
    for (const auto& c : cursors)
      if (auto p = c.lock()) slowest = std::min(slowest, std::max(*p, oldest()));
    return static_cast<std::size_t>(next_seq - slowest);
  }
};

EventBus::EventBus(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

EventBus::~EventBus() {
  {
    std::lock_guard lock(state_->mutex);
    // Subscriptions share the state and may outlive the bus; they can still read what is held
    // before they see `closed`.
    state_->closed = true;
  }
  state_->arrived.notify_all();
}

void EventBus::emit(WorkflowEvent e) {
  std::size_t queued_before = 0;
  bool delivered = false;
  {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->cursors, [](const auto& c) { return c.expired(); });
    delivered = !state_->cursors.empty();
  }
  if (!delivered) {
    VLOG_WARN("EventBus::emit failed (no active receivers): {}", "no subscription holds the channel");
    return;
  }
  {
    std::lock_guard lock(state_->mutex);
    // Counted before the new event is added; the warning is logged after the lock is released.
    queued_before = state_->queued();
    state_->held.push_back(std::move(e));
    if (state_->held.size() > state_->capacity) state_->held.pop_front();
    ++state_->next_seq;
  }
  if (queued_before >= kEventBusWarnQueued)
    VLOG_WARN("EventBus channel near capacity: {}/{} events queued", queued_before, kEventBusCapacity);
  state_->arrived.notify_all();
}

EventBus::Subscription EventBus::subscribe() {
  std::lock_guard lock(state_->mutex);
  // Starts at the next number, so a new subscription sees later events only.
  auto cursor = std::make_shared<std::uint64_t>(state_->next_seq);
  state_->cursors.push_back(cursor);
  return Subscription(state_, std::move(cursor));
}

std::size_t EventBus::subscriber_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->live();
}

std::size_t EventBus::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->queued();
}

EventBus::Subscription::Subscription(std::shared_ptr<State> state, std::shared_ptr<std::uint64_t> cursor)
    : state_(std::move(state)), cursor_(std::move(cursor)) {}
EventBus::Subscription::Subscription(Subscription&&) noexcept = default;
EventBus::Subscription& EventBus::Subscription::operator=(Subscription&&) noexcept = default;
EventBus::Subscription::~Subscription() {
  // A moved-from subscription has no state and nothing to release.
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  cursor_.reset();
}

EventBus::Received EventBus::Subscription::recv(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(state_->mutex);
  auto& next = *cursor_;
  const bool ready =
      state_->arrived.wait_for(lock, timeout, [&] { return state_->closed || next < state_->next_seq; });
  if (!ready) {
    Received r;
    r.timed_out = true;
    return r;
  }
  return take(next);
}

EventBus::Received EventBus::Subscription::recv(std::stop_token stop) {
  // Made before the lock is taken: a stop already requested runs the callback at once, and it locks.
  const std::stop_callback wake(stop, [state = state_] {
    // Without the lock the wake-up could fall between the waiter's test of its condition and its
    // sleep, and be lost.
    const std::lock_guard lock(state->mutex);
    state->arrived.notify_all();
  });
  // Declared after `wake`, so it is released first: destroying the callback waits for one running
  // on another thread, which needs this mutex.
  std::unique_lock lock(state_->mutex);
  auto& next = *cursor_;
  state_->arrived.wait(lock, [&] { return stop.stop_requested() || state_->closed || next < state_->next_seq; });
  // An event already waiting is delivered even after a stop; `timed_out` here means stopped with
  // nothing to read.
  if (!state_->closed && next >= state_->next_seq) {
    Received r;
    r.timed_out = true;
    return r;
  }
  return take(next);
}

// The next of what the bus holds for this subscription; the lock is held.
EventBus::Received EventBus::Subscription::take(std::uint64_t& next) {
  Received r;
  // Both recv forms come here only with an event ready or the bus closed, so nothing left to read
  // means closed.
  if (next >= state_->next_seq) {
    r.closed = true;
    return r;
  }
  if (next < state_->oldest()) {
    // With the cursor at 3 and oldest at 6 this reports 3 missed and moves the cursor to 6; the
    // event itself comes with the next call.
    r.missed = state_->oldest() - next;
    next = state_->oldest();
    return r;
  }
  // Copied, not moved, because other subscriptions may still have to read it.
  r.event = state_->held[static_cast<std::size_t>(next - state_->oldest())];
  ++next;
  return r;
}

}  // namespace velkor::workflow
