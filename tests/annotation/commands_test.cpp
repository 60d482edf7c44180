/*
 * Drives the annotation commands by name through a command registry and checks their JSON answers,
 * their refusal texts and the file they leave behind. The fixture registers the commands over a
 * store on a file in a temporary directory. A few tests add entries through a second store on that
 * same file, which the commands must then see. The first use seeds one built-in annotation, so the
 * expected list sizes count it along with whatever a test adds.
 */
#include "annotation/commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "../support/temp_env.hpp"

namespace velkor::annotation {
namespace {

namespace fs = std::filesystem;
using velkor::testing::read_file;

// The order of the members matters: file is initialised from path(), which reads dir, so dir has
// to be declared first. The constructor body runs after all of them are built and can pass file
// on.
class AnnotationCommands : public ::testing::Test {
 protected:
  AnnotationCommands() { register_annotation_commands(registry, AnnotationStore(file)); }

  fs::path path() const { return dir.path() / ".velkor" / "annotations" / "annotations.json"; }

  velkor::testing::TempDir dir;
  AnnotationFile file{path()};
  CommandRegistry registry;
};

TEST_F(AnnotationCommands, GetAnnotationsSeedsTheFileAndAnswersTheList) {
  // No file exists before this call; reading the list is what creates it, with the built-in entry
  // inside.
  auto r = registry.invoke("get_annotations", Json::object());
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->is_array());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]["keyword"], "外部 Agent 平台");
  EXPECT_EQ((*r)[0]["builtin"], true);
  ASSERT_TRUE(fs::exists(path()));
  // The answer is the stored list itself, with nothing added or hidden for the page.
  EXPECT_EQ(Json::parse(read_file(path()))["annotations"], *r);
}

// The answers exactly as the page receives them, an annotation's id and times (in their places) written as
// {id}, {created} and {updated}.
TEST_F(AnnotationCommands, AnswersAsThePageReadsThem) {
  // Takes the result by value because it overwrites the changing members before dumping. Assigning
  // to a member that exists keeps its place, so the order of the fields is still compared.
  const auto text = [](CommandResult r) {
    if (!r) return "error: " + r.error();
    const auto mark = [](Json& one) {
      // A removal answers null, which has nothing to mark and is dumped as it is.
      if (!one.is_object()) return;
      one["id"] = "{id}";
      one["created_at"] = "{created}";
      one["updated_at"] = "{updated}";
    };
    if (r->is_array()) {
      for (auto& one : *r) mark(one);
    } else {
      mark(*r);
    }
    return r->dump();
  };
  EXPECT_EQ(text(registry.invoke("add_annotation", Json{{"keyword", "k"}, {"description", "d"}, {"tags", {"t"}}})),
            R"({"id":"{id}","keyword":"k","keywords":[],"description":"d","paths":[],"tags":["t"],"group":"custom","builtin":false,"priority":0,"relations":[],"memory_entry_id":null,"created_at":"{created}","updated_at":"{updated}"})");
  // Only the priority and the group were sent, and the description and the tag come back as they
  // were added.
  EXPECT_EQ(text(registry.invoke("update_annotation", Json{{"keyword", "k"}, {"priority", -2}, {"group", "g"}})),
            R"({"id":"{id}","keyword":"k","keywords":[],"description":"d","paths":[],"tags":["t"],"group":"g","builtin":false,"priority":-2,"relations":[],"memory_entry_id":null,"created_at":"{created}","updated_at":"{updated}"})");
  EXPECT_EQ(text(registry.invoke("update_annotation", Json{{"keyword", "none"}})),
            R"(error: Annotation 'none' not found)");
  EXPECT_EQ(text(registry.invoke("remove_annotation", Json{{"keyword", "k"}})),
            R"(null)");
  // The same call again finds nothing, since the first removal took effect.
  EXPECT_EQ(text(registry.invoke("remove_annotation", Json{{"keyword", "k"}})),
            R"(error: Annotation 'k' not found or is built-in)");
  EXPECT_EQ(text(registry.invoke("get_annotations", Json::object())),
            R"([{"id":"{id}","keyword":"外部 Agent 平台","keywords":["Claude","Codex","Copilot","Cursor","Gemini","Hermes","OpenClaw","OpenCode","vibe coding","Windsurf","WorkBuddy","ZCode"],"description":"外部 Agent ≠ task_dispatch。用 desktop_input（终端类）或 browser（Web 类）交互。外部 Agent 无 Checker，Leader 自行验证产出。交互协议、窗口识别、并行调度、失败回退详见 skill: agent-orchestration。","paths":[],"tags":["external-agent","protocol"],"group":"system","builtin":true,"priority":100,"relations":[],"memory_entry_id":null,"created_at":"{created}","updated_at":"{updated}"}])");
}

