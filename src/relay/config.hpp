#pragma once
// relay_client.json: where the relay client finds its relay service and authenticates to it. Every user reads
// the file anew through load_config; writes go through a temporary file and a rename, readable by the user
// alone, since the file holds the device token.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/texts.hpp"
#include "utils/error.hpp"

namespace velkor::relay {

struct RelayClientConfig {
  bool enabled = false;
  std::string url;
  std::string device_id;
  std::string token;
  std::string caller_token;
  std::string public_url;
  bool operator==(const RelayClientConfig&) const = default;

  // url, device_id and token are all non-empty, as stored.
  bool complete() const { return !url.empty() && !device_id.empty() && !token.empty(); }
};

// The default relay service, supplied by the build. No token is compiled in: one shared by every copy of
// the program would be no secret. The device token comes from the environment (or the user's own node
// settings); the caller token is made per installation through the rotation call.
struct RelayDefaults {
  std::string relay_url;
  std::string public_url;
};
const RelayDefaults& build_defaults();

inline constexpr std::string_view kDeviceTokenVariable = "VELKOR_RELAY_DEVICE_TOKEN";
inline constexpr std::string_view kCallerTokenVariable = "VELKOR_RELAY_CALLER_TOKEN";
inline constexpr std::string_view kLegacyDeviceId = "desktop-main";
// The relay host's public HTTP port, where the phone page is served when no public address is configured.
inline constexpr int kPublicPagePort = 18081;
// Any fixed public address serves: connecting a UDP socket only picks the outgoing route.
inline constexpr std::string_view kLanProbe = "8.8.8.8";

// `velkor/relay_client.json` in the configuration folder.
std::filesystem::path config_path();

// The strict file form: an object with enabled, url, device_id, token and caller_token (public_url may be
// missing), no key twice, leading byte-order marks skipped. The error names the problem.
[[nodiscard]] Result<RelayClientConfig> parse_config(std::string_view text);
// Pretty-printed, the six keys in their fixed order, no final newline.
std::string render_config(const RelayClientConfig& config);

// The defaults when the file is missing (silently), unreadable or broken (logged; a broken file is moved
// to relay_client.json.broken). Never fails.
RelayClientConfig load_config(const std::filesystem::path& path = config_path());
// Writes relay_client.json.tmp (0600) and renames it over the file. The error is the user's text.
[[nodiscard]] std::expected<void, CodedError> save_config(const RelayClientConfig& config,
                                                          const std::filesystem::path& path = config_path());

// A fresh device id: "desktop-" and 32 lower-case hex digits of a random UUID.
std::string new_device_id();
// The value of a token variable as read (not trimmed); empty when unset or not valid UTF-8.
std::string token_from_environment(std::string_view variable);

// At start-up: fills a blank url, token, caller token and public address from the defaults and the
// environment, and replaces a blank or legacy shared device id; writes only when something changed.
void ensure_default_config(const std::filesystem::path& path = config_path(),
                           const RelayDefaults& defaults = build_defaults());

// The phone page's address through the relay: the public address, else the relay host on port 18081.
std::optional<std::string> public_tunnel_url(const RelayClientConfig& config);

// This computer's IPv4 address on the local network; nothing when offline or only on loopback.
std::optional<std::string> local_lan_ip();

// Whether a node address keeps the device token out of clear text: wss:// anywhere, ws:// only to a
// loopback host.
bool node_url_is_safe(std::string_view url);
// The host of a ws(s):// or http(s):// URL (an IPv6 literal without its brackets); empty when none.
std::string url_host(std::string_view url);

}  // namespace velkor::relay
