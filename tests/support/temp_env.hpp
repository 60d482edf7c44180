#pragma once
// A fresh temporary folder per test with HOME and the XDG folders redirected into it, restored afterwards.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace velkor::testing {

// Sets (or unsets, with nullopt) environment variables for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A temporary folder removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }
  // Writes a file (creating parent folders) and returns its path.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// TempDir plus HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME and the working
// directory pointed into it, and the VELKOR_* directory overrides cleared.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path config_home() const { return dir_ / "home/.config"; }
  std::filesystem::path data_home() const { return dir_ / "home/.local/share"; }
  std::filesystem::path cache_home() const { return dir_ / "home/.cache"; }
  std::filesystem::path work() const { return dir_ / "work"; }
  ScopedEnv& env() { return env_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
  std::filesystem::path old_cwd_;
};

// Reads a whole file; empty when missing.
std::string read_file(const std::filesystem::path& p);

// The source tree (for fixtures): VELKOR_SOURCE_DIR set by CTest, else the tree the program was built from.
std::filesystem::path source_dir();
std::filesystem::path fixture(const std::filesystem::path& relative);
// The folder of the running test program, where the build puts the files it makes for that program's tests.
std::filesystem::path test_program_dir();

}  // namespace velkor::testing
