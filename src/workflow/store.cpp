#include "workflow/store.hpp"

#include "workflow/run_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <limits>
#include <system_error>

#include "core/bounded_json.hpp"
#include "utils/file_lock.hpp"
#include "utils/fs.hpp"
#include "utils/hash.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/utf8.hpp"
#include "workflow/json_read.hpp"
#include "workflow/json_write.hpp"

// Sources share a unit in unity builds, so the log target is set for this file only.
#pragma push_macro("VLOG_TARGET")
#undef VLOG_TARGET
#define VLOG_TARGET "velkor::workflow::store"

namespace velkor::workflow {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefinitionFile = "workflow.json";
constexpr std::string_view kParamsFile = "params.json";
constexpr std::string_view kIndexFile = "index.json";
constexpr std::string_view kBackupPrefix = "workflow.";
constexpr std::string_view kBackupSuffix = ".json";
constexpr std::size_t kBackupNameLength = 29;

bool exists_no_throw(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

std::string utc_stamp(std::chrono::system_clock::time_point t, const char* format) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

Status write_definition(const fs::path& path, std::string_view text) {
  // write_file_atomic flushes the bytes and renames a temporary sibling over the target, so a crash
  // leaves either the old or the new definition, never a torn one.
  return write_file_atomic(path, text);
}

}  // namespace

bool is_valid_workflow_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

WorkflowStore::WorkflowStore(fs::path root, const Clock& clock) : WorkflowStore(std::move(root), clock, false) {}

WorkflowStore::WorkflowStore(fs::path root, const Clock& clock, bool frozen)
    : root_(std::move(root)), clock_(clock), frozen_(frozen) {}


std::unique_ptr<WorkflowStore> WorkflowStore::frozen(fs::path root, std::vector<Workflow> workflows,
                                                     const Clock& clock) {
  std::unique_ptr<WorkflowStore> store(new WorkflowStore(std::move(root), clock, true));
  for (auto& wf : workflows) {
    store->rows_.push_back(WorkflowSummary::from(wf));
    std::string key = wf.id;
    store->cache_[std::move(key)] = std::make_shared<const Workflow>(std::move(wf));
  }
  return store;
}

fs::path WorkflowStore::workflow_dir(std::string_view id) const { return root_ / fs::path(std::string(id)); }

std::optional<fs::path> WorkflowStore::earlier_root() const {
  if (root_.filename() != "workflows") return std::nullopt;
  const auto earlier = earlier_plugin_root(root_.parent_path());
  if (!earlier) return std::nullopt;
  return *earlier / "workflows";
}

fs::path WorkflowStore::params_file(std::string_view id) const {
  if (!earlier_root()) return workflow_dir(id) / kParamsFile;
  return settled_plugin_file(root_.parent_path(), root_.filename() / fs::path(std::string(id)) / kParamsFile);
}

Timestamp WorkflowStore::now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.wall_now());
}

void WorkflowStore::replace_row(const WorkflowSummary& row) const {
  std::unique_lock lock(rows_mutex_);
  auto it = std::find_if(rows_.begin(), rows_.end(), [&](const WorkflowSummary& r) { return r.id == row.id; });
  if (it != rows_.end()) {
    *it = row;
  } else {
    rows_.push_back(row);
  }
}

// ---- reading -----------------------------------------------------------------------------------------

