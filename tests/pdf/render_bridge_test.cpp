// The render bridge's request and answer: the script each request evaluates, the pending table, and every
// way a request ends. The page here is a recorder that answers from another thread as the real page does
// (through settle, the body of pdf_render_done and pdf_render_error).

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/service_bridges.hpp"
#include "pdf/render_bridge.hpp"
#include "session/media.hpp"
#include "support/temp_env.hpp"

namespace velkor::pdf {
namespace {

using velkor::testing::TempDir;

// The scripts a bridge queued, in order, for the test to read and answer.
class RecordingPage {
 public:
  RenderPage page() {
    return {.main_window = [this] { return has_main; },
            .evaluate = [this](std::string script) -> std::expected<void, std::string> {
              if (refuse) return std::unexpected(std::string("the view is gone"));
              std::lock_guard lock(mutex_);
              scripts_.push_back(std::move(script));
              changed_.notify_all();
              return {};
            }};
  }
  // The next queued script (bounded wait).
  std::string next() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [this] { return !scripts_.empty(); })) return {};
    std::string s = std::move(scripts_.front());
    scripts_.pop_front();
    return s;
  }
  bool has_main = true;
  bool refuse = false;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> scripts_;
};

// The request id a script carries: the first quoted argument.
std::string id_of(const std::string& script) {
  const auto open = script.find("('");
  return script.substr(open + 2, 36);
}

class RenderBridgeTest : public ::testing::Test {
 protected:
  std::shared_ptr<RenderBridge> make(RenderBridgeLimits limits = {}) {
    return std::make_shared<RenderBridge>(page.page(), limits);
  }
  TempDir dir;
  std::string pdf = dir.write("doc.pdf", "%PDF-1.4 tiny").string();
  RecordingPage page;
};

TEST_F(RenderBridgeTest, ScriptsCarryIdFileLimitAndPageList) {
  const std::string b64 = session::encode_base64("%PDF-1.4 tiny");
  EXPECT_EQ(render_script("id", b64, 1, std::vector<std::uint32_t>{3}),
            "window.__velkorRenderPdf && window.__velkorRenderPdf('id', '" + b64 + "', 1, [3])");
  EXPECT_EQ(render_script("id", b64, 50, std::nullopt),
            "window.__velkorRenderPdf && window.__velkorRenderPdf('id', '" + b64 + "', 50, null)");
  EXPECT_EQ(render_script("id", b64, 0, std::vector<std::uint32_t>{}),
            "window.__velkorRenderPdf && window.__velkorRenderPdf('id', '" + b64 + "', 0, [])");
  EXPECT_TRUE(render_script("id", b64, 3, std::vector<std::uint32_t>{2, 5, 7}).ends_with("', 3, [2,5,7])"));
  EXPECT_EQ(text_script("id", b64, 7),
            "window.__velkorRenderPdfText && window.__velkorRenderPdfText('id', '" + b64 + "', 7)");

  // Through the core's slot: the page list's length is the limit.
  ServiceBridges bridges;
  auto bridge = make();
  bridge->install(bridges);
  std::thread answer([&] {
    const std::string script = page.next();
    EXPECT_NE(script.find(", 1, [3])"), std::string::npos) << script;
    EXPECT_NE(script.find(b64), std::string::npos);
    const std::string id = id_of(script);
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(bridge->settle(id, std::vector<std::string>{session::encode_base64("PNG!")}));
  });
  auto images = bridges.render_pdf_pages(pdf, std::vector<std::uint32_t>{3}, 1);
  answer.join();
  ASSERT_TRUE(images) << images.error();
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ(std::string(images->front().begin(), images->front().end()), "PNG!");
  EXPECT_EQ(bridge->pending_count(), 0u);
}

TEST_F(RenderBridgeTest, EveryAnswerReachesItsRequestOrIsRefused) {
  auto bridge = make();
  struct Case {
    const char* name;
    bool text;
    RenderOutcome answer;
    std::string expected;  // the error, or "" for success
  };
  const std::string good = session::encode_base64("img");
  const Case cases[] = {
      {"page error on a render", false, std::unexpected(std::string("x")), "PDF 渲染失败: x"},
      {"page error on a text", true, std::unexpected(std::string("y")), "PDF 文本提取失败: y"},
      {"no pages", false, std::vector<std::string>{}, ""},
      {"second image not Base64", false, std::vector<std::string>{good, "%%%"}, "解码第 2 页渲染结果失败: "},
      {"texts as they came", true, std::vector<std::string>{"a", "", "c"}, ""},
  };
  for (const auto& c : cases) {
    std::string id;
    std::thread answer([&] {
      id = id_of(page.next());
      EXPECT_TRUE(bridge->settle(id, c.answer)) << c.name;
      // A second answer to the same id finds nothing waiting.
      EXPECT_EQ(bridge->settle(id, std::vector<std::string>{}).error(), "未知或过期的渲染请求: " + id) << c.name;
    });
    if (c.text) {
      auto out = bridge->extract_text(pdf, 9);
      answer.join();
      if (c.expected.empty()) {
        ASSERT_TRUE(out) << c.name;
        EXPECT_EQ(*out, *c.answer) << c.name;
      } else {
        EXPECT_EQ(out.error(), c.expected) << c.name;
      }
    } else {
      auto out = bridge->render(pdf, 9, std::nullopt);
      answer.join();
      if (c.expected.empty()) {
        ASSERT_TRUE(out) << c.name;
        EXPECT_EQ(out->size(), c.answer->size()) << c.name;
      } else {
        ASSERT_FALSE(out) << c.name;
        EXPECT_TRUE(out.error().starts_with(c.expected)) << c.name << ": " << out.error();
      }
    }
    EXPECT_EQ(bridge->pending_count(), 0u) << c.name;
  }
  EXPECT_EQ(bridge->settle("never-issued", std::vector<std::string>{}).error(), "未知或过期的渲染请求: never-issued");
}

