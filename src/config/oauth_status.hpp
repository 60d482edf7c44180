#pragma once
// What the provider sign-in commands answer of a segment's OAuth sign-in: its state, and where a sign-in
// that has just started waits. Never a token.

#include <cstdint>
#include <optional>
#include <string>

#include "utils/json.hpp"

namespace velkor::config {

// {"configured", "logged_in", "expires_at", "needs_login"}.
struct OauthStatus {
  bool configured = false;
  bool logged_in = false;
  std::optional<std::int64_t> expires_at;
  bool needs_login = false;
  bool operator==(const OauthStatus&) const = default;
};
void to_json(Json& j, const OauthStatus& status);

// A started sign-in: the authorization address the page opens and the loopback port the callback waits on.
struct OauthStart {
  std::string authorize_url;
  std::uint16_t port = 0;
};

}  // namespace velkor::config
