#define VLOG_TARGET "velkor::relay"
#include "relay/commands.hpp"

#include <fmt/format.h>

#include "core/bounded_json.hpp"
#include "relay/http.hpp"
#include "relay/status_fields.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::relay {

namespace {

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

// Every byte but the unreserved ones as %XX: a caller token set by hand may hold anything.
std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '.' || u == '_' || u == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

void restart(RelayHost& host) {
  host.service->stop();
  host.service->spawn();
}

std::string replace_first(std::string text, std::string_view from, std::string_view to) {
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// No credential is shared between installations: the first time the relay is on with a usable node, this
// installation asks the relay for a caller token of its own. A failure is logged; the user can rotate later.
// True when a token was made (the rotation has then restarted the loops of an enabled relay).
bool register_own_caller_token(RelayHost& host, const RelayClientConfig& config) {
  if (!config.caller_token.empty() || blank(config.url) || config.token.empty()) return false;
  if (auto rotated = relay_caller_token_rotate(host); !rotated) {
    VLOG_WARN("[Relay] the caller credential was not made: {}", rotated.error().text());
    return false;
  }
  return true;
}

// Whether two configurations point at the same node as the same device: the relay keeps a caller token
// with the device it made it for, so another node, or another device token, refuses it.
bool same_node(const RelayClientConfig& a, const RelayClientConfig& b) {
  return rotation_url(a.url) == rotation_url(b.url) && a.token == b.token;
}

// Saves a configuration that points at a node, maybe another one. The caller token of the node left
// behind is dropped: the scan code would hand it to phones that the new node refuses. An enabled relay
// gets one of its own from the new node at once (a disabled one when it is switched on) and its loops
// restart on the new node.
CommandAnswer save_node(RelayHost& host, const RelayClientConfig& before, RelayClientConfig config, TextCode done) {
  const bool moved = !same_node(before, config);
  if (moved) config.caller_token.clear();
  if (auto saved = save_config(config, host.config_path); !saved) return std::unexpected(std::move(saved.error()));
  if (config.enabled) {
    if (!moved || !register_own_caller_token(host, config)) restart(host);
  }
  return render(done);
}

}  // namespace

RelayClientStatus relay_client_status(RelayHost& host) {
  RelayClientConfig config = load_config(host.config_path);
  if (blank(config.device_id)) {
    ensure_default_config(host.config_path, host.defaults);
    config = load_config(host.config_path);
  }
  RelayClientStatus status{.enabled = config.enabled, .state = host.service->state(), .public_url = public_tunnel_url(config),
                           .device_id = config.device_id, .configured = config.complete()};
  const std::string id(trim_white_space(config.device_id));
  if (auto& address = status.public_url; address && !id.empty() && address->find_first_of("?#") == std::string::npos) {
    *address += "/?device=" + id;
  }
  // The relay takes the token from the link once, keeps it in the phone's browser and sends the page on
  // without it (the token is hex, safe in an address as it is).
  if (const auto& address = status.public_url; address && !config.caller_token.empty() && address->find('#') == std::string::npos) {
    status.scan_url = *address + (address->find('?') == std::string::npos ? "?" : "&") + "caller_token=" +
                      percent_encoded(config.caller_token);
  }
  return status;
}

CommandAnswer relay_client_set_enabled(RelayHost& host, bool enabled) {
  RelayClientConfig config = load_config(host.config_path);
  config.enabled = enabled;
  if (enabled && !config.complete()) {
    return std::unexpected(coded(TextCode::RelayIncompleteToEnable));
  }
  if (auto saved = save_config(config, host.config_path); !saved) return std::unexpected(std::move(saved.error()));
  if (enabled) {
    register_own_caller_token(host, config);
    host.service->spawn();
    return render(TextCode::RelayEnabled);
  }
  host.service->stop();
  return render(TextCode::RelayDisabled);
}

CommandAnswer relay_client_update_node(RelayHost& host, const std::string& url, const std::string& token,
                                       const std::string& public_url) {
  const RelayClientConfig before = load_config(host.config_path);
  RelayClientConfig config = before;
  if (blank(url)) return std::unexpected(coded(TextCode::RelayUrlEmpty));
  config.url = std::string(trim_white_space(url));
  // The device token goes with every connection: never in clear over the network.
  if (!node_url_is_safe(config.url)) return std::unexpected(coded(TextCode::RelayUnsafeNode));
  if (!token.empty()) config.token = std::string(trim_white_space(token));
  if (!blank(public_url)) config.public_url = std::string(trim_white_space(public_url));
  if (!config.complete()) return std::unexpected(coded(TextCode::RelayIncomplete));
  return save_node(host, before, std::move(config), TextCode::RelayNodeUpdated);
}

CommandAnswer relay_client_reset_official(RelayHost& host) {
  const RelayClientConfig before = load_config(host.config_path);
  RelayClientConfig config = before;
  config.url = host.defaults.relay_url;
  config.public_url = host.defaults.public_url;
  if (auto token = token_from_environment(kDeviceTokenVariable); !token.empty()) config.token = std::move(token);
  if (!config.complete()) return std::unexpected(coded(TextCode::RelayOfficialIncomplete));
  return save_node(host, before, std::move(config), TextCode::RelayOfficialRestored);
}

std::string rotation_url(std::string_view relay_url) {
  std::string_view base = trim_white_space(relay_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out = replace_first(std::string(base), "wss://", "https://");
  out = replace_first(std::move(out), "ws://", "http://");
  return out + "/admin/rotate-caller-token";
}

CommandAnswer relay_caller_token_rotate(RelayHost& host) {
  RelayClientConfig config = load_config(host.config_path);
  if (blank(config.url) || config.token.empty()) return std::unexpected(coded(TextCode::RelayRotateIncomplete));
  if (!node_url_is_safe(config.url)) return std::unexpected(coded(TextCode::RelayUnsafeNode));
  auto response = relay_http_send("POST", rotation_url(config.url), {{"X-Relay-Token", config.token}});
  if (!response) return std::unexpected(coded(TextCode::Detail, std::move(response.error())));
  const int status = response->status;
  if (status == 404) return std::unexpected(coded(TextCode::RelayRotateNoEndpoint));
  if (status == 401 || status == 403) return std::unexpected(coded(TextCode::RelayRotateTokenRefused, status_with_reason(status)));
  if (status < 200 || status > 299) return std::unexpected(coded(TextCode::RelayRotateRefused, status_with_reason(status)));
  auto body = parse_json(response->body);
  if (!body) return std::unexpected(coded(TextCode::RelayAnswerUnreadable, body.error().detail()));
  auto it = body->is_object() ? body->find("caller_token") : body->end();
  if (!body->is_object() || it == body->end() || !it->is_string() || it->get<std::string>().empty()) {
    return std::unexpected(coded(TextCode::RelayAnswerNoCallerToken));
  }
  config.caller_token = it->get<std::string>();
  if (auto saved = save_config(config, host.config_path); !saved) return std::unexpected(std::move(saved.error()));
  host.service->stop();
  if (config.enabled) host.service->spawn();
  return render(TextCode::RelayCallerTokenRotated);
}

void start_relay(RelayHost& host) {
  ensure_default_config(host.config_path, host.defaults);
  const RelayClientConfig config = load_config(host.config_path);
  if (config.enabled) register_own_caller_token(host, config);
  host.service->spawn();
}

}  // namespace velkor::relay
