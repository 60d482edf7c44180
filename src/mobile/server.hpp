#pragma once
// The phone server: HTTP and WebSocket on one port, one coroutine per connection on the application's
// runtime. The router holds the core routes (health, pairing, the live stream, the page and plugin files);
// the phone's data routes are added through `extra_routes`, each of which checks the token first with
// `MobileCtx::authorized`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mobile/auth.hpp"
#include "mobile/cors.hpp"
#include "mobile/files.hpp"
#include "mobile/http.hpp"
#include "utils/broadcast.hpp"
#include "utils/locked.hpp"
#include "workflow/events.hpp"

namespace velkor {
class BlockingPool;
class Runtime;
}
namespace velkor::net {
class LocalStream;
}

namespace velkor::mobile {

inline constexpr std::chrono::seconds kHeartbeatPeriod{15};
inline constexpr std::size_t kEventChannelSlots = 256;
// How long stop() lets the requests being answered finish before it cuts them, and how long it then waits
// for the cut connections to end.
inline constexpr std::chrono::seconds kStopWait{5};

using EventChannel = TextBroadcast;

// What one server lets anyone who can reach it hold before a token is checked (admission.hpp says how the
// budgets are shared). A request without a valid token (pairing included) has its body read against
// `unauthenticated_body`, so the unauthenticated bytes held are bounded by the connections allowed and the
// header limit.
struct ConnectionLimits {
  // Connections none of whose requests has carried the token yet: in all, and per address (all of
  // loopback is one address).
  std::size_t unauthenticated = 64;
  std::size_t unauthenticated_per_address = 16;
  // Connections a request with the token has come on (the phone's live streams and data routes).
  std::size_t authenticated = 128;
  // The relay's tunnels, told apart from other local clients by their source ports.
  std::size_t tunnels = 64;
  // A connection without the token that has not sent a whole request (head and body) within this is cut,
  // also when it waits between requests; with the token, and on a tunnel, a request has 60 s.
  std::chrono::seconds request_wait{5};
  std::size_t unauthenticated_body = 16 * 1024;
  std::size_t header = 16 * 1024;
  // How long accepting pauses after an error such as running out of descriptors, before it tries again.
  std::chrono::milliseconds accept_retry{200};
  // Password checks (Argon2, slow on purpose) run here, apart from the routes' pool, so guesses cannot
  // hold up every other route; what does not fit in the queue is answered "busy".
  std::size_t pair_threads = 1;
  std::size_t pair_queue = 8;
};

struct RelayView {
  std::string url;
  std::string public_url;
  std::string device_id;
};

// What every route reaches: shared handles, so copies see the same values.
struct MobileCtx {
  std::shared_ptr<RwLocked<std::string>> token;
  std::shared_ptr<EventChannel> events;
  std::shared_ptr<PairThrottle> pair_throttle;
  std::shared_ptr<PairCodes> pair_codes;
  std::filesystem::path config_path;
  std::uint16_t port = 0;
  // A receiver of the workflow engine's events; nothing when there is no engine.
  std::function<std::optional<workflow::EventBus::Subscription>()> subscribe_workflow;
  // The number of messages of the current conversation, for the stream's snapshot.
  std::function<std::expected<std::size_t, std::string>()> history_count;
  std::function<std::uint8_t()> execution_stage;

  // The token check of the data routes: the X-Mobile-Token header only.
  bool authorized(const Request& request) const;
};

struct MobileServerOptions {
  std::string bind_address = "0.0.0.0";
  std::uint16_t port = 18772;
  // Tried when `port` is taken, before a port of the OS's choice; 0: none.
  std::uint16_t fallback_port = 0;
  std::chrono::milliseconds heartbeat = kHeartbeatPeriod;
  bool allow_dev_origins = kDevelopmentBuild;
  std::function<RelayView()> relay;
  FileServing files;
  const Clock* clock = &system_clock();
  // Where the routes run: they read files, hash passwords and call the desktop's services, which must not
  // hold up the network threads. Without a pool they run on the connection's own thread.
  std::shared_ptr<BlockingPool> pool;
  // Registers the data routes; called once with the finished context.
  std::function<void(Router&, const MobileCtx&)> extra_routes;
  std::chrono::milliseconds stop_wait = kStopWait;
  ConnectionLimits limits;
  // This machine's name, which the Host header may carry beside address literals, "localhost" and the
  // relay's hosts; gethostname() when empty.
  std::string machine_name;
};

class MobileServer {
 public:
  // Binds `bind_address:port`, falling back to `fallback_port` and then to a port of the OS's choice when
  // that one is taken, and starts serving. `ctx.port` is filled with the bound port. An error text when nothing could be bound.
  [[nodiscard]] static std::expected<std::unique_ptr<MobileServer>, std::string> start(Runtime& runtime,
                                                                                     MobileServerOptions options,
                                                                                     MobileCtx ctx);
  MobileServer(const MobileServer&) = delete;
  MobileServer& operator=(const MobileServer&) = delete;
  // stop()
  ~MobileServer();

  std::uint16_t port() const;
  const std::string& bind_address() const;
  // Whether it listens on every interface, open to phones on the network (else on loopback only, for the
  // desktop's plugin pages).
  bool open_to_network() const { return bind_address() == "0.0.0.0"; }
  // Whether the server still accepts connections: false once it stopped, also when its accept loop ended
  // by itself.
  bool serving() const;
  // Connections open now, and the accepts that failed since the start (out of descriptors, say): for
  // status and tests.
  std::size_t open_connections() const;
  std::uint64_t accept_failures() const;
  const MobileCtx& ctx() const;
  // Stops accepting, ends the live streams and the connections waiting for a request, lets the requests
  // being answered finish (up to `stop_wait`, then cuts them) and returns once every connection has ended,
  // so nothing of the server runs afterwards. Must be called while the runtime runs, from outside it (a
  // runtime worker cannot wait on itself; there the connections end unwaited). A second call, also from
  // another thread, waits the same way.
  void stop();
  // A connection of the relay's tunnel made within this process (net/local_stream.hpp): served on the
  // stream's executor as a tunnel's connection from loopback, with every check a connection over the
  // socket meets. False when it is refused (the server stops, the tunnels' share is full); the stream
  // closes then.
  bool serve_tunnel(net::LocalStream stream);
  // The access token was replaced: live streams opened with the old one end (the routes check the token
  // on every request by themselves).
  void token_changed();

  // Builds the router of one start: the core routes and the extra ones.
  static Router create_router(const MobileCtx& ctx, const MobileServerOptions& options);

 private:
  struct Impl;
  explicit MobileServer(std::shared_ptr<Impl> impl);
  // start() without turning what cannot be made into an error text.
  static std::expected<std::unique_ptr<MobileServer>, std::string> start_serving(Runtime& runtime,
                                                                               MobileServerOptions options,
                                                                               MobileCtx ctx);
  std::shared_ptr<Impl> impl_;
};

// Handles POST /pair: a code from pair_codes or the pairing password, throttled per client address.
Response post_pair(const MobileCtx& ctx, const Request& request);
// GET /health
Response health();
// The sub-protocol to echo from a Sec-WebSocket-Protocol offer: the first entry starting with "auth.".
std::optional<std::string> choose_subprotocol(const std::optional<std::string>& offered);
// The snapshot frame, or the reason it could not be built.
std::expected<std::string, std::string> session_snapshot(const MobileCtx& ctx);

}  // namespace velkor::mobile
