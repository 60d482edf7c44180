#define VLOG_TARGET "velkor::transports::anthropic::transport"

#include "llm/transports/anthropic.hpp"

#include <fmt/format.h>

#include "llm/transports/wire.hpp"
#include "net/http_client.hpp"
#include "net/net_diag.hpp"
#include "text/unicode.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::llm {

AnthropicTransport::AnthropicTransport(AnthropicConfig config, std::optional<config::TokenSource> token_source,
                                       TransportTuning tuning)
    : config_(std::move(config)), token_source_(std::move(token_source)), tuning_(tuning) {}

std::shared_ptr<Transport> make_anthropic_transport(AnthropicConfig config) {
  return std::make_shared<AnthropicTransport>(std::move(config));
}

namespace anthropic {

namespace {

constexpr std::string_view kSystemPlaceholder = "[system prompt — see top-level system field]";

}  // namespace

// The key always comes from the configured credential, never from an extra header.
bool is_key_header(std::string_view name) {
  static constexpr std::string_view kKey = "x-api-key";
  if (name.size() != kKey.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = (name[i] >= 'A' && name[i] <= 'Z') ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != kKey[i]) return false;
  }
  return true;
}

namespace {

Json block(std::string_view type) {
  Json b = Json::object();
  b["type"] = type;
  return b;
}

// An image part's URL: {"image_url": {"url": ...}} or {"image_url": "..."}.
const Json* image_url_of(const Json& part) {
  const Json* image = wire::member(part, "image_url");
  if (image == nullptr) return nullptr;
  if (image->is_string()) return image;
  const Json* url = wire::member(*image, "url");
  return url != nullptr && url->is_string() ? url : nullptr;
}

std::optional<Json> image_block(std::string_view url) {
  Json source = Json::object();
  if (url.starts_with("data:")) {
    const auto comma = url.find(',');
    const std::string_view meta = url.substr(5, comma == std::string_view::npos ? 0 : comma - 5);
    if (comma == std::string_view::npos || !meta.ends_with(";base64")) return std::nullopt;
    source["type"] = "base64";
    source["media_type"] = meta.substr(0, meta.size() - 7);
    source["data"] = url.substr(comma + 1);
  } else if (url.starts_with("https://") || url.starts_with("http://")) {
    source["type"] = "url";
    source["url"] = url;
  } else {
    return std::nullopt;
  }
  Json b = block("image");
  b["source"] = std::move(source);
  return b;
}

}  // namespace

std::string endpoint(const AnthropicConfig& config) {
  std::string_view base = config.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.size() >= 3 && base.ends_with("/v1")) base.remove_suffix(3);
  return std::string(base) + "/v1/messages";
}

Json convert_tool_def(const ToolDefinition& tool) {
  Json out = Json::object();
  out["name"] = tool.function.name;
  out["description"] = tool.function.description ? Json(*tool.function.description) : Json();
  out["input_schema"] = tool.function.parameters;
  return out;
}

Json convert_user_content(const Json& content) {
  if (!content.is_array()) return content;
  Json out = Json::array();
  for (const Json& part : content) {
    if (wire::string_member(part, "type") == "image_url") {
      if (const Json* url = image_url_of(part)) {
        if (auto b = image_block(url->get_ref<const std::string&>())) {
          out.push_back(std::move(*b));
          continue;
        }
      }
    }
    out.push_back(part);
  }
  return out;
}

