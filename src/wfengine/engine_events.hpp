#pragma once
// The relay of workflow events to the windows: one thread reads its own subscription of the engine's
// event bus and sends every event, in order, as the window event "workflow-event" (the event's JSON).
// A relay that falls behind loses the oldest events and says how many; it never holds up a run.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "utils/error.hpp"
#include "workflow/events.hpp"

namespace velkor::wfengine {

inline constexpr std::string_view kWorkflowEventName = "workflow-event";

struct WindowEventSink {
  // Sends to every window.
  std::function<Status(std::string_view name, const std::string& payload)> emit_all;
  // Sends through the main window alone, when it exists; tried once when emit_all fails.
  std::function<Status(std::string_view name, const std::string& payload)> emit_main;
};

class WorkflowEventForwarder {
 public:
  // `subscription` is taken before start, so events sent in between wait in it.
  WorkflowEventForwarder(workflow::EventBus::Subscription subscription, WindowEventSink sink);
  ~WorkflowEventForwarder() { stop(); }
  WorkflowEventForwarder(const WorkflowEventForwarder&) = delete;
  WorkflowEventForwarder& operator=(const WorkflowEventForwarder&) = delete;

  void start();
  // Ends the relay (also when the bus is still open) and joins its thread.
  void stop();
  // Whether the relay has ended by itself: the bus closed.
  bool finished() const { return finished_.load(); }

 private:
  void run(std::stop_token stop);
  void forward(const workflow::WorkflowEvent& event);

  workflow::EventBus::Subscription subscription_;
  WindowEventSink sink_;
  std::jthread thread_;
  std::atomic<bool> finished_{false};
};

}  // namespace velkor::wfengine
