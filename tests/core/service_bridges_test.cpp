/*
 * Checks four service slots, each filled at most once with a callable, and the ServiceBridges
 * methods that call through them. While a slot is empty its method answers a fixed error text;
 * once filled, the first callable stays and later ones are refused. The first test runs one table
 * of calls before and after the slots are filled, so identical calls show both answers. The second
 * races reading threads against two fills of one slot.
 */
#include "core/service_bridges.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velkor {
namespace {

TEST(ServiceBridges, EachSlotAnswersItsFixedTextUntilFilledThenTheFirstCallableStays) {
  ServiceBridges bridges;
  struct Case {
    const char* slot;
    // The bridges come in as an argument and the lambdas capture nothing, so they convert to plain
    // function pointers and the same row can be run again once the slots are filled.
    std::expected<std::string, std::string> (*call)(const ServiceBridges&);
    std::string_view unavailable;
  };
  const Case cases[] = {
      {"render", [](const ServiceBridges& b) -> std::expected<std::string, std::string> {
         auto r = b.render_pdf_pages("p.pdf", std::vector<std::uint32_t>{3, 7}, 2);
         if (!r) return std::unexpected(r.error());
         std::string out;
         // Ends each page with a bar, so one string shows the pages' number, order and content.
         for (const auto& page : *r) out += std::string(page.begin(), page.end()) + "|";
         return out;
       },
       render_bridge::kRenderUnavailable},
      {"text", [](const ServiceBridges& b) -> std::expected<std::string, std::string> {
         auto r = b.extract_pdf_texts("p.pdf", 200);
         if (!r) return std::unexpected(r.error());
         std::string out;
         for (const auto& page : *r) out += page + "|";
         return out;
       },
       render_bridge::kTextUnavailable},
      {"video", [](const ServiceBridges& b) { return b.extract_video_subtitles("v.mp4"); }, video_bridge::kUnavailable},
      {"dispatch", [](const ServiceBridges& b) { return b.dispatch_to_agent(Json{{"agent", "opencode"}}); },
       ext_agent_bridge::kUnavailable},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(bridges), std::unexpected(std::string(c.unavailable))) << c.slot;
  // The loop above compares with the constants themselves and would follow a changed constant;
  // these lines pin the actual words.
  EXPECT_EQ(render_bridge::kRenderUnavailable, "PDF 渲染服务不可用（桌面壳未注册 render bridge）");
  EXPECT_EQ(render_bridge::kTextUnavailable, "PDF 文本提取服务不可用（桌面壳未注册 extract bridge）");
  EXPECT_EQ(video_bridge::kUnavailable, "视频字幕管线不可用（桌面壳未注册 video bridge）");
  EXPECT_EQ(ext_agent_bridge::kUnavailable, "agent_dispatch 不可用（桌面壳未注册 ext_agent bridge）");

  // Callables capture the state they need; the arguments pass through unchanged.
  const std::string shell_name = "shell";
  // The refusal must also leave the slot open, or the real fill on the next line would fail.
  EXPECT_FALSE(bridges.render_pdf.set_once(nullptr)) << "an empty callable fills nothing";
  EXPECT_TRUE(bridges.render_pdf.set_once(
      [shell_name](const std::string& path, std::uint32_t max_pages, const std::optional<std::vector<std::uint32_t>>& pages) {
        // Turns each argument into a page of its own: the path, the captured name, the limit and
        // then each requested page. The call with pages 3 and 7 and limit 2 gives
        // "p.pdf|shell|2|3|7|". Adding to '0' makes a readable digit for 0 to 9 only.
        render_bridge::PageImages out{std::vector<std::uint8_t>(path.begin(), path.end()),
                                      std::vector<std::uint8_t>(shell_name.begin(), shell_name.end()),
                                      {static_cast<std::uint8_t>('0' + max_pages)}};
        if (pages)
          for (auto p : *pages) out.push_back({static_cast<std::uint8_t>('0' + p)});
        return std::expected<render_bridge::PageImages, std::string>(out);
      }));
  EXPECT_TRUE(bridges.extract_pdf_text.set_once([](const std::string& path, std::uint32_t max_pages) {
    return std::expected<render_bridge::PageTexts, std::string>(render_bridge::PageTexts{path, std::to_string(max_pages)});
  }));
  EXPECT_TRUE(bridges.video_extract.set_once(
      [](const std::string& input, std::stop_token) { return std::expected<std::string, std::string>("subtitles of " + input); }));
  EXPECT_TRUE(bridges.agent_dispatch.set_once(
      [](const Json& args, const std::optional<std::string>&) {
        return std::expected<std::string, std::string>(args.value("agent", ""));
      }));
  // Had this callable replaced the first, the dispatch row below would answer the error "second"
  // instead of "opencode".
  EXPECT_FALSE(bridges.agent_dispatch.set_once(
      [](const Json&, const std::optional<std::string>&) {
        return std::expected<std::string, std::string>(std::unexpected("second"));
      }))
      << "the first stays";

  // Matched to the cases by index, so both lists must keep the same order.
  const std::string expected[] = {"p.pdf|shell|2|3|7|", "p.pdf|200|", "subtitles of v.mp4", "opencode"};
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].call(bridges), expected[i]) << cases[i].slot;

  // Another application's bridges are its own.
  ServiceBridges other;
  EXPECT_FALSE(other.agent_dispatch.is_set());
}

TEST(ServiceBridges, ReadersSeeEitherNothingOrTheOneCallable) {
  ServiceBridges bridges;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      // The count bounds the loop even if the stop flag is seen late.
      for (int n = 0; n < 100000 && !stop.load(); ++n) {
        auto r = bridges.extract_video_subtitles("v");
        // Two answers are allowed: the fixed error before the fill and "first v" after it.
        // Anything else, "second" included, counts as bad.
        if (!(r == std::unexpected(std::string(video_bridge::kUnavailable)) || r == "first v")) ++bad;
      }
    });
  bridges.video_extract.set_once([](const std::string& in, std::stop_token) { return std::expected<std::string, std::string>("first " + in); });
  bridges.video_extract.set_once([](const std::string&, std::stop_token) { return std::expected<std::string, std::string>("second"); });
  // Set after both fills, so readers still looping can meet the slot before, between and after
  // them.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(bridges.extract_video_subtitles("v"), "first v");
}

}  // namespace
}  // namespace velkor
