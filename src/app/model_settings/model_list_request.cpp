/*
 * Sends one model-list request within the time left until a shared deadline and gives back status
 * and body, even for an answer the client reports as an error.
 */
#include "app/model_settings/model_list_request.hpp"

#include <algorithm>
#include <utility>

namespace velkor::app::llm_config {

std::expected<ModelListPage, net::HttpError> ask_model_list_page(const net::HttpClient& client,
                                                                 const net::HttpRequest& request,
                                                                 std::chrono::steady_clock::time_point deadline,
                                                                 std::chrono::milliseconds connect_cap,
                                                                 std::size_t max_body_bytes) {
  using std::chrono::milliseconds;
  // A deadline already passed gives a zero or negative rest, which is raised to 1 ms. With 300 ms
  // left and a cap of 5000 the connect time-out is 300; with 20000 left it is 5000.
  const auto left = std::max(
      milliseconds(1), std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()));
  auto sent = client.send(request, net::HttpOptions{.connect_timeout = std::min(connect_cap, left),
                                                    .total_timeout = left,
                                                    .max_body_bytes = max_body_bytes,
                                                    .proxy_from_environment = true});
  if (sent) return ModelListPage{.status = sent->status, .body = std::move(sent->body)};
  // A status error still carries the provider's answer, so it becomes a page; other kinds go back
  // as errors.
  if (sent.error().kind() == net::HttpErrorKind::Status) {
    return ModelListPage{.status = sent.error().status_code(), .body = sent.error().body()};
  }
  return std::unexpected(std::move(sent.error()));
}

}  // namespace velkor::app::llm_config
