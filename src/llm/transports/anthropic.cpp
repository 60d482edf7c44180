// Speaks the Anthropic messages protocol in both directions. AnthropicTransport::call resolves the
// key, has request_body write the request from cached per-message texts and hands everything to
// wire::run_live_call. Answers go through MessagesDecoder: event() takes one stream event, trying
// two cheap readers for deltas before a full parse, and whole() takes an unstreamed body. Tool
// calls of a stream gather in open_ by block index until their block stops. The ToolNames built
// for a call serves both the body and the decoding, so names sent and names read back agree.
#define VLOG_TARGET "velkor::transports::anthropic::transport"

#include "llm/transports/anthropic.hpp"

#include <fmt/format.h>

#include "core/bounded_json.hpp"
#include "llm/transports/live_call.hpp"
#include "llm/transports/wire.hpp"
#include "net/http_client.hpp"
#include "net/net_diag.hpp"
#include "text/unicode.hpp"
#include "utils/ascii.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::llm {

// The MemberTexts cache is made once per transport rather than per call, and it is shared by
// pointer.
AnthropicTransport::AnthropicTransport(AnthropicConfig config, std::optional<config::TokenSource> token_source,
                                       TransportTuning tuning)
    : config_(std::move(config)),
      token_source_(std::move(token_source)),
      tuning_(wire::with_http_client(std::move(tuning))),
      member_texts_(std::make_shared<wire::MemberTexts>()) {}

std::shared_ptr<Transport> make_anthropic_transport(AnthropicConfig config) {
  return std::make_shared<AnthropicTransport>(std::move(config));
}

