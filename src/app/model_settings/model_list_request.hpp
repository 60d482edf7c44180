#pragma once
// One page of a provider's model list asked for by the settings (the list the page shows, the metadata
// discovery): the answer whatever its status, within what is left of the whole list's time.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "net/http_client.hpp"

namespace velkor::app::llm_config {

struct ModelListPage {
  int status = 0;
  std::string body;
};

// GET `request` with the time left until `deadline` (at least a millisecond) as its whole time-out, and as
// its connect time-out up to `connect_cap`; an error only when no answer came.
std::expected<ModelListPage, net::HttpError> ask_model_list_page(const net::HttpClient& client,
                                                                 const net::HttpRequest& request,
                                                                 std::chrono::steady_clock::time_point deadline,
                                                                 std::chrono::milliseconds connect_cap,
                                                                 std::size_t max_body_bytes);

}  // namespace velkor::app::llm_config
