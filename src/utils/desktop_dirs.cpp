// The folders of the desktop's resources: vision models, saved captures, glyph dictionaries. Answered
// afresh on every call; nothing is created here.

#include <unistd.h>

#include <cstdlib>

#include <utf8.h>

#include "utils/log.hpp"
#include "utils/paths.hpp"

namespace velkor {
namespace fs = std::filesystem;

namespace {

// An environment variable as text; unset or not valid UTF-8 counts as absent.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!utf8::is_valid(s.begin(), s.end())) return std::nullopt;
  return s;
}

}  // namespace

std::vector<ModelsDirCandidate> models_dir_candidates(const std::optional<fs::path>& build_source_dir) {
  std::vector<ModelsDirCandidate> out;
  if (auto v = env_value("VELKOR_MODELS_DIR"); v && !v->empty()) out.push_back({*v, "VELKOR_MODELS_DIR "});
  if (auto d = os_data_dir()) out.push_back({*d / "Velkor" / "models", "data_dir "});
  if (auto exe = executable_path(); exe && exe->has_parent_path()) {
    fs::path dir = exe->parent_path();
    for (int level = 0; level < 3; ++level) {
      out.push_back({dir / "desktop" / "models", "exe 路径"});
      if (!dir.has_relative_path()) break;  // the root has no parent
      dir = dir.parent_path();
    }
  }
  std::error_code ec;
  if (const fs::path cwd = fs::current_path(ec); !ec) {
    if (cwd.has_relative_path()) {
      const fs::path parent = cwd.parent_path();
      out.push_back({parent / "shell" / "desktop" / "models", "cwd 父路径"});
      out.push_back({parent / "../shell/desktop/models", "cwd 父路径"});
    }
    out.push_back({cwd / "shell" / "desktop" / "models", "cwd 路径"});
    out.push_back({cwd / "../shell/desktop/models", "cwd 路径"});
  }
  if (build_source_dir) out.push_back({*build_source_dir / "../shell/desktop/models", build_source_dir->string() + " "});
  return out;
}

std::optional<fs::path> first_models_dir(const std::vector<ModelsDirCandidate>& candidates) {
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::exists(c.path, ec)) {
      VLOG_DEBUG("[models] 从 {}加载: {}", c.source, c.path.string());
      return c.path;
    }
  }
  VLOG_WARN("[models] 未找到模型目录");
  return std::nullopt;
}

std::optional<fs::path> resolve_models_dir() {
  std::optional<fs::path> core_dir;
  if (auto root = source_tree_root()) core_dir = *root / "src";
  return first_models_dir(models_dir_candidates(core_dir));
}

std::optional<fs::path> resolve_vision_models_dir() { return first_models_dir(models_dir_candidates(std::nullopt)); }

fs::path default_captures_dir_path() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / ("velkor-" + std::to_string(::geteuid())) / "captures";
}

fs::path captures_dir_path() {
  if (auto v = env_value("VELKOR_CAPTURES_DIR"); v && !v->empty()) return *v;
  return default_captures_dir_path();
}

fs::path dict_dir() {
  if (auto v = env_value("VELKOR_DICT_DIR")) return *v;
  if (auto v = env_value("VELKOR_DATA_DIR")) return fs::path(*v) / "dicts";
  if (auto d = os_data_dir()) return *d / "Velkor" / "dicts";
  return fs::path(".") / "Velkor" / "dicts";
}

}  // namespace velkor
