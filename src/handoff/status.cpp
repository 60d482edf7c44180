#include "handoff/status.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/bounded_json.hpp"
#include "core/texts.hpp"
#include "handoff/agent_dir.hpp"
#include "text/unicode.hpp"
#include "utils/clock.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"

namespace velkor::handoff {
namespace fs = std::filesystem;
namespace {

std::atomic<std::uint64_t> g_status_tmp_seq{0};

fs::path status_path(const fs::path& root, std::string_view agent) { return root / std::string(agent) / "status.json"; }

// The text of a string member, trimmed; empty when absent or not text.
std::string trimmed_text_member(const Json& record, const char* key) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return {};
  return trimmed(it->get_ref<const std::string&>());
}

}  // namespace

std::mutex& status_write_lock() {
  static std::mutex lock;
  return lock;
}

std::string status_time_now() { return local_rfc3339(std::chrono::system_clock::now()); }

Json fresh_status(std::string_view agent) {
  Json record = Json::object();
  record["agent"] = std::string(agent);
  record["state"] = "idle";
  record["task_id"] = "";
  record["last_event"] = nullptr;
  return record;
}

std::optional<Json> read_status_at(const fs::path& root, std::string_view agent) {
  auto bytes = read_text_file(status_path(root, agent));
  if (!bytes) return std::nullopt;
  auto parsed = parse_json(*bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::expected<void, std::string> write_status_locked(const fs::path& root, std::string_view agent, const Json& record) {
  const fs::path target = status_path(root, agent);
  std::string text;
  try {
    text = record.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(render(TextCode::HandoffStatusNotSerialized, {e.what()}));
  }
  const fs::path tmp = target.parent_path() /
                       fmt::format("status.json.{}.{}.tmp", ::getpid(), g_status_tmp_seq.fetch_add(1));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(render(TextCode::HandoffStatusTmpNotWritten, {std::strerror(errno)}));
  const int write_errno = write_all(fd, text);
  const int close_rc = ::close(fd);
  if (write_errno != 0 || close_rc != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(render(TextCode::HandoffStatusTmpNotWritten, {std::strerror(write_errno != 0 ? write_errno : errno)}));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int rename_errno = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(render(TextCode::HandoffStatusNotReplaced, {std::strerror(rename_errno)}));
  }
  return {};
}

std::expected<void, std::string> write_status_at(const fs::path& root, std::string_view agent, const Json& record) {
  std::lock_guard lock(status_write_lock());
  return write_status_locked(root, agent, record);
}

void mark_agent_error_at(const fs::path& root, std::string_view agent, std::optional<std::string_view> task_id,
                         std::string_view reason) {
  if (auto refused = validate_agent(agent)) {
    VLOG_WARN("[Handoff] 落 error 态被拒：agent 名非法（{}）", *refused);
    return;
  }
  std::error_code ec;
  create_data_dirs(root / std::string(agent), ec);
  if (ec) {
    VLOG_WARN("[Handoff] 落 error 态失败：无法创建 agent[{}] 目录: {}", agent, ec.message());
    return;
  }
  const std::string task = task_id ? trimmed(*task_id) : std::string();
  std::lock_guard lock(status_write_lock());
  Json record = read_status_at(root, agent).value_or(Json());
  if (!record.is_object()) record = fresh_status(agent);
  if (trimmed_text_member(record, "task_id").empty()) record["task_id"] = task;
  const std::string now = status_time_now();
  record["state"] = "error";
  record["error_reason"] = std::string(reason);
  record["error_task_id"] = task.empty() ? Json(nullptr) : Json(task);
  record["error_at"] = now;
  record["updated_at"] = now;
  if (auto written = write_status_locked(root, agent, record); !written) {
    VLOG_WARN("[Handoff] 落 agent[{}] error 态失败: {}", agent, written.error());
  }
}

std::expected<void, std::string> clear_runtime_state_at(const fs::path& root, std::string_view agent) {
  if (auto refused = validate_agent(agent)) return std::unexpected(*refused);
  if (::unlink(status_path(root, agent).c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(render(TextCode::HandoffStatusNotRemoved, {std::strerror(errno)}));
  }
  return {};
}

std::optional<std::string> in_flight_block_reason(const std::optional<Json>& record, std::string_view new_task_id) {
  if (!record || !record->is_object()) return std::nullopt;
  const std::string state = trimmed_text_member(*record, "state");
  if (state != "dispatched" && state != "in_progress") return std::nullopt;
  const std::string board = trimmed_text_member(*record, "task_id");
  if (board.empty() || board == new_task_id) return std::nullopt;
  return render(TextCode::HandoffInFlight, {board, state, new_task_id, board});
}

std::size_t reset_all_statuses_at_startup(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return 0;
  std::size_t count = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!fs::is_directory(it->path(), entry_ec)) continue;
    const std::string name = it->path().filename().native();
    if (!is_valid_utf8(name)) continue;
    struct stat st{};
    if (::stat((it->path() / "status.json").c_str(), &st) != 0) continue;
    Json record = fresh_status(name);
    record["updated_at"] = status_time_now();
    if (write_status_at(root, name, record)) ++count;
  }
  if (count > 0) VLOG_INFO("[Handoff] 启动清空 {} 个外部 Agent 的陈旧状态", count);
  return count;
}

}  // namespace velkor::handoff
