#pragma once
// The description of what relay_client_status answers (commands.hpp): written and typed for the pages from
// here. Include from .cpp files (and the page type generator).

#include <optional>
#include <string>

#include "core/json_fields.hpp"
#include "relay/state.hpp"

namespace velkor::relay {

// The switch, both channels' states, the phone page's address (null until the relay has one) and the
// device id. The device token stays in relay_client.json; the caller token only in the link the window
// shows as a code for the user's own phone to scan.
struct RelayClientStatus {
  bool enabled = false;
  RelayConnState state;
  std::optional<std::string> public_url;
  std::string device_id;
  // Whether the configuration names a node, a device id and a token: only then can the relay be switched on.
  bool configured = false;
  // The phone page's address with the caller token the relay lets a phone in with; null without either.
  std::optional<std::string> scan_url;
};

namespace status_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

// Both channels, each told apart by its status (state.hpp writes them).
struct ConnStateC {
  using V = RelayConnState;
  static Json write(const V& v) { return to_json(v); }
  static std::string ts(TsSide) {
    const std::string channel =
        "{ status: \"connected\" } | { status: \"retrying\"; since: number; attempts: number; last_error: string } | "
        "{ status: \"fault\"; reason: string } | { status: \"disabled\" }";
    return "{ relay: " + channel + "; tunnel: " + channel + " }";
  }
};

inline constexpr auto kStatusRec = record<RelayClientStatus>(
    "RelayClientStatus", "", field<Flag>("enabled", &RelayClientStatus::enabled),
    field<ConnStateC>("state", &RelayClientStatus::state),
    field<Opt<Text>>("public_url", &RelayClientStatus::public_url),
    field<Text>("device_id", &RelayClientStatus::device_id), field<Flag>("configured", &RelayClientStatus::configured),
    field<Opt<Text>>("scan_url", &RelayClientStatus::scan_url));

}  // namespace status_fields
}  // namespace velkor::relay
