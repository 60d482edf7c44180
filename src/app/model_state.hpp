#pragma once
// The active model connection (under its one lock) and the configuration file the model settings write:
// what the run service, the model-settings rules and the tool-permission switches share about the model.

#include <filesystem>

#include "app/model_connection.hpp"
#include "utils/locked.hpp"

namespace velkor::app {

struct Services;

class ModelState {
 public:
  // The connection starts empty, with the refine threshold of `services`' configuration and the
  // switches `permissions`; the file is the configuration `services` searched first ("" without one).
  ModelState(const Services& services, const ToolPermissions& permissions);
  ModelState(const ModelState&) = delete;
  ModelState& operator=(const ModelState&) = delete;

  Locked<ModelConnection>& connection() { return connection_; }
  const std::filesystem::path& config_file() const { return config_file_; }

 private:
  Locked<ModelConnection> connection_;
  std::filesystem::path config_file_;
};

}  // namespace velkor::app
