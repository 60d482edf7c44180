#pragma once
// The responses protocol: POST <base>/responses, answered by a server-sent-event stream that is read
// whole and then parsed. Two attempts, the proxy fall-back, and an OAuth token resolved for every call.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/provider_config.hpp"
#include "config/provider_oauth.hpp"
#include "llm/providers/provider.hpp"
#include "llm/transport.hpp"
#include "llm/transports/tuning.hpp"
#include "utils/json.hpp"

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
};

class ResponsesTransport final : public Transport {
 public:
  explicit ResponsesTransport(ResponsesConfig config, TransportTuning tuning = {});

  StreamResult stream(MessageRequest request) const override;
  StreamResult stream_with_cancellation(MessageRequest request, const CancelFlag& cancel) const override;

  std::string_view provider_name() const override { return "responses"; }
  std::string_view model() const override { return config_.model; }
  std::optional<ProviderKind> provider_kind() const override { return config_.provider_kind; }

  const ResponsesConfig& config() const { return config_; }

  // The complete reply body of one request.
  Result<std::string> send_sse(const Json& body, const CancelFlag* cancel) const;
  StreamResult parse_response(std::string_view text) const;

 private:
  ResponsesConfig config_;
  TransportTuning tuning_;
};

namespace responses {

Json build_request_body(const ResponsesTransport& transport, const MessageRequest& request);
Json build_input(const MessageRequest& request);
// A text as is; from a list, the "text" of every element that has one, one per line; else empty.
std::string extract_text(const Json& content);
Json convert_tool_def(const ToolDefinition& tool);

class ResponsesStreamParser {
 public:
  static ResponsesStreamParser with_cache_hit_field(std::string_view field);

  StreamResult push_sse_text(std::string_view text);

 private:
  Status flush_event(const std::optional<std::string>& name, std::vector<std::string>& data_lines,
                     std::vector<StreamEvent>& events);
  std::vector<StreamEvent> emit_tool_use(const Json& data);

  struct Pending {
    std::string name;
    std::string arguments;
  };
  std::string cache_hit_field_;
  std::map<std::string, Pending, std::less<>> pending_;
};

}  // namespace responses

}  // namespace velkor::llm
