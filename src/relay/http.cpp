#include "relay/http.hpp"

#include <boost/beast/http/status.hpp>

#include <fmt/format.h>

#include "core/texts.hpp"
#include "net/proxy.hpp"

namespace velkor::relay {

std::string status_with_reason(int status) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (reason.empty() || reason == "<unknown-status>") return std::to_string(status);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

std::expected<net::HttpResponse, std::string> relay_http_send(std::string method, std::string url,
                                                             std::vector<std::pair<std::string, std::string>> headers,
                                                             std::chrono::milliseconds limit) {
  net::HttpRequest request{.method = std::move(method), .url = std::move(url), .headers = {}, .body = {}};
  for (auto& [name, value] : headers) request.headers.push_back({std::move(name), std::move(value)});
  // A client per attempt: the proxy choice is read from the environment each time.
  auto attempt = [&](bool direct) {
    net::HttpClient client;
    net::HttpOptions options;
    options.connect_timeout = limit;
    options.total_timeout = limit;
    if (!direct) {
      if (auto proxy_url = net::detect_proxy_url()) options.proxy = net::build_client_proxy(*proxy_url);
    }
    auto sent = client.send(request, options);
    // The HTTP layer reports a status of 400 and above as an error; here every status is an answer.
    if (!sent && sent.error().kind() == net::HttpErrorKind::Status) {
      return net::HttpResult<net::HttpResponse>(
          net::HttpResponse{sent.error().status_code(), sent.error().headers(), sent.error().body()});
    }
    return sent;
  };
  std::string first_failure;
  auto first = attempt(false);
  if (first) {
    if (first->status < 502 || first->status > 504) return std::move(*first);
    first_failure = render(TextCode::RelayProxyGatewayAnswer, {status_with_reason(first->status)});
  } else {
    first_failure = first.error().to_string();
  }
  auto second = attempt(true);
  if (second) return std::move(*second);
  return std::unexpected(render(TextCode::RelayRequestFailed, {first_failure, second.error().to_string()}));
}

}  // namespace velkor::relay
