// The desktop client against a private Xvfb display with openbox and the painted test window: single-use
// captures and their refusals, waits on a window that repaints on request, colour and template hits in
// screen coordinates, and the text search with a dictionary cut from the window's own glyphs.

#include <gtest/gtest.h>

#include <future>

#include "desktop/client.hpp"
#include "dict_ocr/commands.hpp"
#include "dict_ocr/store.hpp"
#include "imaging/codec.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "support/x_display.hpp"
#include "utils/fs.hpp"

namespace velkor::desktop {
namespace {

using testing::shared_x_display;
using testing::TempDir;
using testing::TestWindow;

std::string text_of(const auto& r) { return r ? std::string("succeeded") : r.error().to_string(); }

ScreenRect inside_of(const TestWindow& w) {
  auto rect = scope_geometry(Target::window(w.id()), WindowScope{});
  EXPECT_TRUE(rect);
  return rect ? *rect : ScreenRect{};
}

Json region_of(const ScreenRect& r) { return Json{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}}; }

// Sends a repaint and waits for the window to say the server has drawn it.
void repaint(TestWindow& w, const std::string& command, const std::string& said) {
  const std::size_t from = w.log().line_count();
  w.log().send(command);
  ASSERT_TRUE(w.log().wait_line([&](const std::string& l) { return l == said; }, from)) << command;
}

class Client : public ::testing::Test {
 public:
  // The display first: the process's input device, which the client names, must be made after it so that
  // it is closed before the display stops at exit.
  testing::XDisplay& display_ = shared_x_display();
  TempDir dir_;
  DesktopClient client_ = DesktopClient::make(nullptr, dir_ / "dicts");
};

// ---- capture memory -------------------------------------------------------------------------------------

struct Remembered {
  CaptureContext context;
  std::filesystem::path path;
};

Remembered remember_window(const DesktopClient& client, const TestWindow& w, const std::filesystem::path& path) {
  auto shot = capture_with_geometry(Target::window(w.id()), WindowScope{});
  EXPECT_TRUE(shot) << (shot ? "" : shot.error().display());
  EXPECT_TRUE(DesktopClient::save_frame_as_png(shot->first, path));
  auto snapshot = client.window_snapshot(static_cast<std::int32_t>(w.id()));
  EXPECT_TRUE(snapshot) << text_of(snapshot);
  const ScreenRect& r = shot->second;
  auto context = client.remember_capture(path, shot->first, Bounds{r.x, r.y, r.width, r.height}, "window", *snapshot);
  EXPECT_TRUE(context) << text_of(context);
  return {*context, path};
}

TEST_F(Client, CapturesRemembersResolvesValidatesAndConsumes) {
  TestWindow w("client flow", 220, 140, 240, 160);
  const ScreenRect inside = inside_of(w);
  const Remembered shot = remember_window(client_, w, dir_ / "flow.png");
  EXPECT_EQ(shot.context.target()->bounds, (Bounds{inside.x, inside.y, inside.width, inside.height}));
  EXPECT_EQ(shot.context.target()->title, "client flow");
  auto decoded = imaging::load_image_file(shot.path);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, inside.width);
  {
    auto cache = client_.state()->captures().lock();
    const PerceivedElement element{7, 10, 20, 30, 40};
    ASSERT_TRUE(cache->set_elements(shot.context.capture_id(), {&element, 1}));
  }
  auto resolved = client_.resolve_capture_element(shot.context.capture_id(), 7);
  ASSERT_TRUE(resolved) << text_of(resolved);
  EXPECT_EQ(resolved->second, (Point{inside.x + 25, inside.y + 40}));
  ASSERT_TRUE(client_.validate_capture_context(resolved->first)) << text_of(client_.validate_capture_context(resolved->first));
  ASSERT_TRUE(client_.consume_capture(shot.context.capture_id()));
  EXPECT_EQ(text_of(client_.validate_capture_context(resolved->first)), "Tool error: " + std::string(kCaptureConsumed));
  EXPECT_EQ(text_of(client_.consume_capture(shot.context.capture_id())), "Tool error: " + std::string(kCaptureConsumed));
  // A screen capture of the same frame checks only the cache and the file.
  auto screen = capture_with_geometry(Target{}, PrimaryDisplay{});
  ASSERT_TRUE(screen);
  ASSERT_TRUE(DesktopClient::save_frame_as_png(screen->first, dir_ / "screen.png"));
  auto whole = client_.remember_capture(dir_ / "screen.png", screen->first, {0, 0, 1280, 800}, "primary_display", {});
  ASSERT_TRUE(whole);
  EXPECT_TRUE(client_.validate_capture_context(*whole));
}