std::optional<Workflow> WorkflowStore::get(std::string_view id) const {
  if (!is_valid_workflow_id(id)) return std::nullopt;
  {
    std::shared_lock lock(cache_mutex_);
    if (auto it = cache_.find(std::string(id)); it != cache_.end()) return *it->second;
  }
  if (frozen_) return std::nullopt;

  const fs::path file = workflow_dir(id) / kDefinitionFile;
  auto text = read_regular_text_file(file);
  if (!text) return std::nullopt;
  auto wf = read_workflow(std::string_view(*text));
  if (!wf) {
    VLOG_WARN("Failed to deserialize workflow '{}' from {}: {}", id, file.string(), wf.error().to_string());
    return std::nullopt;
  }
  if (!wf->created_at) wf->created_at = now();
  if (!wf->updated_at) wf->updated_at = now();
  {
    std::unique_lock lock(cache_mutex_);
    cache_[std::string(id)] = std::make_shared<const Workflow>(*wf);
  }
  // The row carries the file's own id, which may differ from the folder's name.
  const WorkflowSummary row = WorkflowSummary::from(*wf);
  {
    std::unique_lock lock(rows_mutex_);
    auto it = std::find_if(rows_.begin(), rows_.end(), [&](const WorkflowSummary& r) { return r.id == id; });
    if (it != rows_.end()) {
      *it = row;
    } else {
      rows_.push_back(row);
    }
  }
  return std::move(*wf);
}

std::vector<WorkflowSummary> WorkflowStore::list() {
  {
    std::shared_lock lock(rows_mutex_);
    if (frozen_ || !rows_.empty()) return rows_;
  }
  if (auto loaded = load_all(); !loaded) {
    VLOG_DEBUG("list: loading the workflows failed: {}", loaded.error().to_string());
  }
  std::shared_lock lock(rows_mutex_);
  return rows_;
}

Status WorkflowStore::load_all() {
  if (frozen_) return {};  // a debug run's store never reads the folders
  if (auto made = create_data_dirs(root_); !made) return made;
  const fs::path index = root_ / kIndexFile;
  std::vector<WorkflowSummary> rows;
  if (exists_no_throw(index)) {
    // Read as bytes: a list that is not UTF-8 does not parse either, and is rebuilt like one.
    auto text = read_regular_file_bytes(index);
    if (!text) return fail(text.error());
    if (auto parsed = read_index(*text)) {
      rows = std::move(*parsed);
    } else {
      VLOG_WARN("index.json 反序列化失败 ({}), fallback 扫描目录", parsed.error().to_string());
      // The next flush replaces index.json with the rows of the scan; rows it cannot rebuild (folders
      // whose definition is broken too) would be lost with it, so the unreadable list is kept aside.
      // Named by its content, so a list that stays unreadable across loads is kept once.
      const fs::path aside = root_ / fmt::format("index.json.unreadable-{:016x}", fnv1a64(*text));
      if (!exists_no_throw(aside)) {
        if (auto kept = write_file_atomic(aside, *text); !kept) {
          VLOG_WARN("could not keep the unreadable index.json aside: {}", kept.error().to_string());
        }
      }
      rows = scan_dirs();
    }
  }

  std::unique_lock cache_lock(cache_mutex_);
  cache_.clear();
  for (const auto& row : rows) {
    if (!is_valid_workflow_id(row.id)) continue;
    const fs::path file = workflow_dir(row.id) / kDefinitionFile;
    if (!exists_no_throw(file)) continue;
    // One definition that cannot be read (another encoding, no permission) is skipped like one that does
    // not parse: failing the load would leave the list empty at start-up and hide every other workflow.
    auto text = read_regular_text_file(file);
    if (!text) {
      VLOG_ERROR("[store] 工作流 '{}' 读取失败: {}", row.id, text.error().to_string());
      continue;
    }
    auto wf = read_workflow(std::string_view(*text));
    if (!wf) {
      VLOG_ERROR("[store] 工作流 '{}' 反序列化失败: {}", row.id, wf.error().to_string());
      continue;
    }
    cache_[row.id] = std::make_shared<const Workflow>(std::move(*wf));
  }
  std::unique_lock rows_lock(rows_mutex_);
  rows_ = std::move(rows);
  return {};
}

std::vector<WorkflowSummary> WorkflowStore::scan_dirs() const {
  std::vector<WorkflowSummary> rows;
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  if (ec) return rows;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec) || entry_ec) continue;
    const std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) continue;
    const fs::path file = it->path() / kDefinitionFile;
    if (!exists_no_throw(file)) continue;
    auto text = read_regular_text_file(file);
    if (!text) continue;
    auto wf = read_workflow(std::string_view(*text));
    if (!wf) continue;
    rows.push_back(WorkflowSummary::from(*wf));
  }
  return rows;
}

