/*
 * Sets up the folder an external agent works from and gathers such folders from older places into
 * the current root. `init_agent_at` checks the name, then makes each missing piece, filling the
 * manual from the template and leaving the status board to the status functions.
 * `migrate_legacy_handoff_roots` lists the older roots and uses `copy_dir_recursive` for each
 * agent folder whose name is still free. The code holds no state of its own: what is already on
 * disk decides what is done, so both can be run again.
 */
#include "handoff/agent_dir.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "core/texts.hpp"
#include "handoff/status.hpp"
#include "text/unicode.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/utf8.hpp"

namespace velkor::handoff {
namespace fs = std::filesystem;
namespace {

// `standing_manual` fills `{agent_name}` and `{description}` by plain text replacement, so other
// braces would need no escaping here. A change to this text reaches only agents whose `read.md`
// does not exist yet.
constexpr std::string_view kManualTemplate = R"(# {agent_name} 对接协议

> 本文件是你的常驻手册：每轮任务的具体内容以 `briefs/` 下最新的 "-brief.md" 为准。
> 门铃端点、令牌与上报命令永远以该 brief 末尾的契约为准（令牌每轮重启轮换：桌面主程序每次重启都会换新令牌）。

## 你的职责
{description}

## 每轮工作流
1. 按修改时间打开 `briefs/` 下最新的 "-brief.md"，读懂任务与末尾的契约。
2. 开工即按契约上报一次 `progress`（summary 用一句话复述你理解的任务）；预计超过 5 分钟的任务，每完成一个阶段再续报一次 `progress`。
3. 产物写入契约给出的 `projects` 绝对路径。
4. 报告写入契约指定的报告文件，固定四段："✅完成项 / 📄改动文件 / 🔍验证证据 / ⚠️遗留"。
5. 完成后用契约里的命令上报 `done`；卡住或需要确认时上报 `blocked`。
6. 遇到需要人工批准的窗口（权限、许可协议、执行确认等弹窗）时不要静默等待，立即上报 `blocked`，并在 summary 里写明正在等待什么授权，由用户决定。

## 内部机制速查
- 你的交接目录就是你全部的工作区；路径一律使用契约给出的绝对路径。
- 上报状态只有三种："progress（进行中）/ done（完成）/ blocked（受阻）"；契约示例里的事件 id 必须原样使用。
- 上报返回 200 即送达；403=令牌错误、422/400=字段缺失，修正后重发一次。
- 工具输出与中间文件放在你自己的 `projects/` 子目录里，绝不写进其他 agent 的目录。

## 跨任务记忆要求（memory.md）
- `memory.md` 是你唯一的跨任务记忆：每个有价值的发现（关键决策、踩过的坑、环境事实）当场追加一行。
- 格式：一行一条事实，带日期前缀，例如 "2026-08-27 | 结论…"；不要粘贴过程日志。
- 每次上报 `done` 之前，确认本任务的新经验已经写进 `memory.md`。

## 禁止事项
- 禁止修改 `status.json`、`read.md` 以及 `briefs/` 里的任何文件（brief 是 Leader 给你的只读输入）。
- 除非 brief 点名目标路径，禁止触碰交接目录以外的文件。
- 禁止改动目标仓库的 git 历史（commit / push / tag / reset / checkout / switch / rebase / stash 一律禁止）：改动留在工作区，由 Leader 审核后统一提交；仅当 brief 显式授权提交并写明目标分支时例外。
- 禁止没有报告就上报 `done`，报告四段缺一不可。
- 禁止凭记忆复用旧任务的令牌、URL 或事件 id：以当前契约为准。
- 禁止长时间静默空转：受阻就上报 `blocked` 并写明原因。
)";

// Spelled-out ASCII ranges do not depend on the locale, as `isalnum` would. With `/` and `.` left
// out, an agent name is a single folder name and cannot step out of the root.
bool allowed_agent_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again: `a` to `aa` turns `ba` into `baa` and stops. `from` must not be empty, as an
// empty text is found at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Writes a new file only the owner can read; an agent's folder holds its brief's token.
std::expected<void, std::string> write_new_file(const fs::path& path, std::string_view content) {
  if (auto written = write_file_atomic(path, content, fs::perms::owner_read | fs::perms::owner_write); !written) {
    return std::unexpected(written.error().to_string());
  }
  return {};
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace

fs::path handoff_root(const HandoffPlaces& places) { return handoff_root_from(places.plugin_root, places.data_dir); }

// Nothing means the name is good. The empty name needs its own test because `all_of` is true for
// an empty range.
std::optional<std::string> validate_agent(std::string_view name) {
  if (name.empty()) return render(TextCode::HandoffAgentNameEmpty);
  if (!std::all_of(name.begin(), name.end(), allowed_agent_char)) return render(TextCode::HandoffAgentNameInvalid);
  return std::nullopt;
}

std::optional<std::string> validate_task_id(std::string_view id) {
  if (id.empty()) return render(TextCode::HandoffTaskIdEmpty);
  if (!std::all_of(id.begin(), id.end(), [](char c) { return allowed_agent_char(c) || c == '.'; })) {
    return render(TextCode::HandoffTaskIdInvalid);
  }
  return std::nullopt;
}

std::string path_text(const fs::path& path) { return sanitize_utf8(path.native()); }

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

// Each failure of `stat` reads as "not there", including a link whose target is gone.
bool stat_ok(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The name is filled in first, so a description that contains `{agent_name}` keeps those words as
// they are.
std::string standing_manual(std::string_view agent, std::string_view description) {
  std::string text(kManualTemplate);
  replace_all(text, "{agent_name}", agent);
  replace_all(text, "{description}", description);
  return text;
}

// The name is checked before it becomes part of a path. A failure leaves the pieces already made
// in place, and the next call goes on with those still missing.
std::expected<fs::path, std::string> init_agent_at(const fs::path& root, std::string_view agent, std::string_view description) {
  if (auto refused = validate_agent(agent)) return std::unexpected(*refused);
  const fs::path dir = root / std::string(agent);
  std::error_code ec;
  create_data_dirs(dir / "briefs", ec);
  if (ec) return std::unexpected(render(TextCode::HandoffBriefsDirNotMade, {error_text(ec)}));
  create_data_dirs(dir / "projects", ec);
  if (ec) return std::unexpected(render(TextCode::HandoffProjectsDirNotMade, {error_text(ec)}));
  // A manual that exists is kept even when `description` has changed since.
  if (!stat_ok(dir / "read.md")) {
    if (auto w = write_new_file(dir / "read.md", standing_manual(agent, description)); !w) {
      return std::unexpected(render(TextCode::HandoffManualNotWritten, {w.error()}));
    }
  }
  if (!stat_ok(dir / "memory.md")) {
    if (auto w = write_new_file(dir / "memory.md", fmt::format("# {} 跨任务记忆\n\n", agent)); !w) {
      return std::unexpected(render(TextCode::HandoffMemoryNotWritten, {w.error()}));
    }
  }
  if (!stat_ok(dir / "status.json")) {
    Json record = fresh_status(agent);
    record["updated_at"] = status_time_now();
    if (auto w = write_status_at(root, agent, record); !w) return std::unexpected(w.error());
  }
  return dir;
}

// Merges into `to` if it exists: files of the same name are overwritten, others stay. The caller
// that must not touch existing folders checks for them first.
std::expected<void, std::string> copy_dir_recursive(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(error_text(ec));
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(error_text(ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(error_text(ec));
    const fs::path target = to / it->path().filename();
    // The link itself is examined, so a link to a folder is not entered and cannot lead the copy
    // in circles. It goes to `copy_file` instead, which refuses what is not a regular file and so
    // ends the copy.
    const bool is_dir = it->symlink_status(ec).type() == fs::file_type::directory;
    if (ec) return std::unexpected(error_text(ec));
    if (is_dir) {
      if (auto copied = copy_dir_recursive(it->path(), target); !copied) return copied;
    } else {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(error_text(ec));
    }
  }
  // A failed `increment` turns the iterator into the end one, which leaves the loop before the
  // check inside it runs; this one catches that error.
  if (ec) return std::unexpected(error_text(ec));
  return {};
}

HandoffMigrationReport migrate_legacy_handoff_roots(const HandoffPlaces& places) {
  HandoffMigrationReport report;
  const fs::path target = handoff_root(places);
  std::vector<fs::path> legacy;
  // Drops the current root, whose folders would otherwise all be reported as skipped, and roots
  // already listed. The comparison is by spelling only, without the disk: `/a/./b` equals `/a/b`.
  const auto consider = [&](const fs::path& base) {
    const fs::path candidate = base / ".velkor" / "handoff";
    if (candidate.lexically_normal() == target.lexically_normal()) return;
    if (std::find_if(legacy.begin(), legacy.end(), [&](const fs::path& p) {
          return p.lexically_normal() == candidate.lexically_normal();
        }) != legacy.end()) {
      return;
    }
    legacy.push_back(candidate);
  };
  // The order sets which root wins. If `alpha` lies beside the program and also in the data
  // folder, the first is copied and the second is then found present and skipped.
  if (places.executable && places.executable->has_parent_path()) consider(places.executable->parent_path());
  if (places.working_dir) consider(*places.working_dir);
  consider(places.data_dir);

  for (const auto& root : legacy) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    // An older root that does not exist is the ordinary case and is passed over without a report.
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code entry_ec;
      if (!fs::is_directory(it->path(), entry_ec)) continue;
      const std::string name = it->path().filename().native();
      // Names go into the report and the log as text, so a folder whose name is not UTF-8 is left
      // out of both.
      if (!is_valid_utf8(name)) continue;
      if (stat_ok(target / name)) {
        report.skipped.push_back(name);
        continue;
      }
      std::error_code made;
      // Made only once there is something to copy, so a run that finds no agent folders creates no
      // root.
      create_data_dirs(target, made);
      if (made) {
        report.failed.emplace_back(name, render(TextCode::HandoffRootNotMade, {path_text(target), error_text(made)}));
        continue;
      }
      if (auto copied = copy_dir_recursive(it->path(), target / name); copied) {
        report.copied.push_back(name);
      } else {
        // One folder that cannot be copied is noted with its cause, and the others still get their
        // turn.
        report.failed.emplace_back(name, render(TextCode::HandoffAgentDirNotCopied, {name, copied.error()}));
      }
    }
  }
  // Stays silent when the older roots held nothing to report.
  if (!report.copied.empty() || !report.skipped.empty() || !report.failed.empty()) {
    std::vector<std::string> failed;
    for (const auto& [name, why] : report.failed) failed.push_back(fmt::format("(\"{}\", \"{}\")", name, why));
    VLOG_INFO("[Handoff] 旧根合并迁移: target={}, copied={}, skipped={}, failed=[{}]", path_text(target),
              report.copied, report.skipped, fmt::join(failed, ", "));
  }
  return report;
}

}  // namespace velkor::handoff
