#pragma once
// The events of one model answer. Transports produce StreamEvent (the wire protocols' common form, with
// an in-band provider error); callers receive AssistantEvent, in which such an error has become visible
// reply text and two caller-only variants (wait/retry notices, salvage) exist.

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

// End of the answer.
struct Done {
  bool operator==(const Done&) const = default;
};

// The call was given up because the caller's cancel flag was set.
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

// An error the provider reported inside the stream. Transport-side only.
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

}  // namespace stream

using AssistantEvent = std::variant<stream::TextDelta, stream::Reasoning, stream::ToolUse, stream::ImageUrl,
                                    stream::Usage, stream::Done, stream::Cancelled, stream::Notice,
                                    stream::Salvaged>;

namespace llm {

using StreamEvent = std::variant<stream::TextDelta, stream::Reasoning, stream::ToolUse, stream::ImageUrl,
                                 stream::Usage, stream::Done, stream::Error, stream::Cancelled>;

// An Error event becomes a TextDelta "[Error] <message>" (and one ERROR log line), so the failure shows
// in the reply text; every other event keeps its variant.
AssistantEvent to_assistant_event(StreamEvent event);

}  // namespace llm

}  // namespace velkor
