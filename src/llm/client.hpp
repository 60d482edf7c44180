#pragma once
// The model client every caller of a language model uses: one shared transport behind the one call.

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "llm/transport.hpp"

namespace velkor::llm {

class ApiClient {
 public:
  virtual ~ApiClient() = default;
  // The one model call: events reach `on_event` as their bytes arrive; a stop request ends the call with
  // the cancelled error; a retried attempt that already showed output emits Restart first.
  [[nodiscard]] virtual Status call(const MessageRequest& request, std::stop_token stop, const EventCallback& on_event) const = 0;
  virtual std::string_view model_name() const = 0;
  virtual ProviderKind provider_kind() const = 0;
  virtual std::string_view provider_name() const = 0;
  // Whether the client's wire protocol carries sound in a request; the model must also hear it.
  virtual bool takes_audio_input() const { return false; }

  // The events of call() in a list (after Restart events are applied).
  [[nodiscard]] Result<std::vector<AssistantEvent>> collect(const MessageRequest& request, std::stop_token stop = {}) const;
};

class LlmClient final : public ApiClient {
 public:
  // The client of `transport`: its model, its kind (Minimax when it reports none) and no provider name.
  static LlmClient with_transport_arc(std::shared_ptr<const Transport> transport);

  [[nodiscard]] Status call(const MessageRequest& request, std::stop_token stop, const EventCallback& on_event) const override;

  std::string_view model_name() const override { return model_name_; }
  ProviderKind provider_kind() const override { return provider_kind_; }
  std::string_view provider_name() const override { return provider_name_; }
  bool takes_audio_input() const override { return transport_ != nullptr && transport_->takes_audio_input(); }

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
