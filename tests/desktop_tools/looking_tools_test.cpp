// The looking tools against a real X server with openbox: perception of tracked and untracked screenshots
// with engines scripted for the test (their points clicked through the input layer), the vision tool
// against the loopback model server, the searches' limit and stop, and the wait on a fake clock.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <future>

#include "config/config_source.hpp"
#include "desktop/linux_window.hpp"
#include "desktop/locate.hpp"
#include "desktop/vision.hpp"
#include "desktop_tools/definitions.hpp"
#include "desktop_tools/executor.hpp"
#include "imaging/codec.hpp"
#include "llm/vision_ocr.hpp"
#include "perception/paddle_ocr.hpp"
#include "perception/yolo_detector.hpp"
#include "support/fake_clock.hpp"
#include "support/mock_model_server.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "support/x_display.hpp"
#include "text/image_data_url.hpp"
#include "tools/registry.hpp"
#include "utils/blocking_pool.hpp"

namespace velkor::desktop_tools {
namespace {

namespace fs = std::filesystem;
using perception::Element;
using perception::OcrBlock;
using testing::shared_x_display;
using testing::TestWindow;
using testing::wait_until;

// The result object of a desktop answer's output ("success: true\nresult: {...}").
Json answer_of(const tools::ToolOutcome& outcome) {
  EXPECT_TRUE(outcome) << outcome.error();
  if (!outcome || !outcome->output) return nullptr;
  const std::string& out = *outcome->output;
  const auto at = out.find("\nresult: ");
  EXPECT_NE(at, std::string::npos) << out;
  return at == std::string::npos ? Json(nullptr) : Json::parse(out.substr(at + 9));
}

// The error text of a failed call, whether it came as an error or as a failed result.
std::string failure_of(const tools::ToolOutcome& outcome) {
  if (!outcome) return outcome.error();
  EXPECT_FALSE(outcome->success) << outcome->output.value_or("");
  return outcome->error.value_or("");
}

std::string grey_png(std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4, shade);
  return imaging::encode_png_rgba(w, h, rgba).value();
}

// Where the window's inside is once the window manager is done placing it: two reads agree, and with the
// last position the window itself was told of.
std::pair<int, int> settled_position(TestWindow& w) {
  std::pair<int, int> at{-1, -1}, before{-2, -2};
  EXPECT_TRUE(wait_until([&] {
    before = std::exchange(at, testing::xwininfo_position(w.id()));
    if (at != before || at.first < 0) return false;
    const auto lines = w.log().lines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->starts_with("configure ")) {
        return it->starts_with("configure " + std::to_string(at.first) + " " + std::to_string(at.second) + " ");
      }
    }
    return true;
  })) << "the window did not settle";
  return at;
}

class Looking : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_x_display();
    env.set("VELKOR_CAPTURES_DIR", (dir / "captures").string());
    // No icon model anywhere: the real detector finds nothing and says so.
    env.set("VELKOR_MODELS_DIR", (dir / "no-models").string());
    fs::create_directories(dir / "no-models");
    looking.pool = std::make_shared<BlockingPool>(4);
  }
  tools::ToolOutcome run(std::string_view name, const Json& arguments) {
    return execute_desktop_tool(registry, client, name, arguments, {}, looking);
  }
  // A region capture of `w`'s inside; its result object.
  Json capture_window(TestWindow& w, int width, int height, const Json& extra = Json::object()) {
    const auto [x, y] = settled_position(w);
    Json args = extra;
    args["region"] = {{"x", x}, {"y", y}, {"width", width}, {"height", height}};
    return answer_of(run("desktop_screenshot", args));
  }

  testing::TempDir dir;
  testing::ScopedEnv env;
  const tools::ToolRegistry registry;
  const desktop::DesktopClient client =
      desktop::DesktopClient::make(std::make_shared<perception::YoloDetector>(), {});
  LookingEnvironment looking;
};

