#pragma once
// What turns a reply body into events, shared by the three protocols and by both ways a body arrives: live,
// piece by piece as the network delivers it, and whole (decode_reply), with the same outcome for the same
// bytes. A decoder is fed server-sent events, or a JSON document where a server answered without a stream;
// text and reasoning go out as they arrive, tool calls once whole, and the end with its finish reason.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bounded_json.hpp"
#include "core/model_types.hpp"
#include "llm/transport.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::llm {

// Provider JSON nested deeper than this is refused before it is copied or written out (both recurse).
inline constexpr std::size_t kMaxJsonDepth = kJsonMaxDepth;

// Parses provider JSON: refuses what the bounded reader refuses (deeper than kMaxJsonDepth, larger than its
// size limit), and keeps bytes that are not UTF-8 (a character a server split between two events) by
// carrying each as a private code point that restore_bytes turns back. `what` names the document in the error.
[[nodiscard]] Result<Json> parse_provider_json(std::string_view text, std::string_view what);
// A string taken out of a document parse_provider_json read, with its carried bytes as they came.
std::string restore_bytes(std::string_view text);
// The text as parse_provider_json hands it to the JSON parser: its stray bytes carried.
std::string carried_text(std::string_view text);

// Joins the bytes of one channel (text or reasoning) across events: a character split between two events is
// emitted whole once its rest arrives; bytes that can never form a character become U+FFFD.
class Utf8Joiner {
 public:
  // The decodable text of `bytes` after what was held back; an incomplete character at the end is held.
  std::string push(std::string_view bytes);
  // What is still held, as U+FFFD.
  std::string flush();

 private:
  std::string held_;
};

// The names of tools on the wire: real services accept [A-Za-z0-9_-] up to 64 characters, the registry
// uses "::" and "." as well. One mapping, built from the request's tools, is used by every protocol both
// ways: out when offering tools and replaying earlier calls, back when the model calls one.
class ToolNames {
 public:
  ToolNames() = default;
  explicit ToolNames(const std::optional<std::vector<ToolDefinition>>& tools);

  std::string to_wire(std::string_view registry_name) const;
  // Whether to_wire(registry_name) differs from the name.
  bool renames(std::string_view registry_name) const;
  std::string from_wire(std::string_view wire_name) const;
  // The wire names of a chat-form message's tool calls (a call without a name counts as `unnamed`), each
  // ended by a line feed: the part of the mapping that the message's form in any wire format depends on.
  std::string calls_key(const Json& message, std::string_view unnamed = {}) const;

 private:
  std::map<std::string, std::string, std::less<>> out_;
  std::map<std::string, std::string, std::less<>> back_;
};

// The plain form of one name (no collision handling): every other character becomes '_', "::" one '_'.
std::string plain_wire_name(std::string_view name);

struct DecodeOptions {
  std::string cache_hit_field;     // names the cache-hit usage key when not empty
  bool require_completed = false;  // responses: an answer without response.completed fails
  ToolNames tool_names;
};

class ReplyDecoder {
 public:
  ReplyDecoder(const EventCallback& sink, DecodeOptions options) : sink_(sink), options_(std::move(options)) {}
  virtual ~ReplyDecoder() = default;
  ReplyDecoder(const ReplyDecoder&) = delete;
  ReplyDecoder& operator=(const ReplyDecoder&) = delete;

  // One server-sent event. An error reported by the provider, or data that does not parse, fails the call.
  [[nodiscard]] virtual Status event(std::string_view name, std::string_view data) = 0;
  // A whole JSON document in place of a stream.
  [[nodiscard]] virtual Status whole(std::string_view body) = 0;
  // The protocol's last event arrived.
  virtual bool complete() const = 0;
  // The body ended: the tool calls, usage and Done, or an error when nothing of this protocol arrived.
  [[nodiscard]] Status finish();
  // The transfer broke: delivers what is whole (text, complete tool calls) and ends the answer with
  // Salvaged and Done; false when nothing worth keeping arrived.
  bool salvage();

  bool shown() const { return shown_; }
  bool finish_seen() const { return finish_.has_value(); }
  bool content_seen() const { return content_seen_; }
  std::uint64_t text_chars() const { return text_chars_; }
  // How many events other than usage and the end were handed on so far.
  std::uint64_t content_events() const { return content_events_; }

 protected:
  struct PendingTool {
    std::string id;
    std::string name;
    std::string arguments;  // bytes as received
  };

  void text(std::string_view bytes);
  // The model's typed refusal: shown as the answer's text, and the answer ends as a refusal.
  void refusal(std::string_view bytes);
  void reasoning(std::string_view bytes);
  void image(std::string_view url);
  void emit(AssistantEvent event);
  // A tool call whose arguments are complete.
  void tool(PendingTool call);
  void recognised() { recognised_ = true; }
  void set_usage(stream::Usage usage) { usage_ = usage; }
  void set_finish(std::string_view reason);
  const DecodeOptions& options() const { return options_; }
  // The calls still being assembled, in order of first appearance; delivered by finish or salvage.
  virtual std::vector<PendingTool> open_tools() const { return {}; }
  // A protocol's own check of a body that ended (a required last event).
  [[nodiscard]] virtual Status check_end() const { return {}; }
  // "chat completions", "responses", "messages": for error texts.
  virtual std::string_view protocol() const = 0;

  // Fails the call with what the provider said; `status` 0 when it gave none.
  static VelkorError provider_error(std::uint16_t status, std::string message);

 private:
  void flush_channels();
  stream::FinishReason end_reason() const;

  const EventCallback& sink_;
  DecodeOptions options_;
  Utf8Joiner text_;
  Utf8Joiner reasoning_;
  bool shown_ = false;
  bool content_seen_ = false;
  bool recognised_ = false;
  bool refused_ = false;
  std::uint64_t text_chars_ = 0;
  std::uint64_t content_events_ = 0;
  std::optional<stream::Usage> usage_;
  std::optional<stream::FinishReason> finish_;
};

std::unique_ptr<ReplyDecoder> make_reply_decoder(TransportKind kind, const EventCallback& sink,
                                                 DecodeOptions options);

// A complete reply body decoded as a live call would decode it arriving: an event stream, or a JSON document
// when `event_stream` is false. The entry point for checks of whole bodies and for fuzzing.
[[nodiscard]] Result<std::vector<AssistantEvent>> decode_reply(TransportKind kind, std::string_view body, bool event_stream,
                                                 DecodeOptions options = {});

}  // namespace velkor::llm
