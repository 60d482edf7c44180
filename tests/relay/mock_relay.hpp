#pragma once
// The mock relay (tests/npm/mock-relay/relay.mjs) as a child process, with its control calls: what it
// recorded, the frames it is told to send and the answers it is told to give.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "utils/json.hpp"
#include "utils/process.hpp"

namespace velkor::relay::testing {

struct MockRelayOptions {
  std::string token = "device-token-0123";
  // A PEM certificate and key: the relay speaks TLS (wss://, https://).
  std::optional<std::filesystem::path> cert;
  std::optional<std::filesystem::path> key;
  // How often the tunnel gets a heartbeat; 0: never.
  int heartbeat_ms = 20000;
};

class MockRelay {
 public:
  // Starts the relay and waits (bounded) for its ports; throws std::runtime_error when it cannot.
  explicit MockRelay(MockRelayOptions options = {});
  ~MockRelay();
  MockRelay(const MockRelay&) = delete;
  MockRelay& operator=(const MockRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // Where callers' connections enter the tunnel.
  std::uint16_t public_port() const { return public_port_; }
  // ws://127.0.0.1:<port> (wss://localhost:<port> with TLS).
  std::string url() const;
  const std::string& token() const { return options_.token; }

  // POST /control/<what> with `body`; the status (0 when the call failed).
  int control(const std::string& what, const std::string& body = {});
  Json events();
  // Waits (bounded) until `count` recorded events satisfy `match`; the matching events.
  std::vector<Json> wait_for(const std::function<bool(const Json&)>& match, std::size_t count = 1,
                             std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::size_t count(const std::function<bool(const Json&)>& match);

 private:
  std::string base() const;
  MockRelayOptions options_;
  std::optional<Child> child_;
  std::uint16_t port_ = 0;
  std::uint16_t public_port_ = 0;
};

// Events of one type.
std::function<bool(const Json&)> of_type(std::string type);

}  // namespace velkor::relay::testing
