// The capture memory on real files: mapping image pixels to the screen, single use per window, the
// 64-entry limit, file fingerprints and window records; and the client's plain conversions.

#include <gtest/gtest.h>

#include "desktop/capture_context.hpp"
#include "desktop/client.hpp"
#include "support/temp_env.hpp"

namespace velkor::desktop {
namespace {

using testing::TempDir;

class CaptureMemory : public ::testing::Test {
 protected:
  // The default content is no real image: a capture is built from the file's bytes and the sizes
  // passed in, without decoding a picture.
  std::filesystem::path file(const std::string& name, std::string_view content = "png bytes") {
    return dir_.write(name, content);
  }
  // The default bounds are twice the image in both directions, so one image pixel covers two
  // screen units. The scope label follows from whether a window is given.
  CaptureContext make(const std::string& name, std::optional<WindowSnapshot> window = std::nullopt,
                      Bounds bounds = {100, 50, 3840, 2160}, std::uint32_t w = 1920, std::uint32_t h = 1080) {
    auto c = CaptureContext::create(file(name), bounds, w, h, window ? "window" : "primary_display", window);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    return *c;
  }
  TempDir dir_;
};

// Title and bounds are fixed, so two snapshots differ only in the handle and process id unless a
// test edits them.
WindowSnapshot window(std::int32_t hwnd, std::uint64_t pid) { return {hwnd, pid, "title", {10, 20, 300, 200}}; }

TEST_F(CaptureMemory, MapsImagePixelsOntoTheScreenRectangle) {
  const CaptureContext c = make("a.png");
  // The screen point is the origin plus the scaled pixel: 100 + 10 * 3840 / 1920 = 120 and 50 + 10
  // * 2160 / 1080 = 70.
  EXPECT_EQ(c.screen_point(10, 10), (Point{120, 70}));
  EXPECT_EQ(c.screen_point(1919, 1079), (Point{100 + 3838, 50 + 2158}));
  // Valid pixels end at 1919 and 1079, so 1920 and 1080 are the first ones refused.
  for (const auto& [x, y] : {std::pair{1920, 0}, {-1, 0}, {0, 1080}}) {
    EXPECT_EQ(c.screen_point(x, y).error(), "元素中心不在捕获图片内");
  }
  // With scale 1 and the origin at INT32_MAX - 9, pixel 9 lands exactly on INT32_MAX. Pixel 10
  // would be one past it and must give an error, not wrap to a negative coordinate.
  const CaptureContext edge = make("edge.png", std::nullopt, {INT32_MAX - 9, 0, 100, 100}, 100, 100);
  EXPECT_EQ(edge.screen_point(9, 0), (Point{INT32_MAX, 0}));
  EXPECT_EQ(edge.screen_point(10, 0).error(), "屏幕坐标溢出");
  EXPECT_EQ(CaptureContext::create(file("z.png"), {0, 0, 0, 10}, 10, 10, "region", {}).error(), "截图或屏幕区域大小无效");
  EXPECT_TRUE(CaptureContext::create(dir_ / "missing.png", {0, 0, 10, 10}, 10, 10, "region", {})
                  .error()
                  .starts_with("无法读取截图路径: "));
}

TEST_F(CaptureMemory, SpendsACaptureWithEveryCaptureOfItsWindow) {
  CaptureCache cache;
  // a1 and a2 show the same window. The capture named other shares their process id but has
  // another handle, so it must survive when a1 is spent.
  const CaptureContext a1 = make("a1.png", window(1, 7)), a2 = make("a2.png", window(1, 7));
  const CaptureContext other = make("b.png", window(2, 7)), screen = make("s.png");
  for (const auto& c : {a1, a2, other, screen}) cache.insert(c);
  ASSERT_TRUE(cache.consume(a1.capture_id()));
  EXPECT_EQ(cache.validate(a2.capture_id()).error(), kCaptureConsumed);
  EXPECT_EQ(cache.consume(a1.capture_id()).error(), kCaptureConsumed);
  EXPECT_TRUE(cache.validate(other.capture_id()));
  EXPECT_TRUE(cache.validate(screen.capture_id()));
  // A capture without window spends them all.
  ASSERT_TRUE(cache.consume(screen.capture_id()));
  // This one was still valid a moment ago; an input aimed at the whole screen may have changed
  // what its window shows, so it is spent too.
  EXPECT_EQ(cache.validate(other.capture_id()).error(), kCaptureConsumed);
  // An id the cache does not hold gets a different error from one that has been spent.
  EXPECT_EQ(cache.consume("no such id").error(), "未知捕获");
}

TEST_F(CaptureMemory, KeepsTheNewest64OnePerFile) {
  CaptureCache cache;
  std::vector<CaptureContext> all;
  // 65 different files go into a cache of 64, so the first, c0.png, is pushed out and c1.png
  // becomes the oldest one left.
  for (int i = 0; i < 65; ++i) {
    all.push_back(make("c" + std::to_string(i) + ".png"));
    cache.insert(all.back());
  }
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_EQ(cache.consume(all[0].capture_id()).error(), "未知捕获");
  EXPECT_EQ(cache.validate(all[0].capture_id()).error(), "捕获缓存已过期，请重新截图并感知");
  EXPECT_TRUE(cache.validate(all[1].capture_id()));
  // A new capture of the same file replaces the older one.
  const CaptureContext again = make("c5.png");
  cache.insert(again);
  // One entry leaves and one arrives, so the size stays at 64.
  EXPECT_EQ(cache.size(), 64u);
  // No elements were ever stored for this capture, yet the error speaks of the capture: its id is
  // looked up before the element.
  EXPECT_EQ(cache.resolve(all[5].capture_id(), 0).error(), "未知捕获，请重新截图并感知");
  auto by_path = cache.for_path(dir_ / "c5.png");
  // The result has two layers: the outer one fails when the path cannot be read, the inner one is
  // empty when there is no capture for the file. Both need checking before the value is used.
  ASSERT_TRUE(by_path && *by_path);
  EXPECT_EQ((*by_path)->capture_id(), again.capture_id());
  EXPECT_EQ(cache.for_path(dir_ / "unknown.png").error().rfind("无法读取截图路径: ", 0), 0u);
}

TEST_F(CaptureMemory, RefusesAFileThatChangedOrVanished) {
  CaptureCache cache;
  const CaptureContext c = make("f.png");
  cache.insert(c);
  ASSERT_TRUE(cache.validate(c.capture_id()));
  // A check of the file size alone would miss this change.
  file("f.png", "png bytez");  // the same size, other bytes
  EXPECT_EQ(cache.validate(c.capture_id()).error(), kFileChanged);
  EXPECT_EQ(cache.for_path(dir_ / "f.png").error(), kFileChanged);
  // A missing file is reported as a read failure, not as a change, and the wording differs between
  // lookup by id and lookup by path.
  std::filesystem::remove(dir_ / "f.png");
  EXPECT_TRUE(cache.validate(c.capture_id()).error().starts_with("无法读取截图: "));
  EXPECT_TRUE(cache.for_path(dir_ / "f.png").error().starts_with("无法读取截图路径: "));
}

TEST_F(CaptureMemory, StoresElementCentresAndResolvesThem) {
  CaptureCache cache;
  // Bounds and image have the same size and the origin is zero, so the screen points below equal
  // image pixels.
  const CaptureContext c = make("e.png", std::nullopt, {0, 0, 100, 100}, 100, 100);
  cache.insert(c);
  // Id 1 appears twice and the later entry wins: its centre is 10 + 4 / 2 = 12. For id 2 the half
  // is rounded down: 90 + 9 / 2 = 94.
  const PerceivedElement elements[] = {{1, 0, 0, 5, 5}, {2, 90, 90, 9, 9}, {1, 10, 10, 4, 4}};
  ASSERT_TRUE(cache.set_elements(c.capture_id(), elements));
  EXPECT_EQ(cache.resolve(c.capture_id(), 1)->second, (Point{12, 12}));
  EXPECT_EQ(cache.resolve(c.capture_id(), 2)->second, (Point{94, 94}));
  EXPECT_EQ(cache.resolve(c.capture_id(), 3).error(), "元素不属于该捕获，请使用本次感知返回的 element_id");
  // One element off the image: refused, the earlier points stay.
  const PerceivedElement off[] = {{4, 0, 0, 2, 2}, {5, 200, 0, 2, 2}};
  // Element 5 has its centre at x = 200 + 2 / 2 = 201, beyond the 100 pixel wide image, and that
  // refuses the whole list, including the valid element 4.
  EXPECT_EQ(cache.set_elements(c.capture_id(), off).error(), "元素中心不在捕获图片内");
  EXPECT_TRUE(cache.resolve(c.capture_id(), 2));
  // The same bad list under an unknown id reports the id, so the capture is looked up before the
  // elements are checked.
  EXPECT_EQ(cache.set_elements("gone", off).error(), "捕获缓存已过期");
  // Invalidating marks entries as spent and keeps them: the errors that follow say consumed, not
  // unknown.
  cache.invalidate_all();
  EXPECT_EQ(cache.set_elements(c.capture_id(), elements).error(), kCaptureConsumed);
  EXPECT_EQ(cache.resolve(c.capture_id(), 1).error(), kCaptureConsumed);
}

TEST_F(CaptureMemory, ComparesWindowsExactly) {
  const CaptureContext c = make("w.png", window(3, 9));
  EXPECT_TRUE(c.validate_window(window(3, 9)));
  // Each copy differs from the captured window in a single field: one pixel of position, one
  // character of title, or the handle. The fourth case is a window that is no longer there.
  WindowSnapshot moved = window(3, 9), retitled = window(3, 9), other = window(4, 9);
  moved.bounds.x += 1;
  retitled.title += "!";
  for (const auto& w : {std::optional(moved), std::optional(retitled), std::optional(other), std::optional<WindowSnapshot>()}) {
    EXPECT_EQ(c.validate_window(w).error(), kWindowChanged);
  }
  const CaptureContext screen = make("s.png");
  EXPECT_TRUE(screen.validate_window(std::nullopt));
  // The comparison works both ways: a capture taken without a window does not accept one later.
  EXPECT_EQ(screen.validate_window(window(3, 9)).error(), kWindowChanged);
}

TEST(WindowSnapshotRead, TakesTheRootCoordinateRecord) {
  // The process_name key has no place in the snapshot and is ignored; negative screen positions
  // are allowed.
  const Json record = Json::parse(R"({"hwnd":5,"title":"T","x":-3,"y":4,"width":30,"height":20,"process_id":77,"process_name":"p"})");
  auto s = WindowSnapshot::from_info(5, record);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, (WindowSnapshot{5, 77, "T", {-3, 4, 30, 20}}));
  // The geometry may also sit under result.window, with process_id beside the window object and
  // not inside it. Title and hwnd may be missing.
  EXPECT_EQ(WindowSnapshot::from_info(5, Json::parse(R"({"result":{"window":{"x":1,"y":2,"width":3,"height":4},"process_id":1}})"))
                ->bounds,
            (Bounds{1, 2, 3, 4}));
  struct Case {
    const char* json;
    const char* error;
  };
  // A zero width is a bad size, while a negative one already fails as bad geometry. A negative
  // process id counts as missing. The minimised and invisible records are otherwise complete, so
  // their state alone refuses them.
  const Case cases[] = {
      {R"({})", "窗口几何信息无效"},
      {R"(null)", "窗口几何信息无效"},
      {R"({"x":1,"y":2,"width":30,"height":20,"process_id":1,"minimized":true})", "目标窗口当前不可见，请刷新观察"},
      {R"({"x":1,"y":2,"width":30,"height":20,"process_id":1,"visible":false})", "目标窗口当前不可见，请刷新观察"},
      {R"({"x":1,"y":2,"width":0,"height":20,"process_id":1})", "窗口大小无效"},
      {R"({"x":1,"y":2,"width":-1,"height":20,"process_id":1})", "窗口几何信息无效"},
      {R"({"x":1,"y":2,"width":30,"height":20})", "窗口进程信息缺失"},
      {R"({"x":1,"y":2,"width":30,"height":20,"process_id":-4})", "窗口进程信息缺失"},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowSnapshot::from_info(1, Json::parse(c.json)).error(), c.error) << c.json;
}

TEST_F(CaptureMemory, WritesTheContextInItsKeyOrder) {
  const CaptureContext c = make("j.png");
  const Json j = to_json(c);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The JSON object keeps insertion order, so this pins the order in which to_json writes its
  // keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"capture_id", "coordinate_space", "coordinate_units", "scope", "screen_bounds",
                                            "image_width", "image_height", "target", "captured_at"}));
  // Without a window the key is still present, holding null.
  EXPECT_TRUE(j["target"].is_null());
  EXPECT_EQ(j["screen_bounds"].dump(), R"({"x":100,"y":50,"width":3840,"height":2160})");
  // The stored path is the canonical one, so symbolic links in the temporary directory's path are
  // resolved.
  EXPECT_EQ(c.image_path(), std::filesystem::canonical(dir_ / "j.png"));
}

