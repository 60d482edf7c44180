#pragma once
// The model client every caller of a language model uses. LlmClient wraps one shared transport, turns its
// events into the caller's AssistantEvents and a cancelled answer into the error "Request cancelled by user".

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "llm/transport.hpp"

namespace velkor::llm {

class ApiClient {
 public:
  virtual ~ApiClient() = default;
  virtual Result<std::vector<AssistantEvent>> stream(MessageRequest request) const = 0;
  virtual Result<std::vector<AssistantEvent>> stream_with_cancellation(MessageRequest request,
                                                                      const CancelFlag& cancel) const = 0;
  virtual Status stream_with_emitter(MessageRequest request, const CancelFlag& cancel, EventCallback on_event) const = 0;
  virtual std::string_view model_name() const = 0;
  virtual ProviderKind provider_kind() const = 0;
  virtual std::string_view provider_name() const = 0;
};

class LlmClient final : public ApiClient {
 public:
  // The client of `transport`: its model, its kind (Minimax when it reports none) and no provider name.
  static LlmClient with_transport_arc(std::shared_ptr<const Transport> transport);

  // The body of stream(); also called directly by the model connection test.
  Result<std::vector<AssistantEvent>> stream_async(MessageRequest request) const;

  Result<std::vector<AssistantEvent>> stream(MessageRequest request) const override;
  // Fails with Cancelled, dropping every event, when the answer holds a Cancelled event.
  Result<std::vector<AssistantEvent>> stream_with_cancellation(MessageRequest request,
                                                              const CancelFlag& cancel) const override;
  // Forwarded to the transport unchanged.
  Status stream_with_emitter(MessageRequest request, const CancelFlag& cancel, EventCallback on_event) const override;

  std::string_view model_name() const override { return model_name_; }
  ProviderKind provider_kind() const override { return provider_kind_; }
  std::string_view provider_name() const override { return provider_name_; }

  // The name of the configuration segment the client was built for (set by the client factory).
  void set_provider_name(std::string name) { provider_name_ = std::move(name); }
  const std::shared_ptr<const Transport>& transport() const { return transport_; }

 private:
  LlmClient(std::string model, std::shared_ptr<const Transport> transport, ProviderKind kind)
      : model_name_(std::move(model)), transport_(std::move(transport)), provider_kind_(kind) {}

  std::string model_name_;
  std::string provider_name_;
  std::shared_ptr<const Transport> transport_;
  ProviderKind provider_kind_;
};

}  // namespace velkor::llm
