#pragma once
// The chat-completions protocol: POST <base>/chat/completions. stream_with_emitter streams live (with
// retries, the proxy fall-back, wait and retry notices and salvage of a broken answer); stream and
// stream_with_cancellation read the whole reply and parse it afterwards.

#include <chrono>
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

inline constexpr std::chrono::seconds kDefaultStallThreshold{60};

class ChatCompletionsTransport final : public Transport {
 public:
  // With a token source, the key is resolved for every call and `config.api_key` is not used.
  explicit ChatCompletionsTransport(ChatCompletionsConfig config,
                                    std::optional<config::TokenSource> token_source = std::nullopt,
                                    TransportTuning tuning = {});

  StreamResult stream(MessageRequest request) const override;
  StreamResult stream_with_cancellation(MessageRequest request, const CancelFlag& cancel) const override;
  Status stream_with_emitter(MessageRequest request, const CancelFlag& cancel, EventCallback on_event) const override;

  std::string_view provider_name() const override { return config_.provider_name; }
  std::string_view model() const override { return config_.model; }
  std::optional<ProviderKind> provider_kind() const override { return config_.provider_kind; }

  const ChatCompletionsConfig& config() const { return config_; }
  const std::optional<config::TokenSource>& token_source() const { return token_source_; }
  // Unset: 60 seconds.
  std::optional<std::chrono::milliseconds> stall_threshold;

  // The whole reply text of one request (a JSON document, or the complete event-stream text).
  Result<std::string> send_chat_request(Json body, const CancelFlag& cancel) const;
  // Streams one request to `on_event`.
  Status send_chat_request_streaming(Json body, const EventCallback& on_event, const CancelFlag& cancel) const;

  std::string endpoint() const;
  // The wait for the response head of a streamed request.
  std::chrono::milliseconds first_response_timeout() const;
  // The overall limit of a whole-reply request.
  std::chrono::milliseconds total_timeout() const;

 private:
  ChatCompletionsConfig config_;
  std::optional<config::TokenSource> token_source_;
  TransportTuning tuning_;
};

namespace chat {

// The request body: system messages first, the request's messages, tools, limits and the provider's
// adjustments. Never fails.
Json build_request_body(const ChatCompletionsTransport& transport, const MessageRequest& request);
// "::" and then "." become "_": mcp::files.read -> mcp_files_read.
std::string sanitize_tool_name(std::string_view name);
// A non-streamed reply: text, reasoning, tool uses, usage, done.
Result<std::vector<StreamEvent>> parse_non_streaming(std::string_view text, std::string_view cache_hit_field);

}  // namespace chat

}  // namespace velkor::llm
