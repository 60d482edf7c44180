#pragma once
// Where plan documents live: one plan directory per project below a plan root, and the check that a path
// a tool is given names a plan document inside that root.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velkor::planner {

inline constexpr std::string_view kPlanSuffix = ".plan.md";
inline constexpr std::string_view kDefaultProject = "velkor";

// `VELKOR_PLAN_DIR` when set (an empty value too), else the text of `dir` in the `[planner]` table of
// `<base>/config.toml` (read afresh each call; any failure moves on), else `<data_dir>/tasks`. An empty
// value names the working directory, given as its whole path.
std::filesystem::path plan_root(const std::filesystem::path& base, const std::filesystem::path& data_dir);

// The project name as one directory level: "/" and "\" and other control characters become "_", and "."
// or ".." become "_", so a name can never leave the plan root. An empty name stays empty (the root's own
// "plans" folder). A name holding NUL is refused.
std::expected<std::string, std::string> plan_project_component(std::string_view project);

// `<plan_root(base, data_dir)>/<project component>/plans`.
std::expected<std::filesystem::path, std::string> get_plan_dir(const std::filesystem::path& base,
                                                               const std::filesystem::path& data_dir,
                                                               std::string_view project);

// Why a path cannot be used as a plan document.
enum class PlanPathRefusal { NotFound, OutsideRoot, NotPlanDocument };

struct PlanPathError {
  PlanPathRefusal reason;
  std::string message;  // for the model: what was wrong and what to do instead
};

// `resolved` (already joined to the work root) once links and ".." are resolved, when it is an existing
// regular file named "*.plan.md" inside `root`.
std::expected<std::filesystem::path, PlanPathError> locate_plan_document(const std::filesystem::path& resolved,
                                                                         const std::filesystem::path& root,
                                                                         std::string_view as_given);

}  // namespace velkor::planner
