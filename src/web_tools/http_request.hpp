#pragma once
// The http_request tool: any method, headers and body against an HTTP endpoint the model names, behind the
// private-address guard, with redirects followed by hand (each hop checked again and pinned to the checked
// addresses), text answers inline up to a byte limit and binary answers saved to a private folder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/registry.hpp"
#include "web_tools/address_guard.hpp"

namespace velkor::net {
class HttpClient;
}

namespace velkor::web {

inline constexpr std::uint64_t kDefaultTimeoutMs = 30'000;
inline constexpr std::uint64_t kMinTimeoutMs = 1'000;
inline constexpr std::uint64_t kMaxTimeoutMs = 110'000;
inline constexpr std::uint64_t kDefaultMaxBytes = 524'288;
inline constexpr std::uint64_t kBinaryCap = 33'554'432;
inline constexpr std::string_view kUserAgent = "Velkor-http_request/0.1";

struct HttpRequestArgs {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::uint64_t timeout_ms = kDefaultTimeoutMs;
  std::uint64_t max_bytes = kDefaultMaxBytes;
  bool use_cookies = false;
  bool allow_private = false;
};

// The arguments as the model gave them, read leniently: a member of the wrong type takes its default.
HttpRequestArgs read_http_request_args(const Json& arguments);

// What the tool needs of the program.
struct HttpRequestServices {
  std::shared_ptr<const net::HttpClient> client;
  HostResolver resolver = system_resolver();
  // The Cookie header for a URL from the cookie vault, or nothing; null: no vault (no cookies are sent).
  // Asked only for addresses on_cookie_domain.
  std::function<std::optional<std::string>(std::string_view url)> cookie_header_for;
  // Where binary answers are saved: a private folder (0700) made on first use.
  std::filesystem::path download_dir;
  // Loopback is open only to a call that sets allow_private, which the security guard puts to the user
  // first: the program's own servers listen there.
};

// The rendered answer, or the failure text for the model.
[[nodiscard]] std::expected<std::string, std::string> perform_http_request(const HttpRequestArgs& args,
                                                                           const HttpRequestServices& services,
                                                                           std::stop_token stop = {});

// Registers http_request over the given services (replacing the stand-in of the base tools).
void register_http_request_tool(tools::ToolRegistry& registry, HttpRequestServices services);

// The services the application uses: a shared client, the system resolver, "http_responses" in
// `data_dir`.
HttpRequestServices default_http_request_services(const std::filesystem::path& data_dir);

}  // namespace velkor::web
