#define VLOG_TARGET "velkor::transports"

#include "llm/transport.hpp"

#include "utils/log.hpp"

namespace velkor::llm {

AssistantEvent to_assistant_event(StreamEvent event) {
  return std::visit(
      [](auto&& e) -> AssistantEvent {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, stream::Error>) {
          VLOG_ERROR("Transport error: {}", e.message);
          return stream::TextDelta{fmt::format("[Error] {}", e.message)};
        } else {
          return std::move(e);
        }
      },
      std::move(event));
}

Status Transport::stream_with_emitter(MessageRequest request, const CancelFlag& cancel, EventCallback on_event) const {
  auto events = stream_with_cancellation(std::move(request), cancel);
  if (!events) return std::unexpected(std::move(events.error()));
  for (auto& e : *events) on_event(to_assistant_event(std::move(e)));
  return {};
}

const CancelFlag& never_cancelled() {
  static const CancelFlag flag;
  return flag;
}

}  // namespace velkor::llm
