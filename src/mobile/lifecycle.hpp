#pragma once
// Starting, stopping and reporting the phone server, and the operations behind its frontend commands:
// token regeneration, the pairing password, start (which turns phone access on), ensure (which only hosts
// plugin pages and so listens on loopback unless phone access is on) and stop.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mobile/config.hpp"
#include "mobile/server.hpp"
#include "utils/json.hpp"
#include "utils/locked.hpp"

namespace velkor::mobile {

// Any fixed public address serves: connecting a UDP socket sends nothing, it only picks the route.
inline constexpr std::string_view kLanProbeTarget = "203.0.113.1";

struct MobileServerStatus {
  bool running = false;
  std::uint16_t port = 0;
  std::string token;
  std::optional<std::string> lan_url;
  bool password_set = false;
  // Bound to every interface (reachable from the local network) rather than to loopback alone.
  bool listen_all = false;
};
// {running, port, token, lan_url, password_set, listen_all} in that order, the token masked: the pages only
// learn whether there is one; the phone is given it through the pairing, never through a status read.
Json to_json(const MobileServerStatus& status);
// "****" and the token's last four characters; empty for no token.
std::string masked_token(std::string_view token);

// The port the phone server falls back to when its configured one is taken: one of the system's choice,
// taken at the first ask and held for the program's run by a socket bound to it on every interface that
// never listens. Other programs cannot bind it meanwhile; the server, whose socket also reuses addresses,
// binds beside it and listens. The window's pages name it in their policy from their first load, so a
// server that starts later and has to leave its configured port is admitted by pages already open, and
// the policy still names single ports only.
class FallbackPort {
 public:
  FallbackPort() = default;
  FallbackPort(const FallbackPort&) = delete;
  FallbackPort& operator=(const FallbackPort&) = delete;
  ~FallbackPort();
  // The held port, taking one first; 0 when the system gave none (asked again next time).
  std::uint16_t port();

 private:
  std::mutex mutex_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// What the lifecycle reaches of the application: all of it is shared with the rest of the program.
struct MobileHost {
  Runtime* runtime = nullptr;
  std::shared_ptr<RwLocked<std::string>> token;
  // Joins the server's channel to the application's events when the server starts; what it answers is
  // held while the server runs and let go when it stops, which leaves (none: the channel hears nothing).
  std::function<std::shared_ptr<void>(std::shared_ptr<EventChannel>)> join_events;
  // Where the running server's membership is held; copies of the host share it.
  std::shared_ptr<Locked<std::shared_ptr<void>>> events_joined = std::make_shared<Locked<std::shared_ptr<void>>>();
  // The running server; empty when stopped.
  std::shared_ptr<Locked<std::unique_ptr<MobileServer>>> server;
  std::filesystem::path config_path;
  // The serving options of one start (files, relay, routes); the port and address are set here.
  std::function<MobileServerOptions()> options;
  // Fills the snapshot and workflow members of a new context.
  std::function<void(MobileCtx&)> fill_ctx;
  std::string lan_probe = std::string(kLanProbeTarget);
  const Clock* clock = &system_clock();
  // Copies of the host share it.
  std::shared_ptr<FallbackPort> fallback = std::make_shared<FallbackPort>();
};

enum class Exposure { Lan, LoopbackOnly };

// The primary LAN IPv4 address as the route to `probe` uses it; nothing when offline or loopback.
std::optional<std::string> primary_lan_ip(std::string_view probe = kLanProbeTarget);

// Starts the server on `port` (an OS port when taken). A running server is kept, unless it listens on
// loopback only and `exposure` asks for the network: then it is restarted on all interfaces.
[[nodiscard]] std::expected<MobileServerStatus, std::string> start_server(MobileHost& host, std::uint16_t port,
                                                                         Exposure exposure = Exposure::Lan);
[[nodiscard]] std::expected<void, std::string> stop_server(MobileHost& host);
MobileServerStatus current_status(MobileHost& host);
// The ports the phone server uses on this machine: the configured one, the held fallback (taken now if
// none is held yet) and the one the running server bound when it is neither. The window's pages admit
// frames from each.
std::vector<std::uint16_t> local_ports(MobileHost& host);

[[nodiscard]] std::expected<std::string, std::string> regenerate_token(MobileHost& host);
[[nodiscard]] std::expected<void, std::string> set_password(MobileHost& host, std::string_view password);

// The frontend commands' bodies.
[[nodiscard]] std::expected<MobileServerStatus, std::string> command_start(MobileHost& host,
                                                                          std::optional<std::uint16_t> port);
[[nodiscard]] std::expected<MobileServerStatus, std::string> command_ensure(MobileHost& host);
[[nodiscard]] std::expected<void, std::string> command_stop(MobileHost& host);
// At application start: starts the server when the file says so; a failure is logged, never raised.
void autostart(MobileHost& host);

}  // namespace velkor::mobile
