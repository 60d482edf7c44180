#pragma once
// Reading a chat-completions event stream: the line buffer that cuts received bytes into whole lines,
// the reader of one "data:" chunk, and the two accumulators that use it: the live one of a streaming
// attempt (hands text, reasoning and images over as they arrive; tool calls and usage at the end; decides
// what a broken answer can still deliver) and the whole-reply one (everything at the end).

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "llm/assistant_event.hpp"
#include "llm/transport.hpp"
#include "utils/clock.hpp"
#include "utils/json.hpp"

namespace velkor::llm::chat {

// Received bytes that do not yet form a complete line. Each byte is searched for a line feed once.
class SseByteBuffer {
 public:
  // The complete lines, without their line feeds (a carriage return stays). A line that is not valid
  // UTF-8 is dropped with a warning: never repaired, so a character split between two network chunks is
  // judged only once it is whole.
  std::vector<std::string> feed(std::string_view bytes);

  // As feed, handing each line to `on_line` (valid only during the call) until it returns false.
  template <typename F>
  void feed_lines(std::string_view bytes, F&& on_line);

  std::string_view pending() const { return bytes_; }

 private:
  static bool accept(std::string_view line);

  std::string bytes_;
  std::size_t scanned_ = 0;
};

template <typename F>
void SseByteBuffer::feed_lines(std::string_view bytes, F&& on_line) {
  // Lines wholly inside `bytes` are read in place when nothing is left over from before.
  std::string_view data = bytes;
  std::size_t search = 0;
  if (!bytes_.empty()) {
    bytes_.append(bytes);
    data = bytes_;
    search = scanned_;
  }
  std::size_t start = 0;
  bool go_on = true;
  for (std::size_t p = data.find('\n', search); p != std::string_view::npos; p = data.find('\n', start)) {
    const std::string_view line = data.substr(start, p - start);
    start = p + 1;
    if (accept(line) && !on_line(line)) {
      go_on = false;
      break;
    }
  }
  if (!go_on) {
    bytes_.clear();
    scanned_ = 0;
    return;
  }
  if (data.data() == bytes_.data()) {
    bytes_.erase(0, start);
  } else {
    bytes_.assign(data.substr(start));
  }
  scanned_ = bytes_.size();
}

// One line's "data:" payload: none for other lines; "[DONE]" is returned as such.
std::optional<std::string_view> data_payload(std::string_view line);

// One element of a delta's "tool_calls": absent or ill-typed members are empty (index 0).
struct ToolFragment {
  std::uint64_t index = 0;
  std::string id;
  std::string name;
  std::string arguments;
};

// Receives what one chunk holds, in reading order.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  virtual void finish_reason(std::string_view reason) = 0;
  virtual void reasoning(std::string_view fragment) = 0;
  virtual void text(std::string_view fragment) = 0;
  // The URL of an "image_url" part (possibly empty).
  virtual void image(std::string_view url) = 0;
  // A non-empty "tool_calls" array; its fragments are merged in order.
  virtual void tool_calls(std::span<const ToolFragment> fragments) = 0;
  virtual void message_reasoning(std::string_view whole) = 0;
  virtual void usage(const stream::Usage& usage) = 0;
};

// Reads one data payload straight from its text (no document tree is built: this runs once per streamed
// event). A member that is missing or of another type counts as absent. False when the payload is not JSON;
// nothing reaches the sink then.
bool read_chunk(std::string_view payload, std::string_view cache_hit_field, ChunkSink& sink);
// The usage record of a chat-completions answer; `cache_hit_field` names the cache-hit key when not empty.
stream::Usage read_usage(const Json& usage, std::string_view cache_hit_field);

// Tool-call fragments joined by index, kept in order of first appearance.
class ToolCallTable {
 public:
  struct Call {
    std::string id;
    std::string name;
    std::string arguments;
  };
  // True when anything changed.
  bool merge(std::uint64_t index, std::string_view id, std::string_view name, std::string_view arguments);
  const std::vector<std::uint64_t>& order() const { return order_; }
  const Call& at(std::uint64_t index) const { return calls_.at(index); }

 private:
  std::unordered_map<std::uint64_t, Call> calls_;
  std::vector<std::uint64_t> order_;
};

// The id of a tool call whose id never arrived: unique, so its result can be matched to it.
std::string synthesized_tool_id();

struct SalvageSelection {
  std::vector<stream::ToolUse> complete;  // named, with arguments empty or whole JSON; in order
  std::size_t incomplete = 0;
};

// The state of one live streaming attempt.
class StreamAccumulator final : private ChunkSink {
 public:
  StreamAccumulator(std::string_view cache_hit_field, const EventCallback& on_event, const Clock& clock);

  // Handles one complete line (as the line buffer gives it); true when the stream is complete.
  bool handle_line(std::string_view line);
  // After the lines of one received chunk: true when usage and a finish reason have both arrived.
  bool after_lines() const;

  void normal_ending();
  SalvageSelection salvage_selection() const;
  void salvage_ending(SalvageSelection selection);

  Clock::Steady::time_point last_content() const { return last_content_; }
  bool finish_seen() const { return finish_seen_; }
  std::uint64_t text_chars() const { return text_chars_; }

 private:
  void finish_reason(std::string_view reason) override;
  void reasoning(std::string_view fragment) override;
  void text(std::string_view fragment) override;
  void image(std::string_view url) override;
  void tool_calls(std::span<const ToolFragment> fragments) override;
  void message_reasoning(std::string_view whole) override;
  void usage(const stream::Usage& usage) override { pending_usage_ = usage; }
  void touch() { last_content_ = clock_.now(); }
  void emit_tool(std::string id, const std::string& name, const std::string& arguments);

  std::string_view cache_hit_field_;
  const EventCallback& on_event_;
  const Clock& clock_;
  std::uint64_t text_chars_ = 0;
  bool text_seen_ = false;
  bool reasoning_seen_ = false;
  ToolCallTable tools_;
  std::optional<stream::Usage> pending_usage_;
  bool finish_seen_ = false;
  bool finish_length_ = false;
  Clock::Steady::time_point last_content_;
};

// Whole-reply parses of a complete server-sent-event text. `cancel`, when given, is read before every line.
Result<std::vector<StreamEvent>> parse_sse(std::string_view text, std::string_view cache_hit_field,
                                           const CancelFlag* cancel = nullptr);

}  // namespace velkor::llm::chat
