#include "annotation/commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "../support/temp_env.hpp"

namespace velkor::annotation {
namespace {

namespace fs = std::filesystem;
using velkor::testing::read_file;

class AnnotationCommands : public ::testing::Test {
 protected:
  AnnotationCommands() { register_annotation_commands(registry, AnnotationStore(file)); }

  fs::path path() const { return dir.path() / ".velkor" / "annotations" / "annotations.json"; }

  velkor::testing::TempDir dir;
  AnnotationFile file{path()};
  CommandRegistry registry;
};

TEST_F(AnnotationCommands, GetAnnotationsSeedsTheFileAndAnswersTheList) {
  auto r = registry.invoke("get_annotations", Json::object());
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->is_array());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]["keyword"], "外部 Agent 平台");
  EXPECT_EQ((*r)[0]["builtin"], true);
  ASSERT_TRUE(fs::exists(path()));
  EXPECT_EQ(Json::parse(read_file(path()))["annotations"], *r);
}

TEST_F(AnnotationCommands, RemoveAnnotationAnswersNullOrTheStoreError) {
  ASSERT_TRUE(AnnotationStore(file).add("temp", "d", {}, {}, {}, {}, {}, {}));
  const std::string before = read_file(path());

  auto builtin = registry.invoke("remove_annotation", Json{{"keyword", "外部 Agent 平台"}});
  ASSERT_FALSE(builtin);
  EXPECT_EQ(builtin.error(), "Annotation '外部 Agent 平台' not found or is built-in");
  EXPECT_EQ(read_file(path()), before);

  auto removed = registry.invoke("remove_annotation", Json{{"keyword", "temp"}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(removed->is_null());
  EXPECT_EQ(registry.invoke("get_annotations", Json::object())->size(), 1u);

  const std::pair<Json, std::string> refused[] = {
      {Json::object(),
       "invalid args `keyword` for command `remove_annotation`: command remove_annotation missing required key "
       "keyword"},
      {Json{{"keyword", 3}},
       "invalid args `keyword` for command `remove_annotation`: invalid type: integer `3`, expected a string"},
      {Json::array(),
       "invalid args `keyword` for command `remove_annotation`: command remove_annotation missing required key "
       "keyword"},
  };
  for (const auto& [bad, text] : refused) {
    auto r = registry.invoke("remove_annotation", bad);
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_EQ(r.error(), text);
  }
}

TEST_F(AnnotationCommands, RemoveAnnotationRejectsWhenTheWriteFails) {
  ASSERT_TRUE(AnnotationStore(file).add("temp", "d", {}, {}, {}, {}, {}, {}));
  ASSERT_EQ(registry.invoke("get_annotations", Json::object())->size(), 2u);  // now served from the cache
  // A file where the folder must be makes every write fail, for root too.
  fs::rename(path().parent_path(), dir.path() / "moved");
  dir.write(".velkor/annotations", "blocking file");
  auto r = registry.invoke("remove_annotation", Json{{"keyword", "temp"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("failed to save annotations: ")) << r.error();
}

}  // namespace
}  // namespace velkor::annotation
