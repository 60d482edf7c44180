// Turns a message request into a JSON body for the responses protocol, sends it, and decodes what
// comes back, streamed or whole. On the way out, body_frame builds everything but the
// conversation, and the request's messages are converted to input items and added after the system
// items. On the way in, the decoder first tries a cheap single pass over each event and builds a
// full tree only when that pass declines. Function calls are gathered by item id in state that the
// event handlers share until the finished item arrives. One ToolNames value serves both
// directions, so the names sent and the names decoded come from the same mapping.
#define VLOG_TARGET "velkor::transports::responses::transport"

#include "llm/transports/responses.hpp"

#include <fmt/format.h>

#include "llm/transports/json_edit.hpp"
#include "llm/transports/live_call.hpp"
#include "llm/transports/wire.hpp"
#include "net/http_client.hpp"
#include "net/net_diag.hpp"
#include "net/proxy.hpp"
#include "text/unicode.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::llm {

namespace {

// The caller picks the part type to suit the role: system and user text goes out as input_text,
// assistant text as output_text. The content is a list even for a single text.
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

// The header only forward-declares wire::MemberTexts, so the store is created here, where the type
// is complete. It lives as long as the transport, and each request body built from this transport
// is handed the same one.
ResponsesTransport::ResponsesTransport(ResponsesConfig config, TransportTuning tuning)
    : config_(std::move(config)), tuning_(wire::with_http_client(std::move(tuning))), member_texts_(std::make_shared<wire::MemberTexts>()) {}

namespace responses {

std::string extract_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::string out;
  // A flag rather than a test for empty output, so an empty first text still gets its line: the
  // texts "" and "b" give "\nb", not "b".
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

Json convert_tool_def(const ToolDefinition& tool, const ToolNames& names) {
  Json out = Json::object();
  out["type"] = "function";
  // Earlier calls in the conversation go through the same to_wire in message_items, so a
  // definition and the calls made to it carry the same name.
  out["name"] = names.to_wire(tool.function.name);
  out["parameters"] = tool.function.parameters;
  if (tool.function.description) out["description"] = *tool.function.description;
  return out;
}

namespace {

// Parts of types other than text and image_url are dropped, as are parts without a string type. A
// known part that lacks its value is still sent, with null in its place, so the result can be
// shorter than the input but keeps its order.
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
      // The nested object is flattened: {"image_url": {"url": U, "detail": "low"}} becomes
      // {"image_url": U, "detail": "low"} beside the new type. The detail is left out when the
      // source has none.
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

namespace {

// The system items of the input, from the request's system texts.
void system_items(const MessageRequest& request, Json& items) {
  // A merged system text replaces both the single system text and the blocks; they are not sent
  // beside it.
  if (request.merged_system) {
    items.push_back(text_item("system", "input_text", *request.merged_system));
  } else {
    if (request.system) items.push_back(text_item("system", "input_text", *request.system));
    for (const auto& s : request.system_blocks) items.push_back(text_item("system", "input_text", s));
  }
}

// The input items of one request message (none, one, or one per call), appended to `items`.
void message_items(const Json& m, const ToolNames& names, Json& items) {
  // A message that is not an object adds no item, while one without a role is read as a user
  // message.
  if (!m.is_object()) return;
  const std::string_view role = wire::string_member(m, "role", "user");
  const Json* content_ptr = wire::member(m, "content");
  const Json content = content_ptr != nullptr ? *content_ptr : Json();
  if (role == "system") {
    // Empty system text adds no item, so a system message can vanish from the input.
    if (auto t = extract_text(content); !t.empty()) items.push_back(text_item("system", "input_text", std::move(t)));
  } else if (role == "assistant") {
    // The assistant's text comes before its calls, each as an item of its own: a message with text
    // and two calls gives three items, one with calls alone gives only the calls.
    if (auto t = extract_text(content); !t.empty())
      items.push_back(text_item("assistant", "output_text", std::move(t)));
    if (const Json* calls = wire::member(m, "tool_calls"); calls != nullptr && calls->is_array()) {
      for (const Json& call : *calls) {
        const Json* function = wire::member(call, "function");
        // An empty object stands in for a missing function, so the call still yields an item
        // instead of being dropped. It is declared before the reference that may bind to it.
        const Json none = Json::object();
        const Json& f = function != nullptr ? *function : none;
        Json item = Json::object();
        item["type"] = "function_call";
        item["call_id"] = wire::string_member(call, "id");
        item["name"] = names.to_wire(wire::string_member(f, "name"));
        item["arguments"] = wire::string_member(f, "arguments");
        items.push_back(std::move(item));
      }
    }
  } else if (role == "user" && content.is_array()) {
    // Only list content comes here, since the parts must keep their images; a user message with
    // plain string content is handled by the last branch.
    Json item = Json::object();
    item["role"] = "user";
    item["content"] = convert_user_parts(content);
    items.push_back(std::move(item));
  } else if (role == "tool") {
    // Unlike the text branches, this one adds its item even when the output is empty, so the call
    // named by call_id still has its result in the input.
    Json item = Json::object();
    item["type"] = "function_call_output";
    item["call_id"] = wire::string_member(m, "tool_call_id");
    item["output"] = extract_text(content);
    items.push_back(std::move(item));
  } else if (!content.is_null()) {
    // Takes plain user text and also messages of any role not matched above, which are sent under
    // the user role. Null or missing content and empty text add nothing.
    if (auto t = extract_text(content); !t.empty()) items.push_back(text_item("user", "input_text", std::move(t)));
  }
}

// The provider's changes to one input item: system text under the developer role, calls in the tools'
// namespace.
void finish_item(Json& item, const config::ResponseOptions& options) {
  // Items made by text_item have a role but no type, and function calls have a type but no role,
  // so at most one of the two changes applies. Call outputs match neither test and stay as they
  // are.
  if (options.developer_role && wire::string_member(item, "role") == "system") item["role"] = "developer";
  if (options.tool_namespace && wire::string_member(item, "type") == "function_call")
    item["namespace"] = *options.tool_namespace;
}

// The body with the system items as its input; the conversation's items follow them.
Json body_frame(const ResponsesTransport& transport, const MessageRequest& request, const ToolNames& names) {
  const auto& c = transport.config();
  const auto& q = c.quirks;
  const auto& options = c.options;
  Json body = Json::object();
  // A model named by the request wins over the configured one.
  body["model"] = request.model.empty() ? c.model : request.model;
  Json input = Json::array();
  system_items(request, input);
  // Only the system items exist at this point; whoever adds the conversation's items must run
  // finish_item on them too.
  for (Json& item : input) finish_item(item, options);
  body["input"] = std::move(input);
  body["stream"] = true;
  if (request.temperature) body["temperature"] = *request.temperature;
  // The request's limit wins: 1000 in the request and 4096 in the config sends 1000. With neither
  // set, no limit member is written. The quirk changes only the member's name.
  if (const auto limit = request.max_tokens ? request.max_tokens : c.max_output_tokens)
    body[q.use_max_completion_tokens ? "max_completion_tokens" : "max_output_tokens"] = *limit;
  if (request.tools) {
    Json tools = Json::array();
    for (const auto& t : *request.tools) tools.push_back(convert_tool_def(t, names));
    body["tools"] = std::move(tools);
  }
  // Under omit_effort_with_tools the test is whether the request has a tool list at all, so an
  // empty list also suppresses the effort.
  if (q.send_reasoning_effort && c.reasoning_effort && !(request.tools && q.omit_effort_with_tools))
    body["reasoning"] = Json{{"effort", *c.reasoning_effort}};
  if (options.store) body["store"] = *options.store;

  // With a namespace the flat list written above is replaced by a single wrapper entry holding the
  // definitions. Without any tools the member is removed, so no empty wrapper is sent.
  if (const auto& ns = options.tool_namespace) {
    if (request.tools && !request.tools->empty()) {
      Json inner = Json::array();
      for (const auto& t : *request.tools) {
        Json def = convert_tool_def(t, names);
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
  // Removal runs last so that it can take out any member set above, whatever set it. That includes
  // "input", which is why both body builders check that it is still there.
  for (std::string_view field : q.strip_body_fields) json_edit::swap_remove(body, field);
  for (const auto& field : options.forbidden_fields) json_edit::swap_remove(body, field);
  return body;
}

}  // namespace

// The items come out before finish_item, so system text keeps the system role here and calls carry
// no namespace, whatever the options say.
Json build_input(const MessageRequest& request, const ToolNames& names) {
  Json items = Json::array();
  system_items(request, items);
  for (const Json& m : request.messages) message_items(m, names, items);
  return items;
}

Json build_request_body(const ResponsesTransport& transport, const MessageRequest& request, const ToolNames& names) {
  Json body = body_frame(transport, request, names);
  // When the frame's "input" was stripped, the messages are not converted at all and the body goes
  // out without them. The pointer stays valid because nothing else is added to the body while it
  // is in use.
  if (Json* input = body.contains("input") ? &body["input"] : nullptr) {
    const auto& options = transport.config().options;
    Json items = Json::array();
    for (const Json& m : request.messages) message_items(m, names, items);
    for (Json& item : items) {
      finish_item(item, options);
      input->push_back(std::move(item));
    }
  }
  return body;
}

net::PiecedBody request_body(const ResponsesTransport& transport, const MessageRequest& request,
                             const ToolNames& names, std::size_t* item_count) {
  const Json frame = body_frame(transport, request, names);
  const Json* input = wire::member(frame, "input");
  // Counting starts from the system items already in the frame. One system text, one user message
  // and an assistant message with text and two calls give 1 + 1 + 3 = 5.
  std::size_t count = input != nullptr && input->is_array() ? input->size() : 0;
  const auto& options = transport.config().options;
  // A message's items depend on the message, the wire names of its calls and the two item options.
  const std::string options_key =
      fmt::format("responses\n{}\n{}\n", options.developer_role, options.tool_namespace.value_or(std::string("\x01")));
  // The fragments are views into the texts that the forms own, so the forms are handed on with
  // them and must live as long as the body is read.
  std::vector<std::shared_ptr<const ApiMessage::Derived>> forms;
  std::vector<std::string_view> fragments;
  if (input != nullptr) {
    forms.reserve(request.messages.size());
    fragments.reserve(request.messages.size());
    for (const ApiMessageRef& ref : request.messages.refs()) {
      // The key has to cover everything that shapes the text besides the message itself. An item
      // option newly used in message_items or finish_item must join it, or a form written under
      // other settings could be reused.
      forms.push_back(ref->derived(options_key + names.calls_key(ref->json()), [&](const Json& m) {
        Json items = Json::array();
        message_items(m, names, items);
        ApiMessage::Derived d;
        for (Json& item : items) {
          finish_item(item, options);
          // The comma goes before every item but the first, so the text is a bare run of list
          // elements without brackets, ready to be spliced into the frame's list.
          if (d.items++ > 0) d.text += ',';
          d.text += dump_compact(item);
        }
        return d;
      }));
      fragments.push_back(forms.back()->text);
      count += forms.back()->items;
    }
  }
  if (item_count != nullptr) *item_count = count;
  return wire::splice_list(frame, "input", std::move(fragments), transport.member_texts(), std::move(forms));
}

std::string request_body_text(const ResponsesTransport& transport, const MessageRequest& request,
                              const ToolNames& names, std::size_t* item_count) {
  return request_body(transport, request, names, item_count).joined();
}

// ---- decoder -----------------------------------------------------------------------------------------------

namespace {

// Null when either level is missing, so callers test only once.
const Json* pointer(const Json& doc, std::string_view first, std::string_view second) {
  const Json* a = wire::member(doc, first);
  return a != nullptr ? wire::member(*a, second) : nullptr;
}

std::string text_of(const Json& object, std::string_view key) { return restore_bytes(wire::string_member(object, key)); }

// An integer from 100 to 599 in "status", or failing that in "code", makes an API error with that
// status: {"code": 429} gives 429. Otherwise the result is a stream error that quotes a string
// code, so {"code": "overloaded"} gives code=overloaded and a number outside the range gives
// "unknown".
VelkorError failed_error(std::string_view event, const Json& error) {
  std::uint16_t status = 0;
  for (const char* key : {"status", "code"}) {
    const Json* v = wire::member(error, key);
    if (v != nullptr && v->is_number_integer() && v->get<std::int64_t>() >= 100 && v->get<std::int64_t>() <= 599) {
      status = static_cast<std::uint16_t>(v->get<std::int64_t>());
      break;
    }
  }
  std::string message = sanitize_utf8(text_of(error, "message"));
  if (message.empty()) message = "(no message)";
  if (status != 0) return LLMError::api(status, std::move(message));
  std::string code = "unknown";
  if (const Json* c = wire::member(error, "code"); c != nullptr && c->is_string()) code = c->get<std::string>();
  return LLMError::stream(fmt::format("responses event '{}' failed: code={}, message={}", event, code, message));
}

}  // namespace

Status ResponsesDecoder::event(std::string_view name, std::string_view data) {
  // Some gateways end every stream with the chat-completions marker.
  if (data == "[DONE]") return {};
  // The single pass must decline before it changes any decoder state, because a declined event is
  // handled again from the start below; a delta counted in both would appear twice.
  if (delta_event(name, data)) return {};
  auto parsed = parse_provider_json(data, "responses event");
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const Json& d = *parsed;
  // The event field's name wins; the type inside the data is used only when the stream gives no
  // name.
  const std::string type = name.empty() ? std::string(wire::string_member(d, "type")) : std::string(name);
  if (type.starts_with("response.")) recognised();
  if (type == "response.output_text.delta") {
    text(text_of(d, "delta"));
  } else if (type == "response.refusal.delta") {
    refusal_streamed_ = true;
    refusal(text_of(d, "delta"));
  } else if (type == "response.refusal.done") {
    // The whole refusal, repeated: kept only when no piece of it came before.
    if (!refusal_streamed_) refusal(text_of(d, "refusal"));
    // Set here too, so a repeated done event does not add the refusal a second time.
    refusal_streamed_ = true;
  } else if (type == "response.reasoning_text.delta" || type == "response.reasoning_summary_text.delta") {
    reasoning(text_of(d, "delta"));
  } else if (type == "response.output_item.added") {
    const Json* item = wire::member(d, "item");
    if (item != nullptr && wire::string_member(*item, "type") == "function_call") {
      const std::string id = text_of(*item, "id");
      // An arguments delta may already have opened this id. try_emplace then keeps the gathered
      // arguments, only the call id and name are filled in, and the id is not listed twice in
      // order_.
      auto [it, inserted] = open_.try_emplace(id);
      if (inserted) order_.push_back(id);
      it->second.call_id = text_of(*item, "call_id");
      it->second.name = text_of(*item, "name");
    }
  } else if (type == "response.function_call_arguments.delta") {
    const std::string id = text_of(d, "item_id");
    auto [it, inserted] = open_.try_emplace(id);
    if (inserted) order_.push_back(id);
    it->second.arguments += text_of(d, "delta");
  } else if (type == "response.output_item.done") {
    if (const Json* item = wire::member(d, "item"); item != nullptr && wire::string_member(*item, "type") == "function_call")
      output_item(*item);
  } else if (type == "response.completed" || type == "response.incomplete") {
    const Json* response = wire::member(d, "response");
    // An end event without a response object still ends the reply, with no usage recorded.
    end(response != nullptr ? *response : Json::object(), type == "response.incomplete");
  } else if (type == "response.failed") {
    const Json* error = pointer(d, "response", "error");
    // Without an error object inside the response, the event itself is searched for the status,
    // code and message.
    return fail(failed_error(type, error != nullptr && error->is_object() ? *error : d));
  } else if (type == "error") {
    const Json* inner = wire::member(d, "error");
    return fail(failed_error(type, inner != nullptr && inner->is_object() ? *inner : d));
  }
  return {};
}

bool ResponsesDecoder::delta_event(std::string_view name, std::string_view data) {
  // The positions matter: the calls to fields_.string below use 0 to 3 in this order, so a path
  // inserted in the middle would shift them.
  static constexpr FieldPath kWanted[] = {{"type", {}}, {"delta", {}}, {"item_id", {}}, {"item", "type"}};
  if (!fields_.read(data, kWanted)) return false;
  const std::string_view type = name.empty() ? fields_.string(0).value_or("") : name;
  const std::string_view delta = fields_.string(1).value_or("");
  // The events that carry what the decoder keeps from the tree; of the items, only function calls.
  const bool item_event = type == "response.output_item.added" || type == "response.output_item.done";
  // A function call item needs its id, name and arguments from the tree. Any other item falls
  // through and only marks the protocol as recognised, since its text has already come as deltas.
  if (item_event && fields_.string(3).value_or("") == "function_call") return false;
  if (type == "response.completed" || type == "response.incomplete") return end_event(type);
  if (type == "response.failed" || type == "error" || type == "response.refusal.done") return false;
  if (type == "response.output_text.delta") {
    text(delta);
  } else if (type == "response.refusal.delta") {
    refusal_streamed_ = true;
    refusal(delta);
  } else if (type == "response.reasoning_text.delta" || type == "response.reasoning_summary_text.delta") {
    reasoning(delta);
  } else if (type == "response.function_call_arguments.delta") {
    const std::string_view id = fields_.string(2).value_or("");
    // The map's transparent comparison lets the view be looked up directly, so a string for the id
    // is built only on the first delta of a call.
    auto it = open_.find(id);
    if (it == open_.end()) {
      it = open_.try_emplace(std::string(id)).first;
      order_.emplace_back(id);
    }
    it->second.arguments += delta;
  } else if (!type.starts_with("response.")) {
    return true;  // another protocol's event, or none: read and left, as the full reader leaves it
  }
  // Every other event of the protocol (the parts and texts repeated whole once streamed, a message item)
  // only shows the stream is one of responses.
  recognised();
  return true;
}

// Values on the finished item win, and what was gathered under its id fills the gaps. If the item
// has no call_id but the added event gave "call_9", the call gets "call_9"; with neither, the item
// id is used.
void ResponsesDecoder::output_item(const Json& item) {
  const std::string id = text_of(item, "id");
  PendingTool call;
  auto it = open_.find(id);
  call.id = text_of(item, "call_id");
  if (call.id.empty() && it != open_.end()) call.id = it->second.call_id;
  if (call.id.empty()) call.id = id;
  call.name = text_of(item, "name");
  if (call.name.empty() && it != open_.end()) call.name = it->second.name;
  // Any string counts, even an empty one; the gathered deltas are used only when the item has no
  // string arguments.
  if (const Json* a = wire::member(item, "arguments"); a != nullptr && a->is_string())
    call.arguments = restore_bytes(a->get_ref<const std::string&>());
  else if (it != open_.end())
    call.arguments = it->second.arguments;
  if (it != open_.end()) {
    // The id leaves the map and the order list together, because open_tools looks up every listed
    // id with at(), which throws on a missing one. It also keeps a finished call from being
    // reported again as open.
    open_.erase(it);
    std::erase(order_, id);
  }
  tool(std::move(call));
}

bool ResponsesDecoder::end_event(std::string_view type) {
  static constexpr std::string_view kUsage[] = {"response", "usage"};
  static constexpr std::string_view kStatus[] = {"response", "status"};
  static constexpr std::string_view kDetails[] = {"response", "incomplete_details"};
  std::optional<Json> usage, status, details;
  // All three reads come before any change of state, so returning false leaves the event untouched
  // for the full reader.
  if (!fields_.tree(kUsage, usage) || !fields_.tree(kStatus, status) || !fields_.tree(kDetails, details)) return false;
  // What end() reads of the response, as the full reader would have built it.
  Json response = Json::object();
  if (usage) response["usage"] = std::move(*usage);
  if (status) response["status"] = std::move(*status);
  if (details) response["incomplete_details"] = std::move(*details);
  recognised();
  end(response, type == "response.incomplete");
  return true;
}

void ResponsesDecoder::end(const Json& response, bool incomplete) {
  // An incomplete response counts as completed too: the flag says that the end event arrived, not
  // that the answer is whole.
  completed_ = true;
  if (const Json* usage = wire::member(response, "usage")) {
    stream::Usage u;
    u.prompt_tokens = wire::usage_count(wire::member(*usage, "input_tokens"));
    u.completion_tokens = wire::usage_count(wire::member(*usage, "output_tokens"));
    // A configured cache field is looked up directly in the usage object and replaces the nested
    // input_tokens_details count; there is no fall back from one to the other.
    if (!options().cache_hit_field.empty()) u.cached_tokens = wire::usage_count(wire::member(*usage, options().cache_hit_field));
    else if (const Json* details = wire::member(*usage, "input_tokens_details"))
      u.cached_tokens = wire::usage_count(wire::member(*details, "cached_tokens"));
    set_usage(u);
  }
  // The status is tested as well because whole() passes false for the flag, leaving the status as
  // the only sign of a cut-off answer there.
  if (incomplete || wire::string_member(response, "status") == "incomplete") {
    const Json* details = wire::member(response, "incomplete_details");
    const auto reason = details != nullptr ? wire::string_member(*details, "reason") : std::string_view();
    // A given reason is passed on unchanged; "length" stands in when there is none.
    set_finish(reason.empty() ? "length" : reason);
  } else {
    set_finish("completed");
  }
}

std::vector<ReplyDecoder::PendingTool> ResponsesDecoder::open_tools() const {
  std::vector<PendingTool> out;
  // Walks order_ rather than the map, which sorts by id, so calls come out in the order they were
  // first seen. A call that never got a call_id is reported under its item id.
  for (const auto& id : order_) {
    const Open& o = open_.at(id);
    out.push_back({o.call_id.empty() ? id : o.call_id, o.name, o.arguments});
  }
  return out;
}

Status ResponsesDecoder::check_end() const {
  // Only providers with require_completed set are held to the end event; for the others a stream
  // that just stops passes this check.
  if (options().require_completed && !completed_)
    return fail(LLMError::other("Responses stream ended without response.completed").with_failure(LLMError::Failure::Reset));
  return {};
}

Status ResponsesDecoder::whole(std::string_view body) {
  auto parsed = parse_provider_json(body, "responses answer");
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const Json& doc = *parsed;
  // Tested for an object, so an "error" member that is null does not turn a good answer into a
  // failure.
  if (const Json* error = wire::member(doc, "error"); error != nullptr && error->is_object())
    return fail(failed_error("error", *error));
  const Json* output = wire::member(doc, "output");
  // Without an output list the body is neither recognised nor ended here, and completed_ stays
  // false.
  if (output == nullptr || !output->is_array()) return {};
  recognised();
  for (const Json& item : *output) {
    const std::string_view type = wire::string_member(item, "type");
    if (type == "message") {
      if (const Json* content = wire::member(item, "content"); content != nullptr && content->is_array())
        for (const Json& part : *content) {
          const std::string_view kind = wire::string_member(part, "type");
          if (kind == "output_text") text(text_of(part, "text"));
          else if (kind == "refusal") refusal(text_of(part, "refusal"));
        }
    } else if (type == "reasoning") {
      if (const Json* summary = wire::member(item, "summary"); summary != nullptr && summary->is_array())
        for (const Json& part : *summary) reasoning(text_of(part, "text"));
    } else if (type == "function_call") {
      // No events opened this item, so the call is normally filled from the item alone, by the
      // same rules as in a stream.
      output_item(item);
    }
  }
  end(doc, false);
  return {};
}

}  // namespace responses

// ---- sending -----------------------------------------------------------------------------------------------

Status ResponsesTransport::call(const MessageRequest& request, std::stop_token stop, const EventCallback& on_event) const {
  // Checked before the credential is resolved, so a call already cancelled does no work for a
  // token.
  if (stop.stop_requested()) return fail(LLMError::cancelled());
  auto key = wire::Credential{config_.api_key, config_.token_source}.resolve();
  if (!key) return std::unexpected(std::move(key.error()));
  // Built once per call from the request's tools, used to write the body and later given to the
  // decoder, so both sides agree on the wire names.
  const ToolNames names(request.tools);
  std::size_t items = 0;
  net::PiecedBody body = responses::request_body(*this, request, names, &items);
  VLOG_INFO("[REQ] responses model={} input_items={}", config_.model, items);

  wire::LiveCall call;
  call.kind = TransportKind::Responses;
  call.url = wire::endpoint_url(config_.base_url, "/responses");
  call.headers = {{"content-type", "application/json"}};
  // The list is a temporary that the loop keeps alive, so its strings can be moved out instead of
  // copied.
  for (auto& [name, value] :
       credential_and_extra_headers(config_.auth_header, config_.auth_prefix, *key, config_.quirks.extra_headers))
    call.headers.push_back({std::move(name), std::move(value)});
  // The body is moved from here on; the item count was taken while it was built.
  call.body = std::move(body);
  call.key_length = key->size();
  call.local = is_local_endpoint(config_.base_url, config_.provider_kind);
  call.first_byte_wait = wire::first_byte_wait(tuning_, call.local, config_.timeout_secs, true);
  call.decode.cache_hit_field = std::string(config_.quirks.cache_hit_field);
  call.decode.require_completed = config_.options.require_completed;
  call.decode.tool_names = names;
  call.provider = "responses";
  call.model = config_.model;
  return wire::run_live_call(std::move(call), tuning_, std::move(stop), on_event);
}

}  // namespace velkor::llm
