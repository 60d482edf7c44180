// Turns a chat-completions reply into decoder events, from a stream through event() or from one
// JSON document through whole(). A streamed payload is read into chunks_ or by read_chunk, and
// what it holds comes back through the sink methods, which pass text on to ReplyDecoder and gather
// tool-call fragments in tools_. Errors are looked for before content is delivered, so a payload
// that reports one adds nothing to the reply. The flags done_, finish_seen_ and usage_counted_
// carry over from event to event and decide complete(), while open_tools() lists the joined calls.
#define VLOG_TARGET "velkor::transports::chat_completions::transport"

#include "llm/transports/chat_stream.hpp"

#include <fmt/format.h>

#include <string.h>

#include "llm/transports/wire.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::llm::chat {

stream::Usage read_usage(const Json& usage, std::string_view cache_hit_field) {
  stream::Usage u;
  u.prompt_tokens = wire::usage_count(wire::member(usage, "prompt_tokens"));
  u.completion_tokens = wire::usage_count(wire::member(usage, "completion_tokens"));
  // A named cache-hit field replaces the nested lookup altogether: when the record lacks that
  // field, prompt_tokens_details is still not consulted.
  if (!cache_hit_field.empty()) {
    u.cached_tokens = wire::usage_count(wire::member(usage, cache_hit_field));
  } else if (const Json* details = wire::member(usage, "prompt_tokens_details")) {
    u.cached_tokens = wire::usage_count(wire::member(*details, "cached_tokens"));
  }
  return u;
}

// Id and name replace what the call held, while arguments are appended: fragments {0, "a", "f",
// "{\"x\""} and {0, "", "", ":1}"} give call "a" to "f" with {"x":1}. An empty piece leaves the
// earlier value alone. A new index takes its place in the order even when all its pieces are
// empty, and the result is then false.
bool ToolCallTable::merge(std::uint64_t index, std::string_view id, std::string_view name,
                          std::string_view arguments) {
  auto [it, inserted] = calls_.try_emplace(index);
  if (inserted) order_.push_back(index);
  bool changed = false;
  if (!id.empty()) {
    it->second.id.assign(id);
    changed = true;
  }
  if (!name.empty()) {
    it->second.name.assign(name);
    changed = true;
  }
  if (!arguments.empty()) {
    it->second.arguments.append(arguments);
    changed = true;
  }
  return changed;
}

// A null "error" counts as none, so a chunk that carries the member without an error is read as
// usual. Any other value is an error, with the default message if it is neither a string nor an
// object.
std::optional<VelkorError> reported_error(const Json& doc) {
  const Json* error = wire::member(doc, "error");
  if (error == nullptr || error->is_null()) return std::nullopt;
  std::string message = "the provider reported an error without a message";
  std::uint16_t status = 0;
  if (error->is_string()) {
    message = restore_bytes(error->get_ref<const std::string&>());
  } else if (error->is_object()) {
    if (const auto m = wire::string_member(*error, "message"); !m.empty()) message = sanitize_utf8(restore_bytes(m));
    // The first key holding an integer from 100 to 599 gives the status. With {"status": 0,
    // "code": 429} the 0 is passed over and 429 taken; a code given as a string is skipped too.
    for (const char* key : {"status", "code", "http_status"}) {
      const Json* v = wire::member(*error, key);
      if (v != nullptr && v->is_number_integer() && v->get<std::int64_t>() >= 100 && v->get<std::int64_t>() <= 599) {
        status = static_cast<std::uint16_t>(v->get<std::int64_t>());
        break;
      }
    }
    if (const auto type = wire::string_member(*error, "type"); !type.empty() && status == 0)
      message = fmt::format("{} ({})", message, type);
  }
  // Status 0 means no usable code was found, and the error then becomes a stream error instead of
  // an API error.
  if (status != 0) return VelkorError(LLMError::api(status, std::move(message)));
  return VelkorError(LLMError::stream(fmt::format("the provider reported an error: {}", message)));
}

