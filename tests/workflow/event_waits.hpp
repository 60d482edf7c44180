#pragma once
// Reading a workflow event bus in tests: what is waiting now, or the next event of one kind (bounded).

#include <chrono>
#include <optional>
#include <variant>
#include <vector>

#include "workflow/events.hpp"

namespace velkor::workflow::test_events {

inline std::vector<WorkflowEvent> drain(EventBus::Subscription& sub) {
  std::vector<WorkflowEvent> out;
  for (;;) {
    auto r = sub.recv(std::chrono::milliseconds(0));
    if (!r.event) return out;
    out.push_back(*r.event);
  }
}

// The next event of kind E; nothing once the bus is closed or `bound` has passed.
template <class E>
std::optional<E> wait_for_event(EventBus::Subscription& sub, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    auto r = sub.recv(std::chrono::seconds(1));
    if (r.closed) return std::nullopt;
    if (r.event) {
      if (auto* e = std::get_if<E>(&*r.event)) return *e;
    }
  }
  return std::nullopt;
}

}  // namespace velkor::workflow::test_events
