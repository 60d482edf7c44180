#include "desktop_automation/dravik.hpp"

#include "desktop_automation/tarnpath_client.hpp"

namespace velkor::desktop_automation {

std::string DravikError::display() const {
  switch (kind_) {
    case Kind::Disabled: return "Dravik is disabled";
    case Kind::MissingApiKey: return "Dravik API key is not configured";
    case Kind::InvalidApiKey: return "Dravik API key contains control characters";
    case Kind::InvalidEndpoint: return "invalid Dravik endpoint: " + text_;
    case Kind::ClientBuild: return "failed to build Dravik HTTP client: " + text_;
    case Kind::RequestFailed: return "Dravik request failed: " + text_;
    case Kind::HttpStatus: return "Dravik service returned HTTP " + std::to_string(status_);
    case Kind::InvalidResponse: return "invalid Tarn Path response: " + text_;
  }
  return text_;
}

std::expected<HttpTarnPathTransport, DravikError> HttpTarnPathTransport::from_config(
    const config::DravikConfig& settings, TransportOptions options) {
  using Kind = DravikError::Kind;
  if (!settings.enabled) return std::unexpected(DravikError(Kind::Disabled));
  // The key goes into a header as the bearer token: surrounding white space is no part of it, and a
  // control character (a pasted line break) must not reach the request.
  auto key = clean_api_key(settings.api_key);
  if (key && key->empty()) return std::unexpected(DravikError(Kind::MissingApiKey));
  if (!key) return std::unexpected(DravikError(Kind::InvalidApiKey));
  auto endpoint = tarnpath_endpoint_of(settings.base_url);
  if (!endpoint) {
    if (endpoint.error().kind == EndpointRefusal::Kind::Scheme)
      return std::unexpected(DravikError(Kind::InvalidEndpoint, "an HTTPS base URL is required"));
    return std::unexpected(DravikError(Kind::InvalidEndpoint, endpoint.error().text));
  }
  try {
    return HttpTarnPathTransport(std::make_shared<const TarnPathExchange>(
        std::move(*endpoint), std::move(*key), std::chrono::milliseconds(std::max<std::uint64_t>(settings.timeout_ms, 1)),
        settings.max_retries, std::move(options)));
  } catch (const std::exception& e) {
    return std::unexpected(DravikError(Kind::ClientBuild, e.what()));
  }
}

std::expected<TarnPathResponse, DravikError> HttpTarnPathTransport::send(const TarnPathRequest& request,
                                                                         std::stop_token stop) const {
  return send_tarnpath<DravikError>(*exchange_, request, stop, [](std::string_view body) { return read_tarnpath_response(body); });
}

std::expected<DravikClient, DravikError> DravikClient::from_config(config::DravikConfig settings,
                                                                   TransportOptions options) {
  auto transport = HttpTarnPathTransport::from_config(settings, std::move(options));
  if (!transport) return std::unexpected(transport.error());
  return DravikClient(std::move(settings), std::make_shared<const HttpTarnPathTransport>(std::move(*transport)));
}

std::expected<Decision, AutomationError> DravikClient::choose(DecisionInput input, std::stop_token stop) const {
  if (!settings_.enabled)
    return std::unexpected(
        AutomationError(AutomationError::Kind::DecisionFailed, DravikError(DravikError::Kind::Disabled).display()));
  return choose_through<DravikError>(input, settings_.model,
                                 [&](const TarnPathRequest& request) { return transport_->send(request, stop); });
}

}  // namespace velkor::desktop_automation
