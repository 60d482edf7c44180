#pragma once
// The chat-completions protocol: POST <base>/chat/completions, answered by an event stream decoded as it
// arrives, or by one JSON document when the request asked for no stream.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/provider_oauth.hpp"
#include "llm/providers/provider.hpp"
#include "llm/transport.hpp"
#include "llm/transports/reply_decoder.hpp"
#include "llm/transports/tuning.hpp"
#include "utils/json.hpp"

namespace velkor::llm::wire {
class MemberTexts;
}

namespace velkor::net {
struct PiecedBody;
}

namespace velkor::llm {

class ChatCompletionsTransport final : public Transport {
 public:
  // With a token source, the key is resolved for every call and `config.api_key` is not used.
  explicit ChatCompletionsTransport(ChatCompletionsConfig config,
                                    std::optional<config::TokenSource> token_source = std::nullopt,
                                    TransportTuning tuning = {});

  [[nodiscard]] Status call(const MessageRequest& request, std::stop_token stop, const EventCallback& on_event) const override;

  std::string_view provider_name() const override { return config_.provider_name; }
  std::string_view model() const override { return config_.model; }
  std::optional<ProviderKind> provider_kind() const override { return config_.provider_kind; }
  // Chat completions carry sound as "input_audio" parts (WAV or MP3) for the models that hear it.
  bool takes_audio_input() const override { return true; }

  const ChatCompletionsConfig& config() const { return config_; }
  const std::optional<config::TokenSource>& token_source() const { return token_source_; }

  std::string endpoint() const;

  // The texts of the body members that every request of a conversation repeats.
  wire::MemberTexts* member_texts() const { return member_texts_.get(); }

 private:
  ChatCompletionsConfig config_;
  std::optional<config::TokenSource> token_source_;
  TransportTuning tuning_;
  std::shared_ptr<wire::MemberTexts> member_texts_;
};

namespace chat {

// The request body: system messages first, the request's messages, tools, limits and the provider's
// adjustments. Never fails.
Json build_request_body(const ChatCompletionsTransport& transport, const MessageRequest& request,
                        const ToolNames& names = {});
// The same body as compact JSON text in pieces: the frame is written, the messages go as the texts they
// keep (the conversation is the bulk of every request), so the body points into `request`'s messages and
// is sent while the request lives. `message_count`, when given, receives how many it holds.
net::PiecedBody request_body(const ChatCompletionsTransport& transport, const MessageRequest& request,
                             const ToolNames& names = {}, std::size_t* message_count = nullptr);
// The pieces joined.
std::string request_body_text(const ChatCompletionsTransport& transport, const MessageRequest& request,
                              const ToolNames& names = {}, std::size_t* message_count = nullptr);

}  // namespace chat

}  // namespace velkor::llm