TEST(ClientConversions, ReadRegionsFramesAndAnswers) {
  struct Case {
    const char* region;
    RegionParts want;
  };
  // Integers keep their low 32 bits: x = 4294967296 gives 0, y = 4294967295 gives -1 and width
  // 4294967297 gives 1. A negative width becomes 0, as do fractions, strings, missing keys and an
  // integer too large for signed 64 bits. Anything but an object gives all zeros.
  const Case cases[] = {
      {"null", {}},
      {"[1,2,3,4]", {}},
      {R"({"x":-5,"y":7,"width":10,"height":20})", {-5, 7, 10, 20}},
      {R"({"x":4294967296,"y":4294967295,"width":-5,"height":3.5})", {0, -1, 0, 0}},
      {R"({"x":18446744073709551615,"y":"3","width":4294967297})", {0, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    const Json region = Json::parse(c.region);
    EXPECT_EQ(DesktopClient::region_parts(&region), c.want) << c.region;
  }
  EXPECT_EQ(DesktopClient::region_parts(nullptr), RegionParts{});

  Frame frame;
  // Two pixels of four bytes each; the fourth byte of each is dropped.
  frame.image.pixels = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(DesktopClient::frame_to_rgb(frame), (std::vector<std::uint8_t>{1, 2, 3, 5, 6, 7}));
  // Seven bytes hold one whole pixel and a partial one, and the partial one is left out.
  frame.image.pixels.pop_back();
  EXPECT_EQ(DesktopClient::frame_to_rgb(frame).size(), 3u);

  EXPECT_EQ(DesktopClient::result_ok(Json{{"a", 1}}).dump(), R"({"success":true,"result":{"a":1}})");
  EXPECT_EQ(DesktopClient::result_err("").dump(), R"({"success":false,"error":""})");
  EXPECT_EQ(DesktopClient::input_not_sent(DesktopError::input_failed("unknown key: \"x\"")).to_string(),
            R"(Tool error: desktop_action_result:{"dispatch_state":"not_sent","effect":"refused","message":"输入发送失败: unknown key: \"x\""})");
  EXPECT_EQ(validate_hotkey({}), "输入发送失败: hotkey requires at least one key");
  EXPECT_EQ(validate_hotkey({"ctrl", "c"}), std::nullopt);
}

TEST(ClientConversions, RebaseMovesOnlyFoundIntegerCoordinates) {
  struct Case {
    const char* in;
    std::int32_t dx, dy;
    const char* out;
  };
  // Only integers move, so x = 1.5 stays while y becomes 2 + 10 = 12. Entries of matches move by
  // the same offset, and those that are not objects pass through. The flag must be the boolean
  // true: a found of 1 moves nothing. An integer beyond the signed 64-bit range is left as it was.
  const Case cases[] = {
      {R"({"found":true,"x":1.5,"y":2})", 10, 10, R"({"found":true,"x":1.5,"y":12})"},
      {R"({"found":true,"x":1,"y":2,"matches":[{"x":3,"y":4},7,{"y":"s"}],"w":5})", -1, 2,
       R"({"found":true,"x":0,"y":4,"matches":[{"x":2,"y":6},7,{"y":"s"}],"w":5})"},
      {R"({"found":false,"x":1,"y":2,"matches":[{"x":3,"y":4}]})", 5, 5, R"({"found":false,"x":1,"y":2,"matches":[{"x":3,"y":4}]})"},
      {R"({"found":1,"x":1})", 5, 5, R"({"found":1,"x":1})"},
      {R"({"found":true,"x":18446744073709551615})", 5, 5, R"({"found":true,"x":18446744073709551615})"},
      {R"({"found":true,"x":1})", 0, 0, R"({"found":true,"x":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DesktopClient::rebase_region_coords(Json::parse(c.in), c.dx, c.dy).dump(), c.out) << c.in;
  }
}

}  // namespace
}  // namespace velkor::desktop
