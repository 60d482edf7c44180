#define VLOG_TARGET "velkor::transports::chat_completions::transport"

#include "llm/transports/chat_completions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "llm/transports/live_call.hpp"
#include "llm/transports/json_edit.hpp"
#include "llm/transports/wire.hpp"
#include "net/http_client.hpp"
#include "net/net_diag.hpp"
#include "net/proxy.hpp"
#include "text/unicode.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::llm {

namespace {

}  // namespace

ChatCompletionsTransport::ChatCompletionsTransport(ChatCompletionsConfig config,
                                                   std::optional<config::TokenSource> token_source,
                                                   TransportTuning tuning)
    : config_(std::move(config)),
      token_source_(std::move(token_source)),
      tuning_(wire::with_http_client(std::move(tuning))),
      member_texts_(std::make_shared<wire::MemberTexts>()) {}

std::shared_ptr<Transport> make_chat_completions_transport(ChatCompletionsConfig config) {
  return std::make_shared<ChatCompletionsTransport>(std::move(config));
}

std::string ChatCompletionsTransport::endpoint() const { return wire::endpoint_url(config_.base_url, "/chat/completions"); }

namespace {

// The headers of every request, in wire order.
net::HttpHeaders request_headers(const ChatCompletionsConfig& c, std::string_view key) {
  net::HttpHeaders headers{{"Content-Type", "application/json"}};
  for (auto& [name, value] : credential_and_extra_headers(c.auth_header, c.auth_prefix, key, c.quirks.extra_headers))
    headers.push_back({std::move(name), std::move(value)});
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
  std::size_t messages = 0;
  net::PiecedBody body = chat::request_body(*this, request, names, &messages);
  VLOG_INFO("[REQ] provider={}, model={}, {} messages, stream={}, url={}", config_.provider_name, config_.model,
            messages, request.stream, net::display_url(endpoint()));

  wire::LiveCall call;
  call.kind = TransportKind::ChatCompletions;
  call.url = endpoint();
  call.headers = request_headers(config_, *key);
  call.body = std::move(body);
  call.key_length = key->size();
  call.local = is_local_endpoint(config_.base_url, config_.provider_kind);
  call.first_byte_wait = wire::first_byte_wait(tuning_, call.local, config_.timeout_secs, request.stream);
  call.decode.cache_hit_field = std::string(config_.quirks.cache_hit_field);
  call.decode.tool_names = names;
  call.provider = config_.provider_name;
  call.model = config_.model;
  return wire::run_live_call(std::move(call), tuning_, std::move(stop), on_event);
}

// ---- body and non-streamed reply ---------------------------------------------------------------------------

namespace chat {

namespace {

Json system_message(const std::string& text) {
  Json m = Json::object();
  m["role"] = "system";
  m["content"] = text;
  return m;
}

// What a provider changes in a request message before sending it: earlier calls go back under the names
// the tools are offered by, and a thinking-mode provider wants every assistant message to carry reasoning.
struct Adjustment {
  bool pad = false;
  bool rename = false;
};

Adjustment adjustment_of(const Json& m, const ToolNames& names, bool thinking) {
  Adjustment a;
  if (!m.is_object()) return a;
  a.pad = thinking && wire::string_member(m, "role", "\x01") == "assistant" && !m.contains("reasoning_content");
  if (const Json* calls = wire::member(m, "tool_calls"); calls != nullptr && calls->is_array()) {
    for (const Json& c : *calls) {
      const Json* function = c.is_object() ? wire::member(c, "function") : nullptr;
      const Json* name = function != nullptr && function->is_object() ? wire::member(*function, "name") : nullptr;
      if (name == nullptr || !name->is_string()) continue;
      a.rename = a.rename || names.renames(name->get_ref<const std::string&>());
    }
  }
  return a;
}

// The same from what the message noted when it was made.
Adjustment adjustment_of(const ApiMessages::Note& m, const ToolNames& names, bool thinking) {
  Adjustment a;
  a.pad = thinking && m.role == "assistant" && !m.has_reasoning;
  a.rename = m.has_calls && m.any_name([&](std::string_view n) { return names.renames(n); });
  return a;
}

// The form a request message is sent in when it differs from the request's own; nothing when the message
// goes as it is, so the common case copies nothing.
std::optional<Json> adjusted_message(const Json& m, const ToolNames& names, bool thinking, std::size_t& padded) {
  const Adjustment a = adjustment_of(m, names, thinking);
  if (!a.pad && !a.rename) return std::nullopt;
  Json sent = m;
  if (a.rename) {
    for (Json& c : sent["tool_calls"]) {
      if (c.is_object() && c.contains("function") && c["function"].is_object() && c["function"].contains("name") &&
          c["function"]["name"].is_string())
        c["function"]["name"] = names.to_wire(c["function"]["name"].get<std::string>());
    }
  }
  if (a.pad) {
    sent["reasoning_content"] = " ";
    ++padded;
  }
  return sent;
}

// The system messages of the body, each handed to `sink`.
template <class Sink>
void system_messages(const MessageRequest& request, Sink&& sink) {
  if (request.merged_system) {
    sink(system_message(*request.merged_system));
  } else {
    if (request.system) sink(system_message(*request.system));
    for (const auto& s : request.system_blocks) sink(system_message(s));
  }
}

// Every message of the body in order, system messages first, each handed to `sink` once.
template <class Sink>
void for_each_message(const ChatCompletionsTransport& transport, const MessageRequest& request, const ToolNames& names,
                      Sink&& sink) {
  system_messages(request, sink);
  std::size_t padded = 0;
  const bool thinking = transport.config().quirks.thinking_mode;
  for (const auto& m : request.messages) {
    if (auto adjusted = adjusted_message(m, names, thinking, padded)) sink(*adjusted);
    else sink(m);
  }
  if (padded > 0)
    VLOG_INFO("[REQ] Padded {} assistant messages with reasoning_content placeholder for thinking-mode provider",
              padded);
}

// The body with an empty message list in the place the messages take.
Json body_frame(const ChatCompletionsTransport& transport, const MessageRequest& request, const ToolNames& names) {
  const auto& c = transport.config();
  const auto& q = c.quirks;
  const std::string& model = request.model.empty() ? c.model : request.model;

  Json body = Json::object();
  body["model"] = model;
  body["messages"] = Json::array();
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

}  // namespace

Json build_request_body(const ChatCompletionsTransport& transport, const MessageRequest& request, const ToolNames& names) {
  Json body = body_frame(transport, request, names);
  Json messages = Json::array();
  for_each_message(transport, request, names, [&](const Json& m) { messages.push_back(m); });
  if (body.contains("messages")) body["messages"] = std::move(messages);
  return body;
}

net::PiecedBody request_body(const ChatCompletionsTransport& transport, const MessageRequest& request,
                             const ToolNames& names, std::size_t* message_count) {
  Json frame = body_frame(transport, request, names);
  Json* list = frame.contains("messages") ? &frame["messages"] : nullptr;
  if (list == nullptr) {
    if (message_count != nullptr) *message_count = 0;
    return wire::splice_list(frame, "messages", {});
  }
  system_messages(request, [&](Json m) { list->push_back(std::move(m)); });
  std::size_t count = list->size();
  // Each message goes as the text written when it was converted, or, when this provider wants it
  // adjusted, as the adjusted text kept beside it under what the adjustment depended on.
  const bool thinking = transport.config().quirks.thinking_mode;
  std::size_t padded = 0;
  std::vector<std::shared_ptr<const ApiMessage::Derived>> adjusted;
  std::vector<std::string_view> fragments;
  const ApiMessages& messages = request.messages;
  // The messages that go as they are, from `run` on, are handed over together: a conversation's block
  // goes as a few large pieces.
  std::size_t run = 0;
  // The leading messages of the conversation's block are looked at one by one only when their tally says
  // some of them want adjusting: a long conversation is otherwise not read message by message per request.
  const MessageTally& lead = messages.tally();
  const bool lead_as_is = !(thinking && lead.assistants_without_reasoning > 0) &&
                          std::none_of(lead.call_names.begin(), lead.call_names.end(),
                                       [&](const std::string& name) { return names.renames(name); });
  messages.for_each_note([&](std::size_t i, const ApiMessages::Note& note) {
    const Adjustment a = adjustment_of(note, names, thinking);
    padded += a.pad ? 1 : 0;
    if (!a.pad && !a.rename) return;
    messages.append_texts(run, i, fragments);
    run = i + 1;
    const ApiMessage& m = messages.message(i);
    const std::string key = fmt::format("chat\n{}\n{}", a.pad, names.calls_key(m.json()));
    adjusted.push_back(m.derived(key, [&](const Json& json) {
      std::size_t ignored = 0;
      auto sent = adjusted_message(json, names, thinking, ignored);
      return ApiMessage::Derived{sent ? dump_compact(*sent) : dump_compact(json), 1};
    }));
    fragments.push_back(adjusted.back()->text);
  }, lead_as_is ? messages.tallied() : 0);
  messages.append_texts(run, messages.size(), fragments);
  count += request.messages.size();
  if (padded > 0)
    VLOG_INFO("[REQ] Padded {} assistant messages with reasoning_content placeholder for thinking-mode provider",
              padded);
  if (message_count != nullptr) *message_count = count;
  net::PiecedBody body = wire::splice_list(frame, "messages", std::move(fragments), transport.member_texts(), std::move(adjusted));
  if (auto holder = messages.holder()) body.keep.push_back(std::move(holder));
  return body;
}

std::string request_body_text(const ChatCompletionsTransport& transport, const MessageRequest& request,
                              const ToolNames& names, std::size_t* message_count) {
  return request_body(transport, request, names, message_count).joined();
}

}  // namespace chat

}  // namespace velkor::llm
