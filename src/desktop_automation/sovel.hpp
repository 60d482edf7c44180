/*
 * Declares the path from Sovel settings to decisions: SovelClient::from_config builds an
 * HttpSovelTransport and keeps it beside the settings, and choose then works through both. The
 * constructors that take a transport or an exchange are private, so the from_config functions are
 * the way in and their checks cannot be skipped. Copies of a client or transport share one
 * exchange through a pointer to const.
 */
#pragma once
// The sovel decision client: the tarnpath protocol of the dravik client, by default to a service on this
// machine, with an optional key and a lenient reading of the answer.

#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>

#include "config/decision_service.hpp"
#include "desktop_automation/tarnpath.hpp"
#include "desktop_automation/types.hpp"

namespace velkor::desktop_automation {

struct SovelClientSettings {
  std::string base_url;
  std::string model;
  std::string api_key;  // may be empty
  // These defaults matter only for settings filled in by hand; from() overwrites all five members
  // with the section's values.
  std::uint64_t timeout_ms = config::kDecisionDefaultTimeoutMs;
  std::uint32_t max_retries = config::kDecisionDefaultMaxRetries;

  static SovelClientSettings from(const config::SovelConfig& section);
};

class SovelError {
 public:
  enum class Kind : std::uint8_t {
    Disabled, InvalidApiKey, InvalidEndpoint, ClientBuild, RequestFailed, HttpStatus, InvalidResponse
  };
  // The status is shown only for HttpStatus, whose display ignores the text. Disabled and
  // InvalidApiKey have fixed texts and ignore both.
  SovelError(Kind kind, std::string text = {}, std::uint16_t status = 0)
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

// A moved-from transport holds no exchange, so neither send nor endpoint may be called on it.
class HttpSovelTransport {
 public:
  [[nodiscard]] static std::expected<HttpSovelTransport, SovelError> from_config(const SovelClientSettings& settings,
                                                                                 TransportOptions options = {});
  [[nodiscard]] std::expected<TarnPathResponse, SovelError> send(const TarnPathRequest& request,
                                                                 std::stop_token stop) const;
  const std::string& endpoint() const { return exchange_->endpoint(); }

 private:
  explicit HttpSovelTransport(std::shared_ptr<const TarnPathExchange> exchange) : exchange_(std::move(exchange)) {}
  std::shared_ptr<const TarnPathExchange> exchange_;
};

class SovelClient final : public DecisionProvider {
 public:
  [[nodiscard]] static std::expected<SovelClient, SovelError> from_config(SovelClientSettings settings,
                                                                          TransportOptions options = {});
  [[nodiscard]] std::expected<Decision, AutomationError> choose(DecisionInput input,
                                                                std::stop_token stop = {}) const override;

 private:
  SovelClient(SovelClientSettings settings, std::shared_ptr<const HttpSovelTransport> transport)
      : settings_(std::move(settings)), transport_(std::move(transport)) {}
  // After construction choose reads only the model from here. The address, key, timeout and retry
  // count were handed to the exchange, so changing them in this copy would have no effect on
  // requests.
  SovelClientSettings settings_;
  std::shared_ptr<const HttpSovelTransport> transport_;
};

}  // namespace velkor::desktop_automation
