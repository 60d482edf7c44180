#pragma once
// The messages protocol: POST <base>/v1/messages, one attempt, the whole answer read and then parsed
// (an event stream, or one JSON message when the request asked for no stream).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/provider_oauth.hpp"
#include "llm/providers/provider.hpp"
#include "llm/transport.hpp"
#include "llm/transports/tuning.hpp"
#include "utils/json.hpp"

namespace velkor::llm {

inline constexpr std::uint32_t kAnthropicDefaultMaxTokens = 8192;
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

class AnthropicTransport final : public Transport {
 public:
  // With a token source, the key is resolved for every call and `config.api_key` is not used.
  explicit AnthropicTransport(AnthropicConfig config, std::optional<config::TokenSource> token_source = std::nullopt,
                              TransportTuning tuning = {});

  StreamResult stream(MessageRequest request) const override;
  StreamResult stream_with_cancellation(MessageRequest request, const CancelFlag& cancel) const override;

  std::string_view provider_name() const override { return "anthropic"; }
  std::string_view model() const override { return config_.model; }
  std::optional<ProviderKind> provider_kind() const override { return config_.provider_kind; }

  const AnthropicConfig& config() const { return config_; }
  const std::optional<config::TokenSource>& token_source() const { return token_source_; }

 private:
  AnthropicConfig config_;
  std::optional<config::TokenSource> token_source_;
  TransportTuning tuning_;
};

namespace anthropic {

// base_url without trailing '/' and one trailing "/v1", followed by "/v1/messages".
std::string endpoint(const AnthropicConfig& config);
Json build_request_body(const AnthropicConfig& config, const MessageRequest& request);
Json convert_tool_def(const ToolDefinition& tool);
// "x-api-key" in any letter case.
bool is_key_header(std::string_view name);
// A user content part in the chat-completions form, in the messages protocol's form: images become image
// blocks (base64 source for data URLs).
Json convert_user_content(const Json& content);

// The events of a complete answer text; always ends with one Done.
std::vector<StreamEvent> parse_sse(std::string_view text);
// A whole (non-streamed) message object.
std::vector<StreamEvent> parse_message(const Json& message);

class AnthropicSseParser {
 public:
  void feed(const Json& payload);
  std::vector<StreamEvent> finish();
  static stream::Usage make_usage(const Json& usage);

 private:
  struct ToolAcc {
    std::string id;
    std::string name;
    std::string arguments;
  };
  void flush();
  void usage(const Json& usage);

  std::string text_;
  std::optional<ToolAcc> tool_;
  std::optional<stream::Usage> last_usage_;
  std::vector<StreamEvent> events_;
};

}  // namespace anthropic

}  // namespace velkor::llm
