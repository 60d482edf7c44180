#include "runtime/model_stream.hpp"

#include <fmt/format.h>

#include <mutex>
#include <stop_token>

#include "agent/stream_processing.hpp"
#include "llm/client.hpp"
#include "llm/providers/registry.hpp"
#include "utils/overloaded.hpp"

namespace velkor::runtime {

namespace {

void emit(agent::EventEmitter* emitter, agent::VelkorEvent event) {
  if (emitter != nullptr) emitter->emit(event);
}

}  // namespace

Result<StreamedReply> stream_reply(const llm::ApiClient& client, const MessageRequest& request, const RunCtx& run,
                                   const StreamSettings& settings, const Clock& clock) {
  StreamedReply reply;
  std::mutex mutex;  // the client may deliver events on a thread of its own
  std::atomic<std::uint32_t> think_depth{0};
  reply.started = clock.now();

  // The call's own stop: the run's stop, or a pause that cuts the reply.
  std::stop_source cut;
  const std::stop_callback forward(run.stop_token(), [&cut] { cut.request_stop(); });
  bool paused = false;
  bool tool_seen = false;

  auto on_event = [&](AssistantEvent event) {
    std::lock_guard lock(mutex);
    if (paused) return;
    tool_seen = tool_seen || std::holds_alternative<stream::ToolUse>(event);
    const bool token = std::holds_alternative<stream::TextDelta>(event) || std::holds_alternative<stream::Reasoning>(event);
    if (token && !reply.first_token) reply.first_token = clock.now();
    std::visit(Overloaded{
                   [&](const stream::TextDelta& d) {
                     if (settings.text_break_pending != nullptr && settings.text_break_pending->exchange(false)) {
                       agent::emit_text_break(settings.emitter, settings.from_task);
                     }
                     if (agent::route_stream_text_delta(d.text, think_depth, settings.extra_tags, settings.emitter,
                                                        settings.from_task) &&
                         settings.visible_text_streamed != nullptr) {
                       settings.visible_text_streamed->store(true);
                     }
                   },
                   [&](const stream::Reasoning& r) {
                     emit(settings.emitter, agent::events::LlmTextDelta{r.text, true, settings.from_task});
                   },
                   [&](const stream::ImageUrl& i) { emit(settings.emitter, agent::events::ImageGenerated{i.url}); },
                   [&](const stream::Notice& n) {
                     emit(settings.emitter, agent::events::Warning{"connection_status", n.text, std::nullopt, std::nullopt});
                   },
                   [&](const stream::Salvaged& s) {
                     emit(settings.emitter,
                          agent::events::Warning{"stream_truncated",
                                                 fmt::format("响应传输中断，已保留 {} 字符内容与 {} 条工具调用", s.text_chars,
                                                             s.tool_calls),
                                                 std::nullopt, std::nullopt});
                   },
                   [&](const auto&) {}},
               event);
    if (std::holds_alternative<stream::Restart>(event)) {
      // The client retries an attempt whose output was shown: what came before is void.
      reply.events.clear();
      reply.first_token.reset();
      think_depth = 0;
      return;
    }
    reply.events.push_back(std::move(event));
    // A tool call that has begun is left to finish: the pause then holds at the tool boundary.
    if (token && !tool_seen && settings.pause_flag != nullptr && settings.pause_flag->load()) {
      paused = true;
      cut.request_stop();
    }
  };

  Status status = client.call(request, cut.get_token(), on_event);
  std::lock_guard lock(mutex);
  reply.ended = clock.now();
  // Cut, the call may still end well (the rest had already arrived and was dropped) or as cancelled.
  if (paused && !run.stop_requested()) {
    reply.events.emplace_back(stream::Cancelled{});
    reply.paused = true;
    return reply;
  }
  if (!status) {
    if (settings.partial_events != nullptr) *settings.partial_events = std::move(reply.events);
    return std::unexpected(std::move(status).error());
  }
  return reply;
}

std::vector<std::string> extra_tool_tags(const llm::ApiClient& client) {
  // The built-in table is fixed for the life of the program.
  static const llm::ProviderRegistry kBuiltin = llm::ProviderRegistry::builtin();
  std::vector<std::string> tags;
  if (auto provider = kBuiltin.get(client.provider_kind().id())) {
    for (std::string_view tag : provider->quirks().extra_tool_tags) tags.emplace_back(tag);
  }
  return tags;
}

}  // namespace velkor::runtime
