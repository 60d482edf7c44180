#define VLOG_TARGET "velkor::transports::responses::transport"

#include "llm/transports/responses.hpp"

#include <fmt/format.h>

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

constexpr std::uint32_t kAttempts = 2;

Json text_item(std::string_view role, std::string_view part_type, std::string text) {
  Json part = Json::object();
  part["type"] = part_type;
  part["text"] = std::move(text);
  Json item = Json::object();
  item["role"] = role;
  item["content"] = Json::array({std::move(part)});
  return item;
}

}  // namespace

ResponsesTransport::ResponsesTransport(ResponsesConfig config, TransportTuning tuning)
    : config_(std::move(config)), tuning_(tuning) {}

namespace responses {

std::string extract_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::string out;
  bool first = true;
  for (const Json& part : content) {
    const Json* text = wire::member(part, "text");
    if (text == nullptr || !text->is_string()) continue;
    if (!first) out += '\n';
    out += text->get_ref<const std::string&>();
    first = false;
  }
  return out;
}

Json convert_tool_def(const ToolDefinition& tool) {
  Json out = Json::object();
  out["type"] = "function";
  out["name"] = tool.function.name;
  out["parameters"] = tool.function.parameters;
  if (tool.function.description) out["description"] = *tool.function.description;
  return out;
}

namespace {

Json convert_user_parts(const Json& parts) {
  Json out = Json::array();
  for (const Json& part : parts) {
    const Json* type = wire::member(part, "type");
    if (type == nullptr || !type->is_string()) continue;
    if (*type == "text") {
      Json p = Json::object();
      p["type"] = "input_text";
      const Json* text = wire::member(part, "text");
      p["text"] = text != nullptr ? *text : Json();
      out.push_back(std::move(p));
    } else if (*type == "image_url") {
      Json p = Json::object();
      p["type"] = "input_image";
      const Json* image = wire::member(part, "image_url");
      const Json* url = image != nullptr ? wire::member(*image, "url") : nullptr;
      p["image_url"] = url != nullptr ? *url : Json();
      if (const Json* detail = image != nullptr ? wire::member(*image, "detail") : nullptr) p["detail"] = *detail;
      out.push_back(std::move(p));
    }
  }
  return out;
}

}  // namespace

Json build_input(const MessageRequest& request) {
  Json items = Json::array();
  if (request.merged_system) {
    items.push_back(text_item("system", "input_text", *request.merged_system));
  } else {
    if (request.system) items.push_back(text_item("system", "input_text", *request.system));
    for (const auto& s : request.system_blocks) items.push_back(text_item("system", "input_text", s));
  }
  for (const Json& m : request.messages) {
    if (!m.is_object()) continue;
    const std::string_view role = wire::string_member(m, "role", "user");
    const Json* content_ptr = wire::member(m, "content");
    const Json content = content_ptr != nullptr ? *content_ptr : Json();
    if (role == "system") {
      if (auto t = extract_text(content); !t.empty()) items.push_back(text_item("system", "input_text", std::move(t)));
    } else if (role == "assistant") {
      if (auto t = extract_text(content); !t.empty())
        items.push_back(text_item("assistant", "output_text", std::move(t)));
      if (const Json* calls = wire::member(m, "tool_calls"); calls != nullptr && calls->is_array()) {
        for (const Json& call : *calls) {
          const Json* function = wire::member(call, "function");
          const Json none = Json::object();
          const Json& f = function != nullptr ? *function : none;
          Json item = Json::object();
          item["type"] = "function_call";
          item["call_id"] = wire::string_member(call, "id");
          item["name"] = wire::string_member(f, "name");
          item["arguments"] = wire::string_member(f, "arguments");
          items.push_back(std::move(item));
        }
      }
    } else if (role == "user" && content.is_array()) {
      Json item = Json::object();
      item["role"] = "user";
      item["content"] = convert_user_parts(content);
      items.push_back(std::move(item));
    } else if (role == "tool") {
      Json item = Json::object();
      item["type"] = "function_call_output";
      item["call_id"] = wire::string_member(m, "tool_call_id");
      item["output"] = extract_text(content);
      items.push_back(std::move(item));
    } else if (!content.is_null()) {
      if (auto t = extract_text(content); !t.empty()) items.push_back(text_item("user", "input_text", std::move(t)));
    }
  }
  return items;
}