Json build_request_body(const AnthropicConfig& config, const MessageRequest& request) {
  Json body = Json::object();
  body["model"] = request.model.empty() ? config.model : request.model;
  body["max_tokens"] = request.max_tokens.value_or(kAnthropicDefaultMaxTokens);
  body["stream"] = request.stream;
  if (request.merged_system) {
    body["system"] = *request.merged_system;
  } else {
    std::vector<std::string_view> parts;
    if (request.system) parts.push_back(*request.system);
    for (const auto& s : request.system_blocks) parts.push_back(s);
    if (!parts.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += parts[i];
      }
      body["system"] = std::move(joined);
    }
  }
  if (request.temperature) body["temperature"] = *request.temperature;

  Json messages = Json::array();
  for (const Json& m : request.messages) {
    const std::string_view role = wire::string_member(m, "role", "user");
    const std::string content_text(wire::string_member(m, "content"));
    Json out = Json::object();
    if (role == "tool") {
      Json result = block("tool_result");
      result["tool_use_id"] = wire::string_member(m, "tool_call_id", "call_unknown");
      result["content"] = content_text;
      out["role"] = "user";
      out["content"] = Json::array({std::move(result)});
    } else if (const Json* calls = wire::member(m, "tool_calls");
               role == "assistant" && calls != nullptr && calls->is_array() && !calls->empty()) {
      Json blocks = Json::array();
      if (!content_text.empty()) {
        Json text = block("text");
        text["text"] = content_text;
        blocks.push_back(std::move(text));
      }
      for (const Json& call : *calls) {
        const Json* function = wire::member(call, "function");
        const Json none = Json::object();
        const Json& f = function != nullptr ? *function : none;
        Json use = block("tool_use");
        use["id"] = wire::string_member(call, "id", "call_unknown");
        use["name"] = wire::string_member(f, "name", "unknown");
        Json input = Json::object();
        if (const Json* args = wire::member(f, "arguments"); args != nullptr && args->is_string()) {
          Json parsed = Json::parse(args->get_ref<const std::string&>(), nullptr, false);
          if (!parsed.is_discarded()) input = std::move(parsed);
        }
        use["input"] = std::move(input);
        blocks.push_back(std::move(use));
      }
      out["role"] = "assistant";
      out["content"] = std::move(blocks);
    } else if (role == "assistant") {
      out["role"] = "assistant";
      out["content"] = content_text;
    } else if (role == "system") {
      out["role"] = "user";
      out["content"] = kSystemPlaceholder;
    } else {
      const Json* content = wire::member(m, "content");
      out["role"] = "user";
      out["content"] = content != nullptr ? convert_user_content(*content) : Json();
    }
    messages.push_back(std::move(out));
  }
  body["messages"] = std::move(messages);
  if (request.tools) {
    Json tools = Json::array();
    for (const auto& t : *request.tools) tools.push_back(convert_tool_def(t));
    body["tools"] = std::move(tools);
  }
  if (config.effort) body["output_config"] = Json{{"effort", *config.effort}};
  return body;
}

// ---- answer ------------------------------------------------------------------------------------------------

stream::Usage AnthropicSseParser::make_usage(const Json& usage) {
  stream::Usage u;
  u.prompt_tokens = wire::usage_count(wire::member(usage, "input_tokens"));
  u.completion_tokens = wire::usage_count(wire::member(usage, "output_tokens"));
  u.cached_tokens = wire::usage_count(wire::member(usage, "cache_read_input_tokens"));
  return u;
}

void AnthropicSseParser::usage(const Json& usage) {
  stream::Usage u = make_usage(usage);
  // The stream reports input tokens at the start and output tokens at the end; a later report that
  // leaves a figure out keeps the earlier one, so the last usage event is the whole account.
  if (last_usage_ && usage.is_object()) {
    if (!usage.contains("input_tokens")) u.prompt_tokens = last_usage_->prompt_tokens;
    if (!usage.contains("output_tokens")) u.completion_tokens = last_usage_->completion_tokens;
    if (!usage.contains("cache_read_input_tokens")) u.cached_tokens = last_usage_->cached_tokens;
  }
  last_usage_ = u;
  events_.emplace_back(u);
}

void AnthropicSseParser::flush() {
  if (!text_.empty()) {
    events_.emplace_back(stream::TextDelta{std::move(text_)});
    text_.clear();
  }
  if (tool_) {
    events_.emplace_back(stream::ToolUse{std::move(tool_->id), std::move(tool_->name), std::move(tool_->arguments)});
    tool_.reset();
  }
}