TEST_F(AnnotationCommands, RemoveAnnotationAnswersNullOrTheStoreError) {
  // Added through a separate store, so the removal below also shows that the commands work on what
  // another store wrote.
  ASSERT_TRUE(AnnotationStore(file).add("temp", "d", {}, {}, {}, {}, {}, {}));
  const std::string before = read_file(path());

  auto builtin = registry.invoke("remove_annotation", Json{{"keyword", "外部 Agent 平台"}});
  ASSERT_FALSE(builtin);
  // A built-in annotation gets the same text as an unknown keyword; one message covers both cases.
  EXPECT_EQ(builtin.error(), "Annotation '外部 Agent 平台' not found or is built-in");
  // The refused removal must not rewrite the file, not even with the same entries.
  EXPECT_EQ(read_file(path()), before);

  auto removed = registry.invoke("remove_annotation", Json{{"keyword", "temp"}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(removed->is_null());
  EXPECT_EQ(registry.invoke("get_annotations", Json::object())->size(), 1u);

  // The arguments are checked before the store is asked. An array in place of an object is treated
  // as an object without the key, and a number is not converted to a string.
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
  // The cached list matters for what follows: with the folder gone, the command can still find
  // "temp" and get as far as the failing write.
  ASSERT_EQ(registry.invoke("get_annotations", Json::object())->size(), 2u);  // now served from the cache
  // A file where the folder must be makes every write fail, for root too.
  fs::rename(path().parent_path(), dir.path() / "moved");
  // The parent folder was renamed away, so this plain file takes its name and no annotations.json
  // can be created beneath it.
  dir.write(".velkor/annotations", "blocking file");
  auto r = registry.invoke("remove_annotation", Json{{"keyword", "temp"}});
  ASSERT_FALSE(r);
  // Only the start of the message is compared, as the rest depends on the reason for the failure.
  EXPECT_TRUE(r.error().starts_with("failed to save annotations: ")) << r.error();
}

TEST_F(AnnotationCommands, AddAnnotationFillsDefaultsAndReplacesTheSameKeywordInPlace) {
  auto first = registry.invoke("add_annotation", Json{{"keyword", "部署"}, {"description", "发布流程"},
                                                      {"keywords", {"deploy"}}, {"paths", {"/srv/app"}}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["group"], "custom");
  EXPECT_EQ((*first)["priority"], 0);
  EXPECT_EQ((*first)["builtin"], false);
  EXPECT_EQ((*first)["keywords"], Json({"deploy"}));
  EXPECT_TRUE((*first)["memory_entry_id"].is_null());
  // A new annotation gets one time for both stamps.
  EXPECT_EQ((*first)["created_at"], (*first)["updated_at"]);

  // Absent lists empty the stored ones; the identity stays.
  auto again = registry.invoke("add_annotation", Json{{"keyword", "部署"}, {"description", " "}, {"group", nullptr}});
  ASSERT_TRUE(again) << again.error();
  // The second call replaces the entry but keeps its id, so references by id stay valid.
  EXPECT_EQ((*again)["id"], (*first)["id"]);
  // A description of one space is accepted, while the empty one below is refused: the check is for
  // emptiness, without trimming.
  EXPECT_EQ((*again)["description"], " ");
  EXPECT_EQ((*again)["keywords"], Json::array());
  EXPECT_EQ((*again)["paths"], Json::array());
  // The built-in entry and this one: the repeated keyword did not add a third.
  EXPECT_EQ(registry.invoke("get_annotations", Json::object())->size(), 2u);

  auto empty = registry.invoke("add_annotation", Json{{"keyword", "x"}, {"description", ""}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "keyword and description are required");
}

TEST_F(AnnotationCommands, UpdateAnnotationChangesOnlyWhatIsGiven) {
  ASSERT_TRUE(registry.invoke("add_annotation", Json{{"keyword", "k"}, {"description", "d"}, {"group", "ops"},
                                                     {"tags", {"a"}}}));
  // Keywords are not among the fields an update changes. They are passed over without an error,
  // and the list stays empty as it was created.
  auto updated = registry.invoke("update_annotation", Json{{"keyword", "k"}, {"priority", 5}, {"keywords", {"ignored"}}});
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ((*updated)["priority"], 5);
  EXPECT_EQ((*updated)["group"], "ops");
  EXPECT_EQ((*updated)["description"], "d");
  EXPECT_EQ((*updated)["tags"], Json({"a"}));
  EXPECT_EQ((*updated)["keywords"], Json::array());

  auto missing = registry.invoke("update_annotation", Json{{"keyword", "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Annotation 'nope' not found");
}

// The commands' defaults and argument rules as one table: each row is a call, the fields it must answer
// (a subset of the record) or the start of its refusal. The rows run in order on one store.
TEST_F(AnnotationCommands, DefaultsAndArgumentRulesTable) {
  // The rows depend on each other: the updates near the end work on the "Deploy" added by the
  // first row. A priority of 1.5 is no integer, and 4294967296 is 2 to the power 32, beyond a
  // 32-bit value; both are refused, not rounded or cut. An update may set an empty description,
  // which an add refuses, and a null group leaves the stored one in place.
  const struct {
    const char* command;
    Json args;
    Json answer;        // the fields expected in the answer; null when the call is refused
    std::string error;  // the start of the refusal
  } rows[] = {
      {"add_annotation", {{"keyword", "Deploy"}, {"description", "d"}},
       {{"keywords", Json::array()}, {"paths", Json::array()}, {"tags", Json::array()}, {"group", "custom"},
        {"priority", 0}, {"builtin", false}, {"relations", Json::array()}, {"memory_entry_id", nullptr}}, ""},
      // Another letter case is another keyword: a second annotation.
      {"add_annotation", {{"keyword", "deploy"}, {"description", "d2"}, {"priority", -1}, {"tags", nullptr}},
       {{"keyword", "deploy"}, {"priority", -1}, {"tags", Json::array()}}, ""},
      {"add_annotation", {{"keyword", "x"}, {"description", "d"}, {"priority", 1.5}}, nullptr,
       "invalid args `priority` for command `add_annotation`: "},
      {"add_annotation", {{"keyword", "x"}, {"description", "d"}, {"priority", 4294967296LL}}, nullptr,
       "invalid args `priority` for command `add_annotation`: "},
      {"add_annotation", {{"keyword", "x"}}, nullptr, "invalid args `description` for command `add_annotation`: "},
      {"add_annotation", {{"keyword", ""}, {"description", "d"}}, nullptr, "keyword and description are required"},
      // Texts and lists reach the store as sent: nothing trimmed, split or de-duplicated.
      {"add_annotation", {{"keyword", " k "}, {"description", " d "}, {"tags", {"a", "a", " b"}}},
       {{"keyword", " k "}, {"description", " d "}, {"tags", {"a", "a", " b"}}}, ""},
      {"update_annotation", {{"keyword", "Deploy"}}, {{"description", "d"}, {"group", "custom"}, {"priority", 0}}, ""},
      {"update_annotation", {{"keyword", "Deploy"}, {"description", ""}, {"paths", Json::array()}, {"group", nullptr}},
       {{"description", ""}, {"paths", Json::array()}, {"group", "custom"}}, ""},
      {"update_annotation", {{"keyword", "DEPLOY"}}, nullptr, "Annotation 'DEPLOY' not found"},
  };
  for (const auto& row : rows) {
    auto r = registry.invoke(row.command, row.args);
    // A null answer in the row marks a call that must be refused; its error then holds the text
    // the refusal begins with.
    if (row.answer.is_null()) {
      ASSERT_FALSE(r) << row.args.dump();
      EXPECT_TRUE(r.error().starts_with(row.error)) << row.args.dump() << ": " << r.error();
      continue;
    }
    ASSERT_TRUE(r) << row.args.dump() << ": " << r.error();
    // Only the fields named in the row are compared. Indexing a member that does not exist gives
    // null, so an expected null does not by itself prove the field is there; the list of names
    // below does.
    for (const auto& [key, want] : row.answer.items()) EXPECT_EQ((*r)[key], want) << row.args.dump() << " " << key;
  }
  // The record's fields in their order.
  auto one = registry.invoke("update_annotation", Json{{"keyword", "deploy"}});
  ASSERT_TRUE(one);
  // An update with nothing but the keyword still answers the whole record, which makes it a simple
  // way to read the names in order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : one->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "keyword", "keywords", "description", "paths", "tags", "group", "builtin",
                                            "priority", "relations", "memory_entry_id", "created_at", "updated_at"}));
}

}  // namespace
}  // namespace velkor::annotation
