#pragma once
// The saved workflows on disk: one folder per workflow under the store's root, holding its definition
// `workflow.json` and at most three run backups, plus the list file `index.json` at the root. Parsed
// definitions are served from a cache; every file the store writes is replaced atomically. A frozen store
// (debug runs) holds what it was built with and keeps every change in memory: it never touches a file.
//
// All operations block the calling thread on file access (callers are run threads and the blocking pool)
// and never hold two of the store's locks at once, except flush_index and load_all, which take the cache
// lock before the list lock.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "workflow/compiler.hpp"
#include "workflow/types.hpp"

namespace velkor::workflow {

inline constexpr std::size_t kRunBackupsKept = 3;

// Whether `id` can name a workflow: exactly one path component (not empty, ".", "..", and without "/",
// "\" or NUL). Anything else names no workflow and never becomes part of a path.
bool is_valid_workflow_id(std::string_view id);

class WorkflowStore final : public WorkflowSource {
 public:
  // The live store under `root` (the application passes the plugin root's "workflows" folder). Nothing
  // is created on disk until the first load or save.
  explicit WorkflowStore(std::filesystem::path root, const Clock& clock = system_clock());
  // A store holding `workflows` in memory only: get never reads a file, save never writes one.
  static std::unique_ptr<WorkflowStore> frozen(std::filesystem::path root, std::vector<Workflow> workflows,
                                               const Clock& clock = system_clock());

  WorkflowStore(const WorkflowStore&) = delete;
  WorkflowStore& operator=(const WorkflowStore&) = delete;

  const std::filesystem::path& root() const { return root_; }
  bool is_frozen() const { return frozen_; }
  // root / id. Callers check the id with is_valid_workflow_id first; the store never builds a path from
  // an invalid one.
  std::filesystem::path workflow_dir(std::string_view id) const;
  // Where older versions kept a workflow's parameter file and canvas layout when the root is the
  // `workflows` of a plugin root not named `plugin`: `plugin/workflows` beside that plugin root, one
  // folder per id. Nothing for any other root.
  std::optional<std::filesystem::path> earlier_root() const;
  // The parameter file a run of `id` reads: params.json in its folder. When that is missing, the one
  // older versions read below earlier_root(), if it lies there (still read, never moved).
  std::filesystem::path params_file(std::string_view id) const;

  // A copy of the workflow: from the cache, else from its file (then cached, with missing timestamps set
  // to now and its summary row updated). Nothing for an unknown, invalid or unreadable id.
  std::optional<Workflow> get(std::string_view id) const override;
  // The summary rows; on a live store with no rows yet, loads everything first.
  std::vector<WorkflowSummary> list();
  // Rebuilds cache and rows from index.json (from a scan of the folders when the list file does not
  // parse; the unparsable file is copied aside first so nothing it held is lost). A definition that cannot
  // be read or parsed keeps its row but no cache entry; only the root and index.json can fail the load.
  [[nodiscard]] Status load_all();
  // Removes the workflow's folder, its cache entry and its row; rewrites index.json.
  [[nodiscard]] Status remove(std::string_view id);
  // Why the stored definition of `id` does not load (line and column of the first error), or nothing
  // when it loads or does not exist.
  std::optional<std::string> validation_load_error(std::string_view id) const;

  // Writes workflow.json atomically (taking the window's run backup first when it is due), prunes old
  // backups, updates the cache and rewrites index.json. The workflow is written exactly as given.
  [[nodiscard]] Status save(const Workflow& wf);
  // Opens a new run backup window: the next save that finds an existing workflow.json moves it aside.
  void begin_run_backup_window();
  // "workflow.YYYYMMDD_HHMMSS.json", exactly.
  static bool is_run_backup_name(std::string_view name);

  // Marks the runs still marked running as interrupted (see mark_interrupted) and saves each workflow so
  // changed. For a start-up with no other copy of the program present; answers how many workflows changed.
  [[nodiscard]] Result<std::size_t> mark_interrupted_runs(Timestamp now);
  // Rewrites index.json and the rows from the cache. With an empty cache an existing index.json is kept.
  [[nodiscard]] Status flush_index();
  // One row per folder under the root whose workflow.json parses; the row's id is the file's.
  std::vector<WorkflowSummary> scan_dirs() const;

  // The texts users take away: a simplified JSON step tree and a markdown outline (export_json.cpp,
  // export_md.cpp). `now` stands for missing timestamps.
  static std::string export_json(const Workflow& wf, Timestamp now);
  static std::string export_md(const Workflow& wf);

 private:
  WorkflowStore(std::filesystem::path root, const Clock& clock, bool frozen);
  // Copies a workflow.json that does not parse to "workflow.json.unreadable-<hash>" before a save
  // replaces it.
  void keep_aside_if_unreadable(const std::string& id, const std::filesystem::path& target) const;
  void prune_backups(const std::filesystem::path& dir, std::size_t keep) const;
  void replace_row(const WorkflowSummary& row) const;
  Timestamp now() const;

  std::filesystem::path root_;
  const Clock& clock_;
  bool frozen_ = false;
  // Cache entries are never changed in place: a save swaps the shared pointer.
  mutable std::shared_mutex cache_mutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<const Workflow>> cache_;
  mutable std::shared_mutex rows_mutex_;
  mutable std::vector<WorkflowSummary> rows_;
  std::mutex backup_mutex_;
  bool run_backup_taken_ = false;
};

}  // namespace velkor::workflow
