#pragma once
// Who may use the phone server: the access-token check of every data route, the pairing password (kept as
// an Argon2id hash), the pairing throttle kept per client address, and the one-time pairing codes a paired
// page hands to the links it opens instead of the token itself.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "utils/clock.hpp"
#include "utils/locked.hpp"

namespace velkor::mobile {

inline constexpr std::string_view kTokenHeader = "X-Mobile-Token";
inline constexpr std::uint32_t kPairMaxFailures = 5;
inline constexpr std::chrono::seconds kPairLockout{60};
inline constexpr std::size_t kPasswordMinBytes = 6;
inline constexpr std::chrono::seconds kPairCodeLifetime{60};
// Addresses the throttle remembers at most; the oldest unlocked ones go first.
inline constexpr std::size_t kPairThrottleAddresses = 4096;
// Wrong secrets from all addresses together within one lockout period that lock pairing for everyone: many
// addresses (a LAN's worth, or all of 127/8) could otherwise guess five times each.
inline constexpr std::uint32_t kPairServerMaxFailures = 20;

// The token a request presents: the X-Mobile-Token header (when its value is visible ASCII, space and
// tab), else, on the WebSocket route only, the `token` query member or an "auth.<token>" sub-protocol.
struct PresentedToken {
  std::optional<std::string> header;
  std::optional<std::string> query;        // read on /ws only
  std::optional<std::string> subprotocol;  // the text after "auth.", on /ws only
};

// Equal in time that does not depend on where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// True when the presented token is not empty and equals the current access token.
bool token_valid(const PresentedToken& presented, const RwLocked<std::string>& access_token);

// Whether a header value consists of visible ASCII, space and tab only.
bool is_visible_header_value(std::string_view value);

// ---- pairing password ---------------------------------------------------------------------------------

// "密码长度至少 6 位" / "密码需同时包含字母和数字" for a password that may not be set; nothing when it may.
std::optional<std::string> password_rule_error(std::string_view password);
// An Argon2id hash text ("$argon2id$..."); an error text when the hashing library fails.
[[nodiscard]] std::expected<std::string, std::string> hash_password(std::string_view password);

enum class PasswordMatch { No, Yes, YesButLegacy };
// Checks `password` against a stored hash: Argon2id, or the salted SHA-256 of earlier versions
// ("<salt>:<64 hex digits>"), which matches as YesButLegacy so the caller can store a new hash. An
// unreadable stored text never matches.
PasswordMatch verify_password(std::string_view password, std::string_view stored);

// ---- throttle -------------------------------------------------------------------------------------------

// Wrong passwords counted per client address: five lock that address out for a minute, so one host
// cannot lock pairing for every phone. They are also counted for the whole server: `server_max_failures`
// within a lockout period lock every address out for one period. One throttle per server start.
class PairThrottle {
 public:
  explicit PairThrottle(const Clock& clock = system_clock(), std::uint32_t server_max_failures = kPairServerMaxFailures)
      : clock_(&clock), server_max_failures_(server_max_failures) {}
  // The whole seconds left (truncated) when `address` (or the whole server) is locked out now; nothing
  // when it may try.
  std::optional<std::int64_t> locked_for(const std::string& address);
  // Counts a wrong password from `address`.
  void record_failure(const std::string& address);

 private:
  struct Entry {
    std::uint32_t failures = 0;
    std::optional<Clock::Steady::time_point> locked_until;
    Clock::Steady::time_point touched;
  };
  struct State {
    std::map<std::string, Entry> entries;
    std::deque<Clock::Steady::time_point> server_failures;  // within the last lockout period
    std::optional<Clock::Steady::time_point> server_locked_until;
  };

  const Clock* clock_;
  std::uint32_t server_max_failures_;
  Locked<State> state_;
};

// Single-use codes, each valid for a minute, that POST /pair exchanges for the access token.
class PairCodes {
 public:
  explicit PairCodes(const Clock& clock = system_clock()) : clock_(&clock) {}
  std::string issue();
  // True once for a live code; the code is spent either way.
  bool redeem(const std::string& code);

 private:
  const Clock* clock_;
  Locked<std::map<std::string, Clock::Steady::time_point>> codes_;
};

}  // namespace velkor::mobile
