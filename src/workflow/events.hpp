#pragma once
// What a workflow run reports while it goes (run and step starts, output, completion, retries, pauses,
// sub-workflows, errors, schedule changes) and the bus that carries it to every listener: bounded,
// never blocking the sender, a slow listener losing its oldest events instead.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "utils/json.hpp"
#include "workflow/types.hpp"

namespace velkor {
struct EventFamily;
}

namespace velkor::workflow {

namespace event {
struct RunStarted { std::string run_id, workflow_id; };
struct StepRunStarted { std::string step_id, step_name; std::uint32_t depth = 0; std::string kind; };
struct StepRunOutput { std::string step_id, text; };
struct StepRunCompleted { std::string step_id, step_name; StepRunStatus status; std::uint32_t depth = 0; };
struct StepRunRetry { std::string step_id; std::uint32_t attempt = 0; };
struct StepRunPaused { std::string step_id, step_name, reason; };
struct RunCompleted { std::string run_id; RunStatus status; };
struct SubWorkflowStarted { std::string workflow_id, workflow_name; };
struct SubWorkflowCompleted { std::string workflow_id, workflow_name; bool success = false; };
struct Error { std::string message; };
struct StatusChange { std::string status; };
}  // namespace event

using WorkflowEvent =
    std::variant<event::RunStarted, event::StepRunStarted, event::StepRunOutput, event::StepRunCompleted,
                 event::StepRunRetry, event::StepRunPaused, event::RunCompleted, event::SubWorkflowStarted,
                 event::SubWorkflowCompleted, event::Error, event::StatusChange>;

// {"event": "<name>", fields in order...}: the payload of the window event `workflow-event`.
Json to_value(const WorkflowEvent& e);
// `StepRunStarted { step_id: "s", step_name: "n", depth: 1, kind: "tool" }`, for log lines.
std::string debug_text(const WorkflowEvent& e);
// The kinds of the `workflow-event` payload, told apart by "event", with their fields in the declaration
// notation, from the same descriptions to_value writes from (the page's WorkflowEvent union comes from it).
const EventFamily& workflow_event_family();

inline constexpr std::size_t kEventBusCapacity = 256;
inline constexpr std::size_t kEventBusWarnQueued = 200;

class EventBus {
  struct State;

 public:
  struct Received {
    std::optional<WorkflowEvent> event;  // the next event
    std::uint64_t missed = 0;            // or how many this subscription lost by falling behind
    bool closed = false;                 // or the bus is gone and everything held was read
    bool timed_out = false;
  };

  class Subscription {
   public:
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();
    // Waits at most `timeout` for the next event.
    Received recv(std::chrono::nanoseconds timeout);
    // Waits for the next event, the end of the bus or a stop request (answered as timed out), without
    // waking in between.
    Received recv(std::stop_token stop);

   private:
    friend class EventBus;
    explicit Subscription(std::shared_ptr<State> state, std::shared_ptr<std::uint64_t> cursor);
    Received take(std::uint64_t& next);
    std::shared_ptr<State> state_;
    std::shared_ptr<std::uint64_t> cursor_;  // the sequence number of the next event to read
  };

  explicit EventBus(std::size_t capacity = kEventBusCapacity);
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Never waits. With nobody subscribed the event is dropped with a warning; with 200 or more events
  // not yet read by every subscription, a near-capacity warning is logged first.
  void emit(WorkflowEvent e);
  // Receives every event emitted from now on.
  Subscription subscribe();

  std::size_t subscriber_count() const;
  // Events held that some subscription has not read yet.
  std::size_t queued() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velkor::workflow
