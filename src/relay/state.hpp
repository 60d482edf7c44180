#pragma once
// The published state of the relay's two channels (the task channel and the tunnel), the back-off between
// attempts, and the failure of one connection. A loop owns its Backoff; the store is shared by the loops,
// the status command and the phone server's relay hint.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "utils/clock.hpp"
#include "utils/json.hpp"
#include "utils/locked.hpp"

namespace velkor::relay {

enum class Channel { Relay, Tunnel };

struct Connected {
  bool operator==(const Connected&) const = default;
};
struct Retrying {
  std::string last_error;
  std::uint64_t since = 0;
  std::uint32_t attempts = 0;
  bool operator==(const Retrying&) const = default;
};
struct Fault {
  std::string reason;
  bool operator==(const Fault&) const = default;
};
struct Disabled {
  bool operator==(const Disabled&) const = default;
};
using ChannelState = std::variant<Connected, Retrying, Fault, Disabled>;

struct RelayConnState {
  ChannelState relay = Disabled{};
  ChannelState tunnel = Disabled{};
  bool operator==(const RelayConnState&) const = default;
};

// {"status":...} then the variant's fields (retrying: since, attempts, last_error).
Json to_json(const ChannelState& state);
// {"relay":...,"tunnel":...}
Json to_json(const RelayConnState& state);

// The process's one store of both channels' states; both start disabled.
class RelayStateStore {
 public:
  void set(Channel channel, ChannelState state);
  RelayConnState get() const;
  // Reads the channel's state and writes what `next` makes of it under one lock.
  template <typename F>
  void update(Channel channel, F&& next) {
    auto guard = states_.lock();
    ChannelState& slot = channel == Channel::Relay ? guard->relay : guard->tunnel;
    slot = next(slot);
  }

 private:
  RwLocked<RelayConnState> states_;
};

inline constexpr std::chrono::seconds kMaxBackoff{60};
inline constexpr std::chrono::seconds kFirstDelay{1};
inline constexpr std::uint32_t kFaultStreak = 5;
inline constexpr std::uint64_t kGoldenSeed = 0x9E3779B97F4A7C15ULL;

struct Backoff {
  std::chrono::milliseconds delay = kFirstDelay;
  std::uint64_t jitter = kGoldenSeed;  // never zero
  std::uint32_t failures = 0;
  bool fault_latch = false;
  // Set once the fault warning of the current streak has been logged.
  bool warned = false;

  // The start values of a loop, with the jitter seeded from the wall clock.
  static Backoff start(const Clock& clock);
  // After a connection that had been up ends: the ladder starts again; the jitter carries on.
  void reset();
};

// Records one failed or lost connection of `channel`, publishes the matching state and logs the rationed
// failure lines under `tag`; gives the wait before the next attempt (jittered, at most 60 s). `fault`: a
// configuration or authentication fault, which holds the waits at about 60 s until the next reset.
std::chrono::milliseconds register_failure(RelayStateStore& store, Channel channel, std::string_view tag,
                                           Backoff& backoff, bool fault, const std::string& text,
                                           const Clock& clock = system_clock());

// Unix time in whole seconds; 0 before 1970.
std::uint64_t unix_seconds(const Clock& clock);

// The failure of one connection attempt or of an established connection.
struct ConnectError {
  enum class Kind { WebSocket, Setup, Disconnected };
  Kind kind = Kind::Setup;
  std::string message;
  // WebSocket only: the relay's HTTP status when it refused the upgrade.
  std::optional<int> http_status;

  static ConnectError websocket(std::string message, std::optional<int> status = std::nullopt) {
    return {Kind::WebSocket, std::move(message), status};
  }
  static ConnectError setup(std::string message) { return {Kind::Setup, std::move(message), std::nullopt}; }
  static ConnectError disconnected(std::string message) {
    return {Kind::Disconnected, std::move(message), std::nullopt};
  }

  // "HTTP 401" for a refused upgrade, else the message.
  std::string summary() const;
  // A Setup failure, or an upgrade refused with 400 to 499.
  bool is_fault() const;
};

}  // namespace velkor::relay
