#pragma once
// The relay service that ships (velkor-relay) as a child process on loopback, for the relay client's tests
// and benchmark: its device list made with its own command line, started on ports of the system's choosing
// and started again on the same ones after it was killed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "utils/process.hpp"

namespace velkor::relay::testing {

struct RealRelayOptions {
  std::filesystem::path data;
  // A PEM certificate and key: both sides speak TLS.
  std::optional<std::filesystem::path> cert;
  std::optional<std::filesystem::path> key;
  // --limit NAME=VALUE settings.
  std::vector<std::string> limits;
};

struct ProvisionedDevice {
  std::string id;
  std::string token;
};

class RealRelay {
 public:
  // Starts the program and waits (bounded) for its ports; throws std::runtime_error when it cannot.
  explicit RealRelay(RealRelayOptions options);
  ~RealRelay();
  RealRelay(const RealRelay&) = delete;
  RealRelay& operator=(const RealRelay&) = delete;

  // `velkor-relay add-device NAME [--id ID]` on the relay's data folder: what it printed.
  static ProvisionedDevice add_device(const std::filesystem::path& data, const std::string& name,
                                      const std::optional<std::string>& id = std::nullopt);

  std::uint16_t device_port() const { return device_port_; }
  std::uint16_t public_port() const { return public_port_; }
  // ws://127.0.0.1:<port> (wss://localhost:<port> with TLS), and the public side's http(s) base.
  std::string url() const;
  std::string public_base() const;
  // SIGKILL, as a crash ends it; then start() again on the same ports.
  void kill();
  void start();
  // What the service logged (its debug log in the data folder).
  std::string log() const;
  // The process, while it runs (for a benchmark's memory figures).
  pid_t pid() const { return child_ ? child_->pid() : 0; }

 private:
  RealRelayOptions options_;
  std::optional<Child> child_;
  std::uint16_t device_port_ = 0;
  std::uint16_t public_port_ = 0;
};

}  // namespace velkor::relay::testing
