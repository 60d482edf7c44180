#pragma once
// One streamed model call as both agent loops make it: text and reasoning go to the frontend while the
// reply streams, every event is collected, and the reply is built once the stream has ended. A failure
// stays the model client's typed error (with its HTTP status), never text of the reply.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/events.hpp"
#include "core/model_types.hpp"
#include "llm/assistant_event.hpp"
#include "utils/cancel.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

namespace velkor::llm {
class ApiClient;
}

namespace velkor::runtime {

struct StreamSettings {
  agent::EventEmitter* emitter = nullptr;
  bool from_task = false;
  std::span<const std::string> extra_tags;
  // Cleared by the first text delta; when it was set a line break goes out first (the leader's replies
  // after visible text start on a new line). Null: no break.
  std::atomic<bool>* text_break_pending = nullptr;
  // Set when a text delta produced visible text. Null: not recorded.
  std::atomic<bool>* visible_text_streamed = nullptr;
  // Given the events that arrived before a call failed (a stopped call's partial answer). Null: dropped.
  std::vector<AssistantEvent>* partial_events = nullptr;
  // The run's pause switch. Set while the reply streams text (and no tool call has come yet), it ends the
  // call at that chunk: a long answer pauses at once instead of when it is over. Null: never cut.
  const std::atomic<bool>* pause_flag = nullptr;
};

struct StreamedReply {
  std::vector<AssistantEvent> events;
  Clock::Steady::time_point started{};
  Clock::Steady::time_point ended{};
  std::optional<Clock::Steady::time_point> first_token;
  // Cut by the pause switch: `events` is what streamed before it, ending with stream::Cancelled.
  bool paused = false;
};

// The call ends as cancelled when the run is stopped; a pause cut is a reply with `paused` set.
[[nodiscard]] Result<StreamedReply> stream_reply(const llm::ApiClient& client, const MessageRequest& request, const RunCtx& run,
                                   const StreamSettings& settings, const Clock& clock);

// The extra tool-call tag names of the client's provider kind. Looked up by the kind, not by the client's
// provider name: that is the name of its configuration segment, which need not be the provider's id (two
// segments of one provider, an account's segment).
std::vector<std::string> extra_tool_tags(const llm::ApiClient& client);

}  // namespace velkor::runtime