TEST_F(Client, RefusesInputIntoACaptureThatNoLongerHolds) {
  struct Case {
    std::string name;
    std::function<void(Client&, TestWindow&, const Remembered&)> between;
    std::string error;
  };
  const std::string changed_file = "Tool error: " + std::string(kFileChanged);
  const std::string changed_window = "Tool error: " + std::string(kWindowChanged);
  const std::string spent = "Tool error: " + std::string(kCaptureConsumed);
  const Case cases[] = {
      {"file rewritten at the same size",
       [](Client&, TestWindow&, const Remembered& r) {
         auto bytes = read_file_bytes(r.path);
         ASSERT_TRUE(bytes);
         bytes->back() = static_cast<char>(bytes->back() ^ 1);
         ASSERT_TRUE(write_file_atomic(r.path, *bytes));
       },
       changed_file},
      {"window moved",
       [](Client&, TestWindow& w, const Remembered& r) {
         // The window manager decides where the window lands; any new place will do.
         const auto& b = r.context.target()->bounds;
         const std::string before = "configure " + std::to_string(b.x) + " " + std::to_string(b.y) + " ";
         const std::size_t from = w.log().line_count();
         w.log().send("move 301 211");
         ASSERT_TRUE(w.log().wait_line([&](const std::string& l) { return l.starts_with("configure ") && !l.starts_with(before); }, from));
       },
       changed_window},
      {"window retitled", [](Client&, TestWindow& w, const Remembered&) { repaint(w, "title renamed", "titled renamed"); },
       changed_window},
      {"a same-window capture already spent",
       [](Client& t, TestWindow& w, const Remembered&) {
         const Remembered other = remember_window(t.client_, w, t.dir_ / "other.png");
         ASSERT_TRUE(t.client_.consume_capture(other.context.capture_id()));
       },
       spent},
      {"a hot key between",
       [](Client& t, TestWindow&, const Remembered&) {
         auto sent = t.client_.keyboard_hotkey({"shift"});
         ASSERT_TRUE(sent) << text_of(sent);
         EXPECT_EQ(sent->dump(), R"({"success":true,"result":{"keys":["shift"]}})");
       },
       spent},
      {"the 65th capture pushes out the oldest",
       [](Client& t, TestWindow&, const Remembered& r) {
         auto frame = capture(Target{}, Region{0, 0, 8, 8});
         ASSERT_TRUE(frame);
         for (int i = 0; i < 64; ++i) {
           const auto path = t.dir_ / ("more" + std::to_string(i) + ".png");
           ASSERT_TRUE(DesktopClient::save_frame_as_png(*frame, path));
           ASSERT_TRUE(t.client_.remember_capture(path, *frame, {0, 0, 8, 8}, "region", {}));
         }
         (void)r;
       },
       "Tool error: 捕获缓存已过期，请重新截图并感知"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_ = DesktopClient::make(nullptr, dir_ / "dicts");
    TestWindow w("refusals", 240, 180, 200, 120);
    const Remembered shot = remember_window(client_, w, dir_ / "refusal.png");
    ASSERT_TRUE(client_.validate_capture_context(shot.context));
    c.between(*this, w, shot);
    EXPECT_EQ(text_of(client_.validate_capture_context(shot.context)), c.error);
  }
}

TEST_F(Client, RefusedKeysSendNothingAndSpendNothing) {
  TestWindow w("keys", 200, 200, 160, 100);
  const Remembered shot = remember_window(client_, w, dir_ / "keys.png");
  auto refused = client_.keyboard_hotkey({});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with(R"(Tool error: desktop_action_result:{"dispatch_state":"not_sent")"))
      << refused.error().to_string();
  EXPECT_TRUE(client_.validate_capture_context(shot.context));
  // A registry handle made without state still gives a working client.
  EXPECT_TRUE(DesktopClient(nullptr).invalidate_captures());
  const Json answer = client_.foreground_hwnd();
  EXPECT_EQ(answer["success"], true);
  EXPECT_TRUE(answer["result"]["hwnd"].is_number_integer());
}