TEST_F(Looking, PerceivingATrackedCaptureStoresPointsThatAClickHitsWhileBothEnginesRunAtOnce) {
  TestWindow w("perceive me", 150, 120, 240, 160);
  const auto [wx, wy] = settled_position(w);
  const Json shot = capture_window(w, 240, 160);
  ASSERT_TRUE(shot.is_object());
  const std::string capture_id = shot["capture"]["capture_id"];

  // Each engine waits for the other to have started: perceiving one after the other would never see it.
  std::atomic<int> started{0};
  std::atomic<bool> text_saw_icons{false}, icons_saw_text{false};
  looking.jobs.text = [&](const fs::path&) -> Result<std::vector<OcrBlock>> {
    ++started;
    text_saw_icons = wait_until([&] { return started.load() == 2; });
    return std::vector<OcrBlock>{{"OK", 10, 10, 60, 20}, {"登录", 100, 60, 50, 30}};
  };
  looking.jobs.icons = [&](const std::shared_ptr<perception::YoloDetector>&, const fs::path&) -> Result<std::vector<Element>> {
    ++started;
    icons_saw_text = wait_until([&] { return started.load() == 2; });
    // Matched by 登录; left over; centred on the image's far corner, which no screen point maps.
    return std::vector<Element>{{95, 55, 60, 40, 0.8F}, {200, 120, 30, 30, 0.5F}, {225, 145, 30, 30, 0.5F}};
  };
  const Json result = answer_of(run("desktop_perceive", {{"image_path", shot["path"]}}));
  EXPECT_TRUE(text_saw_icons);
  EXPECT_TRUE(icons_saw_text);
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["capture_id"], capture_id);
  EXPECT_EQ(result["capture"], shot["capture"]);
  EXPECT_EQ(result["center_coordinate_space"], "image");
  EXPECT_EQ(result["count"], 4);
  EXPECT_EQ(result["ocr_count"], 2);
  EXPECT_EQ(result["yolo_count"], 3);
  const Json& e = result["elements"];
  EXPECT_EQ(e[0].dump(), Json({{"id", 0}, {"element_id", 0}, {"capture_id", capture_id}, {"kind", "text"}, {"text", "OK"},
                               {"rect", {{"x", 10}, {"y", 10}, {"w", 60}, {"h", 20}}}, {"center", {{"x", 40}, {"y", 20}}},
                               {"image_center", {{"x", 40}, {"y", 20}}}, {"screen_center", {{"x", wx + 40}, {"y", wy + 20}}},
                               {"confidence", static_cast<double>(0.95F)}, {"source", "ocr"}})
                             .dump());
  EXPECT_EQ(e[1]["kind"], "button");
  EXPECT_EQ(e[1]["source"], "both");
  EXPECT_EQ(e[1]["confidence"], static_cast<double>((0.85F + 0.8F) * 0.5F));
  EXPECT_EQ(e[2]["kind"], "icon");
  EXPECT_TRUE(e[2]["text"].is_null());
  EXPECT_TRUE(e[3]["screen_center"].is_null());

  // What the mouse tool does with an element: resolve it through the capture, then click there (with
  // xdotool: the process's own input device would outlive the display at exit).
  auto point = client.resolve_capture_element(capture_id, 1);
  ASSERT_TRUE(point) << point.error().to_string();
  EXPECT_EQ(point->second.x, wx + 125);
  EXPECT_EQ(point->second.y, wy + 75);
  EXPECT_EQ(Json({{"x", point->second.x}, {"y", point->second.y}}), e[1]["screen_center"]);
  const std::size_t from = w.log().line_count();
  testing::run_tool("xdotool", {"mousemove", std::to_string(point->second.x), std::to_string(point->second.y), "click", "1"});
  const std::string expected = "button_press 1 " + std::to_string(point->second.x) + " " + std::to_string(point->second.y);
  EXPECT_TRUE(w.log().wait_line([&](const std::string& l) { return l == expected; }, from)) << expected;
  EXPECT_EQ(client.resolve_capture_element(capture_id, 3).error().detail(), "元素不属于该捕获，请使用本次感知返回的 element_id");

  // Perceived again, the capture keeps only the new points.
  looking.jobs.text = [](const fs::path&) -> Result<std::vector<OcrBlock>> { return std::vector<OcrBlock>{{"B", 0, 0, 20, 10}}; };
  looking.jobs.icons = [](const std::shared_ptr<perception::YoloDetector>&, const fs::path&) -> Result<std::vector<Element>> {
    return std::vector<Element>{};
  };
  ASSERT_EQ(answer_of(run("desktop_perceive", {{"image_path", shot["path"]}}))["count"], 1);
  EXPECT_EQ(client.resolve_capture_element(capture_id, 0)->second, (desktop::Point{wx + 10, wy + 5}));
  EXPECT_FALSE(client.resolve_capture_element(capture_id, 1));
}

