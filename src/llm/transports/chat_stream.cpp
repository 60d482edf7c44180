#define VLOG_TARGET "velkor::transports::chat_completions::transport"

#include "llm/transports/chat_stream.hpp"

#include "llm/transports/wire.hpp"
#include "text/unicode.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"
#include "utils/uuid.hpp"

namespace velkor::llm::chat {

namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Unicode white space off both ends; the common ASCII case without decoding.
std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80))
    return text::trim(s);
  return s;
}

}  // namespace

bool SseByteBuffer::accept(std::string_view line) {
  if (is_valid_utf8(line)) return true;
  log::event(log::Level::Warn, VLOG_HERE, "SSE 行含非法 UTF-8，已跳过该行（不使用替换字符）",
             {{"valid_up_to", wire::utf8_valid_up_to(line)}, {"line_bytes", line.size()}});
  return false;
}

std::vector<std::string> SseByteBuffer::feed(std::string_view bytes) {
  std::vector<std::string> out;
  feed_lines(bytes, [&](std::string_view line) {
    out.emplace_back(line);
    return true;
  });
  return out;
}

std::optional<std::string_view> data_payload(std::string_view line) {
  line = trim_ws(line);
  if (line.size() < 5 || !line.starts_with("data:")) return std::nullopt;
  return trim_ws(line.substr(5));
}

stream::Usage read_usage(const Json& usage, std::string_view cache_hit_field) {
  stream::Usage u;
  u.prompt_tokens = wire::usage_count(wire::member(usage, "prompt_tokens"));
  u.completion_tokens = wire::usage_count(wire::member(usage, "completion_tokens"));
  if (!cache_hit_field.empty()) {
    u.cached_tokens = wire::usage_count(wire::member(usage, cache_hit_field));
  } else if (const Json* details = wire::member(usage, "prompt_tokens_details")) {
    u.cached_tokens = wire::usage_count(wire::member(*details, "cached_tokens"));
  }
  return u;
}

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

std::string synthesized_tool_id() {
  std::string id = "call_";
  for (char c : new_uuid_v4())
    if (c != '-') id += c;
  return id;
}

// ---- live attempt ------------------------------------------------------------------------------------------

StreamAccumulator::StreamAccumulator(std::string_view cache_hit_field, const EventCallback& on_event,
                                     const Clock& clock)
    : cache_hit_field_(cache_hit_field), on_event_(on_event), clock_(clock), last_content_(clock.now()) {}

bool StreamAccumulator::handle_line(std::string_view line) {
  const auto payload = data_payload(line);
  if (!payload) return false;
  if (*payload == "[DONE]") return true;
  read_chunk(*payload, cache_hit_field_, *this);
  return false;
}

bool StreamAccumulator::after_lines() const {
  return pending_usage_ && (pending_usage_->prompt_tokens != 0 || pending_usage_->completion_tokens != 0) &&
         finish_seen_;
}

void StreamAccumulator::finish_reason(std::string_view reason) {
  finish_seen_ = true;
  if (reason == "length") finish_length_ = true;
}

void StreamAccumulator::reasoning(std::string_view fragment) {
  reasoning_seen_ = true;
  touch();
  on_event_(stream::Reasoning{std::string(fragment)});
}

void StreamAccumulator::text(std::string_view fragment) {
  text_seen_ = true;
  text_chars_ += char_count(fragment);
  touch();
  on_event_(stream::TextDelta{std::string(fragment)});
}

void StreamAccumulator::image(std::string_view url) {
  if (url.empty()) return;
  VLOG_INFO("[IMAGE] model generated image: {}", wire::loggable_url(url));
  touch();
  on_event_(stream::ImageUrl{std::string(url)});
}

void StreamAccumulator::tool_calls(std::span<const ToolFragment> fragments) {
  for (const auto& f : fragments)
    if (tools_.merge(f.index, f.id, f.name, f.arguments)) touch();
}

void StreamAccumulator::message_reasoning(std::string_view whole) {
  // A final message repeating reasoning that was streamed adds nothing.
  if (!reasoning_seen_) {
    touch();
    on_event_(stream::Reasoning{std::string(whole)});
  }
  if (!whole.empty()) reasoning_seen_ = true;
}

void StreamAccumulator::emit_tool(std::string id, const std::string& name, const std::string& arguments) {
  if (id.empty()) id = synthesized_tool_id();
  on_event_(stream::ToolUse{std::move(id), name, arguments.empty() ? std::string("{}") : arguments});
}

void StreamAccumulator::normal_ending() {
  for (std::uint64_t index : tools_.order()) {
    const auto& call = tools_.at(index);
    if (!call.name.empty()) emit_tool(call.id, call.name, call.arguments);
  }
  if (pending_usage_) on_event_(*pending_usage_);
  if (finish_length_) {
    if (text_seen_ || !tools_.order().empty()) {
      VLOG_DEBUG("[STREAM] finish_reason=length (text={} chars, tools={})", text_chars_, tools_.order().size());
    } else {
      VLOG_WARN(
          "[STREAM] finish_reason=length with NO text/tool output — thinking exhausted max_tokens. Consider raising "
          "the model's max_tokens in providers.toml (ModelEntry.max_tokens).");
    }
  }
  on_event_(stream::Done{});
}

