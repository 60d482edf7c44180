#pragma once
// The bodies of the five relay commands: status, switching the relay on and off, another node, back to the
// default node, and a new caller credential from the relay. Each works on relay_client.json and restarts
// the loops where a change matters to them. Answers are the user's texts (from the text catalogue);
// rejections are coded (Relay*; what the configuration or the HTTP layer said as Detail).

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "core/texts.hpp"
#include "relay/config.hpp"
#include "relay/service.hpp"
#include "utils/json.hpp"

namespace velkor::relay {

struct RelayHost {
  std::filesystem::path config_path = relay::config_path();
  std::shared_ptr<RelayService> service;
  RelayDefaults defaults = build_defaults();
};

using CommandAnswer = std::expected<std::string, CodedError>;

struct RelayClientStatus;

// {enabled, state, public_url, device_id} (relay/status_fields.hpp); never fails.
RelayClientStatus relay_client_status(RelayHost& host);
CommandAnswer relay_client_set_enabled(RelayHost& host, bool enabled);
CommandAnswer relay_client_update_node(RelayHost& host, const std::string& url, const std::string& token,
                                       const std::string& public_url);
CommandAnswer relay_client_reset_official(RelayHost& host);
CommandAnswer relay_caller_token_rotate(RelayHost& host);

// The rotation URL: the relay URL's HTTP form followed by /admin/rotate-caller-token.
std::string rotation_url(std::string_view relay_url);

// At start-up: the defaults filled in, a caller credential of this installation's own obtained from the
// relay when there is none yet, then the loops. Blocking (one HTTP call at most).
void start_relay(RelayHost& host);

}  // namespace velkor::relay
