#pragma once
// The agents' markdown working memories: the project memory journal (leader::memory_update) and the
// workflow memory log (workflow_memory_update). Each append adds a signed entry with the file anchors of
// its content, keeps the file within its cap, and replaces the file atomically under a per-file lock; a
// journal that cannot be read is never overwritten.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool_def.hpp"
#include "utils/clock.hpp"
#include "utils/json.hpp"

namespace velkor::agent_tools {

inline constexpr std::size_t kJournalEntryMaxBytes = 2000;

// One lock per journal file, shared by every registry the application builds, so appends from two agents
// never interleave their read, append and write-back.
class JournalLocks {
 public:
  std::shared_ptr<std::mutex> lock_for(const std::filesystem::path& path);

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<std::mutex>> locks_;
};

struct JournalServices {
  // The project journal of the active project (memory/<tag>.md in the data directory).
  std::function<std::filesystem::path()> project_journal;
  // workflow-memory.md in the data directory.
  std::function<std::filesystem::path()> workflow_journal;
  std::shared_ptr<JournalLocks> locks = std::make_shared<JournalLocks>();
  const Clock* clock = &system_clock();
};

// "file:"-prefixed path-like tokens of the content's bullet lines, first appearance first, no repeats.
std::vector<std::string> extract_memory_anchors(std::string_view content);
// "---\nanchors:\n  - \"...\"\n---\n\n"; empty for no anchors.
std::string memory_anchors_frontmatter(const std::vector<std::string>& anchors);

tools::ToolOutcome leader_memory_update(const JournalServices& services, const Json& arguments);
tools::ToolOutcome workflow_memory_update(const JournalServices& services, const Json& arguments);

}  // namespace velkor::agent_tools