std::optional<std::string> WorkflowStore::validation_load_error(std::string_view id) const {
  if (!is_valid_workflow_id(id)) return std::nullopt;
  const fs::path file = workflow_dir(id) / kDefinitionFile;
  std::error_code ec;
  if (!fs::exists(file, ec) && !ec) return std::nullopt;
  // The reason in the system's own words: the path is given once, by the message itself.
  auto text = read_regular_file(file, std::numeric_limits<std::uint64_t>::max());
  const std::string unread = !text ? text.error().message() : is_valid_utf8(*text) ? "" : std::string(kNotUtf8Text);
  if (!unread.empty()) return fmt::format("Cannot read workflow '{}' from {}: {}", id, file.string(), unread);
  auto wf = read_workflow(std::string_view(*text));
  if (wf) return std::nullopt;
  const ReadError& e = wf.error();
  return fmt::format(
      "Workflow '{}' exists but workflow.json is invalid at line {}, column {}: {}. Fix the JSON/schema in "
      "this file; {{params.x}} references must be JSON strings such as \"{{params.x}}\".",
      id, e.line, e.column, e.to_string());
}

// ---- writing -----------------------------------------------------------------------------------------

Status WorkflowStore::flush_index() {
  if (frozen_) return {};
  const fs::path index = root_ / kIndexFile;
  // Another copy of the program in this home lists its own saves in the same file: the list is read and
  // written back under the lock between copies, keeping every row of theirs whose workflow is still on
  // disk. A workflow deleted here or there has no definition left, so its row drops out either way.
  const SharedFileLock copies = SharedFileLock::acquire_or_log(index);
  std::shared_lock cache_lock(cache_mutex_);
  std::vector<WorkflowSummary> rows;
  rows.reserve(cache_.size());
  for (const auto& [id, wf] : cache_) rows.push_back(WorkflowSummary::from(*wf));
  if (exists_no_throw(index)) {
    auto text = read_regular_file_bytes(index);
    if (!text) return fail(text.error());
    if (auto listed = read_index(*text)) {
      for (auto& row : *listed) {
        if (!is_valid_workflow_id(row.id) || cache_.contains(row.id)) continue;
        if (std::any_of(rows.begin(), rows.end(), [&](const WorkflowSummary& r) { return r.id == row.id; })) continue;
        if (exists_no_throw(workflow_dir(row.id) / kDefinitionFile)) rows.push_back(std::move(row));
      }
    } else {
      // Kept as load_all keeps it: the rows it held may be the only list of folders it named.
      const fs::path aside = root_ / fmt::format("index.json.unreadable-{:016x}", fnv1a64(*text));
      if (!exists_no_throw(aside)) {
        if (auto kept = write_file_atomic(aside, *text); !kept) return kept;
      }
    }
  }
  if (auto written = write_file_atomic(index, to_pretty(rows)); !written) return written;
  std::unique_lock rows_lock(rows_mutex_);
  rows_ = std::move(rows);
  return {};
}

Result<std::size_t> WorkflowStore::mark_interrupted_runs(Timestamp now) {
  std::size_t changed = 0;
  for (const auto& row : list()) {
    auto wf = get(row.id);
    if (!wf || !mark_interrupted(*wf, now)) continue;
    if (Status saved = save(*wf); !saved) return fail(saved.error());
    ++changed;
  }
  return changed;
}

