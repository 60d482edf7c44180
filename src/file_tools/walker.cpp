#include "file_tools/walker.hpp"

#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_tools/ignore_rules.hpp"
#include "file_tools/write_tools.hpp"

namespace velkor::file_tools {
namespace fs = std::filesystem;
namespace {

struct DirRules {
  std::optional<IgnoreFile> ignore;     // .ignore
  std::optional<IgnoreFile> gitignore;  // .gitignore
};

// The rules of a folder and of every folder above it considered, innermost first; shared by the folders
// below, read by several threads, never changed once made.
struct Level {
  DirRules rules;
  std::shared_ptr<const Level> outer;
};

struct Context {
  std::optional<IgnoreFile> exclude;
  std::optional<IgnoreFile> global;
  std::optional<fs::path> repo;  // the working tree root, when inside one

  bool ignored(const Level* levels, std::string_view path, bool is_dir) const {
    for (auto pick : {&DirRules::ignore, &DirRules::gitignore}) {
      for (const Level* l = levels; l != nullptr; l = l->outer.get()) {
        const auto& file = l->rules.*pick;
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

EntryType type_of(unsigned char d_type, const std::string& path) {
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

// A folder of the walk. Its entries are read (and their ignore rules applied) ahead of the visit, by a few
// threads, while the visit goes through the folders in the order of a walk of one folder after another.
struct Folder {
  fs::path shown;  // the caller's spelling, which the visitor sees
  fs::path real;   // the normal form, which the ignore rules are matched against
  std::size_t depth = 0;
  std::shared_ptr<const Level> outer;  // the rules of the folders above
  std::vector<std::uint32_t> order;    // the entry positions leading here from the root: the visit's order

  enum class State { Found, Reading, Read };
  State state = State::Found;
  bool ahead = false;  // read by a helper before the visit reached it
  struct Entry {
    fs::path shown;
    EntryType type;
    std::unique_ptr<Folder> folder;  // for a folder whose entries are within the depth reported
  };
  std::vector<Entry> entries;  // those not skipped, in the order the file system gives
};

struct EarlierFirst {
  bool operator()(const Folder* a, const Folder* b) const { return a->order < b->order; }
};

class Walk {
 public:
  Walk(const WalkOptions& options, const std::function<bool(const WalkEntry&)>& visit, Context ctx)
      : options_(options), visit_(visit), ctx_(std::move(ctx)) {}

  ~Walk() {
    {
      const std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    work_.notify_all();
    helpers_.clear();
  }

  // Reads and visits everything below `root`: helpers read the folders the visit will reach soonest, up
  // to a bound of folders read and not yet visited. Destroyed before the folders it walked.
  void run(Folder& root) {
    const std::size_t threads = std::min<std::size_t>(usable_cores(), kMaxHelpers);
    if (threads > 1) {
      for (std::size_t t = 0; t < threads; ++t) helpers_.emplace_back([this] { help(); });
    }
    visit_folder(root);
  }

 private:
  // More helpers than this only contend for the lock and the cores the searchers of a Grep need.
  static constexpr std::size_t kMaxHelpers = 4;
  static constexpr std::size_t kReadAhead = 4096;  // folders read and waiting for the visit

  // Reads a folder's entries without the lock; the found sub-folders are handed on to the helpers.
  void read(Folder& f) {
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(f.real.c_str()), ::closedir);
    std::vector<Folder*> found;
    if (handle) {
      auto levels = std::make_shared<Level>(Level{ctx_.rules_of(f.real), f.outer});
      // The entries' real paths are only compared and looked up: text, without a path's parsed parts.
      std::string real_child;
      const std::string& real_dir = f.real.native();
      const bool in_own_folder = f.real.filename() == kOwnFolderName;
      std::uint32_t position = 0;
      for (;;) {
        const dirent* item = ::readdir(handle.get());
        if (item == nullptr) break;
        const std::string_view name(item->d_name);
        if (name == "." || name == "..") continue;
        if (options_.skip_hidden && name.starts_with('.')) continue;
        real_child.assign(real_dir);
        if (!real_child.ends_with('/')) real_child += '/';
        real_child += name;
        const EntryType type = type_of(item->d_type, real_child);
        if (ctx_.ignored(levels.get(), real_child, type == EntryType::Dir)) continue;
        if (options_.skip_backups && type == EntryType::Dir && name == kBackupFolderName && in_own_folder) continue;
        if (options_.max_depth && f.depth + 1 > *options_.max_depth) continue;
        Folder::Entry entry{f.shown / name, type, nullptr};
        if (type == EntryType::Dir) {
          entry.folder = std::make_unique<Folder>();
          entry.folder->shown = entry.shown;
          entry.folder->real = real_child;
          entry.folder->depth = f.depth + 1;
          entry.folder->outer = levels;
          entry.folder->order = f.order;
          entry.folder->order.push_back(position);
          found.push_back(entry.folder.get());
        }
        ++position;
        f.entries.push_back(std::move(entry));
      }
    }
    // Waking a thread costs more than reading a small folder: only those waiting are woken, one helper
    // at a time (a helper that finds more work wakes the next).
    const std::lock_guard lock(mutex_);
    f.state = Folder::State::Read;
    for (Folder* sub : found) found_.insert(sub);
    if (awaited_ == &f) read_done_.notify_one();
    if (!found.empty() && idle_ > 0) work_.notify_one();
  }

  void help() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!stopped_ && (found_.empty() || waiting_ >= kReadAhead)) {
        ++idle_;
        work_.wait(lock, [&] { return stopped_ || (!found_.empty() && waiting_ < kReadAhead); });
        --idle_;
      }
      if (stopped_) return;
      Folder* f = *found_.begin();
      found_.erase(found_.begin());
      if (!found_.empty() && idle_ > 0) work_.notify_one();
      f->state = Folder::State::Reading;
      f->ahead = true;
      ++waiting_;
      lock.unlock();
      read(*f);
      lock.lock();
    }
  }

  // The folder's entries, read here unless a helper has them or is at them.
  void await(Folder& f) {
    std::unique_lock lock(mutex_);
    if (f.state == Folder::State::Found) {
      found_.erase(&f);
      f.state = Folder::State::Reading;
      lock.unlock();
      read(f);
      return;
    }
    awaited_ = &f;
    read_done_.wait(lock, [&] { return f.state == Folder::State::Read; });
    awaited_ = nullptr;
  }

  void done_with(Folder& f) {
    if (!f.ahead) return;
    const std::lock_guard lock(mutex_);
    if (waiting_-- == kReadAhead && idle_ > 0) work_.notify_one();
  }

  // A folder visited whole is dropped, with everything below it: none of it is left to a helper. After a
  // stop, what was read stays until the helpers have ended.
  void visit_folder(Folder& f) {
    await(f);
    for (Folder::Entry& entry : f.entries) {
      if (!visit_(WalkEntry{entry.shown, f.depth + 1, entry.type})) {
        stopped_visit_ = true;
        return;
      }
      if (entry.folder) {
        visit_folder(*entry.folder);
        if (stopped_visit_) return;
        entry.folder.reset();
      }
    }
    done_with(f);
    f.entries.clear();
  }

  const WalkOptions& options_;
  const std::function<bool(const WalkEntry&)>& visit_;
  const Context ctx_;
  bool stopped_visit_ = false;  // the visitor's own thread only

  std::mutex mutex_;
  std::condition_variable work_, read_done_;
  std::set<Folder*, EarlierFirst> found_;  // found and not yet read, soonest visited first
  std::size_t waiting_ = 0;  // folders read ahead and not yet visited
  std::size_t idle_ = 0;     // helpers waiting for work
  const Folder* awaited_ = nullptr;  // the folder the visit waits for
  bool stopped_ = false;
  std::vector<std::jthread> helpers_;
};

}  // namespace

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

void walk(const fs::path& root, const WalkOptions& options, const std::function<bool(const WalkEntry& entry)>& visit) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return;
  Context ctx;
  std::error_code ec;
  fs::path absolute = fs::absolute(root, ec).lexically_normal();
  if (ec) absolute = root;
  if (!absolute.has_filename() && absolute != absolute.root_path()) absolute = absolute.parent_path();
  const fs::path dir = S_ISDIR(st.st_mode) ? absolute : absolute.parent_path();
  ctx.repo = find_repo(dir);
  if (ctx.repo) {
    ctx.exclude = IgnoreFile::load(*ctx.repo / ".git/info/exclude", *ctx.repo);
    const fs::path global = options.global_excludes.value_or(default_global_excludes());
    if (!global.empty()) ctx.global = IgnoreFile::load(global, *ctx.repo);
  }
  // The ignore files of the folders above the root count too. Rules match the walked paths, which are
  // the root's spelling; so the ancestors' rules are given bases in that spelling.
  std::vector<fs::path> ancestors;
  for (fs::path p = dir.parent_path(); !p.empty(); p = p.parent_path()) {
    ancestors.push_back(p);
    if (p == p.parent_path()) break;
  }
  std::shared_ptr<const Level> outer;
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    outer = std::make_shared<const Level>(Level{ctx.rules_of(*it), outer});
  }

  const EntryType type = S_ISDIR(st.st_mode) ? EntryType::Dir
                         : S_ISREG(st.st_mode) ? EntryType::File
                         : S_ISLNK(st.st_mode) ? EntryType::Link
                                               : EntryType::Other;
  if (!visit(WalkEntry{root, 0, type})) return;
  if (type != EntryType::Dir) return;
  Folder top;
  top.shown = root;
  top.real = absolute;
  top.outer = std::move(outer);
  Walk(options, visit, std::move(ctx)).run(top);
}

}  // namespace velkor::file_tools
