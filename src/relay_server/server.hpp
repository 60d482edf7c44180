#pragma once
// The relay service: desktops connect to its device side (their task channel /ws/device and their tunnel
// /ws/tunnel, both with the device token as bearer token, and the caller-token rotation), phones to its
// public side, where each request names its device and shows that device's caller token and is carried
// through the device's tunnel to its phone server, byte for byte apart from the relay's own credentials.
// Remote callers also hand a device tasks there (POST /_relay/task), answered over its task channel.
//
// Everything of one service runs on one strand, so its state needs no lock; each connection is a
// coroutine of its own, and no wait on one connection holds up another: a device's phone that reads
// slowly holds back that device's tunnel a bounded while at most, never another device's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkor {
class Runtime;
}

namespace velkor::relay_server {

struct ServerLimits {
  // Connections open at once, in all and from one address (an IPv6 address by its /64); a proxy named
  // trusted is not held to the share of one address.
  std::size_t connections = 8192;
  std::size_t per_address = 64;
  // Devices connected at once, and the phones' connections carried to one device at once.
  std::size_t devices = 4096;
  std::size_t callers_per_device = 64;
  // From the connection's start to its first request's whole head (the TLS handshake included); from the
  // first byte of a later request to its whole head; and the wait for that first byte between requests.
  std::chrono::milliseconds header{10'000};
  std::chrono::milliseconds keep_alive{120'000};
  std::size_t header_bytes = 16 * 1024;
  // A phone's request body, a task's body, and the head of a phone server's answer.
  std::uint64_t body_bytes = 8 * 1024 * 1024;
  std::size_t task_bytes = 64 * 1024;
  std::size_t answer_head_bytes = 64 * 1024;
  // A device's WebSocket message; a longer one ends its connection.
  std::size_t device_message = 1024 * 1024;
  // How often a device is sent a heartbeat, and how long it may send nothing at all (its answers to the
  // heartbeats' pings included) before its connection is given up.
  std::chrono::milliseconds heartbeat{20'000};
  std::chrono::milliseconds device_idle{75'000};
  // A write to a device that takes longer ends its connection; what may wait to be written to it before
  // its phones are read no further.
  std::chrono::milliseconds device_write{30'000};
  std::size_t device_buffer = 4 * 1024 * 1024;
  // What may wait for one phone before the device's tunnel is read no further, and how long that may last
  // before that phone is cut (so the device's other phones go on).
  std::size_t caller_buffer = 1024 * 1024;
  std::chrono::milliseconds slow_caller{15'000};
  // How long a device has to answer a tunnel's open.
  std::chrono::milliseconds tunnel_ready{15'000};
  // Tasks waiting for one device, and how long a task's caller waits for the answer.
  std::size_t tasks_per_device = 8;
  std::chrono::milliseconds task_wait{600'000};
  // Wrong credentials an address may show in `guess_window` before it is held off for the rest of it.
  std::size_t guesses = 10;
  std::chrono::seconds guess_window{60};
};

struct ServerOptions {
  std::filesystem::path data_folder;
  // host:port; port 0: one of the system's choosing (tests).
  std::string device_listen = "0.0.0.0:18080";
  std::string public_listen = "0.0.0.0:18081";
  // Both or neither: with them both sides speak TLS (wss://, https://); without, plain, for a reverse
  // proxy in front that holds the TLS.
  std::optional<std::filesystem::path> cert;
  std::optional<std::filesystem::path> key;
  // Addresses of reverse proxies whose X-Forwarded-For (its last entry) and X-Forwarded-Proto are believed.
  std::vector<std::string> trusted_proxies;
  ServerLimits limits;
};

// What a service holds now, for its status line and tests.
struct ServerCounts {
  std::size_t connections = 0;
  std::size_t devices = 0;       // with a task channel or a tunnel up
  std::size_t tunnels = 0;       // phones' connections carried now
  std::size_t tasks = 0;         // tasks waiting for their answer
};

class RelayServer {
 public:
  // Reads the device list (a list that cannot be read is an error: serving none would lock every device
  // out), the certificate when given, binds both sides and starts serving. The error is the operator's text.
  [[nodiscard]] static std::expected<std::unique_ptr<RelayServer>, std::string> start(Runtime& runtime,
                                                                                     ServerOptions options);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  std::uint16_t device_port() const;
  std::uint16_t public_port() const;
  ServerCounts counts() const;
  // Stops accepting, cuts every connection and returns once every coroutine of the service has ended
  // (bounded). Not from the runtime's threads. A second call returns at once.
  void stop();

 private:
  struct Impl;
  explicit RelayServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace velkor::relay_server
