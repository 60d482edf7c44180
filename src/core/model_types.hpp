#pragma once
// Provider-neutral records between the agent loops, the model layer and the user interface: the model
// request, the tool definitions offered to the model, the model catalogue row, the approval risk grade
// and the provider and transport kinds.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api_messages.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor {

// A tool as offered to the model, in the chat-completions wire form.
struct FunctionDefinition {
  std::string name;
  std::optional<std::string> description;
  Json parameters;  // JSON Schema of the arguments object
  std::optional<std::string> permission;

  // Reads {"name", "description"?, "parameters", "permission"?}; unknown members are ignored.
  [[nodiscard]] static Result<FunctionDefinition> from_json(const Json& value);
  bool operator==(const FunctionDefinition&) const = default;
};

struct ToolDefinition {
  std::string type = "function";
  FunctionDefinition function;

  [[nodiscard]] static Result<ToolDefinition> from_json(const Json& value);
  bool operator==(const ToolDefinition&) const = default;
};

void to_json(Json& j, const FunctionDefinition& f);
void to_json(Json& j, const ToolDefinition& t);

// One request to a language model; in memory only.
struct MessageRequest {
  std::string model;  // empty: the client's own model
  ApiMessages messages;  // shared with the conversation they come from, read as JSON values
  std::optional<std::string> system;
  std::vector<std::string> system_blocks;
  // When present the transports send it as the only system text, ignoring system and system_blocks.
  std::optional<std::string> merged_system;
  std::optional<std::vector<ToolDefinition>> tools;  // absent: no tools offered
  std::optional<std::uint32_t> max_tokens;
  std::optional<double> temperature;
  bool stream = false;

  MessageRequest with_tools(std::vector<ToolDefinition> list) &&;
  MessageRequest with_system(std::string text) &&;
  MessageRequest with_merged_system(std::string text) &&;
};

// The wire protocol of one model.
class TransportKind {
 public:
  enum Value : std::uint8_t { ChatCompletions, Anthropic, Responses };
  static constexpr std::array<Value, 3> kAll{ChatCompletions, Anthropic, Responses};

  constexpr TransportKind(Value v) : value_(v) {}
  constexpr operator Value() const { return value_; }

  // "chat-completions", "anthropic" or "responses".
  std::string_view id() const;
  // Exact match; other text fails with a message that names it and lists the three.
  [[nodiscard]] static std::expected<TransportKind, std::string> parse(std::string_view text);
  static Result<TransportKind> from_json(const Json& value);

 private:
  Value value_;
};

// The fifteen provider kinds; each is named by its id, which is also its text and JSON form.
class ProviderKind {
 public:
  enum Value : std::uint8_t {
    OpenAI, Minimax, Kimi, DeepSeek, OpenRouter, Google, Qwen, Zhipu, ByteDance, Anthropic,
    Custom, Local, OpencodeGo, XAI, StepFun,
  };
  static constexpr std::array<Value, 15> kAll{OpenAI, Minimax, Kimi,   DeepSeek,   OpenRouter,
                                              Google, Qwen,    Zhipu,  ByteDance,  Anthropic,
                                              Custom, Local,   OpencodeGo, XAI,    StepFun};

  constexpr ProviderKind(Value v) : value_(v) {}
  constexpr operator Value() const { return value_; }

  std::string_view id() const;
  // Byte-exact: no aliases, no case folding, no trimming.
  static std::optional<ProviderKind> from_id(std::string_view id);
  // Reading a configuration or JSON text: an unknown text fails with a message naming it and
  // listing the fifteen ids.
  [[nodiscard]] static std::expected<ProviderKind, std::string> parse(std::string_view text);
  static Result<ProviderKind> from_json(const Json& value);

 private:
  Value value_;
};

// Both overloads, so that assigning a bare enumerator to Json writes the id and not a number.
void to_json(Json& j, TransportKind k);
void to_json(Json& j, TransportKind::Value k);
void to_json(Json& j, ProviderKind k);
void to_json(Json& j, ProviderKind::Value k);

// Risk grade of an action awaiting the user's approval.
enum class RiskLevel : std::uint8_t { Low, Medium, High, Critical };

std::string_view risk_level_name(RiskLevel r);  // "low", "medium", "high", "critical"
void to_json(Json& j, RiskLevel r);

// One row of the model catalogue; written for the pages from its description (config/model_fields.hpp).
struct ModelInfo {
  std::string id;
  std::optional<TransportKind> transport;
  std::string provider;
  std::vector<std::string> alias;
  bool supports_streaming = false;
  bool supports_vision = false;
  bool supports_audio = false;
  bool supports_image_generation = false;
  std::optional<std::uint64_t> context_window;
  std::vector<std::string> reasoning_efforts;
  std::optional<std::string> default_effort;
  std::optional<double> cost_per_million_in;
  std::optional<double> cost_per_million_out;
  std::string source;
};

}  // namespace velkor