Json build_request_body(const ResponsesTransport& transport, const MessageRequest& request) {
  const auto& c = transport.config();
  const auto& q = c.quirks;
  const auto& options = c.options;
  Json body = Json::object();
  body["model"] = request.model.empty() ? c.model : request.model;
  body["input"] = build_input(request);
  body["stream"] = true;
  if (request.temperature) body["temperature"] = *request.temperature;
  if (request.max_tokens) body[q.use_max_completion_tokens ? "max_completion_tokens" : "max_output_tokens"] = *request.max_tokens;
  if (request.tools) {
    Json tools = Json::array();
    for (const auto& t : *request.tools) tools.push_back(convert_tool_def(t));
    body["tools"] = std::move(tools);
  }
  if (q.send_reasoning_effort && c.reasoning_effort && !(request.tools && q.omit_effort_with_tools))
    body["reasoning"] = Json{{"effort", *c.reasoning_effort}};
  if (options.store) body["store"] = *options.store;

  for (Json& item : body["input"]) {
    if (options.developer_role && wire::string_member(item, "role") == "system") item["role"] = "developer";
    if (options.tool_namespace && wire::string_member(item, "type") == "function_call")
      item["namespace"] = *options.tool_namespace;
  }
  if (const auto& ns = options.tool_namespace) {
    if (request.tools && !request.tools->empty()) {
      Json inner = Json::array();
      for (const auto& t : *request.tools) {
        Json def = convert_tool_def(t);
        def["strict"] = false;
        inner.push_back(std::move(def));
      }
      Json wrapper = Json::object();
      wrapper["type"] = "namespace";
      wrapper["name"] = *ns;
      wrapper["description"] = "Tools provided by " + *ns;
      wrapper["tools"] = std::move(inner);
      body["tools"] = Json::array({std::move(wrapper)});
    } else {
      json_edit::swap_remove(body, "tools");
    }
  }
  for (std::string_view field : q.strip_body_fields) json_edit::swap_remove(body, field);
  for (const auto& field : options.forbidden_fields) json_edit::swap_remove(body, field);
  return body;
}

// ---- parser ------------------------------------------------------------------------------------------------

ResponsesStreamParser ResponsesStreamParser::with_cache_hit_field(std::string_view field) {
  ResponsesStreamParser p;
  p.cache_hit_field_ = std::string(field);
  return p;
}

StreamResult ResponsesStreamParser::push_sse_text(std::string_view text) {
  std::vector<StreamEvent> events;
  std::optional<std::string> name;
  std::vector<std::string> data_lines;
  Status status;
  wire::for_each_line(text, [&](std::string_view line) {
    if (!status) return;
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      status = flush_event(name, data_lines, events);
      name.reset();
    } else if (line.size() > 5 && line.starts_with("event:")) {
      name = std::string(text::trim(line.substr(6)));
    } else if (line.starts_with("data:")) {
      data_lines.emplace_back(text::trim(line.substr(5)));
    }
  });
  if (status) status = flush_event(name, data_lines, events);
  if (!status) return std::unexpected(std::move(status.error()));
  return events;
}

namespace {

VelkorError failed_error(std::string_view event, const Json& error) {
  return LLMError::stream(fmt::format("responses event '{}' failed: code={}, message={}", event,
                                      wire::string_member(error, "code", "unknown"),
                                      wire::string_member(error, "message", "(no message)")));
}

const Json* pointer(const Json& doc, std::string_view first, std::string_view second) {
  const Json* a = wire::member(doc, first);
  return a != nullptr ? wire::member(*a, second) : nullptr;
}

}  // namespace

