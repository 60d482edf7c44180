// The PDF, document and status commands through the registry: the exact answer each gives the page, on a
// PDF built by hand (its bytes and so every count in the answers are the same on every run). A document's text
// starts with its path, so its count of characters grows with the folder's.

#include <gtest/gtest.h>

#include "core/command_registry.hpp"
#include "pdf/pdf_commands.hpp"
#include "pdf_fixtures.hpp"
#include "support/answer_pins.hpp"
#include "support/temp_env.hpp"
#include "utils/process.hpp"

namespace velkor::pdf {
namespace {

using velkor::testing::AnswerPin;
using velkor::testing::TempDir;

// The pins form one sequence over a shared folder: the merge reads the some.pdf that the page
// extraction wrote, so moving it ahead of that pin would break it. Edits write to new names, which
// leaves tree.pdf at three pages for the pins after them.
TEST(PdfCommandsTest, AnswersAsThePageReadsThem) {
  TempDir dir;
  testing::write_inherited_pdf(dir / "tree.pdf");
  dir.write("config/hooks/hooks.yaml", "pre_tool_call: guard.sh\n");
  dir.write("config/hooks/guard.sh", "exit 0\n");
  // Needs ImageMagick's convert on the machine. The PNG24: prefix fixes the file's kind, which a
  // plain red picture might otherwise have stored as a palette.
  auto made = velkor::run_capture("convert", {"-size", "40x30", "xc:red", "PNG24:" + (dir / "red.png").string()},
                                  std::chrono::seconds(60));
  // The first half covers a program that could not be run, the second one that ran and failed.
  ASSERT_TRUE(made && made->status.success());
  std::filesystem::copy_file(velkor::testing::fixture("office/report.docx"), dir / "report.docx");
  CommandRegistry registry;
  // The tools are given as callbacks with fixed results, so the desktop answer does not depend on
  // real ones: "screenshot" makes it connected, and a count of 2, below the 7 taken off, gives 0
  // rather than wrapping round.
  register_pdf_commands(registry, {.config_dir = dir / "config",
                                   .tool_names = [] { return std::vector<std::string>{"read_file", "screenshot"}; },
                                   .tool_count = [] { return std::size_t{2}; }});
  // Some numbers need explaining. Pages 3,1,3 count as 2 because repeats are dropped, and the
  // merge then has 3 + 2 = 5. Compressing grows the file from 1183 to 1465 bytes, so the saving
  // stops at 0. The document's 144 is 38 characters of heading line after the folder plus 106 of
  // body; the 110 inside the text is that body in bytes, as its two Chinese characters take six.
  // Adding the folder's size() holds while its path is ASCII.
  const std::vector<AnswerPin> pins = {
      {"pdf_page_count", R"({"path":"{dir}/tree.pdf"})", R"({"path":"{dir}/tree.pdf","pages":3})"},
      {"pdf_extract_text", R"({"path":"{dir}/tree.pdf","maxPages":2})", R"({"path":"{dir}/tree.pdf","pages":3,"extracted_pages":2,"truncated":true,"text":"--- Page 1 ---\nTree 1\n--- Page 2 ---\nTree 2\n"})"},
      {"pdf_rotate", R"({"inputPath":"{dir}/tree.pdf","outputPath":"{dir}/turned.pdf","degrees":90,"pages":[1,3]})", R"({"output":"{dir}/turned.pdf","degrees":90,"rotated_pages":2,"total_pages":3})"},
      {"pdf_extract_pages", R"({"inputPath":"{dir}/tree.pdf","pages":[3,1,3],"outputPath":"{dir}/some.pdf"})", R"({"output":"{dir}/some.pdf","pages":2,"requested":2})"},
      {"pdf_compress", R"({"inputPath":"{dir}/tree.pdf","outputPath":"{dir}/small.pdf"})", R"({"output":"{dir}/small.pdf","pages":3,"removed_objects":0,"recompressed_streams":0,"size_before":1183,"size_after":1465,"saved_bytes":0})"},
      {"pdf_merge", R"({"inputPaths":["{dir}/tree.pdf","{dir}/some.pdf"],"outputPath":"{dir}/joined.pdf"})", R"({"output":"{dir}/joined.pdf","pages":5,"sources":2})"},
      {"pdf_merge", R"({"inputPaths":[],"outputPath":"{dir}/joined.pdf"})", R"(error: 至少需要选择一个 PDF 文件)"},
      {"pdf_images_to_pdf", R"({"inputPaths":["{dir}/red.png"],"outputPath":"{dir}/album.pdf"})", R"({"output":"{dir}/album.pdf","pages":1,"sources":1})"},
      {"pdf_images_to_pdf", R"({"inputPaths":["{dir}/none.png"],"outputPath":"{dir}/album.pdf"})", R"(error: 图片文件不存在：{dir}/none.png)"},
      {"doc_extract_text", R"({"path":"{dir}/report.docx"})", R"({"path":"{dir}/report.docx","chars":)" + std::to_string(144 + dir.path().string().size()) + R"(,"text":"{dir}/report.docx (docx parsed, 110 chars)\n# Intro\nHello & welcome\n## Details 你好\n- item one\n- item two\n| A | B |\n|---|---|\n| 1 | 2\\|3 |\nClosing words"})"},
      {"doc_extract_text", R"({"path":"{dir}/notes.txt"})", R"(error: 不支持的文档格式（支持 docx / pptx / xls / ods / odt / odp / pdf）)"},
      {"get_hooks_status", "{}", R"({"pre_tool_call":{"path":"{dir}/config/hooks/guard.sh","exists":true,"size_bytes":7},"post_tool_call":{"path":"{dir}/config/hooks/post_tool_call.sh","exists":false,"size_bytes":null},"on_session_start":{"path":"{dir}/config/hooks/session_start.sh","exists":false,"size_bytes":null},"on_session_end":{"path":"{dir}/config/hooks/session_end.sh","exists":false,"size_bytes":null},"config_path":"{dir}/config/hooks/hooks.yaml"})"},
      {"get_desktop_status", "{}", R"({"connected":true,"tools_count":0})"},
  };
  // The folder differs on each run, so its path is handed over to stand for {dir} in the pins.
  velkor::testing::expect_pinned_answers(registry, pins, dir.path().string());
}

}  // namespace
}  // namespace velkor::pdf
