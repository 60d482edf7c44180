/*
 * Reads the phone's token and the assistant's relation once at construction, then hands out hosts
 * that point at the same token and server slots, so a change made through one host shows in
 * token(), serving_port() and the other hosts. The relation is not part of a host: it is read,
 * merged and stored through this class under its own lock.
 */
#include "app/phone_door.hpp"

#include "app/relation_store.hpp"
#include "mobile/config.hpp"
#include "mobile/lifecycle.hpp"
#include "mobile/server.hpp"
#include "utils/fs.hpp"

namespace velkor::app {

namespace {

// A missing file and a text that does not parse both give none, so construction goes on without a
// relation.
std::optional<agent::RelationConfig> read_relation(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  auto relation = agent::RelationConfig::parse(*text);
  if (!relation) return std::nullopt;
  return *relation;
}

}  // namespace

// token_ is read from config_path_, so config_path_ must stay declared before it. A bare file name
// such as "models.json" has no parent path, and the relation is then looked for in config_dir.
PhoneDoor::PhoneDoor(const std::filesystem::path& config_dir, const std::optional<std::filesystem::path>& config_file)
    : config_path_(mobile::config_path_in(config_dir)),
      token_(std::make_shared<RwLocked<std::string>>(mobile::load_config(config_path_).token)),
      server_(std::make_shared<Locked<std::unique_ptr<mobile::MobileServer>>>()),
      relation_(read_relation((config_file && config_file->has_parent_path() ? config_file->parent_path() : config_dir) /
                              "relation.json")) {}

PhoneDoor::~PhoneDoor() = default;

std::shared_ptr<mobile::MobileHost> PhoneDoor::open_host() const {
  auto host = std::make_shared<mobile::MobileHost>();
  host->token = token_;
  host->server = server_;
  host->config_path = config_path_;
  return host;
}

std::string PhoneDoor::token() const { return *token_->read(); }

std::optional<std::uint16_t> PhoneDoor::serving_port() const {
  // The lock is held until the port has been read, so the server cannot be replaced in between.
  auto server = server_->lock();
  if (!*server) return std::nullopt;
  return (*server)->port();
}

std::optional<agent::RelationConfig> PhoneDoor::relation() const {
  auto relation = relation_.read_checked();
  if (!relation) return std::nullopt;
  return **relation;
}

std::optional<agent::RelationConfig> PhoneDoor::keep_relation(const std::optional<agent::RelationConfig>& brought) {
  auto kept = relation_.lock();
  if (brought) {
    // Merges into a copy: kept {"Ann", "Bo", "calm"} and brought {"", "Cy", ""} give {"Ann", "Cy",
    // "calm"}.
    agent::RelationConfig merged = kept->value_or(agent::RelationConfig{});
    for (auto field : {&agent::RelationConfig::assistant_name, &agent::RelationConfig::user_label,
                       &agent::RelationConfig::persona}) {
      if (!((*brought).*field).empty()) merged.*field = (*brought).*field;
    }
    *kept = std::move(merged);
  }
  return *kept;
}

std::expected<void, CodedError> PhoneDoor::save_relation(const std::filesystem::path& config_file,
                                                         const agent::RelationConfig& relation) {
  return relation::store_relation(config_file, relation, relation_);
}

}  // namespace velkor::app
