#include "app/phone_door.hpp"

#include "mobile/config.hpp"
#include "mobile/server.hpp"
#include "utils/fs.hpp"

namespace velkor::app {

namespace {

std::optional<agent::RelationConfig> read_relation(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  auto relation = agent::RelationConfig::parse(*text);
  if (!relation) return std::nullopt;
  return *relation;
}

}  // namespace

PhoneDoor::PhoneDoor(const std::filesystem::path& config_dir)
    : token_(std::make_shared<RwLocked<std::string>>(mobile::load_config(mobile::config_path_in(config_dir)).token)),
      server_(std::make_shared<Locked<std::unique_ptr<mobile::MobileServer>>>()),
      relation_(std::make_shared<RwLocked<std::optional<agent::RelationConfig>>>(
          read_relation(config_dir / "relation.json"))) {}

PhoneDoor::~PhoneDoor() = default;

}  // namespace velkor::app
