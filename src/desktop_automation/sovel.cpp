/*
 * Turns Sovel configuration into a working decision client and binds the shared tarnpath code to
 * SovelError. Setup runs from the config section to settings, then to a transport whose address
 * and key have been checked, then to the client. For a decision, choose hands the input to
 * choose_through, which builds the request, calls back into send for the exchange and tests the
 * answer. Setup and send report failures as SovelError values; choose passes on only their display
 * text inside an AutomationError.
 */
#include "desktop_automation/sovel.hpp"

#include "desktop_automation/tarnpath_client.hpp"

namespace velkor::desktop_automation {

SovelClientSettings SovelClientSettings::from(const config::SovelConfig& section) {
  return SovelClientSettings{.base_url = section.base_url,
                             .model = section.model,
                             .api_key = section.api_key,
                             .timeout_ms = section.timeout_ms,
                             .max_retries = section.max_retries};
}

std::string SovelError::display() const {
  switch (kind_) {
    case Kind::Disabled: return "Sovel is disabled";
    case Kind::InvalidApiKey: return "Sovel API key contains control characters";
    case Kind::InvalidEndpoint: return "invalid Sovel endpoint: " + text_;
    case Kind::ClientBuild: return "failed to build Sovel HTTP client: " + text_;
    case Kind::RequestFailed: return "Sovel request failed: " + text_;
    case Kind::HttpStatus: return "Sovel service returned HTTP " + std::to_string(status_);
    case Kind::InvalidResponse: return "invalid Sovel response: " + text_;
  }
  // Reached only when kind_ holds none of the listed values. Leaving out a default lets a compiler
  // with switch warnings point at a new kind that has no text yet.
  return text_;
}

std::expected<HttpSovelTransport, SovelError> HttpSovelTransport::from_config(const SovelClientSettings& settings,
                                                                              TransportOptions options) {
  using Kind = SovelError::Kind;
  // The address is checked before the key, so settings with both wrong report InvalidEndpoint.
  auto endpoint = tarnpath_endpoint_of(settings.base_url);
  if (!endpoint) {
    switch (endpoint.error().kind) {
      case EndpointRefusal::Kind::Empty: return std::unexpected(SovelError(Kind::InvalidEndpoint, "base URL is empty"));
      case EndpointRefusal::Kind::Scheme:
        return std::unexpected(
            SovelError(Kind::InvalidEndpoint, "an HTTPS base URL is required unless the host is loopback"));
      case EndpointRefusal::Kind::Parse: return std::unexpected(SovelError(Kind::InvalidEndpoint, endpoint.error().text));
    }
  }
  // The key is optional; when given it is a header value and must not carry a line of its own.
  auto key = clean_api_key(settings.api_key);
  // Only nullopt is a refusal. A blank key comes back as an empty string, and the exchange then
  // sends no Authorization header.
  if (!key) return std::unexpected(SovelError(Kind::InvalidApiKey));
  try {
    // A configured timeout of 0 becomes 1 ms here.
    return HttpSovelTransport(std::make_shared<const TarnPathExchange>(
        std::move(*endpoint), std::move(*key), std::chrono::milliseconds(std::max<std::uint64_t>(settings.timeout_ms, 1)),
        settings.max_retries, std::move(options)));
  } catch (const std::exception& e) {
    return std::unexpected(SovelError(Kind::ClientBuild, e.what()));
  }
}

std::expected<TarnPathResponse, SovelError> HttpSovelTransport::send(const TarnPathRequest& request,
                                                                     std::stop_token stop) const {
  return send_tarnpath<SovelError>(*exchange_, request, stop, [](std::string_view body) { return read_sovel_response(body); });
}

std::expected<SovelClient, SovelError> SovelClient::from_config(SovelClientSettings settings, TransportOptions options) {
  auto transport = HttpSovelTransport::from_config(settings, std::move(options));
  if (!transport) return std::unexpected(transport.error());
  // The transport was built from a const reference, so settings is still whole and can be moved
  // into the client now.
  return SovelClient(std::move(settings), std::make_shared<const HttpSovelTransport>(std::move(*transport)));
}

std::expected<Decision, AutomationError> SovelClient::choose(DecisionInput input, std::stop_token stop) const {
  // The lambda may capture by reference because choose_through calls it before returning and keeps
  // no copy.
  return choose_through<SovelError>(input, settings_.model,
                                 [&](const TarnPathRequest& request) { return transport_->send(request, stop); });
}

}  // namespace velkor::desktop_automation
