#pragma once
// The tunnel: one WebSocket to the relay's /ws/tunnel carrying many relayed connections, each copied into
// a connection to the phone server: made within the process when the phone server is reached that way,
// else over TCP on loopback. One writer sends every outgoing frame within a write
// limit; a relay silent for the idle limit is given up. Both directions are bounded: a full queue pauses
// the side that fills it instead of growing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "relay/connection.hpp"
#include "relay/state.hpp"

namespace velkor::net {
class LocalStream;
}

namespace velkor::relay {

struct TunnelLimits {
  std::chrono::milliseconds idle{60'000};
  std::chrono::milliseconds write{5'000};
  std::chrono::milliseconds ready_every{1'000};
  std::chrono::milliseconds local_connect{5'000};
  // Frames waiting for the writer, and chunks waiting for one local connection.
  std::size_t outgoing_frames = 64;
  std::size_t stream_chunks = 64;
  std::size_t read_size = 16384;
  // Relayed connections open at once (connecting or connected); an open beyond them is answered with an
  // error frame, so a relay (or whoever speaks through it) cannot make this side open sockets without end.
  std::size_t tunnels = 32;
};

// The port the phone server listens on now; nothing while it is not running.
using LocalPort = std::function<std::optional<std::uint16_t>()>;
// Hands the phone server its end of a relayed connection made within this process; false when it is not
// running or refused the connection. Where it is given, a relayed connection goes to the phone server
// this way, on the tunnel's strand, rather than over a socket to its port.
using LocalServe = std::function<bool(net::LocalStream)>;

// The tunnel URL: the relay URL without trailing slashes, "/ws/tunnel?device_id=" and the id, and, when
// both are known, "&lan_url=http://<lan ip>:<port>".
std::string tunnel_url(std::string_view relay_url, std::string_view device_id, const std::optional<std::string>& lan_ip,
                       std::optional<std::uint16_t> port);

// Handed a function that ends the session at once (for shut-down) while it runs, and null at its end.
using SessionHook = std::function<void(std::function<void()> end)>;

// One session: connect, publish `connected`, serve the relayed connections until the relay is lost. Gives
// nothing after an established session ended (the reason is logged), the ConnectError of a failed connect.
boost::asio::awaitable<std::optional<ConnectError>> connect_tunnel_once(std::string url, std::string token,
                                                                       LocalPort local_port, LocalServe local_serve,
                                                                       RelayStateStore& store,
                                                                       TunnelLimits limits, DialOptions dial,
                                                                       SessionHook hook);

}  // namespace velkor::relay
