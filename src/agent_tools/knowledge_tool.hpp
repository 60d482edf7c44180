#pragma once
// knowledge_search over the markdown knowledge documents: an index engine created on first use and kept,
// refreshed for changed documents before every search.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "tools/tool_def.hpp"
#include "utils/json.hpp"

namespace velkor::knowledge {
class IndexEngine;
}

namespace velkor::agent_tools {

// The tool's engine slot; the lock is held for a whole call, so searches of concurrent agents take turns.
class KnowledgeEngineSlot {
 public:
  KnowledgeEngineSlot(std::function<std::filesystem::path()> docs_root, std::function<std::filesystem::path()> index_dir);
  ~KnowledgeEngineSlot();

  tools::ToolOutcome search(const Json& arguments);

 private:
  std::function<std::filesystem::path()> docs_root_;
  std::function<std::filesystem::path()> index_dir_;
  std::mutex mutex_;
  std::unique_ptr<knowledge::IndexEngine> engine_;
};

}  // namespace velkor::agent_tools
