#include "core/service_bridges.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

// Each slot is process-wide and fills once, so each test walks one slot family through its whole life.

namespace velkor {
namespace {

std::expected<render_bridge::PageImages, std::string> first_renderer(
    const std::string& path, std::uint32_t max_pages, const std::optional<std::vector<std::uint32_t>>& pages) {
  render_bridge::PageImages out;
  out.push_back(std::vector<std::uint8_t>(path.begin(), path.end()));
  out.push_back({static_cast<std::uint8_t>(max_pages)});
  if (pages)
    for (auto p : *pages) out.push_back({static_cast<std::uint8_t>(p)});
  return out;
}

std::expected<render_bridge::PageImages, std::string> second_renderer(
    const std::string&, std::uint32_t, const std::optional<std::vector<std::uint32_t>>&) {
  return std::unexpected(std::string("second"));
}

std::expected<render_bridge::PageTexts, std::string> text_extractor(const std::string& path, std::uint32_t max_pages) {
  return render_bridge::PageTexts{path, std::to_string(max_pages)};
}

TEST(RenderBridge, EmptyUntilRegisteredThenFirstRegistrationStays) {
  EXPECT_FALSE(render_bridge::is_available());
  EXPECT_FALSE(render_bridge::is_text_available());
  auto none = render_bridge::render_pdf_pages("/no/such/file.pdf", std::vector<std::uint32_t>{1}, 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "PDF 渲染服务不可用（桌面壳未注册 render bridge）");
  auto no_text = render_bridge::extract_pdf_text("/no/such/file.pdf", 200);
  ASSERT_FALSE(no_text);
  EXPECT_EQ(no_text.error(), "PDF 文本提取服务不可用（桌面壳未注册 extract bridge）");

  // The text extractor alone: each query answers for its own slot.
  render_bridge::register_extract_pdf_text_impl(&text_extractor);
  EXPECT_TRUE(render_bridge::is_text_available());
  EXPECT_FALSE(render_bridge::is_available());
  EXPECT_EQ(render_bridge::extract_pdf_text("a.pdf", 200), (render_bridge::PageTexts{"a.pdf", "200"}));

  render_bridge::register_render_pdf_impl(&first_renderer);
  render_bridge::register_render_pdf_impl(&second_renderer);
  ASSERT_TRUE(render_bridge::is_available());
  auto pages = render_bridge::render_pdf_pages("p", std::vector<std::uint32_t>{3, 7}, 2);
  ASSERT_TRUE(pages) << pages.error();
  EXPECT_EQ(*pages, (render_bridge::PageImages{{'p'}, {2}, {3}, {7}}));
  auto default_pages = render_bridge::render_pdf_pages("p", std::nullopt, 50);
  ASSERT_TRUE(default_pages);
  EXPECT_EQ(*default_pages, (render_bridge::PageImages{{'p'}, {50}}));
}

std::expected<std::string, std::string> video_ok(const std::string& input) { return "subtitles of " + input; }

TEST(VideoBridge, ReadersSeeEitherNothingOrTheOneFunction) {
  EXPECT_EQ(video_bridge::impl(), nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      for (int n = 0; n < 100000 && !stop.load(); ++n) {
        auto fn = video_bridge::impl();
        if (fn != nullptr && fn != &video_ok) ++bad;
      }
    });
  video_bridge::register_video_extract_impl(&video_ok);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  ASSERT_EQ(video_bridge::impl(), &video_ok);
  EXPECT_EQ(video_bridge::impl()("v.mp4"), "subtitles of v.mp4");
}

std::expected<std::string, std::string> dispatch_first(const Json& args) { return args.value("agent", ""); }
std::expected<std::string, std::string> dispatch_second(const Json&) { return std::unexpected(std::string("no")); }

TEST(ExtAgentBridge, SecondRegistrationIsIgnored) {
  EXPECT_EQ(ext_agent_bridge::impl(), nullptr);
  EXPECT_EQ(ext_agent_bridge::kUnavailable, "agent_dispatch 不可用（桌面壳未注册 ext_agent bridge）");
  ext_agent_bridge::register_agent_dispatch_impl(&dispatch_first);
  ext_agent_bridge::register_agent_dispatch_impl(&dispatch_second);
  ASSERT_EQ(ext_agent_bridge::impl(), &dispatch_first);
  EXPECT_EQ(ext_agent_bridge::impl()(Json{{"agent", "opencode"}}), "opencode");
}

}  // namespace
}  // namespace velkor