TEST_F(Looking, UntrackedReplacedSpentAndUnreadableImages) {
  looking.jobs.text = [](const fs::path&) -> Result<std::vector<OcrBlock>> {
    return std::vector<OcrBlock>{{"文字", 1, 1, 8, 8}};
  };
  const fs::path loose = dir.write("loose.png", grey_png(20, 20, 200));
  const Json untracked = answer_of(run("desktop_perceive", {{"image_path", loose.string()}}));
  ASSERT_TRUE(untracked.is_object());
  EXPECT_TRUE(untracked["capture_id"].is_null());
  EXPECT_TRUE(untracked["capture"].is_null());
  EXPECT_TRUE(untracked["elements"][0]["capture_id"].is_null());
  EXPECT_TRUE(untracked["elements"][0]["screen_center"].is_null());
  EXPECT_EQ(untracked["yolo_count"], 0) << "no icon model: no icons, and no failure";
  EXPECT_EQ(untracked["elements"][0]["source"], "ocr");
  EXPECT_EQ(untracked["elements"][0]["kind"], "text");

  // The engines' own failures, and a job that never returned.
  looking.jobs.text = {};
  const std::string no_models = failure_of(run("desktop_perceive", {{"image_path", loose.string()}}));
  EXPECT_TRUE(no_models.starts_with("Tool error: PaddleOCR 失败: ")) << no_models;
  looking.jobs.text = [](const fs::path&) -> Result<std::vector<OcrBlock>> { throw std::runtime_error("engine crashed"); };
  const std::string crashed = failure_of(run("desktop_perceive", {{"image_path", loose.string()}}));
  EXPECT_TRUE(crashed.starts_with("Tool error: OCR 线程崩溃: ")) << crashed;
  EXPECT_NE(crashed.find("engine crashed"), std::string::npos) << crashed;
  looking.jobs.text = [](const fs::path&) -> Result<std::vector<OcrBlock>> {
    return std::vector<OcrBlock>{{"文字", 1, 1, 8, 8}};
  };

  // A capture taken again to the same file while the engines run: the first one is not given points.
  TestWindow w("replace me", 120, 100, 200, 120);
  const fs::path file = dir / "mine.png";
  const Json first = capture_window(w, 100, 80, {{"path", file.string()}});
  ASSERT_TRUE(first.is_object());
  Json second;
  looking.jobs.text = [&](const fs::path&) -> Result<std::vector<OcrBlock>> {
    second = capture_window(w, 100, 80, {{"path", file.string()}});
    return std::vector<OcrBlock>{{"文字", 1, 1, 8, 8}};
  };
  const std::string replaced = failure_of(run("desktop_perceive", {{"image_path", file.string()}}));
  EXPECT_TRUE(replaced == "Tool error: 捕获缓存已过期，请重新截图并感知" ||
              replaced == "Tool error: 截图在感知期间被替换，请重新感知")
      << replaced;
  ASSERT_TRUE(second.is_object());
  EXPECT_FALSE(client.resolve_capture_element(second["capture"]["capture_id"].get<std::string>(), 0));

  ASSERT_TRUE(client.invalidate_captures());
  EXPECT_EQ(failure_of(run("desktop_perceive", {{"image_path", file.string()}})),
            "Tool error: 捕获已过期或已执行，请重新截图并感知");

  EXPECT_TRUE(failure_of(run("desktop_perceive", Json::object())).starts_with("Tool error: 无法读取截图路径: "));
  // A pipe would hold both engines for ever: only regular files are read.
  const fs::path pipe = dir / "pipe.png";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_TRUE(failure_of(run("desktop_perceive", {{"image_path", pipe.string()}})).starts_with("Tool error: 无法读取截图路径: "));
}

// ---- vision ----

class LookingVision : public Looking {
 protected:
  void SetUp() override {
    Looking::SetUp();
    const std::string toml = "model = \"eye\"\n[[providers]]\nname = \"seg\"\nprovider_type = \"custom\"\napi_key = \"k\"\n"
                             "base_url = \"" + server.base_url() + "\"\n[[providers.models]]\nid = \"eye\"\nsupports_vision = true\n";
    looking.config = std::make_shared<const config::ConfigSource>(config::ConfigLocation(dir.write("providers.toml", toml)));
  }
  // The content parts of the last request's only message.
  Json last_content() const { return Json::parse(server.requests().back().body)["messages"][0]["content"]; }