Status ResponsesStreamParser::flush_event(const std::optional<std::string>& name, std::vector<std::string>& data_lines,
                                          std::vector<StreamEvent>& events) {
  if (!name) {
    data_lines.clear();
    return {};
  }
  if (data_lines.empty()) return {};
  std::string data_text;
  for (std::size_t i = 0; i < data_lines.size(); ++i) {
    if (i > 0) data_text += '\n';
    data_text += data_lines[i];
  }
  data_lines.clear();
  Json data;
  try {
    data = Json::parse(data_text);
  } catch (const nlohmann::json::exception& e) {
    return fail(LLMError::stream(fmt::format("responses SSE data 非法 JSON (event={}): {}", *name, e.what())));
  }
  const std::string& event = *name;
  if (event == "response.output_text.delta") {
    if (auto d = wire::string_member(data, "delta"); !d.empty()) events.emplace_back(stream::TextDelta{std::string(d)});
  } else if (event == "response.reasoning_text.delta" || event == "response.reasoning_summary_text.delta") {
    if (auto d = wire::string_member(data, "delta"); !d.empty()) events.emplace_back(stream::Reasoning{std::string(d)});
  } else if (event == "response.output_item.added") {
    const Json* item = wire::member(data, "item");
    if (item != nullptr && wire::string_member(*item, "type") == "function_call") {
      const auto id = wire::string_member(*item, "id");
      if (!id.empty()) {
        auto& entry = pending_[std::string(id)];
        if (entry.name.empty()) entry.name = wire::string_member(*item, "name");
      }
    }
  } else if (event == "response.function_call_arguments.delta") {
    if (const auto key = wire::string_member(data, "item_id"); !key.empty())
      pending_[std::string(key)].arguments += wire::string_member(data, "delta");
  } else if (event == "response.output_item.done") {
    const Json* item = wire::member(data, "item");
    if (item != nullptr && wire::string_member(*item, "type") == "function_call")
      for (auto& e : emit_tool_use(data)) events.push_back(std::move(e));
  } else if (event == "response.completed") {
    if (const Json* usage = pointer(data, "response", "usage")) {
      stream::Usage u;
      u.prompt_tokens = wire::usage_count(wire::member(*usage, "input_tokens"));
      u.completion_tokens = wire::usage_count(wire::member(*usage, "output_tokens"));
      if (!cache_hit_field_.empty()) u.cached_tokens = wire::usage_count(wire::member(*usage, cache_hit_field_));
      else if (const Json* details = wire::member(*usage, "input_tokens_details"))
        u.cached_tokens = wire::usage_count(wire::member(*details, "cached_tokens"));
      events.emplace_back(u);
    }
    events.emplace_back(stream::Done{});
  } else if (event == "response.incomplete") {
    return fail(LLMError::other("Responses inference was incomplete"));
  } else if (event == "response.failed") {
    const Json* error = pointer(data, "response", "error");
    return fail(failed_error(event, error != nullptr ? *error : data));
  } else if (event == "error") {
    return fail(failed_error(event, data));
  }
  return {};
}

std::vector<StreamEvent> ResponsesStreamParser::emit_tool_use(const Json& data) {
  const Json* item_ptr = wire::member(data, "item");
  const Json item = item_ptr != nullptr ? *item_ptr : Json();
  const std::string c(wire::string_member(item, "call_id"));
  const std::string i(wire::string_member(item, "id"));
  const std::string j(wire::string_member(data, "item_id"));
  const std::string id = !c.empty() ? c : !i.empty() ? i : j;
  if (id.empty()) {
    VLOG_WARN("[responses] output_item.done function_call 缺 id，忽略");
    return {};
  }
  auto pending_of = [&](const std::string& key) -> const Pending* {
    if (key.empty()) return nullptr;
    auto it = pending_.find(key);
    return it == pending_.end() ? nullptr : &it->second;
  };
  std::string name;
  if (const Json* n = wire::member(item, "name"); n != nullptr && n->is_string()) name = n->get<std::string>();
  else if (const Pending* p = pending_of(i)) name = p->name;
  else if (const Pending* p = pending_of(j)) name = p->name;
  std::string arguments;
  if (const Json* a = wire::member(item, "arguments"); a != nullptr && a->is_string()) arguments = a->get<std::string>();
  else if (const Pending* p = pending_of(i)) arguments = p->arguments;
  else if (const Pending* p = pending_of(j)) arguments = p->arguments;
  pending_.erase(i);
  pending_.erase(j);
  std::vector<StreamEvent> out;
  out.emplace_back(stream::ToolUse{id, std::move(name), std::move(arguments)});
  return out;
}

}  // namespace responses

// ---- sending -----------------------------------------------------------------------------------------------

