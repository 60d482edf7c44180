// Implements the parts of the client that do not depend on a wire protocol: gathering a call's
// events into a list, and forwarding a call to the shared transport.
#define VLOG_TARGET "velkor::llm::client"

#include "llm/client.hpp"

#include "utils/log.hpp"

namespace velkor::llm {

Result<std::vector<AssistantEvent>> ApiClient::collect(const MessageRequest& request, std::stop_token stop) const {
  std::vector<AssistantEvent> events;
  auto status = call(request, std::move(stop), [&](AssistantEvent e) { events.push_back(std::move(e)); });
  // A failed call returns only its error; events gathered before the failure are dropped with the
  // list.
  if (!status) return std::unexpected(std::move(status.error()));
  return without_restarted(std::move(events));
}

LlmClient LlmClient::with_transport_arc(std::shared_ptr<const Transport> transport) {
  const ProviderKind kind = transport->provider_kind().value_or(ProviderKind::Minimax);
  // The name is copied out first because the transport is moved away in the next statement.
  std::string model(transport->model());
  return LlmClient(std::move(model), std::move(transport), kind);
}

Status LlmClient::call(const MessageRequest& request, std::stop_token stop, const EventCallback& on_event) const {
  VLOG_INFO("[CALL] model={} provider={}", model_name_, provider_name_);
  return transport_->call(request, std::move(stop), on_event);
}

}  // namespace velkor::llm
