#include "app/relation_store.hpp"

#include <mutex>
#include <system_error>

#include "utils/fs.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"

namespace velkor::app::relation {

namespace {

// Every write of relation.json in the process takes its turn here: each replaces the whole file, and the
// cache is set in the same order as the files were written.
std::mutex& relation_file_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::expected<void, CodedError> store_relation(const std::filesystem::path& config_file,
                                               const agent::RelationConfig& relation, RelationCache& cache) {
  if (!config_file.has_parent_path()) return std::unexpected(coded(TextCode::RelationNoConfigFolder));
  std::string text;
  try {
    text = Json(relation).dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(coded(TextCode::RelationSerializeFailed, e.what()));
  }
  std::lock_guard lock(relation_file_mutex());
  const std::filesystem::path file = config_file.parent_path() / "relation.json";
  std::error_code ec;
  // The folder is not made here: a configuration folder that does not exist yet is a failure to report.
  if (!std::filesystem::is_directory(config_file.parent_path(), ec)) {
    return std::unexpected(
        coded(TextCode::RelationWriteFailed, std::make_error_code(std::errc::no_such_file_or_directory).message()));
  }
  if (auto written = write_file_atomic(file, text); !written) {
    return std::unexpected(coded(TextCode::RelationWriteFailed, written.error().detail()));
  }
  auto guard = cache.lock_checked();
  if (!guard) return std::unexpected(coded(TextCode::PoisonedLock));
  **guard = relation;
  VLOG_INFO("[relation] 身份配置已持久化并更新缓存");
  return {};
}

}  // namespace velkor::app::relation
