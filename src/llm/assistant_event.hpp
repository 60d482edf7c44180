#pragma once
// The events of one model answer, in answer order. A successful call ends with one Done; a failed or
// cancelled call ends with an error instead (Cancelled is not emitted by the model client).

#include <cstdint>
#include <string>
#include <variant>

namespace velkor {

namespace stream {

struct TextDelta {
  std::string text;
  bool operator==(const TextDelta&) const = default;
};

struct Reasoning {
  std::string text;
  bool operator==(const Reasoning&) const = default;
};

// One tool call; `arguments` is the JSON text of the call's arguments.
struct ToolUse {
  std::string id;
  std::string name;
  std::string arguments;
  bool operator==(const ToolUse&) const = default;
};

// An image the model returned, by URL or data URL.
struct ImageUrl {
  std::string url;
  bool operator==(const ImageUrl&) const = default;
};

struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t cached_tokens = 0;
  bool operator==(const Usage&) const = default;
};

// Why the model stopped. Only Complete means the answer is whole: Length and ContentFilter were cut by the
// provider, None means the stream ended without saying. Refusal: the model declined the request; its
// refusal text (when it gave one) is the answer's text.
enum class FinishReason : std::uint8_t { Complete, Length, ContentFilter, None, Refusal };

// End of the answer.
struct Done {
  FinishReason finish = FinishReason::Complete;
  bool operator==(const Done&) const = default;
};

// Kept for callers that mark an abandoned answer themselves.
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};

// A wait or retry notice for display (Chinese, user-facing).
struct Notice {
  std::string text;
  bool operator==(const Notice&) const = default;
};

// A partial answer was delivered after a transport error instead of a retry.
struct Salvaged {
  std::uint64_t text_chars = 0;
  std::uint64_t tool_calls = 0;
  bool operator==(const Salvaged&) const = default;
};

// The attempt whose text or reasoning was shown failed and the call is being retried: everything shown
// since the call began is void and the answer starts again.
struct Restart {
  bool operator==(const Restart&) const = default;
};

}  // namespace stream

using AssistantEvent = std::variant<stream::TextDelta, stream::Reasoning, stream::ToolUse, stream::ImageUrl,
                                    stream::Usage, stream::Done, stream::Cancelled, stream::Notice,
                                    stream::Salvaged, stream::Restart>;

}  // namespace velkor
