#define VLOG_TARGET "velkor::llm::client"

#include "llm/client.hpp"

#include "utils/log.hpp"

namespace velkor::llm {

namespace {

std::vector<AssistantEvent> convert_all(std::vector<StreamEvent> events) {
  std::vector<AssistantEvent> out;
  out.reserve(events.size());
  for (auto& e : events) out.push_back(to_assistant_event(std::move(e)));
  return out;
}

}  // namespace

LlmClient LlmClient::with_transport_arc(std::shared_ptr<const Transport> transport) {
  const ProviderKind kind = transport->provider_kind().value_or(ProviderKind::Minimax);
  std::string model(transport->model());
  return LlmClient(std::move(model), std::move(transport), kind);
}

Result<std::vector<AssistantEvent>> LlmClient::stream_async(MessageRequest request) const {
  VLOG_INFO("=== stream_async (Transport layer) ===");
  VLOG_INFO("Model: {}", model_name_);
  auto events = transport_->stream(std::move(request));
  if (!events) return std::unexpected(std::move(events.error()));
  return convert_all(std::move(*events));
}

Result<std::vector<AssistantEvent>> LlmClient::stream(MessageRequest request) const {
  return stream_async(std::move(request));
}

Result<std::vector<AssistantEvent>> LlmClient::stream_with_cancellation(MessageRequest request,
                                                                       const CancelFlag& cancel) const {
  auto events = transport_->stream_with_cancellation(std::move(request), cancel);
  if (!events) return std::unexpected(std::move(events.error()));
  auto out = convert_all(std::move(*events));
  for (const auto& e : out)
    if (std::holds_alternative<stream::Cancelled>(e)) return fail(LLMError::cancelled());
  return out;
}

Status LlmClient::stream_with_emitter(MessageRequest request, const CancelFlag& cancel, EventCallback on_event) const {
  return transport_->stream_with_emitter(std::move(request), cancel, std::move(on_event));
}

}  // namespace velkor::llm
