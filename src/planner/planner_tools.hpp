#pragma once
// The four planner tools over the plan documents: planner_list, planner_parse, planner_create and
// planner_archive. They read and write only documents below the plan root.

#include <filesystem>
#include <functional>
#include <string>

#include "tools/registry.hpp"
#include "tools/tool_def.hpp"
#include "utils/json.hpp"

namespace velkor::planner {

struct PlannerServices {
  // The folder whose config.toml may name the plan root (the project root of the checkout).
  std::function<std::filesystem::path()> project_root;
  // The data directory, whose `tasks` folder holds the plans when nothing else names a place.
  std::filesystem::path data_dir;
  // The project_dir preference, against which relative plan paths are resolved.
  std::function<std::string()> project_dir;
};

tools::ToolOutcome planner_list(const PlannerServices& services, const Json& arguments);
tools::ToolOutcome planner_parse(const PlannerServices& services, const Json& arguments);
tools::ToolOutcome planner_create(const PlannerServices& services, const Json& arguments);
tools::ToolOutcome planner_archive(const PlannerServices& services, const Json& arguments);

// Registers the four tools (file-access category) with these services.
void register_planner_tools(tools::ToolRegistry& registry, PlannerServices services);

}  // namespace velkor::planner
