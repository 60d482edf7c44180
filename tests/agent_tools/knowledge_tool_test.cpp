/*
 * Searches a real temporary folder: the tests write documents below plugin/knowledge, call search
 * on the slot with JSON arguments and check either the JSON array of hits or the fixed sentence
 * given when there are none. The slot gets its two folders through callables that read the
 * fixture, so a test may redirect the index folder before it searches.
 */
#include "agent_tools/knowledge_tool.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "tool_test_support.hpp"

namespace velkor::agent_tools {
namespace {

namespace fs = std::filesystem;
using testing::succeeded;

class KnowledgeToolTest : public ::testing::Test {
 protected:
  // The knowledge folder of a plugin root in the usual place, a folder named plugin.
  fs::path docs() const { return dir.path() / "plugin" / "knowledge"; }
  velkor::testing::TempDir dir;
  // Initialised from dir, so it has to stay declared after it.
  fs::path index_dir = dir.path() / "data" / "index";
  KnowledgeEngineSlot slot{[this] { return docs(); }, [this] { return index_dir; }};
};

TEST_F(KnowledgeToolTest, FindsDocumentsAddedBetweenCalls) {
  dir.write("plugin/knowledge/a.md", "---\ntitle: Alpha\n---\nthe deployment pipeline");
  const Json first = Json::parse(succeeded(slot.search({{"query", "deployment"}})));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["rel_path"], "a.md");
  std::vector<std::string> keys;
  for (auto it = first[0].begin(); it != first[0].end(); ++it) keys.push_back(it.key());
  // The expected list is not alphabetical, so it pins the order in which the keys are written as
  // well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"rel_path", "path", "title", "tags", "snippet", "file_mtime", "score"}));
  EXPECT_EQ(first[0].value("path", std::string()), (docs() / "a.md").string());
  EXPECT_TRUE(fs::exists(index_dir / "knowledge_index.bin"));

  // Written after the first search has already saved an index; two hits prove that a later call on
  // the same slot picks up new files.
  dir.write("plugin/knowledge/b.md", "another deployment note");
  EXPECT_EQ(Json::parse(succeeded(slot.search({{"query", "deployment"}}))).size(), 2u);
  EXPECT_EQ(Json::parse(succeeded(slot.search({{"query", "deployment"}, {"max_results", 1}}))).size(), 1u);
}

TEST_F(KnowledgeToolTest, NothingFoundNamesTheQuery) {
  // Without a query the sentence quotes an empty string. The knowledge folder does not exist yet
  // at this point, and that is no error either.
  EXPECT_EQ(succeeded(slot.search(Json::object())), "知识库中未找到与「」相关的文档。\n可用知识库目录: plugin/knowledge/");
  dir.write("plugin/knowledge/a.md", "alpha");
  EXPECT_EQ(succeeded(slot.search({{"query", "zebra"}, {"max_results", -1}})),
            "知识库中未找到与「zebra」相关的文档。\n可用知识库目录: plugin/knowledge/");
}

TEST_F(KnowledgeToolTest, AnIndexFolderThatCannotBeMadeIsOnlyLogged) {
  dir.write("blocker", "a file");
  // blocker is a plain file, so no directory can be made below it. The slot's callable reads
  // index_dir when it is called, which is why assigning it here takes effect.
  index_dir = dir.path() / "blocker" / "index";
  dir.write("plugin/knowledge/a.md", "alpha beta");
  velkor::testing::LogCapture logs;
  EXPECT_EQ(Json::parse(succeeded(slot.search({{"query", "alpha"}}))).size(), 1u);
  bool warned = false;
  for (const auto& [level, message] : logs.events()) warned = warned || message.find("[knowledge_search] 无法创建索引目录") != std::string::npos;
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace velkor::agent_tools
