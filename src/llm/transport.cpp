/*
 * Gathers a streamed model call into a list and removes what abandoned attempts left in it.
 */
#include "llm/transport.hpp"

#include <algorithm>

namespace velkor::llm {

std::vector<AssistantEvent> without_restarted(std::vector<AssistantEvent> events) {
  std::vector<AssistantEvent> out;
  out.reserve(events.size());
  for (auto& e : events) {
    if (std::holds_alternative<stream::Restart>(e)) {
      // With text A, a notice, Restart, text B, the result is the notice and B; the Restart itself
      // is not kept.
      std::erase_if(out, [](const AssistantEvent& kept) { return !std::holds_alternative<stream::Notice>(kept); });
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

[[nodiscard]] Result<std::vector<AssistantEvent>> collect(const Transport& transport, const MessageRequest& request,
                                            std::stop_token stop) {
  std::vector<AssistantEvent> events;
  auto status = transport.call(request, std::move(stop), [&](AssistantEvent e) { events.push_back(std::move(e)); });
  // On failure the events gathered so far are discarded with the list.
  if (!status) return std::unexpected(std::move(status.error()));
  return without_restarted(std::move(events));
}

}  // namespace velkor::llm
