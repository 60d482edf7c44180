#define VLOG_TARGET "velkor::transports::chat_completions::transport"

#include "llm/transports/chat_completions.hpp"

#include <fmt/format.h>

#include "llm/transports/live_call.hpp"
#include "llm/transports/json_edit.hpp"
#include "llm/transports/wire.hpp"
#include "net/http_client.hpp"
#include "net/net_diag.hpp"
#include "net/proxy.hpp"
#include "text/unicode.hpp"
#include "utils/ascii.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::llm {

namespace {

std::size_t message_count(const Json& body) {
  const Json* messages = wire::member(body, "messages");
  return messages != nullptr && messages->is_array() ? messages->size() : 0;
}

}  // namespace

ChatCompletionsTransport::ChatCompletionsTransport(ChatCompletionsConfig config,
                                                   std::optional<config::TokenSource> token_source,
                                                   TransportTuning tuning)
    : config_(std::move(config)), token_source_(std::move(token_source)), tuning_(tuning) {}

std::shared_ptr<Transport> make_chat_completions_transport(ChatCompletionsConfig config) {
  return std::make_shared<ChatCompletionsTransport>(std::move(config));
}

std::string ChatCompletionsTransport::endpoint() const { return wire::endpoint_url(config_.base_url, "/chat/completions"); }

namespace {

// The headers of every request, in wire order.
net::HttpHeaders request_headers(const ChatCompletionsConfig& c, std::string_view key) {
  net::HttpHeaders headers{{"Content-Type", "application/json"}};
  if (auto auth = resolve_auth(c.auth_header, c.auth_prefix, key))
    headers.push_back({std::move(auth->first), std::move(auth->second)});
  for (const auto& [name, value] : c.quirks.extra_headers) {
    if (!c.auth_header.empty() && ascii::iequals(name, c.auth_header)) continue;
    headers.push_back({name, value});
  }
  if (c.quirks.user_agent) headers.push_back({"User-Agent", std::string(*c.quirks.user_agent)});
  return headers;
}

}  // namespace

// ---- the call ---------------------------------------------------------------------------------------------

Status ChatCompletionsTransport::call(const MessageRequest& request, std::stop_token stop,
                                      const EventCallback& on_event) const {
  if (stop.stop_requested()) return fail(LLMError::cancelled());
  auto key = wire::Credential{config_.api_key, token_source_}.resolve();
  if (!key) return std::unexpected(std::move(key.error()));
  const ToolNames names(request.tools);
  const Json body = chat::build_request_body(*this, request, names);
  VLOG_INFO("[REQ] provider={}, model={}, {} messages, stream={}, url={}", config_.provider_name, config_.model,
            message_count(body), request.stream, net::display_url(endpoint()));

  wire::LiveCall call;
  call.kind = TransportKind::ChatCompletions;
  call.url = endpoint();
  call.headers = request_headers(config_, *key);
  call.body = dump_compact(body);
  call.key_length = key->size();
  call.local = is_local_endpoint(config_.base_url, config_.provider_kind);
  call.first_byte_wait = wire::first_byte_wait(tuning_, call.local, config_.timeout_secs, request.stream);
  call.decode.cache_hit_field = std::string(config_.quirks.cache_hit_field);
  call.decode.tool_names = names;
  call.provider = config_.provider_name;
  call.model = config_.model;
  return wire::run_live_call(call, tuning_, std::move(stop), on_event);
}

// ---- body and non-streamed reply ---------------------------------------------------------------------------

namespace chat {

Json build_request_body(const ChatCompletionsTransport& transport, const MessageRequest& request, const ToolNames& names) {
  const auto& c = transport.config();
  const auto& q = c.quirks;
  const std::string& model = request.model.empty() ? c.model : request.model;

  Json messages = Json::array();
  auto system_message = [&](const std::string& text) {
    Json m = Json::object();
    m["role"] = "system";
    m["content"] = text;
    messages.push_back(std::move(m));
  };
  if (request.merged_system) {
    system_message(*request.merged_system);
  } else {
    if (request.system) system_message(*request.system);
    for (const auto& s : request.system_blocks) system_message(s);
  }
  for (const auto& m : request.messages) {
    messages.push_back(m);
    // Earlier calls go back under the names the tools were offered by.
    Json& sent = messages.back();
    if (Json* calls = sent.is_object() && sent.contains("tool_calls") ? &sent["tool_calls"] : nullptr;
        calls != nullptr && calls->is_array()) {
      for (Json& c : *calls)
        if (c.is_object() && c.contains("function") && c["function"].is_object() && c["function"].contains("name") &&
            c["function"]["name"].is_string())
          c["function"]["name"] = names.to_wire(c["function"]["name"].get<std::string>());
    }
  }

  if (q.thinking_mode) {
    std::size_t padded = 0;
    for (Json& m : messages) {
      if (!m.is_object() || wire::string_member(m, "role", "\x01") != "assistant" || m.contains("reasoning_content"))
        continue;
      m["reasoning_content"] = " ";
      ++padded;
    }
    if (padded > 0)
      VLOG_INFO("[REQ] Padded {} assistant messages with reasoning_content placeholder for thinking-mode provider",
                padded);
  }

  Json body = Json::object();
  body["model"] = model;
  body["messages"] = std::move(messages);
  body["stream"] = request.stream;
  const std::optional<std::uint32_t> limit = request.max_tokens ? request.max_tokens : c.max_output_tokens;
  if (limit) body["max_tokens"] = *limit;
  if (request.temperature) body["temperature"] = *request.temperature;
  if (request.stream) body["stream_options"] = Json{{"include_usage", true}};
  if (request.tools) {
    std::vector<ToolDefinition> tools = *request.tools;
    for (auto& t : tools) t.function.name = names.to_wire(t.function.name);
    if (q.tool_sanitizer != nullptr) tools = q.tool_sanitizer(tools);
    Json list = Json::array();
    for (const auto& t : tools) list.push_back(Json(t));
    body["tools"] = std::move(list);
  } else if (q.thinking_mode) {
    body["thinking"] = Json{{"type", "enabled"}};
  }
  if (q.send_reasoning_effort && !(q.omit_effort_with_tools && request.tools) && c.reasoning_effort)
    body["reasoning_effort"] = *c.reasoning_effort;
  if (q.use_max_completion_tokens) {
    if (auto removed = json_edit::swap_remove(body, "max_tokens")) body["max_completion_tokens"] = std::move(*removed);
  }
  for (std::string_view field : q.strip_body_fields) json_edit::swap_remove(body, field);
  return body;
}

}  // namespace chat

}  // namespace velkor::llm
