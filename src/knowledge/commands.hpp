#pragma once
// The knowledge commands: list_knowledge, search_knowledge, list_knowledge_tags, delete_knowledge. They
// share one engine, made on first use, and run one at a time under its own lock (never the lock a message
// send waits on); the reading commands bring the index up to date with the folder first.
// get_knowledge_items answers an empty list for any category and touches neither the lock nor the index.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/command_registry.hpp"
#include "knowledge/index_engine.hpp"

namespace velkor::knowledge {

inline constexpr std::size_t kListLimit = 9999;
inline constexpr std::size_t kDefaultSearchResults = 10;

// The commands' engine slot.
class KnowledgeCommands {
 public:
  // The application passes its data folder's knowledge_docs_root() and knowledge_index_dir().
  KnowledgeCommands(std::filesystem::path docs_root, std::filesystem::path index_dir);

  std::expected<std::vector<KnowledgeHit>, std::string> list_knowledge();
  std::expected<std::vector<KnowledgeHit>, std::string> search_knowledge(std::string query,
                                                                        std::optional<std::vector<std::string>> tags,
                                                                        std::optional<std::uint64_t> max_results);
  std::expected<std::vector<std::string>, std::string> list_knowledge_tags();
  std::expected<bool, std::string> delete_knowledge(const std::string& rel_path);

 private:
  IndexEngine& ensure_engine();

  std::filesystem::path docs_root_;
  std::filesystem::path index_dir_;
  std::mutex mutex_;  // held for a whole command
  std::optional<IndexEngine> engine_;
};

struct SearchKnowledgeArgs {
  std::string query;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::uint64_t> maxResults;
  static constexpr auto kArgs = std::tuple{command_arg("query", &SearchKnowledgeArgs::query),
                                           command_arg("tags", &SearchKnowledgeArgs::tags),
                                           command_arg("maxResults", &SearchKnowledgeArgs::maxResults)};
};
struct DeleteKnowledgeArgs {
  std::string relPath;
  static constexpr auto kArgs = std::tuple{command_arg("relPath", &DeleteKnowledgeArgs::relPath)};
};

struct KnowledgeItemsArgs {
  std::string category;
  static constexpr auto kArgs = std::tuple{command_arg("category", &KnowledgeItemsArgs::category)};
};

void register_knowledge_commands(CommandRegistry& registry, std::shared_ptr<KnowledgeCommands> commands);

}  // namespace velkor::knowledge
