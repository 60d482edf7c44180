// The render bridge against the real main page: the window shell's own main window (WebKitGTK under Xvfb)
// loads the embedded frontend, whose pdf.js renders and reads the files the bridge sends, and answers
// through pdf_render_done and pdf_render_error by the page's own command bridge.

#include <gtest/gtest.h>

#include <future>

#include "app/window_shell.hpp"
#include "core/command_registry.hpp"
#include "core/service_bridges.hpp"
#include "imaging/codec.hpp"
#include "pdf/pdf_commands.hpp"
#include "pdf/render_bridge.hpp"
#include "pdf_fixtures.hpp"
#include "support/shell_thread.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "support/x_display.hpp"

namespace velkor::pdf {
namespace {

using namespace std::chrono_literals;
using velkor::testing::TempDir;

// One window shell per process (WebKit registers the shell's schemes once), shared by the suite's tests.
struct MainPage {
  MainPage() {
    std::shared_ptr<app::WindowShell> window_shell = host.shared();
    bridge = std::make_shared<RenderBridge>(
        RenderPage{.main_window = [window_shell] { return window_shell->get_window(app::kMainWindow) != nullptr; },
                   .evaluate = [this](std::string script) -> std::expected<void, std::string> {
                     if (auto queued = evaluate(std::move(script)); !queued) {
                       return std::unexpected(queued.error().to_string());
                     }
                     return {};
                   }},
        RenderBridgeLimits{.answer_wait = 60s});
    bridge->install(*bridges);
    auto registry = std::make_shared<CommandRegistry>();
    register_pdf_commands(*registry, {.render = bridge, .bridges = bridges});
    host.serve(std::move(registry));
  }

  Status evaluate(std::string script) { return host.evaluate(std::move(script)); }
  std::optional<std::string> ask(const std::string& script, std::chrono::milliseconds limit) {
    return host.ask(script, limit);
  }

  velkor::testing::ShellPage host{"pdf_test_report"};
  std::shared_ptr<ServiceBridges> bridges = std::make_shared<ServiceBridges>();
  std::shared_ptr<RenderBridge> bridge;
};

class RenderPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    velkor::testing::shared_x_display();
    page = new MainPage();
    // The page is ready once its renderer is installed: asked again until it says so (each ask bounded).
    ready = velkor::testing::wait_until(
        [] {
          return page->ask("if (window.__velkorRenderPdf && window.__VELKOR__) report('ready');", 1s)
              .has_value();
        },
        90s);
  }
  static void TearDownTestSuite() {
    delete page;
    page = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ready) << "the main page never installed its PDF renderer"; }

  // Whether the page's own thread runs a script and answers within a few seconds (a page reading a PDF on
  // its own thread answers after minutes).
  static bool page_answers() {
    return page->ask("report('alive');", 3s) == "alive";
  }
  // The render requests the page still works on, or -1 when it does not say.
  static int running_requests() {
    const auto said = page->ask("report(window.__velkorPdfRequests());", 5s);
    return said && !said->empty() && std::isdigit(static_cast<unsigned char>(said->front())) ? std::stoi(*said) : -1;
  }

  // A bridge to the same page that waits `wait` for each answer.
  static std::shared_ptr<RenderBridge> bridge_waiting(std::chrono::milliseconds wait) {
    return std::make_shared<RenderBridge>(
      RenderPage{.main_window = [] { return true; },
                 .evaluate = [](std::string script) -> std::expected<void, std::string> {
                   if (auto queued = page->evaluate(std::move(script)); !queued) {
                     return std::unexpected(queued.error().to_string());
                   }
                   return {};
                 }},
      RenderBridgeLimits{.answer_wait = wait});
  }

  static inline MainPage* page = nullptr;
  static inline bool ready = false;
  std::shared_ptr<ServiceBridges>& bridges = page->bridges;
  std::shared_ptr<RenderBridge>& bridge = page->bridge;
  TempDir dir;
};

