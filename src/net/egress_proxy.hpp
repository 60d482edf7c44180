#pragma once
// The one way out of the managed browser: an HTTP proxy on 127.0.0.1 that the browser is started behind.
// For each tunnel (CONNECT: TLS, WebSocket) and each plain request it resolves the name once, has every
// address judged, and connects only to the addresses that were judged. The browser resolves nothing
// itself, so no answer of a name server it saw can differ from the one that was checked. Plain requests
// keep both connections alive: the browser's carries request after request, each judged on its own, and a
// server connection kept after a whole answer carries only later requests for the same listener, host and
// port whose fresh answers were judged and include the address it went to.
// The proxy runs on a thread of its own and owns everything it touches: its life is not tied to any
// other runtime.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::net {

struct HttpHead;

// A connection the proxy did not make, and why.
struct EgressRefusal {
  std::string host;  // as the browser named it (lower case; an IPv6 literal without brackets)
  std::uint16_t port = 0;
  std::string reason;
};

// None when `address` (one of the answers for `host`) may be connected to; otherwise why not.
using EgressJudge =
    std::function<std::optional<std::string>(const std::string& host, std::uint16_t port, const std::string& address)>;

struct EgressRules {
  // The addresses of a name in the resolver's order (text form), or the resolver's error. Runs on a
  // thread of the proxy's own, so it may block.
  std::function<std::expected<std::vector<std::string>, std::string>(const std::string& host, long port)> resolve;
  // The judge of the first listener.
  EgressJudge judge;
  // Told of every refusal, on the proxy's thread.
  std::function<void(const EgressRefusal&)> refused;
  std::chrono::milliseconds head_bound{30000};
  std::chrono::milliseconds resolve_bound{10000};
  std::chrono::milliseconds connect_bound{10000};
  // A server connection kept for the next plain request to the same host, port and judged address is
  // closed after this long unused.
  std::chrono::milliseconds idle_bound{20000};
  // The most server connections kept unused at once (the oldest goes first), each a descriptor beside
  // `max_connections`. 0: a quarter of `max_connections`, from 2 to 32.
  std::size_t max_idle = 0;
  // The most connections the proxy holds at once, of all its listeners (each takes a descriptor, and one
  // more for its server). Past it no further connection is taken until one ends: what waits, waits in the
  // system's queue, and the rest of the program keeps its descriptors. 0: an eighth of the process's
  // descriptor limit, from 32 to 512.
  std::size_t max_connections = 0;
};

// One request head as the browser sent it to the proxy.
struct ProxyRequest {
  bool tunnel = false;  // CONNECT
  std::string host;     // lower case; an IPv6 literal without brackets
  std::uint16_t port = 0;
  // A plain request asking for an upgrade (WebSocket): the connection becomes a tunnel if the server agrees.
  bool upgrade = false;
  // For a plain request: the head to send to the server, in origin form, without the hop-by-hop headers
  // (an upgrade keeps its Connection header; an HTTP/1.0 request asks the server to close after the answer).
  std::string forward_head;
};

// Whether a header (its name in lower case) is for the proxy's hop alone whatever the request says: every
// Proxy-* header, Connection and Keep-Alive. The headers a Connection line names are kept back as well.
bool hop_by_hop_header(std::string_view lowered_name);

// Reads a request head (up to and including the blank line). Plain requests must name an http:// URL; the
// host must be a name or an IP literal. The error is a short reason.
std::expected<ProxyRequest, std::string> parse_proxy_request(std::string_view head);

// A server's answer head as the browser gets it: the server's hop-by-hop headers (and those its Connection
// lines name) left out, in the proxy's own HTTP/1.1, with "Connection: close" when the browser's connection
// ends after this answer.
std::string answer_head(HttpHead head, bool close_browser);

class EgressProxy {
 public:
  // Listens on 127.0.0.1 (a port the system picks) and serves until stopped.
  static std::expected<std::unique_ptr<EgressProxy>, std::string> start(EgressRules rules);
  EgressProxy(const EgressProxy&) = delete;
  EgressProxy& operator=(const EgressProxy&) = delete;
  ~EgressProxy();

  // The port of the first listener.
  std::uint16_t port() const;
  // One more listener on 127.0.0.1 (a port the system picks) whose connections are held to `judge`: the
  // way out of a part of the browser (a browser context) with rules of its own. Its port, or why not.
  std::expected<std::uint16_t, std::string> listen(EgressJudge judge);
  // How many connections the proxy holds now.
  std::size_t connections() const;
  // Closes the listeners and every connection and joins the proxy's threads. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit EgressProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::net
