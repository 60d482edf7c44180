#pragma once
// Management calls to the relay service (the caller-token rotation): first the way the environment's proxy
// settings lead, then, when that way fails or a proxy's gateway answers 502 to 504, once more direct.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.hpp"

namespace velkor::relay {

inline constexpr std::chrono::seconds kManagementLimit{10};

// "502 Bad Gateway": the status and its standard reason phrase.
std::string status_with_reason(int status);

// The relay's response (any status), or the combined failure text of both attempts.
[[nodiscard]] std::expected<net::HttpResponse, std::string> relay_http_send(
    std::string method, std::string url, std::vector<std::pair<std::string, std::string>> headers,
    std::chrono::milliseconds limit = kManagementLimit);

}  // namespace velkor::relay
