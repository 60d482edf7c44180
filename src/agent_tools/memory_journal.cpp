/*
 * Appends signed entries to markdown journals by reading the file whole, adding the entry at the
 * end, trimming the text to the cap and writing everything back. Both update functions run the
 * same append and differ in the file and the fixed texts they pass. The mutex for the path is
 * taken before the read and kept until the write is over, since an append between the two would be
 * overwritten.
 */
#include "agent_tools/memory_journal.hpp"

#include <algorithm>
#include <system_error>

#include "agent_tools/arguments.hpp"
#include "agent_tools/local_time.hpp"
#include "core/project.hpp"
#include "utils/file_lock.hpp"
#include "utils/fs.hpp"
#include "utils/utf8.hpp"

namespace velkor::agent_tools {
namespace fs = std::filesystem;
namespace {

// What differs between the journals in an entry and its answer: the label that signs the entry
// when the call gives no session_id, and the openings of the success and failure messages.
struct JournalKind {
  std::string_view default_label;
  std::string_view success_prefix;
  std::string_view write_failure_prefix;
};

constexpr JournalKind kProjectJournal{"leader-current", "Memory appended (", "Failed to write memory.md: "};
constexpr JournalKind kWorkflowJournal{"workflow-current", "Workflow 记忆已追加 (", "写入失败: "};
// The signature shows this many characters of the label: "leader-current" becomes "leader-c".
constexpr std::size_t kLabelChars = 8;

// The last kJournalEntryMaxBytes bytes, from the character boundary at or before the cut.
std::string_view stored_tail(std::string_view content) {
  if (content.size() <= kJournalEntryMaxBytes) return content;
  // Of 2001 bytes the cut falls at offset 1; if that lies inside a character it moves back, so the
  // tail can be a few bytes over the maximum.
  return content.substr(floor_char_boundary(content, content.size() - kJournalEntryMaxBytes));
}

tools::ToolOutcome append_entry(const JournalServices& services, const JournalKind& kind, const fs::path& file,
                                const fs::path& dir_to_make, const Json& arguments) {
  const std::string content(stored_tail(text_or_empty(arguments, "content")));
  const std::string label(take_chars(text_arg(arguments, "session_id").value_or(std::string(kind.default_label)), kLabelChars));
  const std::string signature = "[" + local_time_text(services.clock->wall_now(), "%m-%d %H:%M") + " · " + label + "]";

  std::error_code ec;
  fs::create_directories(dir_to_make, ec);
  if (ec) return ToolResult::failure("Failed to create dir: " + ec.message());

  const std::shared_ptr<std::mutex> lock = services.locks->lock_for(file);
  std::lock_guard guard(*lock);
  // Another copy of the program appends to the same journal.
  const SharedFileLock copies = SharedFileLock::acquire_or_log(file);
  std::string text;
  if (fs::exists(fs::symlink_status(file, ec))) {
    auto read = read_text_file(file);
    if (!read) {
      // Writing back without the old text would destroy every earlier entry.
      return ToolResult::failure(std::string(kind.write_failure_prefix) + "the journal " + sanitize_utf8(file.string()) +
                                 " cannot be read (" + read.error().detail() +
                                 "); it was left untouched. Ask the user to repair or move it, then call again.");
    }
    text = std::move(*read);
  }
  // A trimmed journal ends without the blank line appends leave; the new signature must still start its
  // own paragraph, or the entry splitter would fold it into the previous entry.
  if (!text.empty() && !text.ends_with("\n\n")) text += text.ends_with('\n') ? "\n" : "\n\n";
  // The anchors come from the shortened content, so a path in the part that was cut off gets none.
  text += signature + memory_anchors_frontmatter(extract_memory_anchors(content)) + content + "\n\n";
  text = trim_memory_journal_to_cap(text, kMemoryJournalCapBytes);
  if (auto written = write_file_atomic(file, text); !written) {
    return ToolResult::failure(std::string(kind.write_failure_prefix) + written.error().detail());
  }
  return tools::success_result(std::string(kind.success_prefix) + std::to_string(content.size()) + " chars)");
}

}  // namespace

// The guard covers the map lookup only; the caller locks the returned mutex itself. Paths are
// normalized as text, so "a/./b.md" and "a/b.md" share one mutex, while symlinks are not resolved.
// Entries are never removed, so a path keeps the same mutex as long as this object lives.
std::shared_ptr<std::mutex> JournalLocks::lock_for(const fs::path& path) {
  std::lock_guard guard(mutex_);
  auto& slot = locks_[path.lexically_normal()];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// A bullet's text counts as a path when, without its outer double quotes, it has a dot and no
// space. The line - "src\main.cpp" gives file:src/main.cpp, while - see main.cpp gives nothing.
std::vector<std::string> extract_memory_anchors(std::string_view content) {
  std::vector<std::string> anchors;
  std::size_t start = 0;
  // A start equal to the size is still a valid position, reached with empty content or after a
  // final line break; it yields an empty line, and start then passes the size and ends the loop.
  while (start <= content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    line = trim_white_space(line);
    if (!line.starts_with("- ")) continue;
    std::string_view token = trim_white_space(line.substr(2));
    while (token.starts_with('"')) token.remove_prefix(1);
    while (token.ends_with('"')) token.remove_suffix(1);
    if (token.empty() || token.find('.') == std::string_view::npos || token.find(' ') != std::string_view::npos) continue;
    std::string anchor(token);
    std::replace(anchor.begin(), anchor.end(), '\\', '/');
    if (!anchor.starts_with("file:")) anchor = "file:" + anchor;
    // Compared after slashes and prefix are settled, so a\b.md and file:a/b.md count as one
    // anchor.
    if (std::find(anchors.begin(), anchors.end(), anchor) == anchors.end()) anchors.push_back(std::move(anchor));
  }
  return anchors;
}

std::string memory_anchors_frontmatter(const std::vector<std::string>& anchors) {
  if (anchors.empty()) return {};
  std::string out = "---\nanchors:\n";
  for (const std::string& a : anchors) out += "  - \"" + a + "\"\n";
  return out + "---\n\n";
}

tools::ToolOutcome leader_memory_update(const JournalServices& services, const Json& arguments) {
  const fs::path file = services.project_journal();
  return append_entry(services, kProjectJournal, file, file.parent_path(), arguments);
}

tools::ToolOutcome workflow_memory_update(const JournalServices& services, const Json& arguments) {
  const fs::path file = services.workflow_journal();
  return append_entry(services, kWorkflowJournal, file, file.parent_path(), arguments);
}

}  // namespace velkor::agent_tools
