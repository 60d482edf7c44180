// The folders of the desktop's resources: vision models, saved captures, glyph dictionaries. Answered
// afresh on every call; nothing is created here.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <utf8.h>

#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/user_files.hpp"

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

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

std::optional<fs::path> desktop_of_user_dirs(std::string_view text, const fs::path& home) {
  std::optional<fs::path> found;
  constexpr std::string_view kKey = "XDG_DESKTOP_DIR=\"";
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos || line.substr(start, kKey.size()) != kKey) continue;
    const auto value_start = start + kKey.size();
    const auto end = line.find('"', value_start);
    if (end == std::string_view::npos) continue;
    std::string_view value = line.substr(value_start, end - value_start);
    if (value.starts_with("$HOME")) {
      value.remove_prefix(5);
      while (value.starts_with('/')) value.remove_prefix(1);
      found = value.empty() ? home : home / value;
    } else if (value.starts_with('/')) {
      found = fs::path(value);
    }
  }
  return found;
}

std::optional<fs::path> user_desktop_dir() {
  std::optional<fs::path> home;
  if (auto h = env_value("HOME"); h && !h->empty()) home = fs::path(*h);
  if (!home) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
      home = fs::path(found->pw_dir);
    }
  }
  std::optional<fs::path> named;
  if (home) {
    if (auto config = os_config_dir()) {
      // A settings file of a few lines: more than this is not one.
      constexpr std::uint64_t kLimit = 64 * 1024;
      if (auto text = read_regular_file(*config / "user-dirs.dirs", kLimit)) named = desktop_of_user_dirs(*text, *home);
    }
  }
  if (!named) {
    if (auto v = env_value("XDG_DESKTOP_DIR"); v && fs::path(*v).is_absolute()) named = fs::path(*v);
  }
  if (named && is_folder(*named)) return named;
  if (home && is_folder(*home)) return home;
  return std::nullopt;
}

std::vector<ModelsDirCandidate> models_dir_candidates() {
  // A model file is a program the interpreter runs on the screen's pixels: it is read only from folders
  // the user owns, never from wherever the program happens to be started (a downloaded folder's
  // shell/desktop/models would be loaded as the user's OCR).
  std::vector<ModelsDirCandidate> out;
  if (auto v = env_value("VELKOR_MODELS_DIR"); v && !v->empty()) out.push_back({*v, "VELKOR_MODELS_DIR "});
  if (auto d = os_data_dir()) {
    out.push_back({*d / "velkor" / "models" / "vision", "data_dir "});
    out.push_back({*d / "Velkor" / "models", "data_dir (older versions' folder) "});
  }
  return out;
}

std::optional<fs::path> user_vision_models_dir() {
  const auto d = os_data_dir();
  if (!d) return std::nullopt;
  return settled_dir(*d / "velkor" / "models" / "vision", *d / "Velkor" / "models");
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

std::optional<fs::path> resolve_models_dir() { return first_models_dir(models_dir_candidates()); }

std::optional<fs::path> resolve_vision_models_dir() { return first_models_dir(models_dir_candidates()); }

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
  if (auto d = os_data_dir()) return settled_dir(*d / "velkor" / "dicts", *d / "Velkor" / "dicts");
  return fs::path(".") / "Velkor" / "dicts";
}

}  // namespace velkor
