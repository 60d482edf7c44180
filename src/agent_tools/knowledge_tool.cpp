#include "agent_tools/knowledge_tool.hpp"

#include <system_error>

#include "agent_tools/arguments.hpp"
#include "knowledge/index_engine.hpp"
#include "utils/log.hpp"
#include "utils/fs.hpp"
#include "utils/paths.hpp"
#include "utils/utf8.hpp"

namespace velkor::agent_tools {
namespace fs = std::filesystem;

constexpr std::uint64_t kDefaultKnowledgeResults = 5;

KnowledgeEngineSlot::KnowledgeEngineSlot(std::function<fs::path()> docs_root, std::function<fs::path()> index_dir)
    : docs_root_(std::move(docs_root)), index_dir_(std::move(index_dir)) {}

KnowledgeEngineSlot::~KnowledgeEngineSlot() = default;

tools::ToolOutcome KnowledgeEngineSlot::search(const Json& arguments) {
  const std::string query = text_or_empty(arguments, "query");
  const std::uint64_t max_results = unsigned_arg(arguments, "max_results").value_or(kDefaultKnowledgeResults);
  std::lock_guard guard(mutex_);
  if (!engine_) {
    const fs::path index_dir = index_dir_();
    std::error_code ec;
    create_data_dirs(index_dir, ec);
    if (ec) VLOG_WARN("[knowledge_search] 无法创建索引目录 {}: {}", index_dir.string(), ec.message());
    engine_ = std::make_unique<knowledge::IndexEngine>(
        knowledge::IndexConfig{.docs_root = docs_root_(), .index_path = index_dir / "knowledge_index.json"});
  }
  engine_->rescan_modified();
  const auto hits = engine_->search(knowledge::QueryRequest{
      .query = query, .tags = {}, .max_results = static_cast<std::size_t>(max_results)});
  if (hits.empty()) {
    // The folder named as it lies, from the plugin root's parent: plugin/knowledge/ unless the plugin root
    // is a folder of another name.
    const fs::path docs = engine_->config().docs_root;
    return tools::success_result("知识库中未找到与「" + query + "」相关的文档。\n可用知识库目录: " +
                                 workspace_label(docs.parent_path(), docs) + "/");
  }
  // `rel_path` is relative to the knowledge folder, which Read does not know: each hit also names the
  // document's full path, the one the model passes to Read.
  const fs::path docs_root = fs::absolute(engine_->config().docs_root);
  Json out = Json::array();
  for (const auto& hit : hits) {
    const Json fields = hit;
    Json shown = Json::object();
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      shown[it.key()] = it.value();
      if (it.key() == "rel_path") shown["path"] = sanitize_utf8((docs_root / fs::path(hit.rel_path)).lexically_normal().native());
    }
    out.push_back(std::move(shown));
  }
  return tools::success_result(dump_pretty(out));
}

}  // namespace velkor::agent_tools
