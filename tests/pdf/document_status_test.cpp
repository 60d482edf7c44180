// The document text command over the office readers, and the hook and desktop status reports.

#include <gtest/gtest.h>

#include "pdf/document_status.hpp"
#include "pdf_fixtures.hpp"
#include "support/temp_env.hpp"
#include "utils/utf8.hpp"

namespace velkor::pdf {
namespace {

using velkor::testing::TempDir;

// The copy's name is upper case, so the reader has to be picked by an ending compared without
// regard to case. The answer still gives the path as it was passed in.
TEST(DocumentTextTest, OfficeDocumentsByTheirEndingInAnyCase) {
  TempDir dir;
  const auto docx = dir / "REPORT.DOCX";
  std::filesystem::copy_file(velkor::testing::fixture("office/report.docx"), docx);
  auto read = testing::as_json(doc_extract_text(docx.string()));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["path"], docx.string());
  const std::string text = (*read)["text"];
  EXPECT_EQ((*read)["chars"], char_count(text));
  // Characters are code points, not bytes: a Chinese character takes three bytes in UTF-8, so the
  // count must fall below the string's size. Equal numbers would mean bytes were counted.
  EXPECT_LT((*read)["chars"].get<std::size_t>(), text.size()) << "the fixture has Chinese text";

  const std::string unsupported = "不支持的文档格式（支持 docx / pptx / xls / ods / odt / odp / pdf）";
  // Neither this file nor notes.txt is ever created, yet the answer is about the format: the
  // ending is judged before a missing file could be reported.
  EXPECT_EQ(doc_extract_text((dir / "sheet.xlsx").string()).error(), unsupported);
  EXPECT_EQ(doc_extract_text((dir / "notes.txt").string()).error(), unsupported);
  const auto broken = dir.write("broken.docx", "not a zip");
  EXPECT_TRUE(doc_extract_text(broken.string()).error().starts_with("提取文档文本失败："));
}

TEST(HooksStatusTest, ScriptsTheHookRunnerWouldRun) {
  TempDir config;
  const auto hooks = config / "hooks";
  std::filesystem::create_directories(hooks);
  // The one script on disk at first. With no hooks.yaml yet, every path below is a default.
  config.write("hooks/session_end.sh", std::string(120, '#'));
  Json status = hooks_status(config.path());
  EXPECT_EQ(status["config_path"], (hooks / "hooks.yaml").string());
  // The session hooks' keys carry an "on_" that their script files lack; the tool hooks use one
  // name for both.
  const std::pair<const char*, const char*> points[] = {{"pre_tool_call", "pre_tool_call.sh"},
                                                        {"post_tool_call", "post_tool_call.sh"},
                                                        {"on_session_start", "session_start.sh"},
                                                        {"on_session_end", "session_end.sh"}};
  for (const auto& [key, file] : points) {
    EXPECT_EQ(status[key]["path"], (hooks / file).string()) << key;
  }
  EXPECT_EQ(status["on_session_end"], (Json{{"path", (hooks / "session_end.sh").string()}, {"exists", true},
                                            {"size_bytes", 120}}));
  EXPECT_EQ(status["pre_tool_call"]["exists"], false);
  // A missing script's size is null, which keeps it apart from an empty script's 0.
  EXPECT_TRUE(status["pre_tool_call"]["size_bytes"].is_null());
  // The order is checked too. It is not alphabetical, so the Json type has to keep keys as they
  // were inserted.
  std::vector<std::string> keys;
  for (const auto& [key, value] : status.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"pre_tool_call", "post_tool_call", "on_session_start", "on_session_end",
                                            "config_path"}));

  // The scripts hooks.yaml names are the ones reported.
  config.write("hooks/hooks.yaml", "pre_tool_call: guard.sh\nsession_start: /nowhere/start.sh\n");
  config.write("hooks/guard.sh", "exit 0\n");
  status = hooks_status(config.path());
  // A relative name is resolved against the hooks folder, while the absolute one below stays as
  // written.
  EXPECT_EQ(status["pre_tool_call"], (Json{{"path", (hooks / "guard.sh").string()}, {"exists", true},
                                           {"size_bytes", 7}}));
  EXPECT_EQ(status["on_session_start"]["path"], "/nowhere/start.sh");
  EXPECT_EQ(status["on_session_start"]["exists"], false);
}

TEST(DesktopStatusTest, ConnectedByTheDesktopToolsNames) {
  struct Case {
    std::vector<std::string> names;
    std::size_t count;
    Json expected;
  };
  // A connected count is the total less 7, as in 47 to 40 and 7 to 0. The last row shows that
  // names must match whole.
  const Case cases[] = {
      {{"read_file", "bash"}, 60, {{"connected", false}, {"tools_count", 0}}},
      {{"read_file", "screenshot"}, 47, {{"connected", true}, {"tools_count", 40}}},
      {{"mouse_click"}, 20, {{"connected", true}, {"tools_count", 13}}},
      {{"keyboard_type"}, 7, {{"connected", true}, {"tools_count", 0}}},
      {{"keyboard_typed", "screenshots", "xmouse_move"}, 30, {{"connected", false}, {"tools_count", 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Json(desktop_status(c.names, c.count)), c.expected);
}

}  // namespace
}  // namespace velkor::pdf
