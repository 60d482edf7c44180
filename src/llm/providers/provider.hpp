#pragma once
// A model vendor as the rest of the program sees it: endpoint, credential header, default model, static
// model catalogue, per-vendor request adjustments and the wire protocol of each model. Providers are
// stateless and shared; the registry (registry.hpp) hands them out.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/model_types.hpp"

namespace velkor::config {
struct ProviderConfig;
}

namespace velkor::llm {

class Transport;  // defined with the transports

// One row of a provider's built-in model catalogue. Rows are constant data for the whole run.
struct ModelSpec {
  std::string_view id;  // empty only for the Local placeholder row
  std::span<const std::string_view> aliases;
  std::uint32_t context_window = 0;
  bool supports_streaming = true;
  bool supports_vision = false;
  bool supports_audio = false;
  bool supports_image_generation = false;
  std::span<const std::string_view> reasoning_efforts;  // display order; empty: none
  std::optional<std::string_view> default_effort;
};

// Rewrites a request's tool list for a vendor that rejects parts of standard JSON Schema. Returns a list
// of the same length and order.
using ToolSanitizer = std::vector<ToolDefinition> (*)(std::span<const ToolDefinition> tools);

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// Per-vendor request adjustments, copied into every chat-completions and responses transport.
struct ProviderQuirks {
  HeaderPairs extra_headers;                       // sent on every request, in this order
  std::span<const std::string_view> strip_body_fields;  // top-level body keys removed before sending
  std::span<const std::string_view> extra_tool_tags;    // further XML tags holding text tool calls
  std::string_view cache_hit_field;  // non-empty: usage key read for cache-hit prompt tokens
  ToolSanitizer tool_sanitizer = nullptr;  // set: its result is sent as "tools"
  std::optional<std::string_view> user_agent;
  bool thinking_mode = false;
  bool send_reasoning_effort = false;
  bool omit_effort_with_tools = false;
  bool use_max_completion_tokens = false;
};

// What a chat-completions transport is built from (the transport keeps its own stall threshold).
struct ChatCompletionsConfig {
  std::string provider_name;  // the provider's id, e.g. "kimi"
  std::string segment_name;
  std::string base_url;
  std::string api_key;  // key or resolved OAuth token; may be empty
  std::string model;
  std::string auth_header;
  std::string auth_prefix;
  ProviderQuirks quirks;  // extra_headers: the provider's, then the segment's own
  std::optional<std::string> reasoning_effort;
  std::uint64_t timeout_secs = 0;
  std::optional<ProviderKind> provider_kind;
  // The model entry's output-token limit, sent when the request names none.
  std::optional<std::uint32_t> max_output_tokens;
};

// What a messages-protocol transport is built from.
struct AnthropicConfig {
  std::string api_key;
  std::string base_url;
  std::string model;
  HeaderPairs extra_headers;  // the segment's, sorted by name
  std::optional<std::string> effort;
  std::uint64_t timeout_secs = 0;
  std::optional<ProviderKind> provider_kind;
  // The model entry's output-token limit, sent when the request names none.
  std::optional<std::uint32_t> max_output_tokens;
};

using TransportConfig = std::variant<ChatCompletionsConfig, AnthropicConfig>;

// Built by the transports; declared here so a provider can turn its settings into a transport.
std::shared_ptr<Transport> make_chat_completions_transport(ChatCompletionsConfig config);
std::shared_ptr<Transport> make_anthropic_transport(AnthropicConfig config);

class Provider {
 public:
  virtual ~Provider() = default;

  virtual std::string_view id() const = 0;  // registry key and `provider_type` in the configuration
  virtual std::string_view display_name() const = 0;
  virtual std::string_view default_base_url() const = 0;  // used when a segment leaves base_url empty
  virtual std::string_view auth_header() const = 0;       // empty: "authorization" with "Bearer "
  virtual std::string_view auth_prefix() const = 0;
  virtual std::string_view default_model() const = 0;
  virtual std::span<const ModelSpec> models() const = 0;
  virtual ProviderQuirks quirks() const = 0;
  virtual TransportKind default_transport() const { return TransportKind::ChatCompletions; }
  virtual TransportKind transport_for(std::string_view /*model*/) const { return default_transport(); }

  // The settings of the transport this provider speaks for `segment` and `model`: every value copied out
  // of the segment, so the transport outlives it. Never fails.
  virtual TransportConfig transport_config(const config::ProviderConfig& segment, std::string_view model) const = 0;

  // A fresh transport built from transport_config. (Responses transports are built by the client factory,
  // never here.)
  std::shared_ptr<Transport> transport(const config::ProviderConfig& segment, std::string_view model) const;

  // The address a transport built for `segment` connects to: the segment's own, taken as configured, or
  // this provider's default when the segment leaves it empty.
  std::string base_url_for(const config::ProviderConfig& segment) const;

  // The provider's kind: the ProviderKind whose id equals id(), none for a provider outside the enumeration.
  std::optional<ProviderKind> kind() const { return ProviderKind::from_id(id()); }
};

// The credential header for a key: none for a blank key; ("authorization", "Bearer " + key) when
// `header` is empty; else (header, prefix + key) as given. The key is trimmed of white space.
std::optional<std::pair<std::string, std::string>> resolve_auth(std::string_view header, std::string_view prefix,
                                                                std::string_view key);
// The headers of a request for `key`: the credential header (resolve_auth), then `extra` in order but those
// named as the credential header, which the key always fills.
HeaderPairs credential_and_extra_headers(std::string_view header, std::string_view prefix, std::string_view key,
                                         const HeaderPairs& extra);

// Whether `base_url` points at this machine or a private or link-local network (never resolves names).
// Always true for the Local provider's kind.
bool is_local_endpoint(std::string_view base_url, std::optional<ProviderKind> kind);

// Local models may take long to load: their time-out never goes below this.
inline constexpr std::uint64_t kLocalTimeoutFloorSecs = 900;

std::uint64_t effective_timeout_secs(std::string_view base_url, std::optional<ProviderKind> kind,
                                     std::uint64_t configured_secs);

}  // namespace velkor::llm
