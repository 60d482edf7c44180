#define VLOG_TARGET "velkor::transports"

#include "llm/transports/reply_decoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/bounded_json.hpp"
#include "llm/transports/anthropic.hpp"
#include "llm/transports/chat_stream.hpp"
#include "llm/transports/responses.hpp"
#include "llm/transports/sse.hpp"
#include "llm/transports/wire.hpp"
#include "utils/ascii.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"
#include "utils/uuid.hpp"

namespace velkor::llm {

namespace {

// Bytes that are not UTF-8 travel through the JSON reader as U+10FF00 + byte (plane 16, private use):
// F4 8F BC|BD|BE|BF 80..BF. A character of that range the server itself sent (raw, or escaped as a
// surrogate pair) travels the same way, as its four bytes, so restore_bytes gives back exactly what came:
// no character a server can send is taken for a carried byte.
constexpr unsigned char kCarryLead = 0xF4;
constexpr char32_t kCarryFirst = 0x10FF00;

void carry_byte(std::string& out, unsigned char b) {
  const char32_t cp = kCarryFirst + b;
  out += static_cast<char>(0xF0 | (cp >> 18));
  out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (cp & 0x3F));
}

void carry_bytes(std::string& out, std::string_view bytes) {
  for (const char b : bytes) carry_byte(out, static_cast<unsigned char>(b));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a backslash-u escape at `at`, or -1.
long escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int h = hex_value(text[i]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// Whether an escape pair for a character of the carried range starts at `at`.
bool escapes_carried_range(std::string_view text, std::size_t at) {
  const long low = escaped_unit(text, at + 6);
  return escaped_unit(text, at) == 0xDBFF && low >= 0xDF00 && low <= 0xDFFF;
}

// Whether the text needs the carrying pass: bytes that are not UTF-8, or a character of the carried range.
bool needs_carrying(std::string_view text) {
  if (!is_valid_utf8(text)) return true;
  if (text.find("\xF4\x8F") != std::string_view::npos) return true;
  for (std::size_t at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 1))
    if (escaped_unit(text, at) == 0xDBFF) return true;
  return false;
}

std::string carry_invalid(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool in_string = false;
  std::size_t at = 0;
  while (at < text.size()) {
    if (in_string && text[at] == '\\') {
      if (escapes_carried_range(text, at)) {
        const char32_t cp = 0x10000 + ((static_cast<char32_t>(escaped_unit(text, at)) - 0xD800) << 10) +
                            (static_cast<char32_t>(escaped_unit(text, at + 6)) - 0xDC00);
        const char bytes[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                               static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        carry_bytes(out, std::string_view(bytes, 4));
        at += 12;
        continue;
      }
      // Any other escape is copied whole here, so its second character is never read as a quote.
      const std::size_t n = std::min<std::size_t>(2, text.size() - at);
      out.append(text.substr(at, n));
      at += n;
      continue;
    }
    if (text[at] == '"') in_string = !in_string;
    const auto c = decode_char_at(text, at);
    const bool real = c.value != U'\uFFFD' || text.substr(at, 3) == "\xEF\xBF\xBD";
    if (real && c.value < kCarryFirst) {
      out.append(text.substr(at, c.length));
    } else {
      carry_bytes(out, text.substr(at, c.length));
    }
    at += c.length;
  }
  return out;
}

// The characters of text a joiner gave out (valid UTF-8): the bytes that start one, that is all but the
// continuation bytes (10xxxxxx), counted eight at a time.
std::uint64_t whole_chars(std::string_view t) {
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  std::uint64_t continuations = 0;
  std::size_t i = 0;
  for (std::uint64_t w; i + 8 <= t.size(); i += 8) {
    std::memcpy(&w, t.data() + i, 8);
    // Each byte's top bit where its next bit is clear (the shift moves no bit across bytes into a top bit);
    // the marks, one per byte, summed by a multiply into the top byte.
    continuations += (((w & ~(w << 1) & kHighs) >> 7) * 0x0101010101010101ull) >> 56;
  }
  for (; i < t.size(); ++i) continuations += (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80 ? 1 : 0;
  return t.size() - continuations;
}

// The length of an incomplete but so far well-formed sequence at the end of `s` (0 when none).
std::size_t incomplete_tail(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(s[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t need = 0;
    if (b >= 0xC2 && b <= 0xDF) need = 2;
    else if (b >= 0xE0 && b <= 0xEF) need = 3;
    else if (b >= 0xF0 && b <= 0xF4) need = 4;
    if (need == 0 || back >= need) return 0;
    // Check the second byte's narrower ranges, as the decoder will.
    if (back >= 2) {
      const auto c = static_cast<unsigned char>(s[n - back + 1]);
      if ((b == 0xE0 && c < 0xA0) || (b == 0xED && c > 0x9F) || (b == 0xF0 && c < 0x90) || (b == 0xF4 && c > 0x8F))
        return 0;
    }
    return back;
  }
  return 0;
}

}  // namespace

[[nodiscard]] Result<Json> parse_provider_json(std::string_view text, std::string_view what) {
  if (auto bounded = check_json_bounds(text); !bounded)
    return fail(LLMError::stream(fmt::format("{}: {}", what, bounded.error().detail())).with_failure(LLMError::Failure::BadAnswer));
  const std::string carried = needs_carrying(text) ? carry_invalid(text) : std::string();
  const std::string_view input = carried.empty() ? text : std::string_view(carried);
  // The text passed the size check; carrying makes it longer, not deeper.
  auto doc = parse_bounded_json(input, JsonLimits{.max_depth = kMaxJsonDepth, .max_bytes = input.size()});
  if (!doc)
    return fail(LLMError::stream(fmt::format("{} is not valid JSON: {}", what, sanitize_utf8(text.substr(0, 200))))
                    .with_failure(LLMError::Failure::BadAnswer));
  return doc;
}

std::string carried_text(std::string_view text) {
  return needs_carrying(text) ? carry_invalid(text) : std::string(text);
}

std::string restore_bytes(std::string_view text) {
  if (text.find(static_cast<char>(kCarryLead)) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) == kCarryLead && i + 3 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x8F &&
        (static_cast<unsigned char>(text[i + 2]) == 0xBC || static_cast<unsigned char>(text[i + 2]) == 0xBF ||
         static_cast<unsigned char>(text[i + 2]) == 0xBD || static_cast<unsigned char>(text[i + 2]) == 0xBE)) {
      const char32_t cp = ((static_cast<unsigned char>(text[i + 2]) & 0x3F) << 6) |
                          (static_cast<unsigned char>(text[i + 3]) & 0x3F);
      // The low 12 bits of U+10FFxx are 0xFxx: the carried byte is the low 8.
      if ((cp & 0xF00) == 0xF00) {
        out += static_cast<char>(cp & 0xFF);
        i += 4;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string Utf8Joiner::push(std::string_view bytes) {
  // Most pieces are whole text with nothing held before them: given out as they are.
  if (held_.empty() && incomplete_tail(bytes) == 0 && is_valid_utf8(bytes)) return std::string(bytes);
  std::string all = std::move(held_);
  held_.clear();
  all.append(bytes);
  const std::size_t tail = incomplete_tail(all);
  held_.assign(all, all.size() - tail, tail);
  all.resize(all.size() - tail);
  if (is_valid_utf8(all)) return all;
  return sanitize_utf8(all);
}

std::string Utf8Joiner::flush() {
  std::string out = held_.empty() ? std::string() : sanitize_utf8(held_);
  held_.clear();
  return out;
}

// ---- tool names --------------------------------------------------------------------------------------------

namespace {
constexpr std::size_t kMaxWireNameBytes = 64;

bool wire_char(char c) {
  return ascii::is_alnum(c) || c == '_' || c == '-';
}
}  // namespace

std::string plain_wire_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    if (name.substr(i, 2) == "::") {
      out += '_';
      i += 2;
      continue;
    }
    out += wire_char(name[i]) ? name[i] : '_';
    ++i;
  }
  if (out.empty()) out = "_";
  if (out.size() > kMaxWireNameBytes) out.resize(kMaxWireNameBytes);
  return out;
}

ToolNames::ToolNames(const std::optional<std::vector<ToolDefinition>>& tools) {
  if (!tools) return;
  for (const auto& t : *tools) {
    const std::string& name = t.function.name;
    if (out_.contains(name)) continue;
    std::string wire = plain_wire_name(name);
    // Two registry names with one plain form get numbered forms, so each maps back to its own tool.
    for (unsigned n = 2; back_.contains(wire); ++n) {
      const std::string suffix = fmt::format("_{}", n);
      std::string base = plain_wire_name(name);
      if (base.size() + suffix.size() > kMaxWireNameBytes) base.resize(kMaxWireNameBytes - suffix.size());
      wire = base + suffix;
    }
    out_.emplace(name, wire);
    back_.emplace(wire, name);
  }
}

std::string ToolNames::to_wire(std::string_view registry_name) const {
  if (auto it = out_.find(registry_name); it != out_.end()) return it->second;
  return plain_wire_name(registry_name);
}

bool ToolNames::renames(std::string_view registry_name) const {
  if (auto it = out_.find(registry_name); it != out_.end()) return it->second != registry_name;
  return plain_wire_name(registry_name) != registry_name;
}

std::string ToolNames::calls_key(const Json& message, std::string_view unnamed) const {
  std::string key;
  const Json* calls = message.is_object() ? wire::member(message, "tool_calls") : nullptr;
  if (calls == nullptr || !calls->is_array()) return key;
  for (const Json& call : *calls) {
    const Json* function = call.is_object() ? wire::member(call, "function") : nullptr;
    key += to_wire(function != nullptr && function->is_object() ? wire::string_member(*function, "name", unnamed) : unnamed);
    key += '\n';
  }
  return key;
}

std::string ToolNames::from_wire(std::string_view wire_name) const {
  if (auto it = back_.find(wire_name); it != back_.end()) return it->second;
  return std::string(wire_name);
}

// ---- decoder -----------------------------------------------------------------------------------------------

VelkorError ReplyDecoder::provider_error(std::uint16_t status, std::string message) {
  if (status != 0) return LLMError::api(status, std::move(message));
  return LLMError::stream(std::move(message));
}

void ReplyDecoder::emit(AssistantEvent event) {
  if (!std::holds_alternative<stream::Usage>(event) && !std::holds_alternative<stream::Done>(event)) ++content_events_;
  sink_(std::move(event));
}

void ReplyDecoder::text(std::string_view bytes) {
  recognised_ = true;
  std::string t = text_.push(bytes);
  if (t.empty()) return;
  content_seen_ = shown_ = true;
  text_chars_ += whole_chars(t);
  emit(stream::TextDelta{std::move(t)});
}

void ReplyDecoder::refusal(std::string_view bytes) {
  refused_ = true;
  text(bytes);
}

void ReplyDecoder::reasoning(std::string_view bytes) {
  recognised_ = true;
  std::string t = reasoning_.push(bytes);
  if (t.empty()) return;
  content_seen_ = shown_ = true;
  emit(stream::Reasoning{std::move(t)});
}

void ReplyDecoder::image(std::string_view url) {
  recognised_ = true;
  if (url.empty()) return;
  content_seen_ = true;
  emit(stream::ImageUrl{std::string(url)});
}

void ReplyDecoder::tool(PendingTool call) {
  recognised_ = true;
  content_seen_ = true;
  if (call.name.empty()) {
    VLOG_WARN("[{}] tool call without a name left out (id {})", protocol(), call.id);
    return;
  }
  if (call.id.empty()) {
    // Unique, so the call's result can be matched to it.
    call.id = "call_";
    for (char c : new_uuid_v4())
      if (c != '-') call.id += c;
  }
  std::string arguments = call.arguments.empty() ? std::string("{}") : sanitize_utf8(call.arguments);
  emit(stream::ToolUse{std::move(call.id), options_.tool_names.from_wire(call.name), std::move(arguments)});
}

void ReplyDecoder::set_finish(std::string_view reason) {
  recognised_ = true;
  if (reason == "length" || reason == "max_tokens" || reason == "max_output_tokens") finish_ = stream::FinishReason::Length;
  else if (reason == "refusal") finish_ = stream::FinishReason::Refusal;
  else if (reason == "content_filter" || reason == "sensitive") finish_ = stream::FinishReason::ContentFilter;
  else finish_ = stream::FinishReason::Complete;
}

void ReplyDecoder::flush_channels() {
  if (std::string t = reasoning_.flush(); !t.empty()) emit(stream::Reasoning{std::move(t)});
  if (std::string t = text_.flush(); !t.empty()) {
    text_chars_ += whole_chars(t);
    emit(stream::TextDelta{std::move(t)});
  }
}

Status ReplyDecoder::finish() {
  if (!recognised_)
    return fail(LLMError::stream(fmt::format(
        "the server answered without any {} event or answer: is the base URL one of a {} service (the path, the "
        "provider type)?",
        protocol(), protocol()))
                    .with_failure(LLMError::Failure::BadAnswer));
  if (auto s = check_end(); !s) return s;
  flush_channels();
  for (auto& call : open_tools()) tool(std::move(call));
  if (usage_) emit(*usage_);
  emit(stream::Done{end_reason()});
  return {};
}

stream::FinishReason ReplyDecoder::end_reason() const {
  // A refusal after part of an answer (the messages protocol's stop_reason) is a refusal still: the text
  // before it is the model's, and the answer ends refused, not cut for another try.
  if (refused_) return stream::FinishReason::Refusal;
  return finish_.value_or(stream::FinishReason::None);
}

bool ReplyDecoder::salvage() {
  flush_channels();
  std::vector<PendingTool> whole;
  for (auto& call : open_tools())
    if (!call.name.empty() && (call.arguments.empty() || accepts_bounded_json(call.arguments))) whole.push_back(std::move(call));
  if (text_chars_ == 0 && whole.empty()) return false;
  const std::uint64_t calls = whole.size();
  for (auto& call : whole) tool(std::move(call));
  emit(stream::Salvaged{text_chars_, calls});
  if (usage_) emit(*usage_);
  emit(stream::Done{stream::FinishReason::None});
  return true;
}

std::unique_ptr<ReplyDecoder> make_reply_decoder(TransportKind kind, const EventCallback& sink,
                                                 DecodeOptions options) {
  switch (kind) {
    case TransportKind::Responses: return std::make_unique<responses::ResponsesDecoder>(sink, std::move(options));
    case TransportKind::Anthropic: return std::make_unique<anthropic::MessagesDecoder>(sink, std::move(options));
    case TransportKind::ChatCompletions: break;
  }
  return std::make_unique<chat::ChatDecoder>(sink, std::move(options));
}

[[nodiscard]] Result<std::vector<AssistantEvent>> decode_reply(TransportKind kind, std::string_view body, bool event_stream,
                                                 DecodeOptions options) {
  std::vector<AssistantEvent> events;
  const EventCallback sink = [&](AssistantEvent e) { events.push_back(std::move(e)); };
  auto decoder = make_reply_decoder(kind, sink, std::move(options));
  Status s;
  if (event_stream) {
    sse::EventReader reader;
    const sse::EventHandler on_event = [&](std::string_view name, std::string_view data) {
      return decoder->complete() ? Status{} : decoder->event(name, data);
    };
    s = reader.feed(body, on_event);
    if (s) s = reader.finish(on_event);
  } else {
    s = decoder->whole(body);
  }
  if (s) s = decoder->finish();
  if (!s) return std::unexpected(std::move(s.error()));
  return events;
}

}  // namespace velkor::llm
