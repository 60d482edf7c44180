#pragma once
// What the dravik and sovel clients share beyond the protocol: naming an exchange failure with the
// service's error, and the course of one decision. `Error` is DravikError or SovelError (both have the
// kinds RequestFailed, HttpStatus and InvalidResponse and a display text).

#include <expected>
#include <string>

#include "desktop_automation/record_readers.hpp"
#include "desktop_automation/tarnpath.hpp"

namespace velkor::desktop_automation {

template <typename Error>
Error service_error(const ExchangeFailure& f) {
  switch (f.kind) {
    case ExchangeFailure::Kind::HttpStatus: return Error(Error::Kind::HttpStatus, {}, f.status);
    case ExchangeFailure::Kind::InvalidResponse: return Error(Error::Kind::InvalidResponse, f.text);
    case ExchangeFailure::Kind::RequestFailed: break;
  }
  return Error(Error::Kind::RequestFailed, f.text);
}

// One exchange and the reading of its answer with `read` (strict or lenient).
template <typename Error, typename Read>
std::expected<TarnPathResponse, Error> send_tarnpath(const TarnPathExchange& exchange, const TarnPathRequest& request,
                                                     std::stop_token stop, Read read) {
  auto body = exchange.post(write_compact(request), stop);
  if (!body) return std::unexpected(service_error<Error>(body.error()));
  auto response = read(*body);
  if (!response) return std::unexpected(Error(Error::Kind::InvalidResponse, response.error()));
  return std::move(*response);
}

// Input checks, the exchange through `send`, the answer tests. Input and transport failures are
// DecisionFailed, a read answer that fails a test InvalidProtocolResponse; both carry the service's text.
template <typename Error, typename Send>
std::expected<Decision, AutomationError> choose_through(const DecisionInput& input, const std::string& model,
                                                        Send send) {
  using AK = AutomationError::Kind;
  auto request = build_tarnpath_request(input, model);
  if (!request)
    return std::unexpected(AutomationError(AK::DecisionFailed, Error(Error::Kind::InvalidResponse, request.error()).display()));
  auto response = send(*request);
  if (!response) return std::unexpected(AutomationError(AK::DecisionFailed, response.error().display()));
  auto decision = check_tarnpath_answer(*response, input.candidates);
  if (!decision)
    return std::unexpected(
        AutomationError(AK::InvalidProtocolResponse, Error(Error::Kind::InvalidResponse, decision.error()).display()));
  return std::move(*decision);
}

}  // namespace velkor::desktop_automation