void AnthropicSseParser::feed(const Json& payload) {
  const std::string_view type = wire::string_member(payload, "type");
  if (type == "ping" || type == "message_stop") return;
  if (type == "message_start" || type == "message_delta") {
    if (const Json* u = wire::member(payload, "usage")) {
      usage(*u);
    } else if (const Json* message = wire::member(payload, "message"); message != nullptr && type == "message_start") {
      if (const Json* nested = wire::member(*message, "usage")) usage(*nested);
    }
    return;
  }
  if (type == "content_block_start") {
    const Json* b = wire::member(payload, "content_block");
    if (b == nullptr || !b->is_object()) return;
    const std::string_view block_type = wire::string_member(*b, "type");
    if (block_type == "text") {
      text_ += wire::string_member(*b, "text");
    } else if (block_type == "thinking") {
      if (auto t = wire::string_member(*b, "thinking"); !t.empty()) events_.emplace_back(stream::Reasoning{std::string(t)});
    } else if (block_type == "redacted_thinking") {
      events_.emplace_back(stream::Reasoning{"[redacted]"});
    } else if (block_type == "tool_use") {
      ToolAcc acc{std::string(wire::string_member(*b, "id")), std::string(wire::string_member(*b, "name")), {}};
      const Json* input = wire::member(*b, "input");
      std::string start = input != nullptr ? dump_compact(*input) : "null";
      if (start != "{}" && start != "null") acc.arguments = std::move(start);
      tool_ = std::move(acc);
    }
    return;
  }
  if (type == "content_block_delta") {
    const Json* d = wire::member(payload, "delta");
    if (d == nullptr) return;
    const std::string_view delta_type = wire::string_member(*d, "type");
    if (delta_type == "text_delta") {
      text_ += wire::string_member(*d, "text");
    } else if (delta_type == "thinking_delta") {
      if (const Json* t = wire::member(*d, "thinking"); t != nullptr && t->is_string())
        events_.emplace_back(stream::Reasoning{t->get<std::string>()});
    } else if (delta_type == "input_json_delta") {
      if (const Json* p = wire::member(*d, "partial_json"); p != nullptr && p->is_string() && tool_)
        tool_->arguments += p->get_ref<const std::string&>();
    }
    return;
  }
  if (type == "content_block_stop") {
    flush();
    return;
  }
  if (type == "error") {
    std::string message = "unknown anthropic API error";
    if (const Json* e = wire::member(payload, "error"))
      if (const Json* m = wire::member(*e, "message"); m != nullptr && m->is_string()) message = m->get<std::string>();
    events_.emplace_back(stream::Error{std::move(message)});
    return;
  }
  VLOG_DEBUG("Unknown Anthropic SSE event type: {}", type);
}

std::vector<StreamEvent> AnthropicSseParser::finish() {
  flush();
  events_.emplace_back(stream::Done{});
  return std::move(events_);
}

std::vector<StreamEvent> parse_sse(std::string_view text) {
  AnthropicSseParser parser;
  wire::for_each_line(text, [&](std::string_view line) {
    line = text::trim(line);
    if (line.size() < 5 || !line.starts_with("data:")) return;
    const std::string_view payload = text::trim(line.substr(5));
    if (payload == "[DONE]") return;
    Json value = Json::parse(payload.begin(), payload.end(), nullptr, false);
    if (value.is_discarded()) {
      VLOG_WARN("Failed to parse Anthropic SSE data line: {}", dump_compact(Json(std::string(payload))));
      return;
    }
    parser.feed(value);
  });
  return parser.finish();
}

std::vector<StreamEvent> parse_message(const Json& message) {
  std::vector<StreamEvent> events;
  if (wire::string_member(message, "type") == "error") {
    std::string text = "unknown anthropic API error";
    if (const Json* e = wire::member(message, "error"))
      if (const Json* m = wire::member(*e, "message"); m != nullptr && m->is_string()) text = m->get<std::string>();
    events.emplace_back(stream::Error{std::move(text)});
    events.emplace_back(stream::Done{});
    return events;
  }
  if (const Json* content = wire::member(message, "content"); content != nullptr && content->is_array()) {
    for (const Json& b : *content) {
      const std::string_view type = wire::string_member(b, "type");
      if (type == "text") {
        if (auto t = wire::string_member(b, "text"); !t.empty()) events.emplace_back(stream::TextDelta{std::string(t)});
      } else if (type == "thinking") {
        if (auto t = wire::string_member(b, "thinking"); !t.empty()) events.emplace_back(stream::Reasoning{std::string(t)});
      } else if (type == "redacted_thinking") {
        events.emplace_back(stream::Reasoning{"[redacted]"});
      } else if (type == "tool_use") {
        const Json* input = wire::member(b, "input");
        events.emplace_back(stream::ToolUse{std::string(wire::string_member(b, "id")),
                                            std::string(wire::string_member(b, "name")),
                                            input != nullptr ? dump_compact(*input) : "{}"});
      }
    }
  }
  if (const Json* usage = wire::member(message, "usage")) events.emplace_back(AnthropicSseParser::make_usage(*usage));
  events.emplace_back(stream::Done{});
  return events;
}

}  // namespace anthropic

