#pragma once
// The messages protocol: POST <base>/v1/messages, answered by an event stream decoded as it arrives, or by
// one JSON message when the request asked for no stream.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/provider_oauth.hpp"
#include "llm/providers/provider.hpp"
#include "llm/transport.hpp"
#include "llm/transports/event_fields.hpp"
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

inline constexpr std::uint32_t kAnthropicDefaultMaxTokens = 8192;
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

class AnthropicTransport final : public Transport {
 public:
  // With a token source, the key is resolved for every call and `config.api_key` is not used.
  explicit AnthropicTransport(AnthropicConfig config, std::optional<config::TokenSource> token_source = std::nullopt,
                              TransportTuning tuning = {});

  [[nodiscard]] Status call(const MessageRequest& request, std::stop_token stop, const EventCallback& on_event) const override;

  std::string_view provider_name() const override { return "anthropic"; }
  std::string_view model() const override { return config_.model; }
  std::optional<ProviderKind> provider_kind() const override { return config_.provider_kind; }

  const AnthropicConfig& config() const { return config_; }
  const std::optional<config::TokenSource>& token_source() const { return token_source_; }

  // The texts of the body members that every request of a conversation repeats.
  wire::MemberTexts* member_texts() const { return member_texts_.get(); }

 private:
  AnthropicConfig config_;
  std::optional<config::TokenSource> token_source_;
  TransportTuning tuning_;
  std::shared_ptr<wire::MemberTexts> member_texts_;
};

namespace anthropic {

// base_url without trailing '/' and one trailing "/v1", followed by "/v1/messages".
std::string endpoint(const AnthropicConfig& config);
// The model list of the same server: the base as for endpoint, followed by "/v1/models".
std::string models_endpoint(std::string_view base_url);
Json build_request_body(const AnthropicConfig& config, const MessageRequest& request, const ToolNames& names = {});
// The same body as compact text in pieces, each message's form written once and kept beside the message
// (the body holds those forms and points into `request`'s messages, so it is sent while the request
// lives); the members every request repeats are found in `cache` when one is given.
net::PiecedBody request_body(const AnthropicConfig& config, const MessageRequest& request, const ToolNames& names = {},
                             wire::MemberTexts* cache = nullptr);
// The pieces joined.
std::string request_body_text(const AnthropicConfig& config, const MessageRequest& request, const ToolNames& names = {},
                              wire::MemberTexts* cache = nullptr);
Json convert_tool_def(const ToolDefinition& tool, const ToolNames& names = {});
// "x-api-key" in any letter case.
bool is_key_header(std::string_view name);
// A user content part in the chat-completions form, in the messages protocol's form: images become image
// blocks (base64 source for data URLs).
Json convert_user_content(const Json& content);

stream::Usage make_usage(const Json& usage);

// The messages decoder: content blocks by index, text and thinking as they arrive, a tool call once its
// block stops.
class MessagesDecoder final : public ReplyDecoder {
 public:
  using ReplyDecoder::ReplyDecoder;

  [[nodiscard]] Status event(std::string_view name, std::string_view data) override;
  Status whole(std::string_view body) override;
  bool complete() const override { return stopped_; }

 private:
  std::vector<PendingTool> open_tools() const override;
  std::string_view protocol() const override { return "messages"; }
  void usage(const Json& usage);
  // A content delta read in one pass; false when it is another event or needs the full reader.
  bool delta_event(std::string_view name, std::string_view data);
  // A content delta in the compact form the service writes; false when it is not one.
  bool compact_delta(std::string_view data);

  std::map<std::uint64_t, PendingTool> open_;
  std::optional<stream::Usage> last_usage_;
  bool stopped_ = false;
  EventFields fields_;
  CompactEvent compact_;
};

// The error of a messages-protocol error object ({"type": "error", "error": {"type", "message"}}), with the
// HTTP status its type stands for.
VelkorError error_of(const Json& error);

}  // namespace anthropic

}  // namespace velkor::llm
