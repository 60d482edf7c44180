/*
 * Relays workflow events from a bus subscription to the windows on one background thread. The loop
 * takes an event, turns it into compact JSON and sends it through the sink, falling back to the
 * main window when the broad send fails. It ends on a stop request or when the bus closes, and
 * only the latter sets the finished flag.
 */
#include "wfengine/engine_events.hpp"

#include <chrono>

#include "utils/json.hpp"
#include "utils/log.hpp"

namespace velkor::wfengine {

WorkflowEventForwarder::WorkflowEventForwarder(workflow::EventBus::Subscription subscription, WindowEventSink sink)
    : subscription_(std::move(subscription)), sink_(std::move(sink)) {}

void WorkflowEventForwarder::start() {
  // A relay that ended by itself still has a joinable thread, so it starts again only after stop
  // has joined it.
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void WorkflowEventForwarder::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void WorkflowEventForwarder::forward(const workflow::WorkflowEvent& event) {
  VLOG_INFO("Forwarding workflow event: {}", workflow::debug_text(event));
  const std::string payload = dump_compact(workflow::to_value(event));
  // A sink without emit_all counts as sent, so emit_main is then not tried.
  Status sent = sink_.emit_all ? sink_.emit_all(kWorkflowEventName, payload) : Status{};
  if (sent) return;
  VLOG_WARN("AppHandle emit failed: {}, trying window emit", sent.error().to_string());
  if (sink_.emit_main) (void)sink_.emit_main(kWorkflowEventName, payload);
}

void WorkflowEventForwarder::run(std::stop_token stop) {
  VLOG_INFO("Workflow event forwarding task started");
  auto first = subscription_.recv(std::chrono::nanoseconds(0));
  VLOG_INFO("Workflow event channel ready (rx empty: {})", !first.event && first.missed == 0);
  // The zero-wait probe may have taken a real event off the subscription, so its result is handled
  // as the loop's first instead of being dropped.
  std::optional<workflow::EventBus::Received> pending = std::move(first);
  while (!stop.stop_requested()) {
    workflow::EventBus::Received got = pending ? std::move(*pending) : subscription_.recv(stop);
    pending.reset();
    if (got.event) {
      forward(*got.event);
    } else if (got.missed > 0) {
      VLOG_WARN("Workflow event channel lagged by {} messages", got.missed);
    } else if (got.closed) {
      VLOG_ERROR("Workflow event channel closed");
      VLOG_ERROR("Workflow event forwarding task ended (channel closed)");
      finished_.store(true);
      return;
    }
  }
}

}  // namespace velkor::wfengine
