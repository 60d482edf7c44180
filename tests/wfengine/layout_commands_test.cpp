/*
 * Exercises the commands that load and save a workflow's canvas layout, calling them by name
 * through a registry as a client would. Each test has its own temporary folder, and compares what
 * the commands answer with the sidecar file on disk. Between them the tests cover the round trip,
 * the neighbouring files, unreadable sidecars and ids that would lead out of the workflow's
 * folder.
 */
#include "wfengine/layout_commands.hpp"

#include <gtest/gtest.h>

#include "support/held_pipe.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"

namespace velkor::wfengine {
namespace {

namespace fs = std::filesystem;

class LayoutCommandsTest : public ::testing::Test {
 protected:
  velkor::testing::TempDir dir;
  CommandRegistry commands;
  // The workflows folder is not created here, so the first save of a test may have to create the
  // whole path.
  void SetUp() override { register_layout_commands(commands, dir / "plugin" / "workflows"); }
  fs::path sidecar(const std::string& id) const { return dir / "plugin" / "workflows" / id / "canvas.layout.json"; }
  CommandResult get(const std::string& id) { return commands.invoke("wf_layout_get", Json{{"id", id}}); }
  CommandResult save(const std::string& id, Json layout) {
    return commands.invoke("wf_layout_save", Json{{"id", id}, {"layout", std::move(layout)}});
  }
};

TEST_F(LayoutCommandsTest, SavedLayoutsReadBackAsSentWhateverTheirType) {
  // With no sidecar yet, the answer is a null value and not an error.
  EXPECT_EQ(get("wf").value(), Json(nullptr));
  const Json layout = Json::parse(R"({"version":1,"layers":{"root":{"pos":{"s2":{"x":1,"y":2},"s1":{"x":3.5,"y":-4}}}}})");
  for (const Json& value : {layout, Json(42), Json::array({1, "two"}), Json::object(), Json(nullptr)}) {
    ASSERT_EQ(save("wf", value).value(), Json(nullptr));
    const Json back = get("wf").value();
    // The dumps are compared because member order counts: the layout sends s2 before s1, and a
    // store that sorted its keys would return s1 first.
    EXPECT_EQ(back.dump(), value.dump()) << "member order survives the round trip";
  }
  // Null was the last value of the loop. It is written as a file of its own, though reading it
  // gives the same answer as having no sidecar.
  EXPECT_EQ(velkor::testing::read_file(sidecar("wf")), "null");
  ASSERT_TRUE(save("wf", Json::object()));
  EXPECT_EQ(velkor::testing::read_file(sidecar("wf")), "{}");
  ASSERT_TRUE(save("wf", Json{{"a", Json{{"b", 1}}}}));
  EXPECT_EQ(velkor::testing::read_file(sidecar("wf")), "{\n  \"a\": {\n    \"b\": 1\n  }\n}");
}

TEST_F(LayoutCommandsTest, SaveTouchesNothingElseOfTheWorkflowFolder) {
  dir.write("plugin/workflows/wf/workflow.json", "{\"id\":\"wf\"}");
  ASSERT_TRUE(save("wf", Json{{"version", 1}}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "plugin" / "workflows" / "wf")) names.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"canvas.layout.json", "workflow.json"})) << "no temporary file stays";
  EXPECT_EQ(velkor::testing::read_file(dir / "plugin" / "workflows" / "wf" / "workflow.json"), "{\"id\":\"wf\"}");
}

TEST_F(LayoutCommandsTest, BrokenSidecarReadsAsNoLayoutWithAWarningAndTheNextSaveReplacesIt) {
  dir.write("plugin/workflows/wf/canvas.layout.json", "{broken");
  {
    velkor::testing::LogCapture logs;
    EXPECT_EQ(get("wf").value(), Json(nullptr));
    bool warned = false;
    for (const auto& [level, message] : logs.events()) {
      // Just the prefix is compared; the text after the colon describes the parse failure.
      warned |= level == "WARN" && message.starts_with("[wf_layout_get] Corrupt layout sidecar for wf: ");
    }
    EXPECT_TRUE(warned);
  }
  ASSERT_TRUE(save("wf", Json{{"version", 1}}));
  EXPECT_EQ(get("wf").value(), (Json{{"version", 1}}));
}

// A pipe where the sidecar should be (its ordinary open waits for a writer) reads as no layout at once, and a
// save replaces it.
TEST_F(LayoutCommandsTest, APipeWhereTheSidecarShouldBeReadsAsNoLayout) {
  fs::create_directories(sidecar("wf").parent_path());
  ASSERT_TRUE(velkor::testing::make_pipe(sidecar("wf")));
  // A default Json is already null, so this start value shows that the read really ran and
  // assigned its answer.
  Json read_back = "unread";
  EXPECT_TRUE(velkor::testing::ends_within_bound([&] { read_back = get("wf").value(); }, sidecar("wf")));
  EXPECT_EQ(read_back, Json(nullptr));
  ASSERT_TRUE(save("wf", Json{{"version", 1}}));
  EXPECT_EQ(get("wf").value(), (Json{{"version", 1}}));
}

TEST_F(LayoutCommandsTest, IdsThatAreNotOnePathComponentAreRefused) {
  // This file lies where the ids "." and "" would lead if joined to the folder unchecked. A null
  // answer shows that it was not read, and the comparison at the end that no save overwrote it.
  dir.write("plugin/workflows/canvas.layout.json", "{\"outside\":true}");
  for (const std::string id : {"..", ".", "", "a/b", "../x"}) {
    EXPECT_EQ(get(id).value(), Json(nullptr)) << id;
    EXPECT_FALSE(save(id, Json::object())) << id;
  }
  EXPECT_EQ(velkor::testing::read_file(dir / "plugin" / "workflows" / "canvas.layout.json"), "{\"outside\":true}");
  EXPECT_FALSE(fs::exists(dir / "plugin" / "workflows" / "a"));
}

}  // namespace
}  // namespace velkor::wfengine