TEST_F(RenderPageTest, ThePageRendersAndReadsPdfPagesAndRefusesUnknownAnswers) {
  const auto doc = dir / "ghost.pdf";
  testing::make_ps2pdf(doc, 3, "Ghost", 400, 300);

  // One page image of page 2, as large as the page at the page's scale, with ink on it.
  auto images = bridges->render_pdf_pages(doc.string(), std::vector<std::uint32_t>{2}, 1);
  ASSERT_TRUE(images) << images.error();
  ASSERT_EQ(images->size(), 1u);
  auto image = imaging::decode_image(
      std::string_view(reinterpret_cast<const char*>(images->front().data()), images->front().size()));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 800u);
  EXPECT_EQ(image->height, 600u);
  std::size_t dark = 0;
  for (std::size_t i = 0; i < image->rgba.size(); i += 4) dark += image->rgba[i] < 96 ? 1 : 0;
  EXPECT_GT(dark, 100u);
  EXPECT_LT(dark, static_cast<std::size_t>(image->width) * image->height / 4);

  // Without a list, the first pages up to the limit.
  auto first = bridge->render(doc.string(), 2, std::nullopt);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), 2u);

  // The texts of the first pages.
  auto texts = bridges->extract_pdf_texts(doc.string(), 5);
  ASSERT_TRUE(texts) << texts.error();
  ASSERT_EQ(texts->size(), 3u);
  for (int n = 1; n <= 3; ++n) EXPECT_NE((*texts)[n - 1].find("Ghost " + std::to_string(n)), std::string::npos);

  // Through the command: the page's text comes first.
  auto extracted = pdf_extract_text(doc.string(), std::nullopt, bridge_text_sources(bridges, nullptr));
  ASSERT_TRUE(extracted) << extracted.error();
  EXPECT_TRUE(extracted->text.starts_with("--- Page 1 ---\nGhost 1"));

  // A file pdf.js cannot read: the page's own message.
  const auto junk = dir.write("junk.pdf", "this is not a PDF");
  auto refused = bridge->render(junk.string(), 1, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("PDF 渲染失败: ")) << refused.error();
  EXPECT_GT(refused.error().size(), std::string("PDF 渲染失败: ").size());

  // An answer nobody waits for is refused to the page.
  auto said = page->ask(
      "window.__VELKOR__.invoke('pdf_render_done', {requestId: 'nope', pages: []})"
      ".then(() => 'accepted', (e) => String(e && e.message || e))"
      ".then(report);",
      30s);
  ASSERT_TRUE(said);
  EXPECT_NE(said->find("未知或过期的渲染请求: nope"), std::string::npos) << *said;
  EXPECT_EQ(bridge->pending_count(), 0u);
}

TEST_F(RenderPageTest, APageWithoutTheRendererRunsIntoTheTimeLimit) {
  const auto doc = dir / "one.pdf";
  testing::make_ps2pdf(doc, 1, "One");
  ASSERT_EQ(page->ask("window.__velkorSaved = window.__velkorRenderPdf; delete window.__velkorRenderPdf;"
                      "report('gone');",
                      30s),
            "gone");
  auto short_wait = bridge_waiting(3s);
  auto timed_out = short_wait->render(doc.string(), 1, std::nullopt);
  EXPECT_EQ(timed_out.error(), std::string(kRenderPrefix) + std::string(kTimeoutText));
  EXPECT_EQ(short_wait->pending_count(), 0u);
  ASSERT_EQ(page->ask("window.__velkorRenderPdf = window.__velkorSaved;"
                      "report('back');",
                      30s),
            "back");
}

std::filesystem::path hostile(const std::string& name) {
  return velkor::testing::source_dir() / "fuzz/corpus/pdf_file" / name;
}

// A hostile file costs its worker, not the window: while pdf.js reads a 36 KB file of 50 pages sharing one
// stream of 1,050,000 operators, the page answers at once, and the request ends with the operator bound.
TEST_F(RenderPageTest, AFileWithTooManyOperatorsLeavesTheWindowFreeAndStopsAtTheBound) {
  auto rendering = std::async(std::launch::async, [&] { return bridge->render(hostile("shared_stream.pdf").string(), 50, std::nullopt); });
  int answered_while_busy = 0;
  while (rendering.wait_for(0s) != std::future_status::ready) {
    const bool busy = bridge->pending_count() > 0;
    ASSERT_TRUE(page_answers()) << "the window's thread did not answer while a PDF was being read";
    if (busy && bridge->pending_count() > 0) ++answered_while_busy;
  }
  EXPECT_GT(answered_while_busy, 0);
  const auto result = rendering.get();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("页面的绘制指令超过 1000000 条"), std::string::npos) << result.error();
  EXPECT_TRUE(velkor::testing::wait_until([&] { return running_requests() == 0; }, 10s));
}

// A 16000² image is more pixels than a page may decode: it is left out and the page renders, white.
TEST_F(RenderPageTest, AnImageOverThePixelBoundIsLeftOut) {
  auto images = bridge->render(hostile("big_image.pdf").string(), 1, std::nullopt);
  ASSERT_TRUE(images) << images.error();
  ASSERT_EQ(images->size(), 1u);
  auto image = imaging::decode_image(
      std::string_view(reinterpret_cast<const char*>(images->front().data()), images->front().size()));
  ASSERT_TRUE(image) << image.error();
  std::size_t dark = 0;
  for (std::size_t i = 0; i < image->rgba.size(); i += 4) dark += image->rgba[i] < 128 ? 1 : 0;
  EXPECT_EQ(dark, 0u);  // drawn, the black image would fill the page
}

// When the program stops waiting, the page stops the request's work: a file within every bound but long
// to read (40 pages of 95,000 operators) is given up after a second, and its worker ends.
TEST_F(RenderPageTest, TheWorkStopsWhenTheProgramStopsWaiting) {
  auto short_wait = bridge_waiting(1s);
  auto timed_out = short_wait->render(hostile("long_work.pdf").string(), 40, std::nullopt);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), std::string(kRenderPrefix) + std::string(kTimeoutText));
  // Stopped within the close's own bound, long before the forty pages were painted.
  EXPECT_TRUE(velkor::testing::wait_until([&] { return running_requests() == 0; }, 3s));
}

}  // namespace
}  // namespace velkor::pdf
