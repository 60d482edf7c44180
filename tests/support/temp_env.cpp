#include "temp_env.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace velkor::testing {
namespace fs = std::filesystem;

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, old] : saved_) {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "velkor-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = fs::canonical(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make read-only leftovers removable before deleting.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
  // A store kept in the folder itself locks it with a file beside it ("<folder>.lock"), which is the
  // folder's too.
  fs::path lock = path_;
  lock += ".lock";
  fs::remove(lock, ec);
}

fs::path TempDir::write(const fs::path& relative, std::string_view content) const {
  fs::path p = path_ / relative;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

TempHome::TempHome() {
  fs::create_directories(home() / ".config");
  fs::create_directories(home() / ".local/share");
  fs::create_directories(home() / ".local/state");
  fs::create_directories(home() / ".cache");
  fs::create_directories(work());
  env_.set("HOME", home().string());
  env_.set("USERPROFILE", std::nullopt);
  env_.set("XDG_CONFIG_HOME", config_home().string());
  env_.set("XDG_DATA_HOME", data_home().string());
  env_.set("XDG_CACHE_HOME", cache_home().string());
  env_.set("XDG_STATE_HOME", (home() / ".local/state").string());
  for (const char* v : {"VELKOR_DATA_DIR", "VELKOR_PLUGIN_DIR", "VELKOR_WORKSPACE", "VELKOR_MODELS_DIR",
                        "VELKOR_STT_MODELS_DIR", "VELKOR_DICT_DIR", "VELKOR_CAPTURES_DIR", "VELKOR_MEMORY_DIR",
                        "VELKOR_EMBED_MODEL_DIR", "VELKOR_TOOLS_DIR", "VELKOR_PLAN_DIR", "VELKOR_DROP_DIR"}) {
    env_.set(v, std::nullopt);
  }
  old_cwd_ = fs::current_path();
  fs::current_path(work());
}

TempHome::~TempHome() {
  std::error_code ec;
  fs::current_path(old_cwd_, ec);
}

// A file of a known size in one read of that size; what it holds beyond it, and a file that tells no
// size (a pipe, most of /proc: their size reads 0 or they cannot seek), through the stream's buffer.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::string out;
  if (in.seekg(0, std::ios::end)) {
    const auto size = in.tellg();
    if (size > 0 && in.seekg(0, std::ios::beg)) {
      out.resize(static_cast<std::size_t>(size));
      in.read(out.data(), size);
      out.resize(static_cast<std::size_t>(in.gcount()));
    }
  }
  in.clear();
  if (out.empty()) in.seekg(0, std::ios::beg);
  in.clear();
  std::ostringstream rest;
  if (in.peek() != std::ifstream::traits_type::eof()) rest << in.rdbuf();
  return out + rest.str();
}

// CTest names the source tree in the environment; a program run by hand from its build folder falls back
// on the tree it was built from, so it finds the same fixtures.
fs::path source_dir() {
  const char* s = std::getenv("VELKOR_SOURCE_DIR");
  return s != nullptr && *s != '\0' ? fs::path(s) : fs::path(VELKOR_TEST_SOURCE_DIR);
}

fs::path fixture(const fs::path& relative) { return source_dir() / "tests/fixtures" / relative; }

fs::path test_program_dir() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : self.parent_path();
}

}  // namespace velkor::testing