namespace {

// Whether `needle` occurs in `text`: memmem, where string_view::find stops at every first character (every
// quote, for these needles, of which an event holds dozens).
bool holds(std::string_view text, std::string_view needle) {
  return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace

Status ChatDecoder::event(std::string_view name, std::string_view data) {
  std::string_view payload = data;
  while (!payload.empty() && (payload.back() == ' ' || payload.back() == '\t')) payload.remove_suffix(1);
  while (!payload.empty() && (payload.front() == ' ' || payload.front() == '\t')) payload.remove_prefix(1);
  if (payload == "[DONE]") {
    done_ = true;
    recognised();
    return {};
  }
  // The frequent chunk in one read: JSON that holds no quoted "error" (the reader notes the quoted words the
  // searches below look for). Anything else takes the searches.
  if (name != "error" && chunks_.read(payload, options().cache_hit_field) && !chunks_.marks().error) {
    chunks_.deliver(*this);
    if (chunks_.marks().choices) recognised();
    return {};
  }
  // An error travels as an object with an "error" member (some services name the event "error" too); the
  // chunk reader skips unknown members, so look for it first.
  if (name == "error" || holds(payload, "\"error\"")) {
    auto doc = parse_provider_json(payload, "chat completions event");
    if (!doc) return std::unexpected(std::move(doc.error()));
    // Finding the quoted word proves nothing by itself, since it may be a null member or sit in a
    // nested value. Without a reported error the payload goes on to be read as a chunk.
    if (auto error = reported_error(*doc)) return std::unexpected(std::move(*error));
    // An event named "error" ends in failure even when its JSON has no "error" member; the payload
    // itself then serves as the message.
    if (name == "error") return fail(LLMError::stream("the provider reported an error: " + sanitize_utf8(payload)));
  }
  if (!read_chunk(payload, options().cache_hit_field, *this))
    return fail(LLMError::stream(fmt::format("chat completions event is not valid JSON (or nests deeper than {}): {}",
                                             kMaxJsonDepth, sanitize_utf8(wire::cut_bytes(payload, 200))))
                    .with_failure(LLMError::Failure::BadAnswer));
  if (holds(payload, "\"choices\"")) recognised();
  return {};
}

// A finish reason alone is not enough, because the usage may come in a later chunk; without
// "[DONE]", both must have been seen.
bool ChatDecoder::complete() const { return done_ || (finish_seen_ && usage_counted_); }

void ChatDecoder::finish_reason(std::string_view reason) {
  finish_seen_ = true;
  set_finish(reason);
}

void ChatDecoder::tool_calls(std::span<const ToolFragment> fragments) {
  recognised();
  for (const auto& f : fragments) tools_.merge(f.index, f.id, f.name, f.arguments);
}

// Whole reasoning is passed on only if none came before it, and a non-empty one blocks any later
// repeat.
void ChatDecoder::message_reasoning(std::string_view whole) {
  // A final message repeating reasoning that was streamed adds nothing.
  if (!reasoning_seen_) ReplyDecoder::reasoning(whole);
  if (!whole.empty()) reasoning_seen_ = true;
}

void ChatDecoder::usage(const stream::Usage& usage) {
  // Not a sign of this protocol by itself: other protocols have a root "usage" too.
  set_usage(usage);
  // The last record decides: one with zero prompt and completion tokens clears the flag again.
  usage_counted_ = usage.prompt_tokens != 0 || usage.completion_tokens != 0;
}

std::vector<ReplyDecoder::PendingTool> ChatDecoder::open_tools() const {
  std::vector<PendingTool> out;
  for (std::uint64_t index : tools_.order()) {
    // at() throws for an unknown index, but merge() adds an index to the order only together with
    // its call.
    const auto& call = tools_.at(index);
    out.push_back({call.id, call.name, call.arguments});
  }
  return out;
}

Status ChatDecoder::whole(std::string_view body) {
  auto parsed = parse_provider_json(body, "chat completions answer");
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const Json& doc = *parsed;
  if (auto error = reported_error(doc)) return std::unexpected(std::move(*error));
  const Json* choices = wire::member(doc, "choices");
  if (choices == nullptr || !choices->is_array()) return {};  // finish() names the likely cause
  recognised();
  // With no choice to read, done_ stays false although the protocol was recognised.
  if (choices->empty()) return {};
  // Only the first choice is read; further ones are ignored.
  const Json& choice = (*choices)[0];
  const Json* message = wire::member(choice, "message");
  if (message != nullptr) {
    if (const auto r = wire::string_member(*message, "reasoning_content"); !r.empty()) ReplyDecoder::reasoning(restore_bytes(r));
    if (const auto c = wire::string_member(*message, "content"); !c.empty()) ReplyDecoder::text(restore_bytes(c));
    if (const auto r = wire::string_member(*message, "refusal"); !r.empty()) ReplyDecoder::refusal(restore_bytes(r));
    if (const Json* calls = wire::member(*message, "tool_calls"); calls != nullptr && calls->is_array()) {
      // Calls are numbered by their position in the array, so each gets its own entry and no
      // arguments are joined across calls.
      std::uint64_t index = 0;
      for (const Json& call : *calls) {
        const Json* function = wire::member(call, "function");
        // Stands in for a missing "function", so the call is still listed, with an empty name and
        // arguments. It is declared outside the conditional because f refers to it.
        const Json empty = Json::object();
        const Json& f = function != nullptr ? *function : empty;
        tools_.merge(index++, restore_bytes(wire::string_member(call, "id")), restore_bytes(wire::string_member(f, "name")),
                     restore_bytes(wire::string_member(f, "arguments")));
      }
    }
  }
  if (const auto reason = wire::string_member(choice, "finish_reason"); !reason.empty()) finish_reason(reason);
  else set_finish("stop");
  if (const Json* u = wire::member(doc, "usage"); u != nullptr && u->is_object())
    usage(read_usage(*u, options().cache_hit_field));
  done_ = true;
  return {};
}

}  // namespace velkor::llm::chat
