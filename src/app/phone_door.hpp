#pragma once
// The phone's front door as the application keeps it (the phone server hears the application's events by
// joining the application's event hub while it runs): the access token every running server checks, the running
// server itself, and the relation the assistant keeps with its user (read at start-up, shown on the phone,
// read by every run). The token and the server are reached only through the hosts the door opens, which
// the phone server's own operations (start, stop, a new token, a password) work on.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/relation.hpp"
#include "app/mobile_channel.hpp"
#include "core/texts.hpp"
#include "utils/locked.hpp"

namespace velkor::mobile {
class MobileServer;
struct MobileHost;
}

namespace velkor::app {

class PhoneDoor {
 public:
  // Reads `config_dir`'s mobile_server.json token ("" on a fresh installation) and the relation.json that
  // set_relation writes (none when missing or broken): the one beside `config_file`, the model configuration
  // the program runs with, else the one in `config_dir`.
  explicit PhoneDoor(const std::filesystem::path& config_dir,
                     const std::optional<std::filesystem::path>& config_file = std::nullopt);
  PhoneDoor(const PhoneDoor&) = delete;
  PhoneDoor& operator=(const PhoneDoor&) = delete;
  ~PhoneDoor();

  // A host for the phone server over this door, its settings file the door's mobile_server.json: every
  // server it starts checks the door's token (a new one counts from the next request on) and runs as the
  // door's server. All hosts of one door share both; the front end adds what a start serves (the options,
  // the context, the join to the events, the runtime).
  std::shared_ptr<mobile::MobileHost> open_host() const;
  // The access token the running servers check.
  std::string token() const;
  // The port the running server listens on; none while it is stopped.
  std::optional<std::uint16_t> serving_port() const;

  // The assistant's names as last kept; none when unset or unreadable.
  std::optional<agent::RelationConfig> relation() const;
  // Keeps the identity a message brought over the kept one: each of its texts that is not empty replaces
  // the kept text, an empty one (a message that does not carry the persona) leaves it; relation.json is
  // not written. Answers the identity now kept (none when nothing was ever kept or brought).
  std::optional<agent::RelationConfig> keep_relation(const std::optional<agent::RelationConfig>& brought);
  // Writes `relation` to relation.json in the folder of `config_file`, then keeps it; a failed write
  // leaves the file and the kept identity as they were.
  [[nodiscard]] std::expected<void, CodedError> save_relation(const std::filesystem::path& config_file,
                                                              const agent::RelationConfig& relation);

 private:
  std::filesystem::path config_path_;
  std::shared_ptr<RwLocked<std::string>> token_;
  std::shared_ptr<Locked<std::unique_ptr<mobile::MobileServer>>> server_;
  RwLocked<std::optional<agent::RelationConfig>> relation_;
};

}  // namespace velkor::app