  testing::MockModelServer server;
};

// A 2 × 1 24-bit BMP: one red pixel, one blue.
std::string two_pixel_bmp() {
  std::string b = "BM";
  const auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff)); };
  const auto u16 = [&](std::uint16_t v) { b.push_back(static_cast<char>(v & 0xff)); b.push_back(static_cast<char>(v >> 8)); };
  u32(62), u32(0), u32(54), u32(40), u32(2), u32(1), u16(1), u16(24), u32(0), u32(8), u32(2835), u32(2835), u32(0), u32(0);
  b += std::string("\x00\x00\xff\xff\x00\x00\x00\x00", 8);
  return b;
}

TEST_F(LookingVision, SendsPngFilesAsTheyAreAndEverythingElseAsPng) {
  testing::MockAnswer answer;
  answer.text = {"屏幕上", "的字"};
  server.set_fallback(testing::WireProtocol::ChatCompletions, testing::MockReply::sse(testing::chat_completions_sse(answer)));

  const std::string png = grey_png(3, 2, 90);
  const fs::path shot = dir.write("SHOT.PNG", png);
  const auto outcome = run("desktop_vision", {{"image_path", shot.string()}, {"prompt", ""}});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome->output, R"(success: true
result: {"text":"屏幕上的字","engine":"vision"})");
  EXPECT_EQ(last_content()[0]["text"], llm::vision::kDefaultVisionPrompt);
  EXPECT_EQ(last_content()[1]["image_url"]["url"], "data:image/png;base64," + text::base64_encode(png));

  // Named as the screenshot names a file of the home.
  env.set("HOME", dir.path().string());
  ASSERT_TRUE(run("desktop_vision", {{"image_path", "~/SHOT.PNG"}})) << "~/SHOT.PNG";
  EXPECT_EQ(last_content()[1]["image_url"]["url"], "data:image/png;base64," + text::base64_encode(png));

  ASSERT_TRUE(run("desktop_vision", {{"image_path", dir.write("shot.bmp", two_pixel_bmp()).string()}, {"prompt", "布局？"}}));
  EXPECT_EQ(last_content()[0]["text"], "布局？");
  const std::string url = last_content()[1]["image_url"]["url"];
  ASSERT_TRUE(url.starts_with("data:image/png;base64,"));
  // The BMP went out re-encoded: the payload is a PNG of its two pixels.
  const std::size_t sent = server.request_count();

  // A text file named .png is no picture: it is refused instead of uploaded.
  const std::string fake = failure_of(run("desktop_vision", {{"image_path", dir.write("notes.png", "just text").string()}}));
  EXPECT_TRUE(fake.starts_with("Tool error: 解析图片失败: ")) << fake;
  EXPECT_TRUE(failure_of(run("desktop_vision", {{"image_path", (dir / "gone.png").string()}})).starts_with("Tool error: 读取图片失败: "));
  EXPECT_TRUE(failure_of(run("desktop_vision", {{"image_path", dir.write("a.txt", "plain").string()}})).starts_with("Tool error: 解析图片失败: "));
  EXPECT_EQ(server.request_count(), sent);
}

