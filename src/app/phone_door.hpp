#pragma once
// The phone's front door as the application keeps it (the phone server hears the application's events by
// joining the run state's hub while it runs): the access token every running server checks, the running server itself, and the relation the
// assistant keeps with its user (read at start-up, shown on the phone, read by every run).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/relation.hpp"
#include "app/mobile_channel.hpp"
#include "utils/locked.hpp"

namespace velkor::mobile {
class MobileServer;
}

namespace velkor::app {

class PhoneDoor {
 public:
  // Reads `config_dir`'s mobile_server.json token ("" on a fresh installation) and relation.json (none
  // when missing or broken).
  explicit PhoneDoor(const std::filesystem::path& config_dir);
  PhoneDoor(const PhoneDoor&) = delete;
  PhoneDoor& operator=(const PhoneDoor&) = delete;
  ~PhoneDoor();

  // Shared with every running phone server, so a new token counts from the next request on.
  const std::shared_ptr<RwLocked<std::string>>& token() const { return token_; }
  // The running phone server; empty while it is stopped.
  const std::shared_ptr<Locked<std::unique_ptr<mobile::MobileServer>>>& server() const { return server_; }
  const std::shared_ptr<RwLocked<std::optional<agent::RelationConfig>>>& relation() const { return relation_; }

 private:
  std::shared_ptr<RwLocked<std::string>> token_;
  std::shared_ptr<Locked<std::unique_ptr<mobile::MobileServer>>> server_;
  std::shared_ptr<RwLocked<std::optional<agent::RelationConfig>>> relation_;
};

}  // namespace velkor::app