// ---- sending -----------------------------------------------------------------------------------------------

StreamResult AnthropicTransport::stream_with_cancellation(MessageRequest request, const CancelFlag& cancel) const {
  const Json body = anthropic::build_request_body(config_, request);
  const std::string url = anthropic::endpoint(config_);
  const std::string host = net::host_of(url);
  const Json* messages = wire::member(body, "messages");
  VLOG_DEBUG("Anthropic request: model={}, stream={}, messages={}", dump_compact(body["model"]),
             dump_compact(body["stream"]), messages != nullptr && messages->is_array() ? messages->size() : 0);

  auto key = wire::Credential{config_.api_key, token_source_}.resolve();
  if (!key) return std::unexpected(std::move(key.error()));
  net::HttpHeaders headers{{"x-api-key", *key},
                           {"anthropic-version", std::string(kAnthropicVersion)},
                           {"content-type", "application/json"}};
  for (const auto& [name, value] : config_.extra_headers)
    if (!anthropic::is_key_header(name)) headers.push_back({name, value});
  const net::HttpRequest http_request{"POST", url, std::move(headers), dump_compact(body)};

  std::vector<StreamEvent> cancelled;
  cancelled.emplace_back(stream::Cancelled{});
  if (cancel.is_cancelled()) return cancelled;

  net::HttpOptions options;
  options.resolver = net::DiagResolver::new_arc();
  options.total_timeout = std::chrono::seconds(config_.timeout_secs);
  options.cancel = &cancel;
  const auto start = std::chrono::steady_clock::now();
  auto answer = wire::read_whole(wire::http_client(tuning_), http_request, options);
  if (answer.error) {
    const auto& error = *answer.error;
    if (error.kind() == net::HttpErrorKind::Cancelled) return cancelled;
    if (answer.head_seen) return fail(LLMError::response_body(error.to_string()));
    const auto failure = wire::classify_send_failure(error, false);
    const std::string diag = wire::diagnose(host, options.resolver, failure.error_class, failure.chain, start, 1, 1);
    return fail(LLMError::request(fmt::format("{}; {}", failure.message, diag)));
  }
  const int status = answer.status;
  const std::string& reply = answer.body;
  if (cancel.is_cancelled()) return cancelled;

  const std::string text = sanitize_utf8(reply);
  if (status < 200 || status > 299) {
    std::string message = text;
    const Json doc = Json::parse(text, nullptr, false);
    if (!doc.is_discarded())
      if (const Json* e = wire::member(doc, "error"))
        if (const Json* m = wire::member(*e, "message"); m != nullptr && m->is_string()) message = m->get<std::string>();
    return fail(LLMError::api(static_cast<std::uint16_t>(status), std::move(message)));
  }

  std::vector<StreamEvent> events;
  // An answer to a request without streaming is one message object; an event stream never starts with '{'.
  if (const std::string_view trimmed = text::trim(text); trimmed.starts_with('{')) {
    const Json doc = Json::parse(trimmed, nullptr, false);
    if (doc.is_object()) events = anthropic::parse_message(doc);
  }
  if (events.empty()) events = anthropic::parse_sse(text);
  for (const auto& e : events)
    if (const auto* error = std::get_if<stream::Error>(&e)) return fail(LLMError::stream(error->message));
  return events;
}

StreamResult AnthropicTransport::stream(MessageRequest request) const {
  return stream_with_cancellation(std::move(request), never_cancelled());
}

}  // namespace velkor::llm
