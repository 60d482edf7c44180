#pragma once
// Reading a chat-completions reply: the reader of one "data:" chunk (run once per streamed event, so it
// reads straight from the text) and the decoder that turns chunks, or a whole JSON answer, into events.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "llm/assistant_event.hpp"
#include "llm/transports/reply_decoder.hpp"
#include "utils/json.hpp"

namespace velkor::llm::chat {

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
  // A piece of the model's typed refusal ("refusal" of the delta).
  virtual void refusal(std::string_view fragment) = 0;
  // The URL of an "image_url" part (possibly empty).
  virtual void image(std::string_view url) = 0;
  // A non-empty "tool_calls" array; its fragments are merged in order.
  virtual void tool_calls(std::span<const ToolFragment> fragments) = 0;
  virtual void message_reasoning(std::string_view whole) = 0;
  virtual void usage(const stream::Usage& usage) = 0;
};

// Reads one data payload straight from its text (no document tree is built: this runs once per streamed
// event). A member that is missing or of another type counts as absent; string bytes are passed on as they
// are, UTF-8 or not. False when the payload is not JSON or nests deeper than 256; nothing reaches the sink
// then.
bool read_chunk(std::string_view payload, std::string_view cache_hit_field, ChunkSink& sink);

// Quoted words a chunk's text holds, noted while it is read: "error" or "choices" as a string of its own, or
// at the end of a string after an escaped quote; wherever a search of the text for the word in its quotes
// finds it, in a chunk that is JSON.
struct ChunkMarks {
  bool error = false;
  bool choices = false;
};

// read_chunk in two steps, with the marks between them; one reader serves every chunk of a stream.
class ChunkReader {
 public:
  ChunkReader();
  ~ChunkReader();
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  // Reads a payload as read_chunk does, keeping what it holds; false when read_chunk would be.
  [[nodiscard]] bool read(std::string_view payload, std::string_view cache_hit_field);
  // Of the last payload read.
  const ChunkMarks& marks() const;
  // Hands what the last payload read holds to the sink, as read_chunk does.
  void deliver(ChunkSink& sink) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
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

// The chat-completions decoder.
class ChatDecoder final : public ReplyDecoder, private ChunkSink {
 public:
  using ReplyDecoder::ReplyDecoder;

  [[nodiscard]] Status event(std::string_view name, std::string_view data) override;
  Status whole(std::string_view body) override;
  bool complete() const override;

 private:
  std::vector<PendingTool> open_tools() const override;
  std::string_view protocol() const override { return "chat completions"; }

  void finish_reason(std::string_view reason) override;
  void reasoning(std::string_view fragment) override {
    reasoning_seen_ = true;
    ReplyDecoder::reasoning(fragment);
  }
  void text(std::string_view fragment) override { ReplyDecoder::text(fragment); }
  void refusal(std::string_view fragment) override { ReplyDecoder::refusal(fragment); }
  void image(std::string_view url) override { ReplyDecoder::image(url); }
  void tool_calls(std::span<const ToolFragment> fragments) override;
  void message_reasoning(std::string_view whole) override;
  void usage(const stream::Usage& usage) override;

  ChunkReader chunks_;
  ToolCallTable tools_;
  bool done_ = false;
  bool finish_seen_ = false;
  bool usage_counted_ = false;
  bool reasoning_seen_ = false;
};

// The error a chat-completions document reports ({"error": {...}} or {"error": "..."}), if any.
std::optional<VelkorError> reported_error(const Json& doc);

}  // namespace velkor::llm::chat