TEST_F(RenderBridgeTest, RequestsThatCannotBeAnsweredEndWithTheirReason) {
  // No page at all (the shell never installed one).
  auto none = std::make_shared<RenderBridge>(RenderPage{});
  EXPECT_EQ(none->render(pdf, 1, std::nullopt).error(), "PDF 渲染失败: PDF 渲染服务未初始化（桌面壳未注册桥接）");

  auto bridge = make({.answer_wait = std::chrono::milliseconds(200), .max_inline_bytes = 1024});
  // The file is read before the window is looked for.
  page.has_main = false;
  const std::string missing = (dir / "gone.pdf").string();
  EXPECT_TRUE(bridge->render(missing, 1, std::nullopt).error().starts_with("PDF 渲染失败: 读取 PDF 失败 " + missing + ": "));
  EXPECT_EQ(bridge->extract_text(pdf, 1).error(), "PDF 文本提取失败: 主窗口不存在，无法渲染 PDF");
  page.has_main = true;

  page.refuse = true;
  EXPECT_EQ(bridge->render(pdf, 1, std::nullopt).error(), "PDF 渲染失败: 触发前端渲染失败: the view is gone");
  page.refuse = false;

  // A page without the function never answers: the wait ends, the entry goes, a late answer is refused.
  auto timed_out = bridge->render(pdf, 1, std::nullopt);
  EXPECT_EQ(timed_out.error(), std::string("PDF 渲染失败: ") + std::string(kTimeoutText));
  EXPECT_EQ(bridge->pending_count(), 0u);
  const std::string late = id_of(page.next());
  // The page is told to stop that request's work, by its id.
  EXPECT_EQ(page.next(), "window.__velkorCancelPdf && window.__velkorCancelPdf('" + late + "')");
  EXPECT_FALSE(bridge->settle(late, std::vector<std::string>{}));

  // Too large to go through one script: nothing is sent.
  const std::string big = dir.write("big.pdf", std::string(2048, 'x')).string();
  EXPECT_TRUE(bridge->extract_text(big, 1).error().starts_with("PDF 文本提取失败: PDF 超过"));
  EXPECT_EQ(page.refuse, false);
}

TEST_F(RenderBridgeTest, ConcurrentRequestsAnsweredInReverseGetTheirOwn) {
  auto bridge = make();
  std::expected<render_bridge::PageTexts, std::string> first, second;
  std::thread a([&] { first = bridge->extract_text(pdf, 1); });
  const std::string id_a = id_of(page.next());
  std::thread b([&] { second = bridge->extract_text(pdf, 1); });
  const std::string id_b = id_of(page.next());
  EXPECT_NE(id_a, id_b);
  EXPECT_EQ(bridge->pending_count(), 2u);
  ASSERT_TRUE(bridge->settle(id_b, std::vector<std::string>{"B"}));
  b.join();
  ASSERT_TRUE(bridge->settle(id_a, std::vector<std::string>{"A"}));
  a.join();
  EXPECT_EQ(*first, std::vector<std::string>{"A"});
  EXPECT_EQ(*second, std::vector<std::string>{"B"});
}

TEST_F(RenderBridgeTest, WaitersNeverFillThePoolTheAnswersNeed) {
  auto bridge = make({.max_waiting = 1});
  std::expected<render_bridge::PageTexts, std::string> first;
  std::thread a([&] { first = bridge->extract_text(pdf, 1); });
  const std::string id = id_of(page.next());
  EXPECT_EQ(bridge->extract_text(pdf, 1).error(), std::string(kTextPrefix) + std::string(kBusyText));
  ASSERT_TRUE(bridge->settle(id, std::vector<std::string>{"A"}));
  a.join();
  EXPECT_TRUE(first);
  // Once the first has its answer, the next one is taken.
  std::thread b([&] { EXPECT_TRUE(bridge->settle(id_of(page.next()), std::vector<std::string>{"B"})); });
  EXPECT_TRUE(bridge->extract_text(pdf, 1));
  b.join();
}

TEST_F(RenderBridgeTest, TheFirstInstallStays) {
  ServiceBridges bridges;
  auto one = make();
  auto two = make();
  one->install(bridges);
  two->install(bridges);
  std::thread answer([&] {
    const std::string id = id_of(page.next());
    EXPECT_TRUE(one->settle(id, std::vector<std::string>{"from one"}));
  });
  auto texts = bridges.extract_pdf_texts(pdf, 1);
  answer.join();
  ASSERT_TRUE(texts) << texts.error();
  EXPECT_EQ(texts->front(), "from one");
}

}  // namespace
}  // namespace velkor::pdf