Result<std::string> ResponsesTransport::send_sse(const Json& body, const CancelFlag* cancel) const {
  auto key = wire::Credential{config_.api_key, config_.token_source}.resolve();
  if (!key) return std::unexpected(std::move(key.error()));
  const wire::CallTarget target(wire::endpoint_url(config_.base_url, "/responses"));
  const auto& [url, shown_url, host, proxy_url] = target;
  std::optional<std::string> last_error;
  bool via_proxy = false;
  const std::string payload = dump_compact(body);
  const auto& http = wire::http_client(tuning_);

  net::HttpHeaders headers{{"content-type", "application/json"}};
  if (auto auth = resolve_auth(config_.auth_header, config_.auth_prefix, *key))
    headers.push_back({std::move(auth->first), std::move(auth->second)});
  for (const auto& [name, value] : config_.quirks.extra_headers) headers.push_back({name, value});
  const net::HttpRequest request{"POST", url, std::move(headers), payload};

  for (std::uint32_t i = 0; i < kAttempts; ++i) {
    if (cancel != nullptr && cancel->is_cancelled()) return fail(LLMError::cancelled());
    if (i > 0) {
      if (last_error) VLOG_WARN("[responses] retry {}/1 after {}s ({})", i, i, wire::first_chars(*last_error, 80));
      if (!tuning_.clock->sleep_for(std::chrono::seconds(i), cancel)) return fail(LLMError::cancelled());
    }
    net::HttpOptions options;
    options.connect_timeout = tuning_.connect_timeout;
    options.total_timeout = std::chrono::seconds(config_.timeout_secs);
    options.resolver = net::DiagResolver::new_arc();
    options.cancel = cancel;
    if (via_proxy && proxy_url) {
      auto proxy = net::build_client_proxy(*proxy_url);
      if (!proxy)
        return fail(LLMError::client_build(
            fmt::format("proxy {}: {}", wire::shown_proxy(*proxy_url), "not a usable proxy URL")));
      options.proxy = std::move(*proxy);
    }
    const auto start = std::chrono::steady_clock::now();
    auto answer = wire::read_whole(http, request, options);
    if (answer.error) {
      const auto& error = *answer.error;
      if (error.kind() == net::HttpErrorKind::Cancelled) return fail(LLMError::cancelled());
      if (answer.head_seen && answer.status == 200) {
        last_error = fmt::format("read response failed: {}", error.to_string());
        continue;
      }
      const auto failure = wire::classify_send_failure(error, answer.head_seen);
      if (!via_proxy && proxy_url && (failure.connect || failure.timeout)) {
        VLOG_INFO("[responses] 直连失败，回落代理重试");
        via_proxy = true;
      }
      const std::string diag =
          wire::diagnose(host, options.resolver, failure.error_class, failure.chain, start, i + 1, kAttempts);
      last_error = fmt::format("responses request failed: {}; {}", failure.message, diag);
      continue;
    }
    const int status = answer.status;
    const std::string& reply = answer.body;
    if (status == 200) {
      if (!is_valid_utf8(reply))
        return fail(LLMError::stream(fmt::format("responses 响应非法 UTF-8: invalid utf-8 sequence from index {}",
                                                 wire::utf8_valid_up_to(reply))));
      return reply;
    }
    std::string text = sanitize_utf8(reply);
    if (status == 429 || status >= 500) {
      last_error = fmt::format("HTTP {}: {}", status, text);
      continue;
    }
    return fail(LLMError::api(static_cast<std::uint16_t>(status), std::move(text)));
  }
  return fail(LLMError::request(last_error.value_or("responses request failed")));
}

StreamResult ResponsesTransport::parse_response(std::string_view text) const {
  auto parser = responses::ResponsesStreamParser::with_cache_hit_field(config_.quirks.cache_hit_field);
  auto events = parser.push_sse_text(text);
  if (!events) return events;
  if (config_.options.require_completed &&
      std::none_of(events->begin(), events->end(), [](const StreamEvent& e) { return std::holds_alternative<stream::Done>(e); }))
    return fail(LLMError::other("Responses stream ended without response.completed"));
  return events;
}

StreamResult ResponsesTransport::stream(MessageRequest request) const {
  const Json body = responses::build_request_body(*this, request);
  const Json* model = wire::member(body, "model");
  const Json* input = wire::member(body, "input");
  VLOG_INFO("[REQ] responses model={} input_items={}", model != nullptr ? dump_compact(*model) : "null",
            input != nullptr && input->is_array() ? input->size() : 0);
  auto text = send_sse(body, nullptr);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_response(*text);
}

StreamResult ResponsesTransport::stream_with_cancellation(MessageRequest request, const CancelFlag& cancel) const {
  const Json body = responses::build_request_body(*this, request);
  auto text = send_sse(body, &cancel);
  if (!text) return std::unexpected(std::move(text.error()));
  auto events = parse_response(*text);
  if (!events) return events;
  if (cancel.is_cancelled()) return fail(LLMError::cancelled());
  return events;
}

}  // namespace velkor::llm