// The window layer's failure is no failure here: window 0 with the note, and the warning in the log; a
// display without an active window is window 0 without a note.
TEST_F(Client, TheForegroundFallsBackToZeroWithItsNote) {
  {
    testing::LogCapture logs;
    testing::ScopedEnv env;
    env.set("DISPLAY", std::nullopt);
    env.set("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_EQ(client_.foreground_hwnd().dump(),
              Json({{"success", true}, {"result", {{"hwnd", 0}, {"note", kForegroundFallbackNote}}}}).dump());
    const auto warned = logs.matching("[desktop] Linux foreground_hwnd 查询失败: ");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_TRUE(warned[0].starts_with("WARN [desktop] Linux foreground_hwnd 查询失败: Tool error: 当前桌面环境为 Wayland"))
        << warned[0];
  }
  testing::XDisplay bare(320, 240, false);
  testing::ScopedEnv env;
  env.set("DISPLAY", bare.name());
  EXPECT_EQ(client_.foreground_hwnd().dump(), R"({"success":true,"result":{"hwnd":0}})");
}

// ---- waits ------------------------------------------------------------------------------------------------

TEST_F(Client, WaitsForAChangeAStillScreenAndAColour) {
  TestWindow w("waits", 260, 160, 200, 140);
  const ScreenRect inside = inside_of(w);
  const Json region = region_of(inside);
  repaint(w, "fill 000000", "painted 000000");

  auto still = client_.wait_for("stable", &region, std::nullopt, 20000, 50, 200);
  ASSERT_TRUE(still) << text_of(still);
  EXPECT_EQ((*still)["result"]["met"], true);
  EXPECT_GE((*still)["result"]["polls"].get<int>(), 2);
  EXPECT_EQ((*still)["result"]["stable_ms"], 200);
  EXPECT_EQ((*still)["result"]["region"].dump(), Json({{"x", inside.x}, {"y", inside.y}}).dump());

  auto timed_out = client_.wait_for("change", &region, std::nullopt, 300, 10, 0);
  ASSERT_TRUE(timed_out) << text_of(timed_out);
  EXPECT_EQ((*timed_out)["result"]["met"], false);
  EXPECT_GE((*timed_out)["result"]["polls"].get<int>(), 1);
  EXPECT_EQ((*timed_out)["result"]["timeout_ms"], 300);

  // A budget of 0 still polls once; a stop request ends a wait of any length at its next pause.
  auto once = client_.wait_for("change", &region, std::nullopt, 0, 50, 0);
  ASSERT_TRUE(once) << text_of(once);
  EXPECT_EQ((*once)["result"].dump(), R"({"met":false,"condition":"change","polls":1,"timeout_ms":0})");
  std::stop_source stop;
  stop.request_stop();
  auto stopped = client_.wait_for("stable", &region, std::nullopt, UINT64_MAX, 60000, UINT64_MAX, stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), VelkorError(AgentError::cancelled()));

  // The baseline is taken inside the call: repaint until the wait has seen one.
  auto change = std::async(std::launch::async, [&] { return client_.wait_for("change", &region, std::nullopt, 20000, 50, 0); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  for (int i = 0; std::chrono::steady_clock::now() < give_up && change.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) {
    repaint(w, i % 2 == 0 ? "fill 204060" : "fill 000000", i % 2 == 0 ? "painted 204060" : "painted 000000");
  }
  ASSERT_EQ(change.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto changed = change.get();
  ASSERT_TRUE(changed) << text_of(changed);
  EXPECT_EQ((*changed)["result"]["met"], true);
  EXPECT_EQ((*changed)["result"]["condition"], "change");

  repaint(w, "fill 000000", "painted 000000");
  auto colour = std::async(std::launch::async, [&] { return client_.wait_for("color", &region, "FF00FF", 20000, 50, 0); });
  repaint(w, "fill ff00ff", "painted ff00ff");
  ASSERT_EQ(colour.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto coloured = colour.get();
  ASSERT_TRUE(coloured) << text_of(coloured);
  EXPECT_EQ((*coloured)["result"].dump(),
            Json({{"met", true}, {"condition", "color"}, {"polls", (*coloured)["result"]["polls"]}, {"x", inside.x}, {"y", inside.y}}).dump());
  // The whole screen, also when the region names a corner but no size, is not shifted by that corner.
  const Json corner_only{{"x", 100}, {"y", 50}};
  for (const Json* r : {static_cast<const Json*>(nullptr), &corner_only}) {
    auto whole = client_.wait_for("color", r, "FF00FF", 5000, 50, 0);
    ASSERT_TRUE(whole) << text_of(whole);
    EXPECT_EQ((*whole)["result"]["x"], inside.x);
    EXPECT_EQ((*whole)["result"]["y"], inside.y);
    EXPECT_EQ((*whole)["result"]["polls"], 1);
  }

  // The model reads the condition it sent back and nothing else after it; an empty one stays empty.
  for (const std::string condition : {"Change", ""}) {
    EXPECT_EQ(client_.wait_for(condition, &region, std::nullopt, 100, 50, 0)->dump(),
              Json({{"success", false}, {"error", "未知 wait_for condition: " + condition}}).dump());
  }
  EXPECT_EQ(text_of(client_.wait_for("color", &region, std::nullopt, 100, 50, 0)),
            "Tool error: wait_for condition=color 需要 color 参数");
}

// ---- colour and image search -----------------------------------------------------------------------------

TEST_F(Client, FindsColoursInScreenCoordinates) {
  TestWindow w("colours", 300, 200, 200, 100);
  const ScreenRect inside = inside_of(w);
  const Json region = region_of(inside);
  const Json corner_only{{"x", 100}, {"y", 50}};
  // The top-right quadrant is green: its first pixel is half the window to the right.
  for (const Json* r : {&region, static_cast<const Json*>(nullptr), &corner_only}) {
    auto green = client_.find_color(r, "00FF00");
    ASSERT_TRUE(green) << text_of(green);
    EXPECT_EQ((*green)["x"], inside.x + static_cast<std::int32_t>(inside.width) / 2);
    EXPECT_EQ((*green)["y"], inside.y);
    EXPECT_EQ((*green)["matches"][0]["x"], (*green)["x"]);
  }
  // Green at 3 right of a red pixel: the red one just left of the middle of the top row.
  auto pattern = client_.find_multi_color(&region, "FF0000", "1|0|00FF00", 1.0);
  ASSERT_TRUE(pattern) << text_of(pattern);
  EXPECT_EQ((*pattern)["x"], inside.x + static_cast<std::int32_t>(inside.width) / 2 - 1);
  EXPECT_EQ(text_of(client_.find_multi_color(&region, "nope", "1|0|00FF00")), "Tool error: invalid anchor color");
}

// The four colours meet in the window's middle: a cut-out of the screen around that point and variants of
// it with every channel moved 15 or 24 towards the middle grey (mean differences 15 and 24).
struct Templates {
  std::filesystem::path good, near15, near24, text;
  std::int32_t x = 0, y = 0;
};

Templates write_templates(const TempDir& dir, const ScreenRect& inside) {
  Templates t;
  t.x = inside.x + static_cast<std::int32_t>(inside.width) / 2 - 20;
  t.y = inside.y + static_cast<std::int32_t>(inside.height) / 2 - 20;
  auto frame = capture(Target{}, Region{t.x, t.y, 40, 40});
  EXPECT_TRUE(frame);
  const auto save = [&](const std::string& name, int shift) {
    std::vector<std::uint8_t> px(frame->image.pixels.begin(), frame->image.pixels.end());
    for (std::size_t i = 0; i < px.size(); ++i) {
      if (i % 4 != 3) px[i] = static_cast<std::uint8_t>(px[i] >= 128 ? px[i] - shift : px[i] + shift);
    }
    auto png = imaging::encode_png_rgba(40, 40, px);
    return dir.write(name, *png);
  };
  t.good = save("good.png", 0);
  t.near15 = save("near15.png", 15);
  t.near24 = save("near24.png", 24);
  t.text = dir.write("notes.txt", "not an image");
  return t;
}

TEST_F(Client, FindsTemplatesAtTheirScreenPosition) {
  TestWindow w("templates", 340, 220, 240, 160);
  const ScreenRect inside = inside_of(w);
  const Templates t = write_templates(dir_, inside);
  const Json around{{"x", inside.x - 7}, {"y", inside.y - 9}, {"width", inside.width + 20}, {"height", inside.height + 20}};
  const std::string found = Json({{"found", true}, {"x", t.x}, {"y", t.y}, {"w", 40}, {"h", 40}, {"confidence", 1.0}, {"template", "good"}}).dump();
  for (const Json* r : {static_cast<const Json*>(nullptr), &around}) {
    auto hit = client_.find_image(t.good.string(), r);
    ASSERT_TRUE(hit) << text_of(hit);
    EXPECT_EQ(hit->dump(), found);
  }
  // A region present without a size names an empty rectangle, which the capture refuses.
  const Json corner_only{{"x", 100}, {"y", 50}};
  EXPECT_EQ(text_of(client_.find_image(t.good.string(), &corner_only)),
            "Desktop error: 截图失败: invalid capture region dimensions");
  const std::string missing = (dir_ / "missing.png").string();
  struct Case {
    std::string templates;
    std::optional<double> threshold;
    std::string answer;
  };
  const Case cases[] = {
      // The first accepted template wins; those before it only fell short.
      {missing + "|" + t.near24.string() + " | " + t.good.string() + "|" + t.near15.string(), {}, found},
      // None accepted: the closest, the earlier one on a tie.
      {missing + "|" + t.near24.string() + "|" + t.near15.string() + "|" + t.near15.string(), {},
       Json({{"found", false}, {"x", t.x}, {"y", t.y}, {"w", 40}, {"h", 40}, {"confidence", 0.75}, {"template", "near15"},
             {"diagnostic", "not found: closest candidate below threshold"}})
           .dump()},
      {t.near15.string(), 0.7,
       Json({{"found", true}, {"x", t.x}, {"y", t.y}, {"w", 40}, {"h", 40}, {"confidence", 0.75}, {"template", "near15"}}).dump()},
      {missing + "|" + t.text.string(), {},
       R"({"found":false,"x":0,"y":0,"w":0,"h":0,"confidence":0.0,"template":"missing","diagnostic":"template file not found or unreadable"})"},
      {" | |", {}, R"({"found":false,"x":0,"y":0,"confidence":0.0})"},
  };
  for (const auto& c : cases) {
    auto answer = client_.find_image(c.templates, nullptr, c.threshold);
    ASSERT_TRUE(answer) << text_of(answer);
    EXPECT_EQ(answer->dump(), c.answer) << c.templates;
  }
}

// ---- text search ------------------------------------------------------------------------------------------

TEST_F(Client, ReadsWordsWithADictionaryCutFromTheWindowsGlyphs) {
  TestWindow w("glyphs", 320, 240, 200, 60);
  repaint(w, "text 10 20 2 OOO_KA_B", "painted text");
  const ScreenRect inside = inside_of(w);
  const Json region = region_of(inside);
  // Each glyph is 10 × 14 pixels at a pitch of 14, starting at (10, 20) inside the window.
  auto frame = capture(Target{}, Region{inside.x, inside.y, inside.width, inside.height});
  ASSERT_TRUE(frame);
  const auto cut = [&](char c, int index) {
    std::vector<std::uint8_t> ink;
    for (std::uint32_t y = 0; y < 14; ++y)
      for (std::uint32_t x = 0; x < 10; ++x) ink.push_back(frame->image.at(10 + index * 14 + x, 20 + y)[0] < 128 ? 1 : 0);
    return dict_ocr::CharTemplate{std::string(1, c), 10, 14, dict_ocr::pack_bits(ink, 10), {}};
  };
  dict_ocr::DictStore store("glyphs", dir_ / "dicts");
  store.add("O", {cut('O', 0)});
  store.add("K", {cut('K', 4)});
  store.add("A", {cut('A', 5)});
  store.add("B", {cut('B', 7)});
  ASSERT_TRUE(store.save());
  std::filesystem::copy_file(dir_ / "dicts/glyphs.dict", dir_ / "beside.dict");

  auto words = client_.find_text("glyphs", "OO|KA|AB|OK|OO", &region);
  ASSERT_TRUE(words) << text_of(words);
  const auto hit = [&](const char* word, int glyph) {
    return Json{{"word", word}, {"x", inside.x + 10 + glyph * 14}, {"y", inside.y}, {"width", 24}, {"confidence", 1.0}};
  };
  // A word found goes on after its glyphs (OO once in OOO), a word listed twice is reported twice, and
  // glyphs a space apart form no word.
  EXPECT_EQ(words->dump(), DesktopClient::result_ok(Json{{"found", true},
                                                          {"text", "OOOKAB"},
                                                          {"matches", {hit("OO", 0), hit("KA", 4), hit("OO", 0)}},
                                                          {"match_count", 3},
                                                          {"fallback_hint", nullptr}})
                               .dump());
  auto all = client_.find_text("glyphs", "", &region);
  ASSERT_TRUE(all) << text_of(all);
  EXPECT_EQ((*all)["result"]["text"], "OOOKAB");
  EXPECT_EQ((*all)["result"]["found"], false);
  EXPECT_EQ((*all)["result"]["match_count"], 0);
  EXPECT_TRUE((*all)["result"]["fallback_hint"].get<std::string>().starts_with("未在屏幕区域中找到目标文字。"));
  EXPECT_EQ(client_.find_text("glyphs", "XYZ", &region)->dump(),
            R"({"success":true,"result":{"found":false,"text":"","matches":[]}})");
  // Names outside the dictionary folder rule are missing dictionaries, even when such a file exists.
  for (const std::string& name : std::vector<std::string>{"../beside", "absent", "", (dir_ / "beside").string()}) {
    EXPECT_EQ(text_of(client_.find_text(name, "OO", &region)),
              "Tool error: 字库 '" + name + "' 不存在。请先在字库管理中创建/加载该字库。");
  }
}

}  // namespace
}  // namespace velkor::desktop
