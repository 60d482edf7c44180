#pragma once
// The dravik decision client: the tarnpath protocol over https (plain http only to this machine) with a
// required bearer key.

#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>

#include "config/decision_service.hpp"
#include "desktop_automation/tarnpath.hpp"
#include "desktop_automation/types.hpp"

namespace velkor::desktop_automation {

class DravikError {
 public:
  enum class Kind : std::uint8_t {
    Disabled, MissingApiKey, InvalidApiKey, InvalidEndpoint, ClientBuild, RequestFailed, HttpStatus, InvalidResponse
  };
  DravikError(Kind kind, std::string text = {}, std::uint16_t status = 0)
      : kind_(kind), text_(std::move(text)), status_(status) {}
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::uint16_t status() const { return status_; }
  std::string display() const;

 private:
  Kind kind_;
  std::string text_;
  std::uint16_t status_;
};

class TarnPathTransport {
 public:
  virtual ~TarnPathTransport() = default;
  [[nodiscard]] virtual std::expected<TarnPathResponse, DravikError> send(const TarnPathRequest& request,
                                                                          std::stop_token stop) const = 0;
};

class HttpTarnPathTransport final : public TarnPathTransport {
 public:
  [[nodiscard]] static std::expected<HttpTarnPathTransport, DravikError> from_config(
      const config::DravikConfig& settings, TransportOptions options = {});
  [[nodiscard]] std::expected<TarnPathResponse, DravikError> send(const TarnPathRequest& request,
                                                                  std::stop_token stop) const override;
  const std::string& endpoint() const { return exchange_->endpoint(); }

 private:
  explicit HttpTarnPathTransport(std::shared_ptr<const TarnPathExchange> exchange) : exchange_(std::move(exchange)) {}
  std::shared_ptr<const TarnPathExchange> exchange_;
};

class DravikClient final : public DecisionProvider {
 public:
  [[nodiscard]] static std::expected<DravikClient, DravikError> from_config(config::DravikConfig settings,
                                                                            TransportOptions options = {});
  [[nodiscard]] std::expected<Decision, AutomationError> choose(DecisionInput input,
                                                                std::stop_token stop = {}) const override;

 private:
  DravikClient(config::DravikConfig settings, std::shared_ptr<const TarnPathTransport> transport)
      : settings_(std::move(settings)), transport_(std::move(transport)) {}
  config::DravikConfig settings_;
  std::shared_ptr<const TarnPathTransport> transport_;
};

}  // namespace velkor::desktop_automation