SalvageSelection StreamAccumulator::salvage_selection() const {
  SalvageSelection s;
  for (std::uint64_t index : tools_.order()) {
    const auto& call = tools_.at(index);
    const bool whole = call.arguments.empty() || Json::accept(call.arguments);
    if (!call.name.empty() && whole) s.complete.push_back({call.id, call.name, call.arguments});
  }
  s.incomplete = tools_.order().size() - s.complete.size();
  return s;
}

void StreamAccumulator::salvage_ending(SalvageSelection selection) {
  const std::uint64_t calls = selection.complete.size();
  for (auto& call : selection.complete) emit_tool(std::move(call.id), call.name, call.arguments);
  on_event_(stream::Salvaged{text_chars_, calls});
  if (pending_usage_) on_event_(*pending_usage_);
  on_event_(stream::Done{});
}

// ---- whole reply -------------------------------------------------------------------------------------------

namespace {

class WholeReply final : public ChunkSink {
 public:
  std::vector<StreamEvent> events;
  std::string reasoning_text;
  std::string text_;
  ToolCallTable tools;
  std::vector<std::string> images;

  void finish_reason(std::string_view) override {}
  void reasoning(std::string_view fragment) override { reasoning_text.append(fragment); }
  void text(std::string_view fragment) override { text_.append(fragment); }
  void image(std::string_view url) override { images.emplace_back(url); }
  void tool_calls(std::span<const ToolFragment> fragments) override {
    if (log::enabled(log::Level::Debug, VLOG_TARGET)) {
      Json array = Json::array();
      for (const auto& f : fragments)
        array.push_back(Json{{"index", f.index}, {"id", f.id}, {"function", {{"name", f.name}, {"arguments", f.arguments}}}});
      VLOG_DEBUG("[SSE] tool_calls in delta: {}", dump_compact(array));
    }
    for (const auto& f : fragments) tools.merge(f.index, f.id, f.name, f.arguments);
  }
  void message_reasoning(std::string_view whole) override { reasoning_text.append(whole); }
  void usage(const stream::Usage& usage) override { events.emplace_back(usage); }
};

}  // namespace

Result<std::vector<StreamEvent>> parse_sse(std::string_view text, std::string_view cache_hit_field,
                                           const CancelFlag* cancel) {
  WholeReply reply;
  bool cancelled = false;
  wire::for_each_line(text, [&](std::string_view line) {
    if (cancelled || (cancel != nullptr && cancel->is_cancelled())) {
      cancelled = true;
      return;
    }
    const auto payload = data_payload(line);
    if (!payload || *payload == "[DONE]") return;
    read_chunk(*payload, cache_hit_field, reply);
  });
  if (cancelled) return fail(LLMError::cancelled());

  const std::string_view tag = cancel != nullptr ? "[SSE-Cancel]" : "[SSE]";
  auto& events = reply.events;
  if (!reply.reasoning_text.empty()) {
    VLOG_INFO("{} Reasoning captured ({} chars): {}...", tag, char_count(reply.reasoning_text),
              take_chars(reply.reasoning_text, 80));
    events.emplace_back(stream::Reasoning{std::move(reply.reasoning_text)});
  } else {
    VLOG_INFO("{} No reasoning_content in response", tag);
  }
  if (const std::string_view trimmed = text::trim(reply.text_); !trimmed.empty()) {
    VLOG_DEBUG("[SSE] TextDelta ({} chars): {}...", char_count(trimmed), take_chars(trimmed, 80));
    events.emplace_back(stream::TextDelta{std::string(trimmed)});
  }
  std::size_t tool_uses = 0;
  for (std::uint64_t index : reply.tools.order()) {
    const auto& call = reply.tools.at(index);
    if (call.name.empty()) continue;
    const std::string arguments = call.arguments.empty() ? "{}" : call.arguments;
    VLOG_DEBUG("[SSE] ToolUse: name={}, args_len={}, args_preview={}", call.name, arguments.size(),
               take_chars(arguments, 100));
    events.emplace_back(
        stream::ToolUse{call.id.empty() ? synthesized_tool_id() : call.id, call.name, arguments});
    ++tool_uses;
  }
  for (auto& url : reply.images) {
    VLOG_INFO("[SSE] ImageUrl: {}", wire::loggable_url(url));
    events.emplace_back(stream::ImageUrl{std::move(url)});
  }
  events.emplace_back(stream::Done{});
  VLOG_DEBUG("[SSE] parse_sse done: {} total events, {} ToolUse events", events.size(), tool_uses);
  return std::move(events);
}

}  // namespace velkor::llm::chat
