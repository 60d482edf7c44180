#include "app/model_state.hpp"

#include "app/services.hpp"
#include "app/settings_service.hpp"
#include "config/config_loader.hpp"
#include "config/refine_threshold.hpp"

namespace velkor::app {

namespace {

ModelConnection first_connection(const Services& services, const ToolPermissions& permissions) {
  ModelConnection connection;
  connection.metadata_tasks = MetadataTasks{};
  connection.refine_force_threshold =
      config::read_refine_force_threshold(*services.settings->current()->config)
          .value_or(ModelConnection::kDefaultRefineForceThreshold);
  connection.tool_permissions = permissions;
  return connection;
}

}  // namespace

ModelState::ModelState(const Services& services, const ToolPermissions& permissions)
    : connection_(first_connection(services, permissions)),
      config_file_(services.config.override_path.value_or(std::filesystem::path())) {}

}  // namespace velkor::app
