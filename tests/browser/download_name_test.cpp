// The names downloads are kept under: what a page suggests never names a path, a hidden file or a name
// with control characters, and a name already taken gets a number; the watcher beside the page moves what a
// browser wrote under such a name (a scripted DevTools peer on loopback says where, as an older or careless
// browser would).

#include "browser/download_watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <fstream>

#include "browser/client.hpp"
#include "coro_run.hpp"
#include "scripted_cdp_server.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "utils/fs.hpp"

namespace velkor::browser {
namespace {

namespace fs = std::filesystem;

TEST(DownloadName, SuggestedNamesBecomeOnePlainName) {
  struct Case {
    std::string suggested;
    std::string kept;
  };
  const Case cases[] = {
      {"report.csv", "report.csv"},
      {"../../made by script?.csv", "made by script?.csv"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\boot.ini", "boot.ini"},
      {".bashrc", "bashrc"},
      {" ...profile", "profile"},
      {"a\x01" "b\x1f" "c\x7f.txt", "a_b_c_.txt"},
      {"line\nbreak.txt", "line_break.txt"},
      {"trailing. . ", "trailing"},
      {"..", "download"},
      {"dir/", "download"},
      {"", "download"},
      {"bad\xff" "utf8.txt", "bad\xef\xbf\xbdutf8.txt"},
      {"名单.xlsx", "名单.xlsx"},
      // Names that show as something else: a right-to-left override, C1 controls, zero-width and bidi
      // isolate characters, a byte order mark, a soft hyphen.
      {"invoice\u202Efdp.exe", "invoice_fdp.exe"},
      {"a\u0085b\u009bc.txt", "a_b_c.txt"},
      {"pay\u200Bpal\u200D.pdf", "pay_pal_.pdf"},
      {"\u2066x\u2069\u200E\u200F.txt", "_x___.txt"},
      {"\uFEFFbom.txt", "_bom.txt"},
      {"soft\u00ADhyphen\u061C.txt", "soft_hyphen_.txt"},
      {"tag\U000E0041.txt", "tag_.txt"},
      // Line and paragraph separators, and the rest of the format characters: Arabic and Syriac marks,
      // an interlinear annotation, a shorthand format control, an Egyptian hieroglyph format control.
      {"line\u2028para\u2029.txt", "line_para_.txt"},
      {"\u0600num\u06DD\u070F\u08E2.txt", "_num___.txt"},
      {"gloss\uFFF9x\uFFFB.txt", "gloss_x_.txt"},
      {"sh\U0001BCA0orth\U00013430.txt", "sh_orth_.txt"},
      {"kaithi\U000110BD.txt", "kaithi_.txt"},
      // Emoji keep their joiners' neighbours and their variation selectors.
      {"\u2764\uFE0F.txt", "\u2764\uFE0F.txt"},
      {"ünïcødé — ok.txt", "ünïcødé — ok.txt"},
      {std::string(300, 'x') + ".tar.gz", std::string(kDownloadNameBytes - 3, 'x') + ".gz"},
      {std::string(150, 'x') + std::string(30, '\xe5') + ".bin", ""},  // checked by its shape below
  };
  for (const Case& c : cases) {
    const std::string kept = safe_download_name(c.suggested);
    if (!c.kept.empty()) {
      EXPECT_EQ(kept, c.kept) << c.suggested;
    }
    EXPECT_LE(kept.size(), kDownloadNameBytes) << c.suggested;
    EXPECT_EQ(kept.find('/'), std::string::npos) << c.suggested;
    EXPECT_FALSE(kept.starts_with('.')) << c.suggested;
  }
  // A long name is cut at a character boundary.
  const std::string cut = safe_download_name(std::string(190, 'x') + "名名名名名名" + ".bin");
  EXPECT_EQ(cut, std::string(190, 'x') + "名" + "名" + ".bin");
}

TEST(DownloadName, AFinishedDownloadStaysOrMovesToAFreeSafeName) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "downloads";
  fs::create_directories(dir);
  ASSERT_TRUE(write_file_atomic(dir / "report.csv", "a"));
  ASSERT_TRUE(write_file_atomic(dir / "report (1).csv", "b"));

  EXPECT_EQ(download_destination(dir, dir / "report.csv"), std::nullopt) << "a safe name in the folder stays";
  EXPECT_EQ(download_destination(dir, dir / ".report.csv"), dir / "report (2).csv");
  EXPECT_EQ(download_destination(dir, dir / ".." / "escaped.txt"), dir / "escaped.txt");
  EXPECT_EQ(download_destination(dir, tmp.path() / "elsewhere" / "a\x02.txt"), dir / "a_.txt");
  EXPECT_EQ(free_download_path(dir, "new.txt"), dir / "new.txt");
  EXPECT_EQ(free_download_path(dir, "report.csv"), dir / "report (2).csv");
}

TEST(DownloadName, TheWatcherMovesFinishedDownloadsWrittenUnderUnsafeNames) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "downloads";
  fs::create_directories(dir);
  // What the browser wrote: under unsafe names in the folder and beside it, and one safe name; and what another
  // context's tab (the user's own, in the user's browser) saved where that browser saves.
  const fs::path theirs = tmp.path() / "Downloads" / ".theirs.csv";
  fs::create_directories(theirs.parent_path());
  for (const fs::path& written :
       {dir / ".hidden\x01.csv", tmp.path() / "escaped.txt", dir / ".profile", dir / "report.csv", theirs}) {
    ASSERT_TRUE(write_file_atomic(written, written.filename().string()));
  }
  const auto event = [](const char* method, Json params) {
    return dump_compact(Json{{"method", method}, {"params", std::move(params)}, {"sessionId", "S1"}});
  };
  test::ScriptedCdpServer browser([&](test::Ws& ws) {
    const Json trigger = test::read_request(ws);
    test::send_text(ws, event("Browser.downloadProgress", {{"guid", "g0"}, {"state", "completed"}, {"filePath", theirs.string()}}));
    test::send_text(ws, event("Browser.downloadWillBegin", {{"guid", "g1"}, {"suggestedFilename", ".hidden\x01.csv"}}));
    test::send_text(ws, event("Browser.downloadProgress",
                              {{"guid", "g1"}, {"state", "completed"}, {"filePath", (dir / ".hidden\x01.csv").string()}}));
    test::send_text(ws, event("Browser.downloadProgress",
                              {{"guid", "g2"}, {"state", "completed"}, {"filePath", (dir / ".." / "escaped.txt").string()}}));
    // Without a path the file is where the suggested name puts it.
    test::send_text(ws, event("Browser.downloadWillBegin", {{"guid", "g3"}, {"suggestedFilename", ".profile"}}));
    test::send_text(ws, event("Browser.downloadProgress", {{"guid", "g3"}, {"state", "inProgress"}}));
    test::send_text(ws, event("Browser.downloadProgress", {{"guid", "g3"}, {"state", "completed"}}));
    test::send_text(ws, event("Browser.downloadProgress",
                              {{"guid", "g4"}, {"state", "completed"}, {"filePath", (dir / "report.csv").string()}}));
    test::send_text(ws, event("Browser.downloadProgress",
                              {{"guid", "g5"}, {"state", "canceled"}, {"filePath", (dir / ".profile").string()}}));
    test::reply(ws, trigger, Json::object());
    test::drain(ws);
  });
  test::StartedRuntime started;
  auto connected = test::run(started.rt, connect_and_pump(browser.url(), {}, std::chrono::seconds(10)));
  ASSERT_TRUE(connected.has_value());
  CdpPage page(*connected, "T1", "S1");
  auto watch_then_ask = [&]() -> boost::asio::awaitable<CdpResult<Json>> {
    watch_downloads(co_await boost::asio::this_coro::executor, page, dir);
    auto asked = page.send("Browser.getVersion");
    co_return co_await std::move(asked);
  };
  ASSERT_TRUE(test::run(started.rt, watch_then_ask()).has_value());

  const std::vector<fs::path> kept{dir / "hidden_.csv", dir / "escaped.txt", dir / "profile", dir / "report.csv"};
  EXPECT_TRUE(testing::wait_until([&] { return std::ranges::all_of(kept, [](const fs::path& p) { return fs::exists(p); }); }))
      << "not moved";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"escaped.txt", "hidden_.csv", "profile", "report.csv"}));
  EXPECT_FALSE(fs::exists(tmp.path() / "escaped.txt"));
  EXPECT_TRUE(fs::exists(theirs)) << "another context's download was moved";
  std::ifstream moved(dir / "hidden_.csv");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), ".hidden\x01.csv") << "the file itself was moved";
}

}  // namespace
}  // namespace velkor::browser
