#include "agent/stream_processing.hpp"

#include <type_traits>
#include <unordered_set>
#include <utility>

#include "core/bounded_json.hpp"
#include "text/model_text.hpp"
#include "text/unicode.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"
#include "utils/uuid.hpp"

namespace velkor::agent {
namespace {

constexpr std::size_t kRawPreviewChars = 200;

// The native call being assembled. The name outlives a completed call: a following fragment without a
// name continues under the last name.
struct NativeCall {
  std::string id;
  std::string provider_id;  // the id the fragments carry; differs from `id` when that had to be replaced
  std::string name;
  std::string arguments;
  bool open = false;
};

class ReplyBuilder {
 public:
  explicit ReplyBuilder(std::span<const std::string> extra_tags) : extra_tags_(extra_tags) {}

  void on(stream::TextDelta&& e) { text_ += e.text; }
  void on(stream::Reasoning&& e) { reasoning_ += e.text; }
  void on(stream::ToolUse&& e) {
    if (call_.open && !e.id.empty() && e.id == call_.provider_id) {
      if (!e.name.empty()) call_.name = std::move(e.name);
      call_.arguments += e.arguments;
      return;
    }
    complete_native_call();
    // Two calls under one id could not be told apart by their results in the conversation: a call without
    // an id, or with the id of a call already completed in this reply, gets a fresh one.
    call_.provider_id = std::move(e.id);
    call_.id = call_.provider_id.empty() || used_ids_.contains(call_.provider_id) ? "call_" + new_uuid_v4()
                                                                                  : call_.provider_id;
    if (!e.name.empty()) call_.name = std::move(e.name);
    call_.arguments = std::move(e.arguments);
    call_.open = true;
  }
  void on(stream::Usage&& e) { result_.usage = e; }
  void on(stream::Done&& e) {
    result_.finish = e.finish;
    finish(true);
  }
  void on(stream::Cancelled&&) { finish(false); }
  void on(stream::ImageUrl&&) {}
  void on(stream::Notice&&) {}
  void on(stream::Salvaged&&) {}
  // A retried answer starts again: what the failed attempt showed is no part of it.
  void on(stream::Restart&&) { *this = ReplyBuilder(extra_tags_); }

  ProcessEventsResult take() && { return std::move(result_); }

 private:
  // A cancelled reply keeps what arrived but is not searched for calls written as text: a cut-off answer
  // may hold half a call.
  void finish(bool complete) {
    text::ThinkSplit split = text::extract_think_blocks(text_);
    text_.clear();
    std::string reasoning = std::exchange(reasoning_, {});
    if (!split.reasoning.empty()) {
      reasoning = reasoning.empty() ? std::move(split.reasoning) : reasoning + "\n" + split.reasoning;
    }
    if (complete && !reasoning.empty()) reasoning = text::strip_xml_block(reasoning, "<think", "</think>");

    std::string visible = std::move(split.visible);
    std::vector<TextToolCall> text_calls;
    if (complete) {
      TextToolCallExtraction extracted = extract_tool_calls_from_text_with_tags(visible, extra_tags_);
      visible = std::move(extracted.text);
      text_calls = std::move(extracted.calls);
    }
    const std::string stripped = text::strip_tool_xml_tags_with_extra(visible, extra_tags_);
    std::string cleaned = text::clean_tag_remnants(text::trim(stripped), extra_tags_);

    if (!cleaned.empty() || !reasoning.empty()) {
      std::optional<std::string> kept_reasoning;
      if (!reasoning.empty()) kept_reasoning = std::move(reasoning);
      result_.blocks.push_back(session::ContentBlock::text(std::move(cleaned), std::move(kept_reasoning)));
    }
    // A text call's number counts within its answer only, so every answer's first call would be
    // "text-call-1": the conversation would pair a call the user stopped with an earlier answer's result
    // and leave it unanswered in every later request. Each gets an id of its own, as a native call
    // without one does.
    for (TextToolCall& call : text_calls) {
      add_tool_use("text-call-" + new_uuid_v4(), std::move(call.name), std::move(call.input));
    }
    complete_native_call();
  }