namespace anthropic {

namespace {

constexpr std::string_view kSystemPlaceholder = "[system prompt — see top-level system field]";
// The name a call without one is sent under.
constexpr std::string_view kUnnamedCall = "unknown";

}  // namespace

// The key always comes from the configured credential, never from an extra header.
bool is_key_header(std::string_view name) { return ascii::iequals(name, "x-api-key"); }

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

// Turns an image URL into an image block. For "data:image/png;base64,AAAA" the comma is at 21, so
// meta is the 16 characters "image/png;base64"; dropping the 7 of ";base64" leaves the media type
// "image/png", and the data is "AAAA". A data URL that is not base64, or any scheme besides http
// and https, gives nothing, and the caller then keeps the part as it was.
std::optional<Json> image_block(std::string_view url) {
  Json source = Json::object();
  if (url.starts_with("data:")) {
    const auto comma = url.find(',');
    // Without a comma the length is 0, since npos - 5 would be a huge count; the next line then
    // refuses the URL.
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

// The base without its trailing '/' and one trailing "/v1": where the protocol's "/v1" routes hang.
std::string_view protocol_root(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.ends_with("/v1")) base.remove_suffix(3);
  return base;
}

}  // namespace

std::string endpoint(const AnthropicConfig& config) { return std::string(protocol_root(config.base_url)) + "/v1/messages"; }

std::string models_endpoint(std::string_view base_url) { return std::string(protocol_root(base_url)) + "/v1/models"; }

Json convert_tool_def(const ToolDefinition& tool, const ToolNames& names) {
  Json out = Json::object();
  out["name"] = names.to_wire(tool.function.name);
  // A tool without a description still gets the member, as null.
  out["description"] = tool.function.description ? Json(*tool.function.description) : Json();
  out["input_schema"] = tool.function.parameters;
  return out;
}

// Rewrites only image_url parts. Content that is not a list, such as a plain string, comes back as
// it is, and so does every other part, including an image whose URL image_block refuses.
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

namespace {

// One request message in the messages form.
Json convert_message(const Json& m, const ToolNames& names) {
  // A message without a role counts as a user message; is_tool_result uses the same default, so
  // the two agree on which messages are tool results.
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
    // An assistant message that only calls tools gets no empty text block in front of its calls.
    if (!content_text.empty()) {
      Json text = block("text");
      text["text"] = content_text;
      blocks.push_back(std::move(text));
    }
    for (const Json& call : *calls) {
      const Json* function = wire::member(call, "function");
      // Stands in for a call without a function member, which then goes out under kUnnamedCall
      // with empty input.
      const Json none = Json::object();
      const Json& f = function != nullptr ? *function : none;
      Json use = block("tool_use");
      use["id"] = wire::string_member(call, "id", "call_unknown");
      use["name"] = names.to_wire(wire::string_member(f, "name", kUnnamedCall));
      // The conversation keeps arguments as JSON text while the protocol wants a value. Missing,
      // non-string or unparsable arguments, such as a cut-off "{\"a\":", leave the empty object.
      Json input = Json::object();
      if (const Json* args = wire::member(f, "arguments");
          args != nullptr && args->is_string()) {
        if (auto parsed = parse_json(args->get_ref<const std::string&>())) input = std::move(*parsed);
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
    // The message's own text is dropped here; the top-level system member is filled by body_frame
    // from the request's system fields.
    out["content"] = kSystemPlaceholder;
  } else {
    const Json* content = wire::member(m, "content");
    out["role"] = "user";
    out["content"] = content != nullptr ? convert_user_content(*content) : Json();
  }
  return out;
}

// Everything of the body but the conversation, whose list is left empty in its place.
Json body_frame(const AnthropicConfig& config, const MessageRequest& request, const ToolNames& names) {
  Json body = Json::object();
  body["model"] = request.model.empty() ? config.model : request.model;
  // The request's limit wins, then the configured one, then the built-in default, so max_tokens is
  // present in every body.
  body["max_tokens"] = request.max_tokens.value_or(config.max_output_tokens.value_or(kAnthropicDefaultMaxTokens));
  body["stream"] = request.stream;
  // A merged system text replaces the separate parts altogether. Otherwise system comes first and
  // the blocks follow, one newline between them: "A" with blocks "B" and "C" gives "A\nB\nC". With
  // no parts the member is left out.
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
  body["messages"] = Json::array();
  // A tool list that is present but empty is still sent, as an empty array.
  if (request.tools) {
    Json tools = Json::array();
    for (const auto& t : *request.tools) tools.push_back(convert_tool_def(t, names));
    body["tools"] = std::move(tools);
  }
  if (config.effort) body["output_config"] = Json{{"effort", *config.effort}};
  return body;
}

}  // namespace

namespace {

bool is_tool_result(const Json& m) { return wire::string_member(m, "role", "user") == "tool"; }

// A tool message's form: one user message holding its one result block. The results of one turn go out as
// one user message (the protocol asks for all of them together), so a run of them is written as this
// head, the blocks joined by commas, and this tail.
constexpr std::string_view kResultHead = R"({"role":"user","content":[)";
// Head and tail must match byte for byte what dump_compact writes for the tool branch of
// convert_message, including the member order. request_body compares both before cutting, so a
// mismatch leaves results as separate messages instead of producing broken JSON.
constexpr std::string_view kResultTail = "]}";

}  // namespace

// Builds the body as one JSON value, converting each message afresh. Messages tool, tool, user
// become two: a user message with both result blocks, then the user's own.
Json build_request_body(const AnthropicConfig& config, const MessageRequest& request, const ToolNames& names) {
  Json body = body_frame(config, request, names);
  Json& messages = body["messages"];
  bool after_result = false;
  for (const Json& m : request.messages) {
    Json converted = convert_message(m, names);
    const bool result = is_tool_result(m);
    if (result && after_result) {
      // The last message is the one the run's first result opened, so the blocks land there in
      // their original order.
      for (Json& b : converted["content"]) messages.back()["content"].push_back(std::move(b));
    } else {
      messages.push_back(std::move(converted));
    }
    after_result = result;
  }
  return body;
}

// Writes the body as pieces. Each message's JSON text is kept with the message through derived(),
// so a conversation that grows by one message does not have its earlier messages converted again
// while their keys stay the same.
net::PiecedBody request_body(const AnthropicConfig& config, const MessageRequest& request, const ToolNames& names,
                             wire::MemberTexts* cache) {
  const Json frame = body_frame(config, request, names);
  // A message's form depends on the message and on the wire names of its calls only.
  std::vector<std::shared_ptr<const ApiMessage::Derived>> forms;
  // These are views into the texts that forms holds, so forms has to live as long as they do.
  std::vector<std::string_view> fragments;
  forms.reserve(request.messages.size());
  fragments.reserve(request.messages.size());
  std::vector<bool> results;
  for (const ApiMessageRef& ref : request.messages.refs()) {
    // The prefix keeps this protocol's text apart from other forms derived from the same message.
    // The calls' wire names are part of the key because they appear in the text: a tool sent under
    // another name needs another text.
    forms.push_back(ref->derived("anthropic\n" + names.calls_key(ref->json(), kUnnamedCall), [&](const Json& m) {
      return ApiMessage::Derived{dump_compact(convert_message(m, names)), 1};
    }));
    fragments.push_back(forms.back()->text);
    const std::string_view text = fragments.back();
    results.push_back(is_tool_result(ref->json()) && text.starts_with(kResultHead) && text.ends_with(kResultTail));
  }
  // Consecutive results become one message without copying them: the pieces are joined by commas, so the
  // first keeps the message's head, the last its tail, and each gives up what joins it to its neighbour.
  for (std::size_t i = 0; i + 1 < fragments.size(); ++i) {
    if (!results[i] || !results[i + 1]) continue;
    // For results A and B the pieces become head+A and B+tail, and the joining comma makes a
    // single message with two blocks. In a run of three the middle one loses both ends and is left
    // as its bare block. The texts were checked for head and tail above, so the cuts stay within
    // them.
    fragments[i].remove_suffix(kResultTail.size());
    fragments[i + 1].remove_prefix(kResultHead.size());
  }
  // forms travels along with the fragments to keep the text they point into alive.
  return wire::splice_list(frame, "messages", std::move(fragments), cache, std::move(forms));
}

std::string request_body_text(const AnthropicConfig& config, const MessageRequest& request, const ToolNames& names,
                              wire::MemberTexts* cache) {
  return request_body(config, request, names, cache).joined();
}

// ---- answer ------------------------------------------------------------------------------------------------

stream::Usage make_usage(const Json& usage) {
  stream::Usage u;
  u.prompt_tokens = wire::usage_count(wire::member(usage, "input_tokens"));
  u.completion_tokens = wire::usage_count(wire::member(usage, "output_tokens"));
  u.cached_tokens = wire::usage_count(wire::member(usage, "cache_read_input_tokens"));
  return u;
}

// Maps the error's type to the HTTP status of the same meaning, so an error reported inside a
// stream becomes an ordinary API error: "overloaded_error" gives 529. A type not in the table
// gives a stream error that carries the message without a status.
VelkorError error_of(const Json& error) {
  static constexpr std::pair<std::string_view, std::uint16_t> kStatusOfType[] = {
      {"invalid_request_error", 400}, {"authentication_error", 401}, {"billing_error", 402},
      {"permission_error", 403},      {"not_found_error", 404},      {"request_too_large", 413},
      {"rate_limit_error", 429},      {"api_error", 500},            {"timeout_error", 504},
      {"overloaded_error", 529}};
  const std::string_view type = wire::string_member(error, "type");
  std::string message = sanitize_utf8(restore_bytes(wire::string_member(error, "message", "unknown anthropic API error")));
  for (const auto& [name, status] : kStatusOfType)
    if (type == name) return LLMError::api(status, std::move(message));
  return LLMError::stream(fmt::format("the provider reported an error: {}", message));
}

// Merges a usage report into the running account. If the start reports 100 input tokens and a
// later report has only 50 output tokens, the account becomes 100 and 50.
void MessagesDecoder::usage(const Json& usage) {
  stream::Usage u = make_usage(usage);
  // The stream reports input tokens at the start and output tokens at the end; a later report that
  // leaves a figure out keeps the earlier one, so the last report is the whole account.
  if (last_usage_ && usage.is_object()) {
    if (!usage.contains("input_tokens")) u.prompt_tokens = last_usage_->prompt_tokens;
    if (!usage.contains("output_tokens")) u.completion_tokens = last_usage_->completion_tokens;
    if (!usage.contains("cache_read_input_tokens")) u.cached_tokens = last_usage_->cached_tokens;
  }
  // The merged figures are stored, not the raw report, so a third report can still fall back on
  // the first one's.
  last_usage_ = u;
  set_usage(u);
}

// Decodes one stream event. The two quick readers return false before they emit or change any
// decoded state, so an event they decline can be parsed in full here without any text being
// counted twice.
Status MessagesDecoder::event(std::string_view name, std::string_view data) {
  // Some gateways end every stream with the chat-completions marker.
  if (data == "[DONE]") return {};
  if (compact_delta(data) || delta_event(name, data)) return {};
  auto parsed = parse_provider_json(data, "messages event");
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const Json& payload = *parsed;
  // The data's own type names the event; the event field is the fall-back (the two agree on real services).
  std::string type(wire::string_member(payload, "type"));
  if (type.empty()) type = name;
  // A missing index, or one that is not an unsigned number, counts as block 0.
  std::uint64_t index = 0;
  if (const Json* i = wire::member(payload, "index"); i != nullptr && i->is_number_unsigned()) index = i->get<std::uint64_t>();
  if (type == "error") {
    const Json* e = wire::member(payload, "error");
    // Without a nested error object the payload itself is read. Its type is then not one of the
    // table's, so the result is a stream error with the payload's message.
    return fail(error_of(e != nullptr && e->is_object() ? *e : payload));
  }
  if (type == "ping") {
    recognised();
  } else if (type == "message_start") {
    recognised();
    // Usage at the top level is taken before usage nested in the message.
    if (const Json* u = wire::member(payload, "usage")) usage(*u);
    else if (const Json* m = wire::member(payload, "message"))
      if (const Json* nested = wire::member(*m, "usage")) usage(*nested);
  } else if (type == "message_delta") {
    recognised();
    if (const Json* d = wire::member(payload, "delta"))
      if (const auto reason = wire::string_member(*d, "stop_reason"); !reason.empty()) set_finish(reason);
    if (const Json* u = wire::member(payload, "usage")) usage(*u);
  } else if (type == "message_stop") {
    recognised();
    // Set by message_stop and by whole(); the "[DONE]" marker above returns without setting it.
    stopped_ = true;
  } else if (type == "content_block_start") {
    recognised();
    const Json* b = wire::member(payload, "content_block");
    if (b == nullptr || !b->is_object()) return {};
    const std::string_view block_type = wire::string_member(*b, "type");
    if (block_type == "text") {
      text(restore_bytes(wire::string_member(*b, "text")));
    } else if (block_type == "thinking") {
      reasoning(restore_bytes(wire::string_member(*b, "thinking")));
    } else if (block_type == "redacted_thinking") {
      reasoning("[redacted]");
    } else if (block_type == "tool_use") {
      PendingTool call{restore_bytes(wire::string_member(*b, "id")), restore_bytes(wire::string_member(*b, "name")), {}};
      // An empty input object is only a placeholder for the fragments that follow. Copying it
      // would put "{}" in front of them and make arguments such as "{}{\"a\":1}". A filled input
      // is taken as the start of the arguments.
      if (const Json* input = wire::member(*b, "input"); input != nullptr && !input->is_null() &&
                                                         !(input->is_object() && input->empty()))
        call.arguments = restore_bytes(dump_compact(*input));
      // A second start at the same index replaces a call that was still open there.
      open_.insert_or_assign(index, std::move(call));
    }
  } else if (type == "content_block_delta") {
    recognised();
    const Json* d = wire::member(payload, "delta");
    if (d == nullptr) return {};
    const std::string_view delta_type = wire::string_member(*d, "type");
    if (delta_type == "text_delta") {
      text(restore_bytes(wire::string_member(*d, "text")));
    } else if (delta_type == "thinking_delta") {
      reasoning(restore_bytes(wire::string_member(*d, "thinking")));
    } else if (delta_type == "input_json_delta") {
      // Argument fragments for an index with no open call are dropped.
      if (auto it = open_.find(index); it != open_.end())
        it->second.arguments += restore_bytes(wire::string_member(*d, "partial_json"));
    }
  } else if (type == "content_block_stop") {
    recognised();
    if (auto it = open_.find(index); it != open_.end()) {
      // The call is moved out before erase destroys its entry, and is passed on only now, when its
      // arguments are complete.
      PendingTool call = std::move(it->second);
      open_.erase(it);
      tool(std::move(call));
    }
  } else {
    // An unknown event type is skipped rather than failing the answer, and it does not count as
    // recognised.
    VLOG_DEBUG("Unknown Anthropic SSE event type: {}", type);
  }
  return {};
}

// Reads a delta by picking out a few fields instead of building the whole JSON value. It returns
// false when the fields can't be read or the event is of another type, and event() then parses the
// data in full.
bool MessagesDecoder::delta_event(std::string_view name, std::string_view data) {
  // The numbers given to fields_.string() below are positions in this list: 1 is the delta's type,
  // 2 its text, 3 its thinking and 4 its partial_json. Reordering the list means changing them
  // too.
  static constexpr FieldPath kWanted[] = {
      {"type", {}}, {"delta", "type"}, {"delta", "text"}, {"delta", "thinking"}, {"delta", "partial_json"}};
  if (!fields_.read(data, kWanted, "index")) return false;
  std::string_view type = fields_.string(0).value_or("");
  if (type.empty()) type = name;
  if (type != "content_block_delta") return false;
  recognised();
  const std::string_view delta_type = fields_.string(1).value_or("");
  if (delta_type == "text_delta") {
    text(fields_.string(2).value_or(""));
  } else if (delta_type == "thinking_delta") {
    reasoning(fields_.string(3).value_or(""));
  } else if (delta_type == "input_json_delta") {
    if (auto it = open_.find(fields_.index().value_or(0)); it != open_.end())
      it->second.arguments += fields_.string(4).value_or("");
  }
  return true;
}

// Matches the one exact spelling of a delta, without spaces and with its members in this order.
// From {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}} it takes
// index 0 and the piece "Hi". Any other spacing, order or extra member returns false and leaves
// the event to delta_event().
bool MessagesDecoder::compact_delta(std::string_view data) {
  enum class Delta : std::uint8_t { Text, Thinking, Arguments };
  CompactEvent& r = compact_;
  std::uint64_t index = 0;
  if (!r.start(data) || !r.literal(R"({"type":"content_block_delta","index":)") || !r.index(index) ||
      !r.literal(R"(,"delta":{"type":")"))
    return false;
  Delta kind;
  // Each alternative is tried at the same place, which relies on a failed literal() leaving the
  // reader where it was.
  if (r.literal(R"(text_delta","text":)")) kind = Delta::Text;
  else if (r.literal(R"(thinking_delta","thinking":)")) kind = Delta::Thinking;
  else if (r.literal(R"(input_json_delta","partial_json":)")) kind = Delta::Arguments;
  else return false;
  std::string_view piece;
  // The event must match to its last byte before anything is emitted, because after a false return
  // the same data is read again by the slower ways.
  if (!r.string(piece) || !r.literal("}}") || !r.at_end()) return false;
  recognised();
  switch (kind) {
    case Delta::Text: text(piece); break;
    case Delta::Thinking: reasoning(piece); break;
    case Delta::Arguments:
      if (auto it = open_.find(index); it != open_.end()) it->second.arguments += piece;
      break;
  }
  return true;
}

// Gives copies of the calls whose block has started but not stopped; open_ itself is unchanged.
std::vector<ReplyDecoder::PendingTool> MessagesDecoder::open_tools() const {
  std::vector<PendingTool> out;
  for (const auto& [index, call] : open_) out.push_back(call);
  return out;
}

// Decodes an answer that came as one body, through the same text, reasoning, tool and usage steps
// as the stream. A body without a content list succeeds but is not marked as recognised.
Status MessagesDecoder::whole(std::string_view body) {
  auto parsed = parse_provider_json(body, "messages answer");
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const Json& message = *parsed;
  if (wire::string_member(message, "type") == "error") {
    const Json* e = wire::member(message, "error");
    return fail(error_of(e != nullptr && e->is_object() ? *e : message));
  }
  const Json* content = wire::member(message, "content");
  if (content == nullptr || !content->is_array()) return {};
  recognised();
  for (const Json& b : *content) {
    const std::string_view type = wire::string_member(b, "type");
    if (type == "text") {
      text(restore_bytes(wire::string_member(b, "text")));
    } else if (type == "thinking") {
      reasoning(restore_bytes(wire::string_member(b, "thinking")));
    } else if (type == "redacted_thinking") {
      reasoning("[redacted]");
    } else if (type == "tool_use") {
      const Json* input = wire::member(b, "input");
      // Here the input is complete, so an empty object is kept and a missing one becomes "{}",
      // unlike in a stream's block start.
      tool(PendingTool{restore_bytes(wire::string_member(b, "id")), restore_bytes(wire::string_member(b, "name")),
                       input != nullptr ? restore_bytes(dump_compact(*input)) : "{}"});
    }
  }
  if (const Json* u = wire::member(message, "usage")) usage(*u);
  // An answer without a stop reason counts as a normal end of turn.
  set_finish(wire::string_member(message, "stop_reason", "end_turn"));
  stopped_ = true;
  return {};
}

}  // namespace anthropic

// ---- sending -----------------------------------------------------------------------------------------------

Status AnthropicTransport::call(const MessageRequest& request, std::stop_token stop, const EventCallback& on_event) const {
  // Checked first, so a call that is already cancelled resolves no key and builds no body.
  if (stop.stop_requested()) return fail(LLMError::cancelled());
  auto key = wire::Credential{config_.api_key, token_source_}.resolve();
  if (!key) return std::unexpected(std::move(key.error()));
  // Built once from the request's tools; the body uses it to write the wire names, and the decoder
  // gets the same mapping further down.
  const ToolNames names(request.tools);
  net::PiecedBody body = anthropic::request_body(config_, request, names, member_texts());
  VLOG_DEBUG("Anthropic request: model={}, stream={}, messages={}", config_.model, request.stream,
             request.messages.size());

  wire::LiveCall call;
  call.kind = TransportKind::Anthropic;
  call.url = anthropic::endpoint(config_);
  call.headers = {{"x-api-key", *key},
                  {"anthropic-version", std::string(kAnthropicVersion)},
                  {"content-type", "application/json"}};
  // Configured extra headers follow the fixed ones; one named like the key header, in any letter
  // case, is left out so that the resolved key stands.
  for (const auto& [name, value] : config_.extra_headers)
    if (!anthropic::is_key_header(name)) call.headers.push_back({name, value});
  call.body = std::move(body);
  call.key_length = key->size();
  // Whether the endpoint is local also goes into how long the first byte may take, so it has to be
  // known before the next line.
  call.local = is_local_endpoint(config_.base_url, config_.provider_kind);
  call.first_byte_wait = wire::first_byte_wait(tuning_, call.local, config_.timeout_secs, request.stream);
  call.decode.tool_names = names;
  call.provider = "anthropic";
  call.model = config_.model;
  return wire::run_live_call(std::move(call), tuning_, std::move(stop), on_event);
}

}  // namespace velkor::llm
