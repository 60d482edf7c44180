#include "agent/tool_routing.hpp"

#include <chrono>

#include "text/unicode.hpp"
#include "utils/log.hpp"

namespace velkor::agent {
namespace {

// Calls the sink once per line: line feeds split, a carriage return before one is dropped, and a final
// line feed ends the last line rather than starting an empty one.
void replay_lines(const std::string& text, bool is_stderr, const OutputSink& sink) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool has_feed = end != std::string::npos;
    if (!has_feed) end = text.size();
    std::size_t stop = end;
    if (has_feed && stop > start && text[stop - 1] == '\r') --stop;
    sink(text.substr(start, stop - start), is_stderr);
    start = has_feed ? end + 1 : end;
  }
}

std::string model_facing_name(std::string_view registered) {
  std::string out;
  for (std::size_t i = 0; i < registered.size(); ++i) {
    if (registered.compare(i, 2, "::") == 0) {
      out += '_';
      ++i;
    } else {
      out += registered[i];
    }
  }
  return out;
}

bool is_action_id_stop(char32_t c) { return text::is_white_space(c) || c == U'，' || c == U'。' || c == U'、'; }

}  // namespace

ToolResult execute_tool_only(const ToolServices& tools, std::string_view tool_name, const Json& arguments,
                             OutputSink sink, EventEmitter* emitter, VisionBannerLatch& latch, const Clock& clock) {
  log::event(log::Level::Info, VLOG_HERE, "tool execution start", {{"tool", tool_name}});
  const tools::ToolDeclaration declared = tools.declared(tool_name);
  if (emitter != nullptr && declared.hud == tools::HudReport::Everywhere) {
    emitter->emit(events::HudUpdate{.text = std::string(tool_name) + "…", .phase = "running", .step_kind = std::nullopt});
  }
  const auto started = clock.now();

  ToolCallOutcome outcome = tools.execute(tool_name, arguments);
  if (!outcome) {
    // The vision tool fails with its error text (a key refused, a balance used up): the banner reads it
    // as it reads a failed result.
    ToolResult failed = ToolResult::failure(std::move(outcome.error()));
    if (declared.role == tools::LoopRole::Vision) maybe_emit_vision_banner(emitter, failed, tools, latch);
    return failed;
  }
  ToolResult result = std::move(*outcome);

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started);
  log::event(log::Level::Info, VLOG_HERE, "tool execution end",
             {{"tool", tool_name}, {"duration_ms", static_cast<std::uint64_t>(elapsed.count())},
              {"success", result.success}});

  if (declared.role == tools::LoopRole::Vision) maybe_emit_vision_banner(emitter, result, tools, latch);

  if (sink) {
    if (result.output) replay_lines(*result.output, false, sink);
    if (result.error) replay_lines(*result.error, true, sink);
  }
  return result;
}

OutputSink output_line_forwarder(std::string call_id, std::shared_ptr<EventEmitter> emitter) {
  return [call_id = std::move(call_id), emitter = std::move(emitter)](std::string line, bool is_stderr) {
    if (emitter) emitter->emit(events::ToolOutputLine{.call_id = call_id, .line = std::move(line), .is_stderr = is_stderr});
  };
}

void maybe_emit_vision_banner(EventEmitter* emitter, const ToolResult& result, const ToolServices& tools,
                              VisionBannerLatch& latch) {
  if (result.success) {
    latch.rearm();
    return;
  }
  if (!result.error) return;
  const std::uint32_t category = tools.classify_vision_error_text(*result.error);
  if ((category != kVisionAuthFailure && category != kVisionBillingFailure) || emitter == nullptr) return;
  if (!latch.claim()) return;
  std::optional<std::string> banner = tools.vision_banner_message(category);
  if (!banner) return;
  emitter->emit(events::Warning{.code = "vision_auth_billing", .message = std::move(*banner), .attempt = std::nullopt,
                                .max_attempts = std::nullopt});
}

ToolCategories::ToolCategories(std::span<const std::pair<std::string, ToolCategory>> declared) {
  for (const auto& [name, category] : declared) by_name_[name] = category;
  // Aliases second, so a tool registered under the alias text itself keeps its own category.
  for (const auto& [name, category] : declared) {
    if (name.find("::") != std::string::npos) by_name_.try_emplace(model_facing_name(name), category);
  }
}

ToolCategory ToolCategories::categorize_tool(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  return it == by_name_.end() ? ToolCategory::General : it->second;
}

std::optional<std::string_view> category_label(ToolCategory category) {
  switch (category) {
    case ToolCategory::FileAccess: return "文件读写";
    case ToolCategory::WebSearch: return "网络搜索";
    case ToolCategory::SystemAutomation: return "系统命令与桌面";
    case ToolCategory::General: break;
  }
  return std::nullopt;
}

std::optional<std::string> extract_action_id(std::string_view text) {
  constexpr std::string_view kMarker = "action_id=";
  for (std::size_t at = text.find(kMarker); at != std::string_view::npos; at = text.find(kMarker, at + 1)) {
    const std::size_t begin = at + kMarker.size();
    std::size_t end = begin;
    while (end < text.size()) {
      const text::DecodedChar c = text::decode_at(text, end);
      if (is_action_id_stop(c.value)) break;
      end += c.length;
    }
    if (end > begin) return std::string(text.substr(begin, end - begin));
  }
  return std::nullopt;
}

}  // namespace velkor::agent
