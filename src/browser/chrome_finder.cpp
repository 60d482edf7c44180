#include "browser/chrome_finder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "utils/paths.hpp"
#include "utils/process.hpp"
#include "utils/utf8.hpp"

namespace velkor::browser {

namespace fs = std::filesystem;

namespace {

// "Exists" as the search means it: metadata readable after following links, whatever the entry's kind.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

// "which" prints at once; the bound only keeps a hung one from holding up the client's construction.
constexpr std::chrono::seconds kWhichTimeout{10};

std::optional<std::string> run_which(const std::vector<std::string>& names) {
  auto ran = run_capture("which", names, kWhichTimeout);
  if (!ran) return std::nullopt;
  return std::move(ran->out);
}

}  // namespace

std::optional<fs::path> find_chrome(const ChromeSearch& search) {
  for (const char* fixed : kChromePaths) {
    const fs::path p = search.root / fs::path(fixed).relative_path();
    if (path_exists(p)) return p;
  }
  std::vector<std::string> names(std::begin(kWhichNames), std::end(kWhichNames));
  const auto out = search.which ? search.which(names) : run_which(names);
  if (!out) return std::nullopt;
  const std::string text = sanitize_utf8(*out);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    line = trim_white_space(line);
    if (line.empty()) continue;
    if (fs::path p{std::string(line)}; path_exists(p)) return p;
  }
  return std::nullopt;
}

fs::path get_profile_dir() { return browser_profile_dir(); }

std::expected<fs::path, std::error_code> ensure_profile_dir() {
  const fs::path dir = get_profile_dir();
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return std::unexpected(ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
  return dir;
}

}  // namespace velkor::browser