TEST_F(LookingVision, TheImageGoesOutInTheShapeOfEachWire) {
  const std::string png = grey_png(2, 2, 40);
  const fs::path shot = dir.write("shot.png", png);
  const std::string payload = text::base64_encode(png);
  struct Case {
    testing::WireProtocol protocol;
    std::string kind;
    std::string transport;
  };
  for (const auto& c : {Case{testing::WireProtocol::ChatCompletions, "openai", ""},
                        Case{testing::WireProtocol::Responses, "custom", "transport = \"responses\"\n"},
                        Case{testing::WireProtocol::Messages, "anthropic", ""}}) {
    SCOPED_TRACE(c.kind + c.transport);
    const std::string toml = "model = \"eye\"\n[[providers]]\nname = \"seg\"\nprovider_type = \"" + c.kind +
                             "\"\napi_key = \"k\"\nbase_url = \"" + server.base_url() +
                             "\"\n[[providers.models]]\nid = \"eye\"\nsupports_vision = true\n" + c.transport;
    looking.config = std::make_shared<const config::ConfigSource>(config::ConfigLocation(dir.write("wire.toml", toml)));
    testing::MockAnswer answer;
    answer.text = {"看到了"};
    server.push(c.protocol, testing::MockReply::sse(testing::sse_body(c.protocol, answer)));
    EXPECT_EQ(answer_of(run("desktop_vision", {{"image_path", shot.string()}, {"prompt", "说明"}})),
              Json({{"text", "看到了"}, {"engine", "vision"}}));
    const Json body = Json::parse(server.requests().back().body);
    if (c.protocol == testing::WireProtocol::Messages) {
      EXPECT_EQ(body["messages"][0]["content"][0],
                Json({{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", payload}}}}));
      EXPECT_EQ(body["messages"][0]["content"][1]["text"], "说明");
    } else if (c.protocol == testing::WireProtocol::Responses) {
      EXPECT_EQ(body["input"][0]["content"][0]["text"], "说明");
      EXPECT_EQ(body["input"][0]["content"][1]["image_url"], "data:image/png;base64," + payload);
    } else {
      EXPECT_EQ(body["messages"][0]["content"][0]["text"], "说明");
      EXPECT_EQ(body["messages"][0]["content"][1],
                Json({{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + payload}, {"detail", "high"}}}}));
    }
  }
}

TEST_F(LookingVision, ALimitStopsTheRequestToAStalledServerInEveryWire) {
  looking.limits.vision = std::chrono::milliseconds(300);
  const fs::path shot = dir.write("shot.png", grey_png(2, 2, 10));
  struct Case {
    testing::WireProtocol protocol;
    std::string kind;
    std::string transport;
  };
  for (const auto& c : {Case{testing::WireProtocol::ChatCompletions, "custom", ""},
                        Case{testing::WireProtocol::Responses, "custom", "transport = \"responses\"\n"},
                        Case{testing::WireProtocol::Messages, "anthropic", ""}}) {
    SCOPED_TRACE(c.kind + c.transport);
    const std::string toml = "model = \"eye\"\n[[providers]]\nname = \"seg\"\nprovider_type = \"" + c.kind +
                             "\"\napi_key = \"k\"\nbase_url = \"" + server.base_url() +
                             "\"\n[[providers.models]]\nid = \"eye\"\nsupports_vision = true\n" + c.transport;
    looking.config = std::make_shared<const config::ConfigSource>(config::ConfigLocation(dir.write("stalled.toml", toml)));
    testing::MockReply stalled = testing::MockReply::sse(testing::sse_body(c.protocol, testing::MockAnswer{}));
    stalled.head_delay = std::chrono::seconds(60);
    server.push(c.protocol, std::move(stalled));
    const std::size_t before = server.request_count();
    EXPECT_EQ(failure_of(run("desktop_vision", {{"image_path", shot.string()}})), "Tool error: 视觉模型超时（120秒）");
    EXPECT_EQ(server.request_count(), before + 1) << "the request was sent before the limit stopped it";
  }
}

TEST_F(LookingVision, NothingIsSentWhenTheModelCannotBeChosen) {
  looking.config = std::make_shared<const config::ConfigSource>(config::ConfigLocation(dir.write(
      "blind.toml", "model = \"eye\"\n[[providers]]\nname = \"seg\"\nprovider_type = \"custom\"\napi_key = \"k\"\nbase_url = \"" +
                        server.base_url() + "\"\n[[providers.models]]\nid = \"eye\"\n")));
  const std::string text = failure_of(run("desktop_vision", {{"image_path", dir.write("s.png", grey_png(2, 2, 1)).string()}}));
  EXPECT_TRUE(text.starts_with("Tool error: 图像理解不可用：当前 Leader 模型（eye）不支持视觉输入")) << text;
  EXPECT_EQ(llm::vision::classify_vision_error_text(text), llm::vision::VisionErrorKind::Other);
  EXPECT_EQ(server.request_count(), 0u);
}

// ---- searches ----

TEST_F(Looking, AnAbandonedSearchFailsWithItsTimeOutTextAndIsToldToStop) {
  BlockingPool pool(2);
  std::atomic<bool> saw_stop{false};
  const auto slow = run_search_job(pool, "find_color", std::chrono::milliseconds(50), [&](std::stop_token stop) -> Result<Json> {
    saw_stop = wait_until([&] { return stop.stop_requested(); });
    return Json::object();
  });
  EXPECT_EQ(slow.error(), "find_color 超时（30秒）");
  EXPECT_TRUE(wait_until([&] { return saw_stop.load(); }));
  const auto thrown = run_search_job(pool, "find_text", std::chrono::seconds(20), [](std::stop_token) -> Result<Json> {
    throw std::runtime_error("boom");
  });
  EXPECT_TRUE(thrown.error().starts_with("find_text 线程异常: ")) << thrown.error();
  // A search that fails is no crashed job: its own error is the call's.
  EXPECT_EQ(failure_of(run("desktop_find_multi_color", {{"offsets", "1|1|FFFFFF"}})), "Tool error: invalid anchor color");

  // The real searches look at the token once per row: a stopped one scans nothing and says it was stopped.
  std::stop_source stopped;
  stopped.request_stop();
  const std::vector<std::uint8_t> black(std::size_t{400} * 300 * 3, 0);
  EXPECT_EQ(desktop::vision::find_color(black, 400, 300, "000000", {}, "left_top", stopped.get_token())["found"], false);
  EXPECT_EQ(desktop::vision::find_color(black, 400, 300, "000000")["found"], true);
  const desktop::RgbaImage frame(400, 300);
  const desktop::RgbaImage tmpl(8, 8);
  EXPECT_TRUE(desktop::locate::Locator().match(frame, tmpl).matched);
  EXPECT_FALSE(desktop::locate::Locator().match(frame, tmpl, stopped.get_token()).matched);
  const auto cancelled = client.find_color(nullptr, "000000", std::nullopt, stopped.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().to_string(), VelkorError(AgentError::cancelled()).to_string());
}

TEST_F(Looking, SearchesAnswerInScreenCoordinates) {
  TestWindow w("search me", 200, 150, 240, 160);
  const auto [wx, wy] = settled_position(w);
  const auto found = [&](const Json& args) {
    const auto outcome = run("desktop_find_color", args);
    EXPECT_TRUE(outcome) << outcome.error();
    return outcome ? Json::parse(*outcome->output) : Json(nullptr);
  };
  // The whole screen is captured from its own corner: the first red pixel is the window's first.
  Json whole;
  EXPECT_TRUE(wait_until([&] {
    whole = found({{"color", "FF0000-020202"}, {"region", {{"x", 100}, {"y", 50}}}});
    return whole["found"] == true && whole["x"] == wx && whole["y"] == wy;
  })) << whole.dump().substr(0, 200);
  const Json inside = found({{"color", "0000FF"}, {"region", {{"x", wx + 10}, {"y", wy + 90}, {"width", 60}, {"height", 40}}}});
  EXPECT_EQ(inside["x"], wx + 10);
  EXPECT_EQ(inside["y"], wy + 90);
  EXPECT_EQ(inside["matches"].size(), 1000u);
  EXPECT_EQ(inside["truncated"], true);

  const auto multi = run("desktop_find_multi_color", {{"anchor", "FF0000"}, {"offsets", "0|85|0000FF"}, {"min_match_ratio", 1}});
  ASSERT_TRUE(multi) << multi.error();
  const Json m = Json::parse(*multi->output);
  EXPECT_EQ(m["found"], true);
  EXPECT_EQ(m["x"], wx);
  EXPECT_EQ(m["y"], wy);

  // Template files are read as the file tools read them: a pipe is unreadable, not a hang.
  const fs::path pipe = dir / "template.png";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto image = run("desktop_find_image", {{"template_path", pipe.string()}});
  ASSERT_TRUE(image) << image.error();
  const Json answer = Json::parse(*image->output);
  EXPECT_EQ(answer["diagnostic"], "template file not found or unreadable");
  EXPECT_EQ(answer["template"], "template");
}

// What the model reads of a template match: its confidence with four decimals, as written in the output
// text, not the widened 32-bit value with its tail of binary digits.
TEST_F(Looking, AnImageMatchNamesItsConfidenceWithFourDecimals) {
  TestWindow w("near red", 240, 190, 240, 160);
  const auto [wx, wy] = settled_position(w);
  // Five below the red quadrant's red on one channel: a mean difference of 5/3 everywhere in the quadrant.
  std::vector<std::uint8_t> rgba(std::size_t{20} * 20 * 4, 0);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 250;
    rgba[i + 3] = 255;
  }
  const fs::path near_red = dir / "near_red.png";
  {
    std::ofstream out(near_red, std::ios::binary);
    out << imaging::encode_png_rgba(20, 20, rgba).value();
  }
  const Json region = {{"x", wx}, {"y", wy}, {"width", 120}, {"height", 80}};
  std::string text;
  Json answer;
  EXPECT_TRUE(wait_until([&] {
    const auto outcome = run("desktop_find_image", {{"template_path", near_red.string()}, {"region", region}});
    if (!outcome || !outcome->output) return false;
    text = *outcome->output;
    answer = Json::parse(text);
    return answer["found"] == true;
  })) << text;
  ASSERT_TRUE(answer["confidence"].is_number_float()) << text;
  const double confidence = answer["confidence"].get<double>();
  EXPECT_GT(confidence, 0.9);
  EXPECT_LT(confidence, 1.0);
  EXPECT_EQ(confidence, std::round(confidence * 10000) / 10000) << text;
  EXPECT_NE(text.find("\"confidence\": " + Json(confidence).dump() + ","), std::string::npos) << text;
  EXPECT_LE(Json(confidence).dump().size(), 6u) << text;
  EXPECT_EQ(answer["template"], "near_red");
}

// A template cut with the screenshot tool under a name in the home ("~", $HOME) is found again by the name
// the model gave it, as perception and the vision tool find such a shot.
TEST_F(Looking, ATemplateSavedInTheHomeIsFoundByItsHomeName) {
  const fs::path home = dir / "home";
  fs::create_directories(home);
  env.set("HOME", home.string());
  TestWindow w("template", 260, 210, 240, 160);
  const auto [wx, wy] = settled_position(w);
  // The middle of the window, where its four colours meet: found in one place only.
  const Json shot = answer_of(run("desktop_screenshot", {{"path", "~/templates/corner.png"},
                                                         {"region", {{"x", wx + 100}, {"y", wy + 60}, {"width", 40}, {"height", 40}}}}));
  ASSERT_TRUE(shot.is_object()) << shot.dump();
  ASSERT_EQ(fs::path(shot["path"].get<std::string>()), home / "templates" / "corner.png");
  const Json region = {{"x", wx}, {"y", wy}, {"width", 240}, {"height", 160}};
  for (const std::string named : {"~/templates/corner.png", "$HOME/templates/corner.png"}) {
    const auto outcome = run("desktop_find_image", {{"template_path", named}, {"region", region}});
    ASSERT_TRUE(outcome) << outcome.error();
    const Json answer = Json::parse(*outcome->output);
    EXPECT_EQ(answer["found"], true) << named << ": " << *outcome->output;
    EXPECT_EQ(answer["x"], wx + 100) << named;
    EXPECT_EQ(answer["y"], wy + 60) << named;
    EXPECT_EQ(answer["template"], "corner") << named;
  }
}

TEST_F(Looking, APatternSearchWithoutARatioNeedsTheShareItsSchemaShows) {
  TestWindow w("pattern", 220, 170, 240, 160);
  const auto [wx, wy] = settled_position(w);
  // The default the model is shown.
  Json schema_default;
  for (const auto& tool : desktop_tool_schemas()) {
    if (tool.function.name == "desktop_find_multi_color") {
      schema_default = tool.function.parameters["properties"]["min_match_ratio"]["default"];
    }
  }
  ASSERT_TRUE(schema_default.is_number()) << schema_default.dump();
  // Five of the six points hold at the red quadrant's corner (the sixth, 125 px right, is green, not white):
  // a share of 0.83, between the schema's default and 0.9.
  const std::string offsets = "1|0|FF0000,2|0|FF0000,3|0|FF0000,4|0|FF0000,0|85|0000FF,125|0|FFFFFF";
  const auto search = [&](Json args) {
    args["anchor"] = "FF0000";
    args["offsets"] = offsets;
    const auto outcome = run("desktop_find_multi_color", args);
    EXPECT_TRUE(outcome) << outcome.error();
    return outcome ? Json::parse(*outcome->output) : Json(nullptr);
  };
  Json left_out;
  EXPECT_TRUE(wait_until([&] {
    left_out = search(Json::object());
    return left_out["found"] == true && left_out["x"] == wx && left_out["y"] == wy;
  })) << left_out.dump() << " with the window at " << wx << "," << wy;
  EXPECT_EQ(left_out["match_ratio"], 0.8333);
  EXPECT_EQ(search({{"min_match_ratio", schema_default}}), left_out);
  EXPECT_EQ(search({{"min_match_ratio", 0.9}})["found"], false);
}

// ---- the wait ----

TEST_F(Looking, TheWaitPollsOnItsClockWithinItsBounds) {
  TestWindow w("wait on me", 260, 180, 240, 160);
  const auto [wx, wy] = settled_position(w);
  const Json still = {{"x", wx + 130}, {"y", wy + 90}, {"width", 30}, {"height", 30}};  // inside the white quadrant
  testing::FakeClock clock;
  looking.clock = &clock;
  const auto answer = [&](Json args) {
    args["region"] = still;
    return answer_of(run("desktop_wait_for", args));
  };
  struct Case {
    Json args;
    Json expected;
  };
  const Json region = {{"x", wx + 130}, {"y", wy + 90}};
  const Case cases[] = {
      {{{"condition", "stable"}}, {{"met", true}, {"condition", "stable"}, {"polls", 4}, {"stable_ms", 500}, {"region", region}}},
      {{{"condition", "stable"}, {"stable_ms", 100}},
       {{"met", true}, {"condition", "stable"}, {"polls", 2}, {"stable_ms", 200}, {"region", region}}},
      {{{"condition", "change"}, {"timeout_ms", 1000}},
       {{"met", false}, {"condition", "change"}, {"polls", 6}, {"timeout_ms", 1000}}},
      {{{"condition", "change"}, {"timeout_ms", "5000"}, {"interval_ms", 1000}},
       {{"met", false}, {"condition", "change"}, {"polls", 11}, {"timeout_ms", 10000}}},
      {{{"condition", "change"}, {"timeout_ms", 5000.5}, {"interval_ms", 10}, {"stable_ms", -1}},
       {{"met", false}, {"condition", "change"}, {"polls", 201}, {"timeout_ms", 10000}}},
      {{{"condition", "color"}, {"color", "FFFFFF"}, {"timeout_ms", 300000}},
       {{"met", true}, {"condition", "color"}, {"polls", 1}, {"x", wx + 130}, {"y", wy + 90}}},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.args).dump(), c.expected.dump()) << c.args.dump();
  // A region without a size watches the whole screen and still reports where it was told to look.
  EXPECT_EQ(answer_of(run("desktop_wait_for", {{"condition", "stable"}, {"region", {{"x", 10}, {"y", 20}}}}))["region"],
            Json({{"x", 10}, {"y", 20}}));

  for (const Json& timeout : {Json(0), Json(300001)}) {
    EXPECT_EQ(failure_of(run("desktop_wait_for", {{"timeout_ms", timeout}})), "wait_for timeout_ms 必须在 1-300000 之间");
  }
  // The model is told which conditions there are; a condition in another case, or an empty one, is none of them.
  for (const std::string condition : {"Change", ""}) {
    EXPECT_EQ(failure_of(run("desktop_wait_for", {{"condition", condition}, {"region", still}})),
              "Tool error: 未知 wait_for condition: " + condition + "（change / stable / color）");
  }
  EXPECT_EQ(failure_of(run("desktop_wait_for", {{"condition", "color"}, {"region", still}})),
            "Tool error: wait_for condition=color 需要 color 参数");

  // A colour that appears: the window is repainted once the wait has polled.
  const int slept = clock.sleeps();
  auto waiting = std::async(std::launch::async, [&] {
    return answer({{"condition", "color"}, {"color", "00FFFF"}, {"timeout_ms", 300000}, {"interval_ms", 50}});
  });
  ASSERT_TRUE(wait_until([&] { return clock.sleeps() > slept; }));
  const std::size_t from = w.log().line_count();
  w.log().send("fill 00ffff");
  ASSERT_TRUE(w.log().wait_line([](const std::string& l) { return l.starts_with("painted"); }, from));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const Json appeared = waiting.get();
  EXPECT_EQ(appeared["met"], true);
  EXPECT_GT(appeared["polls"].get<int>(), 1);
  EXPECT_EQ(appeared["x"], wx + 130);
}

TEST_F(Looking, TheOuterLimitEndsAWaitThatSleepsPastIt) {
  looking.limits.wait_grace = std::chrono::milliseconds(100);
  const auto outcome = run("desktop_wait_for", {{"condition", "change"},
                                               {"region", {{"x", 0}, {"y", 0}, {"width", 8}, {"height", 8}}},
                                               {"timeout_ms", 50},
                                               {"interval_ms", 60000}});
  EXPECT_EQ(failure_of(outcome), "wait_for 执行超时（内部上限 50 ms）");
}

}  // namespace
}  // namespace velkor::desktop_tools
