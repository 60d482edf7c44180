#include "planner/plan_location.hpp"

#include <cstdlib>
#include <toml++/toml.h>

#include "utils/fs.hpp"
#include "utils/paths.hpp"
#include "utils/utf8.hpp"

namespace velkor::planner {
namespace fs = std::filesystem;

namespace {

// A root named relatively lies below the working directory; one named empty is the working directory itself,
// given whole: the tools that read a plan back know a plan by its place below the root.
fs::path named_root(const std::string& named) {
  if (!named.empty()) return fs::path(named);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

}  // namespace

fs::path plan_root(const fs::path& base, const fs::path& data_dir) {
  if (const char* env = std::getenv("VELKOR_PLAN_DIR")) return named_root(env);
  std::error_code ec;
  const fs::path config = base / "config.toml";
  if (fs::exists(config, ec)) {
    if (auto text = read_text_file(config)) {
      try {
        const toml::table table = toml::parse(*text);
        if (auto dir = table["planner"]["dir"].value<std::string>()) return named_root(*dir);
      } catch (const toml::parse_error&) {
        // A broken config.toml falls back to the data directory like a missing one.
      }
    }
  }
  return data_dir / "tasks";
}

std::expected<std::string, std::string> plan_project_component(std::string_view project) {
  if (project.find('\0') != std::string_view::npos) {
    return std::unexpected("project must not contain a NUL character; use a plain project name such as \"velkor\"");
  }
  std::string out;
  out.reserve(project.size());
  for (char c : project) {
    const auto u = static_cast<unsigned char>(c);
    out += (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) ? '_' : c;
  }
  if (out == "." || out == "..") out = "_";
  return out;
}

std::expected<fs::path, std::string> get_plan_dir(const fs::path& base, const fs::path& data_dir, std::string_view project) {
  auto component = plan_project_component(project);
  if (!component) return std::unexpected(std::move(component.error()));
  fs::path dir = plan_root(base, data_dir);
  if (!component->empty()) dir /= *component;
  return dir / "plans";
}

std::expected<fs::path, PlanPathError> locate_plan_document(const fs::path& resolved, const fs::path& root,
                                                            std::string_view as_given) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(resolved, ec)) || !fs::exists(resolved, ec)) {
    return std::unexpected(PlanPathError{PlanPathRefusal::NotFound, "plan file not found: " + std::string(as_given)});
  }
  const fs::path real = fs::canonical(resolved, ec);
  if (ec) return std::unexpected(PlanPathError{PlanPathRefusal::NotFound, "plan file not found: " + std::string(as_given)});
  const fs::path real_root = fs::weakly_canonical(root, ec);
  const fs::path rel = ec ? fs::path() : real.lexically_relative(real_root);
  if (rel.empty() || *rel.begin() == ".." || rel == ".") {
    return std::unexpected(PlanPathError{
        PlanPathRefusal::OutsideRoot,
        "plan_path is outside the plan directory (" + sanitize_utf8(root.string()) +
            "): only plans created by planner_create can be used; call planner_list to find them"});
  }
  if (!real.filename().string().ends_with(kPlanSuffix) || !fs::is_regular_file(real, ec)) {
    return std::unexpected(PlanPathError{
        PlanPathRefusal::NotPlanDocument,
        "plan_path must name a .plan.md file: " + std::string(as_given) + "; call planner_list to find the plans"});
  }
  return real;
}

}  // namespace velkor::planner
