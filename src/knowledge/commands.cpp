/*
 * Serves list, search, tag and delete requests over a folder of documents through one lazily built
 * index engine. Each method takes the mutex, obtains the engine, and then either refreshes the
 * index and queries it or removes a file and rescans. Registration wraps these methods in handlers
 * that share ownership of the object, so it lives as long as any handler does.
 */
#include "knowledge/commands.hpp"

#include <system_error>

#include "utils/log.hpp"
#include "utils/fs.hpp"

namespace velkor::knowledge {

KnowledgeCommands::KnowledgeCommands(std::filesystem::path docs_root, std::filesystem::path index_dir)
    : docs_root_(std::move(docs_root)), index_dir_(std::move(index_dir)) {}

// The caller must already hold `mutex_`: nothing here locks, and two unguarded first calls could
// both build the engine. The returned reference stays valid as long as this object, since
// `engine_` is never reset.
IndexEngine& KnowledgeCommands::ensure_engine() {
  if (!engine_) {
    std::error_code ec;
    create_data_dirs(index_dir_, ec);
    // A failure here is only logged; the engine is still built with the same index path.
    if (ec) VLOG_WARN("[knowledge] 无法创建索引目录 \"{}\": {}", index_dir_.string(), ec.message());
    const auto index_path = index_dir_ / "knowledge_index.json";
    VLOG_INFO("[knowledge] Initializing IndexEngine: docs_root=\"{}\", index_path=\"{}\"", docs_root_.string(),
              index_path.string());
    engine_.emplace(IndexConfig{docs_root_, index_path});
  }
  return *engine_;
}

std::expected<std::vector<KnowledgeHit>, std::string> KnowledgeCommands::list_knowledge() {
  std::lock_guard lock(mutex_);
  IndexEngine& engine = ensure_engine();
  engine.rescan_modified();
  return engine.search(QueryRequest{.query = "", .tags = {}, .max_results = kListLimit});
}

std::expected<std::vector<KnowledgeHit>, std::string> KnowledgeCommands::search_knowledge(
    std::string query, std::optional<std::vector<std::string>> tags, std::optional<std::uint64_t> max_results) {
  std::lock_guard lock(mutex_);
  IndexEngine& engine = ensure_engine();
  engine.rescan_modified();
  // Absent tags become an empty list and an absent limit becomes 10, but an explicit 0 is passed
  // on as 0.
  return engine.search(QueryRequest{.query = std::move(query),
                                    .tags = tags.value_or(std::vector<std::string>{}),
                                    .max_results = static_cast<std::size_t>(max_results.value_or(kDefaultSearchResults))});
}

std::expected<std::vector<std::string>, std::string> KnowledgeCommands::list_knowledge_tags() {
  std::lock_guard lock(mutex_);
  IndexEngine& engine = ensure_engine();
  engine.rescan_modified();
  return engine.all_tags();
}

std::expected<bool, std::string> KnowledgeCommands::delete_knowledge(const std::string& rel_path) {
  std::lock_guard lock(mutex_);
  IndexEngine& engine = ensure_engine();
  const auto target = engine.config().docs_root / rel_path;
  std::error_code ec;
  // Resolves `..` and symlinks before the containment check; a path that does not exist already
  // fails here.
  const auto canonical_target = std::filesystem::canonical(target, ec);
  if (ec) return std::unexpected("无法解析路径: " + ec.message());
  const auto canonical_root = std::filesystem::canonical(engine.config().docs_root, ec);
  if (ec) return std::unexpected("无法解析根目录: " + ec.message());
  auto t = canonical_target.begin();
  // Compares whole path components, not characters: with root /a/docs, /a/docs2/x fails at the
  // third component although the strings share a prefix. An absolute `rel_path` replaces the root
  // in the join above, so it too is judged here.
  for (auto r = canonical_root.begin(); r != canonical_root.end(); ++r, ++t) {
    if (t == canonical_target.end() || *t != *r) return std::unexpected(std::string("路径越权拒绝"));
  }
  // `remove` would delete an empty directory, so directories are refused first, including the root
  // itself when `rel_path` is empty. The final symlink is not followed: a link is removed, not
  // what it points to.
  if (std::filesystem::is_directory(std::filesystem::symlink_status(target, ec))) {
    return std::unexpected("删除失败: " + std::make_error_code(std::errc::is_a_directory).message());
  }
  // `remove` returns false without setting `ec` when the file is already gone, hence the
  // substitute message.
  if (!std::filesystem::remove(target, ec) || ec) {
    return std::unexpected("删除失败: " + (ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message()));
  }
  engine.rescan();
  return true;
}

void register_knowledge_commands(CommandRegistry& registry, std::shared_ptr<KnowledgeCommands> commands) {
  registry.add_typed<NoArgs>("list_knowledge", [commands](NoArgs) { return commands->list_knowledge(); });
  registry.add_typed<SearchKnowledgeArgs>("search_knowledge", [commands](SearchKnowledgeArgs a) {
    return commands->search_knowledge(std::move(a.query), std::move(a.tags), a.maxResults);
  });
  registry.add_typed<NoArgs>("list_knowledge_tags", [commands](NoArgs) { return commands->list_knowledge_tags(); });
  registry.add_typed<DeleteKnowledgeArgs>("delete_knowledge",
                                          [commands](DeleteKnowledgeArgs a) { return commands->delete_knowledge(a.relPath); });
  // Captures nothing, so it answers without the engine or its lock.
  registry.add_typed<KnowledgeItemsArgs>("get_knowledge_items", [](KnowledgeItemsArgs) { return std::vector<Json>{}; });
}

}  // namespace velkor::knowledge
