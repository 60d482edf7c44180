#include "file_tools/walker.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "file_tools/ignore_rules.hpp"

namespace velkor::file_tools {
namespace fs = std::filesystem;
namespace {

struct DirRules {
  std::optional<IgnoreFile> ignore;     // .ignore
  std::optional<IgnoreFile> gitignore;  // .gitignore
};

struct Context {
  std::vector<DirRules> levels;  // from the outermost folder considered down to the current one
  std::optional<IgnoreFile> exclude;
  std::optional<IgnoreFile> global;
  std::optional<fs::path> repo;  // the working tree root, when inside one

  bool ignored(const fs::path& path, bool is_dir) const {
    for (auto pick : {&DirRules::ignore, &DirRules::gitignore}) {
      for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
        const auto& file = (*it).*pick;
        if (!file) continue;
        const auto verdict = file->match(path, is_dir);
        if (verdict != IgnoreFile::Verdict::None) return verdict == IgnoreFile::Verdict::Ignore;
      }
    }
    for (const auto* file : {&exclude, &global}) {
      if (!*file) continue;
      const auto verdict = (*file)->match(path, is_dir);
      if (verdict != IgnoreFile::Verdict::None) return verdict == IgnoreFile::Verdict::Ignore;
    }
    return false;
  }

  DirRules rules_of(const fs::path& dir) const {
    DirRules rules;
    rules.ignore = IgnoreFile::load(dir / ".ignore", dir);
    if (repo && (dir == *repo || dir.native().starts_with(repo->native() + "/"))) {
      rules.gitignore = IgnoreFile::load(dir / ".gitignore", dir);
    }
    return rules;
  }
};

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::optional<fs::path> find_repo(const fs::path& dir) {
  for (fs::path p = dir;; p = p.parent_path()) {
    if (path_exists(p / ".git")) return p;
    if (p == p.parent_path() || p.empty()) return std::nullopt;
  }
}

fs::path default_global_excludes() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') return fs::path(xdg) / "git/ignore";
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home) / ".config/git/ignore";
  return {};
}

EntryType type_of(unsigned char d_type, const fs::path& path) {
  switch (d_type) {
    case DT_REG: return EntryType::File;
    case DT_DIR: return EntryType::Dir;
    case DT_LNK: return EntryType::Link;
    case DT_UNKNOWN: break;
    default: return EntryType::Other;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return EntryType::Other;
  if (S_ISREG(st.st_mode)) return EntryType::File;
  if (S_ISDIR(st.st_mode)) return EntryType::Dir;
  if (S_ISLNK(st.st_mode)) return EntryType::Link;
  return EntryType::Other;
}

struct Walk {
  const WalkOptions& options;
  const std::function<bool(const WalkEntry&)>& visit;
  Context ctx;
  bool stopped = false;

  // `dir` is in the caller's spelling, which the visitor sees; `real` is its normal form, which the
  // ignore rules are matched against.
  void descend(const fs::path& dir, const fs::path& real, std::size_t depth) {
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(real.c_str()), ::closedir);
    if (!handle) return;
    ctx.levels.push_back(ctx.rules_of(real));
    fs::path child;
    fs::path real_child;
    while (!stopped) {
      const dirent* item = ::readdir(handle.get());
      if (item == nullptr) break;
      const std::string_view name(item->d_name);
      if (name == "." || name == "..") continue;
      if (options.skip_hidden && name.starts_with('.')) continue;
      real_child = real / name;
      const EntryType type = type_of(item->d_type, real_child);
      if (ctx.ignored(real_child, type == EntryType::Dir)) continue;
      child = dir / name;
      if (options.max_depth && depth + 1 > *options.max_depth) continue;
      if (!visit(WalkEntry{child, depth + 1, type})) {
        stopped = true;
        break;
      }
      if (type == EntryType::Dir) descend(child, real_child, depth + 1);
    }
    ctx.levels.pop_back();
  }
};

}  // namespace

void walk(const fs::path& root, const WalkOptions& options, const std::function<bool(const WalkEntry& entry)>& visit) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return;
  Walk w{options, visit, {}, false};
  std::error_code ec;
  fs::path absolute = fs::absolute(root, ec).lexically_normal();
  if (ec) absolute = root;
  if (!absolute.has_filename() && absolute != absolute.root_path()) absolute = absolute.parent_path();
  const fs::path dir = S_ISDIR(st.st_mode) ? absolute : absolute.parent_path();
  w.ctx.repo = find_repo(dir);
  if (w.ctx.repo) {
    w.ctx.exclude = IgnoreFile::load(*w.ctx.repo / ".git/info/exclude", *w.ctx.repo);
    const fs::path global = options.global_excludes.value_or(default_global_excludes());
    if (!global.empty()) w.ctx.global = IgnoreFile::load(global, *w.ctx.repo);
  }
  // The ignore files of the folders above the root count too. Rules match the walked paths, which are
  // the root's spelling; so the ancestors' rules are given bases in that spelling.
  std::vector<fs::path> ancestors;
  for (fs::path p = dir.parent_path(); !p.empty(); p = p.parent_path()) {
    ancestors.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) w.ctx.levels.push_back(w.ctx.rules_of(*it));

  const EntryType type = S_ISDIR(st.st_mode) ? EntryType::Dir
                         : S_ISREG(st.st_mode) ? EntryType::File
                         : S_ISLNK(st.st_mode) ? EntryType::Link
                                               : EntryType::Other;
  if (!visit(WalkEntry{root, 0, type})) return;
  if (type == EntryType::Dir) w.descend(root, absolute, 0);
}

}  // namespace velkor::file_tools