Status WorkflowStore::save(const Workflow& wf) {
  if (!is_valid_workflow_id(wf.id)) {
    return fail(VelkorError::io(fmt::format("invalid input: workflow id '{}' is not a single folder name", wf.id)));
  }
  if (frozen_) {
    {
      std::unique_lock lock(cache_mutex_);
      cache_[wf.id] = std::make_shared<const Workflow>(wf);
    }
    replace_row(WorkflowSummary::from(wf));
    return {};
  }

  const fs::path dir = workflow_dir(wf.id);
  if (auto made = create_data_dirs(dir); !made) return made;
  const std::string text = to_pretty(wf);
  // What the reader refuses would be written and then lost at the next load (a captured tool output can
  // nest that deep): the save fails instead, and the stored definition stays as it was.
  if (!json_depth_within(text, kReadNestingLimit)) {
    return fail(VelkorError::json(fmt::format(
        "workflow '{}' nests objects and arrays deeper than the {} levels its file may hold; not saved", wf.id,
        kReadNestingLimit)));
  }
  const fs::path target = dir / kDefinitionFile;
  keep_aside_if_unreadable(wf.id, target);
  {
    std::lock_guard lock(backup_mutex_);
    if (!run_backup_taken_ && exists_no_throw(target)) {
      const fs::path backup =
          dir / fmt::format("workflow.{}.json", utc_stamp(clock_.wall_now(), "%Y%m%d_%H%M%S"));
      std::error_code ec;
      fs::rename(target, backup, ec);
      if (ec) VLOG_DEBUG("run backup of {} failed: {}", target.string(), ec.message());
      run_backup_taken_ = true;
    }
  }
  if (auto written = write_definition(target, text); !written) return written;
  prune_backups(dir, kRunBackupsKept);
  {
    std::unique_lock lock(cache_mutex_);
    cache_[wf.id] = std::make_shared<const Workflow>(wf);
  }
  return flush_index();
}

void WorkflowStore::keep_aside_if_unreadable(const std::string& id, const fs::path& target) const {
  {
    // A cached definition was read or written by this store: the file on disk parses.
    std::shared_lock lock(cache_mutex_);
    if (cache_.contains(id)) return;
  }
  if (!exists_no_throw(target)) return;
  auto text = read_regular_file_bytes(target);
  if (!text || (is_valid_utf8(*text) && read_workflow(std::string_view(*text)))) return;
  // A definition that does not load is the user's only copy of it: the save must not erase it.
  const fs::path aside = target.parent_path() / fmt::format("workflow.json.unreadable-{:016x}", fnv1a64(*text));
  if (exists_no_throw(aside)) return;
  if (auto kept = write_file_atomic(aside, *text); !kept) {
    VLOG_WARN("could not keep the unreadable definition of '{}' aside: {}", id, kept.error().to_string());
  }
}

void WorkflowStore::begin_run_backup_window() {
  std::lock_guard lock(backup_mutex_);
  run_backup_taken_ = false;
}

bool WorkflowStore::is_run_backup_name(std::string_view name) {
  if (name.size() != kBackupNameLength || !name.starts_with(kBackupPrefix) || !name.ends_with(kBackupSuffix)) {
    return false;
  }
  const std::string_view stamp = name.substr(kBackupPrefix.size(), 15);
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(stamp[i]);
    if (i == 8 ? c != '_' : !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

void WorkflowStore::prune_backups(const fs::path& dir, std::size_t keep) const {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (is_run_backup_name(name)) names.push_back(std::move(name));
  }
  if (names.size() <= keep) return;
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i + keep < names.size(); ++i) {
    std::error_code rm;
    fs::remove(dir / names[i], rm);
    VLOG_DEBUG("Pruned old backup: {}", names[i]);
  }
}

Status WorkflowStore::remove(std::string_view id) {
  if (frozen_) {
    {
      std::unique_lock lock(cache_mutex_);
      cache_.erase(std::string(id));
    }
    std::unique_lock lock(rows_mutex_);
    std::erase_if(rows_, [&](const WorkflowSummary& r) { return r.id == id; });
    return {};
  }
  if (is_valid_workflow_id(id)) {
    const fs::path dir = workflow_dir(id);
    std::error_code ec;
    if (fs::exists(dir, ec) && !ec) {
      fs::remove_all(dir, ec);
      if (ec) return fail(VelkorError::io(ec));
    }
    std::unique_lock lock(cache_mutex_);
    cache_.erase(std::string(id));
  }
  return flush_index();
}

}  // namespace velkor::workflow

#pragma pop_macro("VLOG_TARGET")
