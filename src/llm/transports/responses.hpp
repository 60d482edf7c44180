#pragma once
// The responses protocol: POST <base>/responses, answered by a server-sent-event stream that is decoded as
// it arrives, and an OAuth token resolved for every call.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/provider_config.hpp"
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

struct ResponsesConfig {
  std::optional<config::TokenSource> token_source;  // set: the key is resolved per call
  config::ResponseOptions options;
  std::string base_url;
  std::string api_key;  // used without a token source
  std::string model;
  std::string auth_header;
  std::string auth_prefix;
  ProviderQuirks quirks;
  std::optional<std::string> reasoning_effort;
  std::uint64_t timeout_secs = 0;
  std::optional<ProviderKind> provider_kind;
  // The model entry's output-token limit, sent when the request names none.
  std::optional<std::uint32_t> max_output_tokens;
};

class ResponsesTransport final : public Transport {
 public:
  explicit ResponsesTransport(ResponsesConfig config, TransportTuning tuning = {});

  [[nodiscard]] Status call(const MessageRequest& request, std::stop_token stop, const EventCallback& on_event) const override;

  std::string_view provider_name() const override { return "responses"; }
  std::string_view model() const override { return config_.model; }
  std::optional<ProviderKind> provider_kind() const override { return config_.provider_kind; }

  const ResponsesConfig& config() const { return config_; }

  // The texts of the body members that every request of a conversation repeats.
  wire::MemberTexts* member_texts() const { return member_texts_.get(); }

 private:
  ResponsesConfig config_;
  TransportTuning tuning_;
  std::shared_ptr<wire::MemberTexts> member_texts_;
};

namespace responses {

Json build_request_body(const ResponsesTransport& transport, const MessageRequest& request,
                        const ToolNames& names = {});
Json build_input(const MessageRequest& request, const ToolNames& names = {});
// The same body as build_request_body as compact text in pieces, each message's items written once and
// kept beside the message (the body holds them). `item_count`, when given, receives how many items the
// input holds.
net::PiecedBody request_body(const ResponsesTransport& transport, const MessageRequest& request,
                             const ToolNames& names = {}, std::size_t* item_count = nullptr);
// The pieces joined.
std::string request_body_text(const ResponsesTransport& transport, const MessageRequest& request,
                              const ToolNames& names = {}, std::size_t* item_count = nullptr);
// A text as is; from a list, the "text" of every element that has one, one per line; else empty.
std::string extract_text(const Json& content);
Json convert_tool_def(const ToolDefinition& tool, const ToolNames& names = {});

// The responses decoder: events are named by their "event" field, or by the "type" of their data.
class ResponsesDecoder final : public ReplyDecoder {
 public:
  using ReplyDecoder::ReplyDecoder;

  [[nodiscard]] Status event(std::string_view name, std::string_view data) override;
  Status whole(std::string_view body) override;
  bool complete() const override { return completed_; }

 private:
  std::vector<PendingTool> open_tools() const override;
  [[nodiscard]] Status check_end() const override;
  std::string_view protocol() const override { return "responses"; }
  void end(const Json& response, bool incomplete);
  void output_item(const Json& item);
  // An event read in one pass (the deltas, and the events only read to be checked); false when it is one
  // whose tree the decoder keeps from (a function call item, the end, an error) or needs the full reader.
  bool delta_event(std::string_view name, std::string_view data);
  // The end of the stream from what delta_event read: the response's status, usage and the reason it is
  // incomplete, without a tree of the whole response (which repeats the answer); false when the full reader
  // must read it.
  bool end_event(std::string_view type);

  struct Open {
    std::string call_id;
    std::string name;
    std::string arguments;
  };
  std::map<std::string, Open, std::less<>> open_;  // by item id
  std::vector<std::string> order_;
  bool completed_ = false;
  bool refusal_streamed_ = false;
  EventFields fields_;
};

}  // namespace responses

}  // namespace velkor::llm
