#pragma once
// Conversation records: who said what, as typed content blocks. Plain values; copies share nothing.
// Their JSON form is what sessions, shelf mirrors and database snapshots carry, so it is written with
// every key present and in a fixed order, and read strictly (a bad block fails the whole document).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::session {

enum class MessageRole : std::uint8_t { User, Assistant, Tool, System };

std::string_view to_string(MessageRole role);
// Exactly "user", "assistant", "tool" or "system"; nothing for any other spelling.
std::optional<MessageRole> parse_message_role(std::string_view text);

struct ContentBlock {
  struct Text {
    std::string text;
    std::optional<std::string> reasoning;  // the model's reasoning that came with the text
    bool operator==(const Text&) const = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    Json input;  // the arguments exactly as the model gave them (any JSON value)
    bool operator==(const ToolUse&) const = default;
  };
  struct ToolResult {
    std::string tool_call_id;
    std::string content;
    bool is_error = false;
    bool operator==(const ToolResult&) const = default;
  };
  struct Image {
    std::string url;  // a data URL
    bool operator==(const Image&) const = default;
  };
  struct Audio {
    std::string url;  // a data URL
    bool operator==(const Audio&) const = default;
  };

  std::variant<Text, ToolUse, ToolResult, Image, Audio> value;

  static ContentBlock text(std::string text, std::optional<std::string> reasoning = std::nullopt) {
    return {Text{std::move(text), std::move(reasoning)}};
  }
  static ContentBlock tool_use(std::string id, std::string name, Json input) {
    return {ToolUse{std::move(id), std::move(name), std::move(input)}};
  }
  static ContentBlock tool_result(std::string tool_call_id, std::string content, bool is_error) {
    return {ToolResult{std::move(tool_call_id), std::move(content), is_error}};
  }
  static ContentBlock image(std::string url) { return {Image{std::move(url)}}; }
  static ContentBlock audio(std::string url) { return {Audio{std::move(url)}}; }

  template <typename T>
  const T* get_if() const { return std::get_if<T>(&value); }
  template <typename T>
  T* get_if() { return std::get_if<T>(&value); }
  template <typename T>
  bool is() const { return std::holds_alternative<T>(value); }

  bool operator==(const ContentBlock&) const = default;
};

struct Message {
  MessageRole role = MessageRole::User;
  std::vector<ContentBlock> content;
  bool internal = false;                   // added by the system, not typed by the user or said visibly
  std::optional<std::uint64_t> timestamp;  // ms since the Unix epoch; absent when rebuilt from plain history
  // Where a user's message was sent from ("mobile", "plugin:<name>"); absent for the desktop window and in
  // records written before sources were kept. Written only when present.
  std::optional<std::string> source;

  static Message user_text(std::string text, const Clock& clock = system_clock());
  static Message tool_result(std::string tool_call_id, std::string content, bool is_error,
                             const Clock& clock = system_clock());

  // The text blocks' texts joined by line feeds (reasoning and other blocks left out).
  std::string text_content() const;
  std::vector<std::string> image_urls() const;
  std::vector<std::string> audio_urls() const;

  bool operator==(const Message&) const = default;
};

// What the window showed of a conversation that the model is never sent: why a turn failed, an appended
// instruction a stop left unrun. Kept beside the messages and placed among them where it was recorded, so
// a conversation read back shows it where it stood.
struct DisplayRecord {
  enum class Kind : std::uint8_t { TurnError, AppendNotRun };
  Kind kind = Kind::TurnError;
  std::string text;        // the failure's text, or the instruction
  std::uint64_t steps = 0;  // a failed turn's steps run before it failed
  std::uint64_t at = 0;     // ms since the Unix epoch, never before the message it follows
  std::uint64_t after = 0;  // how many messages the conversation held then

  bool operator==(const DisplayRecord&) const = default;
};

// "turn_error" or "append_not_run"; nothing for any other spelling.
std::string_view to_string(DisplayRecord::Kind kind);
std::optional<DisplayRecord::Kind> parse_display_kind(std::string_view text);

// Spelled with capitals in JSON, unlike roles and block kinds.
enum class RefineStrategy : std::uint8_t { SemanticSummary, None };

std::string_view to_string(RefineStrategy strategy);
std::optional<RefineStrategy> parse_refine_strategy(std::string_view text);

// Milliseconds since the Unix epoch by `clock`; 0 when the clock reads earlier than the epoch.
std::uint64_t timestamp_ms(const Clock& clock = system_clock());

// JSON writers (ADL, so `Json j = message;` works). Every field is written; absent options are null.
void to_json(Json& j, const ContentBlock& block);
void to_json(Json& j, const Message& message);
void to_json(Json& j, MessageRole role);
void to_json(Json& j, RefineStrategy strategy);
void to_json(Json& j, const DisplayRecord& record);

// JSON readers. `where` names the value's place in the document for the error text ("messages[2]").
// The error is a VelkorError of kind JSON.
[[nodiscard]] Result<ContentBlock> content_block_from_json(const Json& j, std::string_view where = "block");
Result<Message> message_from_json(const Json& j, std::string_view where = "message");
[[nodiscard]] Result<std::vector<Message>> messages_from_json(const Json& j, std::string_view where = "messages");
Result<RefineStrategy> refine_strategy_from_json(const Json& j, std::string_view where = "strategy");
// A list of display records; a record of a kind this program does not know (a later one's) is left out.
[[nodiscard]] Result<std::vector<DisplayRecord>> display_records_from_json(const Json& j,
                                                                           std::string_view where = "display_records");

}  // namespace velkor::session