  void complete_native_call() {
    if (!call_.open) return;
    call_.open = false;
    Json input;
    if (auto parsed = parse_json(call_.arguments)) {
      input = std::move(*parsed);
    } else {
      // The model's arguments are kept whole so the tool can report what was wrong with them.
      VLOG_WARN("[common] JSON parse failed for tool '{}': {}. Preview: {}...", call_.name, parsed.error().detail(),
                take_chars(call_.arguments, kRawPreviewChars));
      input = Json{{"__raw", call_.arguments}};
    }
    add_tool_use(call_.id, call_.name, std::move(input));
  }

  void add_tool_use(std::string id, std::string name, Json input) {
    used_ids_.insert(id);
    result_.blocks.push_back(session::ContentBlock::tool_use(std::move(id), std::move(name), std::move(input)));
  }

  std::span<const std::string> extra_tags_;
  std::string text_;
  std::string reasoning_;
  NativeCall call_;
  std::unordered_set<std::string> used_ids_;
  ProcessEventsResult result_;
};

}  // namespace

ProcessEventsResult process_events(std::vector<AssistantEvent> events, std::span<const std::string> extra_tags) {
  ReplyBuilder builder(extra_tags);
  for (AssistantEvent& event : events) {
    std::visit([&builder](auto&& e) { builder.on(std::move(e)); }, std::move(event));
  }
  return std::move(builder).take();
}

std::vector<ToolCall> extract_tool_calls(std::span<const session::ContentBlock> blocks) {
  std::vector<ToolCall> calls;
  std::unordered_set<std::string> seen;
  for (const session::ContentBlock& block : blocks) {
    const auto* use = block.get_if<session::ContentBlock::ToolUse>();
    if (use == nullptr || use->input.is_null()) continue;
    if (!seen.insert(use->name + ":" + std::string(use->input.text())).second) continue;
    calls.push_back(ToolCall{use->id, use->name, use->input.value()});
  }
  return calls;
}

TextToolCallExtraction extract_tool_calls_from_text_with_tags(std::string_view text,
                                                              std::span<const std::string> extra_tags) {
  std::string work(text);
  std::vector<TextToolCall> calls;
  std::vector<std::string> tags{"tool_call"};
  tags.insert(tags.end(), extra_tags.begin(), extra_tags.end());

  // One forward pass per tag, copying what lies between blocks: searching again from the start and erasing
  // each block in place made a reply of many blocks cost the square of its length.
  for (const std::string& tag : tags) {
    const std::string open = "<" + tag + ">";
    const std::string close = "</" + tag + ">";
    const std::string_view current(work);
    std::string kept;
    std::size_t from = 0;
    for (;;) {
      const std::size_t start = current.find(open, from);
      if (start == std::string_view::npos) break;
      const std::size_t body = start + open.size();
      const auto closing = text::close_tag_search(current.substr(body), close);
      if (!closing) break;

      const std::string_view content = text::trim(current.substr(body, closing->start));
      if (auto parsed = parse_json(content); parsed && parsed->is_object()) {
        const auto name = parsed->find("name");
        const auto arguments = parsed->find("arguments");
        if (name != parsed->end() && name->is_string() && !name->get_ref<const std::string&>().empty()) {
          calls.push_back(TextToolCall{"text-call-" + std::to_string(calls.size() + 1), name->get<std::string>(),
                                       arguments != parsed->end() ? *arguments : Json(nullptr)});
        }
      }
      kept.append(current.substr(from, start - from));
      from = body + closing->start + closing->length;
    }
    if (from == 0) continue;  // no block of this tag: the text stays as it is
    kept.append(current.substr(from));
    work = std::move(kept);
  }
  return TextToolCallExtraction{std::string(text::trim(work)), std::move(calls)};
}

bool route_stream_text_delta(std::string_view delta, std::atomic<std::uint32_t>& think_depth,
                             std::span<const std::string> extra_tags, EventEmitter* emitter, bool from_task) {
  text::TextDelta split = text::process_text_delta(delta, think_depth, extra_tags);
  if (emitter == nullptr) return false;
  if (split.reasoning) {
    emitter->emit(events::LlmTextDelta{.text = std::move(*split.reasoning), .is_thinking = true, .from_task = from_task});
  }
  if (split.visible.empty()) return false;
  emitter->emit(events::LlmTextDelta{.text = std::move(split.visible), .is_thinking = false, .from_task = from_task});
  return true;
}

void emit_text_break(EventEmitter* emitter, bool from_task) {
  if (emitter != nullptr) emitter->emit(events::LlmTextDelta{.text = "\n", .is_thinking = false, .from_task = from_task});
}

}  // namespace velkor::agent
