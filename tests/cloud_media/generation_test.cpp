// The generation layer against a loopback server speaking the service's paths: target resolution, the
// request body, the reply check, downloads with the address guard and the cap, the client cache, and the
// image_generate and video_generate tools end to end with real media payloads.

#include "cloud_media/generation.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "cloud_media/generation_tools.hpp"
#include "core/bounded_json.hpp"
#include "media_fixtures.hpp"
#include "net/http_client.hpp"
#include "support/fake_clock.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"
#include "support/tiny_proxy.hpp"

namespace velkor::tools::builtin::generation {
namespace {

using config::GenerationKind;
using config::ModelEntry;
using config::ModelRegistry;
using config::ProviderConfig;
using velkor::testing::FakeClock;
using velkor::testing::HttpServer;
using velkor::testing::ReceivedRequest;
using velkor::testing::TempDir;

// The flag decides whether a model can be picked for image generation and whether it is listed as
// a candidate; video generation accepts entries without it.
ModelEntry entry(std::string id, bool image) {
  ModelEntry e;
  e.id = std::move(id);
  e.supports_image_generation = image;
  return e;
}

// The default key is usable, so a test passes one only when the key is the subject. The type
// matters where the base is empty: Minimax then has a default root, while Custom is refused.
ProviderConfig segment(std::string name, std::string base, std::vector<ModelEntry> models,
                       std::string key = "sk-test", ProviderKind type = ProviderKind::Custom) {
  ProviderConfig p;
  p.name = std::move(name);
  p.provider_type = type;
  p.api_key = std::move(key);
  p.base_url = std::move(base);
  p.models = std::move(models);
  return p;
}

// The providers go in before build_alias_map() so that it sees them. Capabilities stay empty,
// which leaves each test to bind what it needs.
ModelRegistry registry_of(std::vector<ProviderConfig> providers) {
  ModelRegistry r;
  r.providers = std::move(providers);
  r.build_alias_map();
  return r;
}

TEST(GenerationTarget, ResolutionTable) {
  // image-01 exists in both alpha and beta to provoke ambiguity, plain and video-x lack the image
  // flag, gamma and delta have no base but differ in type, and nokey has a key made of blanks.
  ModelRegistry r = registry_of({
      segment("alpha", " https://a.example/v1/// ", {entry("image-01", true), entry("plain", false)}),
      segment("beta", "https://b.example/v1", {entry("image-01", true), entry("video-x", false)}),
      segment("gamma", "", {entry("mm", true)}, "k", ProviderKind::Minimax),
      segment("delta", "", {entry("dd", true)}),
      segment("nokey", "https://n.example", {entry("nk", true)}, "   "),
  });
  struct Case {
    std::string name;
    GenerationKind kind;
    std::string bound_model, bound_provider;
    std::optional<std::string> provider, model;
    std::optional<GenTarget> target;
    std::string error_head;  // the error starts with this when no target
  };
  // An explicit model without a provider is looked up under the bound provider: with beta bound,
  // mm is reported missing although gamma has it. With nothing bound the search spans the
  // segments, and two hits are an error, not a first match. A binding whose model is gone is
  // reported even if the explicit pair would resolve.
  const std::vector<Case> cases = {
      {"binding", GenerationKind::Video, "video-x", "beta", {}, {}, GenTarget{"sk-test", "https://b.example/v1", "video-x"}, ""},
      {"explicit pair", GenerationKind::Image, "", "", "alpha", "image-01",
       GenTarget{"sk-test", "https://a.example/v1", "image-01"}, ""},
      {"blank provider is none", GenerationKind::Image, "", "", "  ", "image-01", std::nullopt,
       "图片生成模型 image-01 在多个服务商下重名（alpha、beta），无法确定用哪个。"},
      {"ambiguous", GenerationKind::Image, "", "", {}, " image-01 ", std::nullopt,
       "图片生成模型 image-01 在多个服务商下重名（alpha、beta）"},
      {"unbound", GenerationKind::Image, "", "", {}, {}, std::nullopt, "未绑定图片生成能力。\n"},
      {"filter drops entries without the flag", GenerationKind::Image, "", "", {}, "plain", std::nullopt,
       "未找到图片生成模型 plain。"},
      {"video accepts any entry", GenerationKind::Video, "", "", {}, "plain", GenTarget{"sk-test", "https://a.example/v1", "plain"}, ""},
      {"explicit model in the bound segment", GenerationKind::Image, "image-01", "beta", {}, "mm", std::nullopt,
       "未找到图片生成模型 beta/mm：该服务商下没有这个模型条目。\n未找到图片生成模型 mm。"},
      {"minimax default root", GenerationKind::Image, "", "", "gamma", "mm", GenTarget{"k", std::string(kMinimaxApiRoot), "mm"}, ""},
      {"no base on another type", GenerationKind::Image, "", "", "delta", "dd", std::nullopt,
       "服务商 'delta' 未配置 base_url，且其协议类型不是 MiniMax"},
      {"blank key", GenerationKind::Image, "", "", "nokey", "nk", std::nullopt, "服务商 'nokey' 未配置 api_key"},
      {"vanished binding wins over an explicit pair", GenerationKind::Image, "gone", "alpha", "alpha", "image-01",
       std::nullopt, "已绑定的图片生成模型 alpha/gone 在模型配置中已不存在"},
  };
  for (const Case& c : cases) {
    // Each row binds on its own copy and the references below point into that copy, so r keeps its
    // empty bindings for the next row.
    ModelRegistry reg = r;
    auto& model = c.kind == GenerationKind::Image ? reg.capabilities.image_generation : reg.capabilities.video_generation;
    auto& provider =
        c.kind == GenerationKind::Image ? reg.capabilities.image_generation_provider : reg.capabilities.video_generation_provider;
    model = c.bound_model;
    provider = c.bound_provider;
    // A missing value stays nullopt, while a blank string reaches the resolver as given, which the
    // blank provider row needs. The views point into the row, which outlives the call.
    const auto opt = [](const std::optional<std::string>& s) {
      return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    auto got = resolve_generation_target(reg, c.kind, opt(c.provider), opt(c.model));
    if (c.target) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.target) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().starts_with(c.error_head)) << c.name << ": " << got.error();
    }
  }
}

TEST(GenerationTarget, UnboundTextListsCandidates) {
  // Registered as b then a, but listed as a/img then b/img, so the order comes from the names and
  // not from the registry. txt lacks the image flag and is neither listed nor counted, hence 2.
  const ModelRegistry r = registry_of({segment("b", "https://b", {entry("img", true), entry("txt", false)}),
                                       segment("a", "https://a", {entry("img", true)})});
  EXPECT_EQ(unbound_error(r, GenerationKind::Image, std::nullopt),
            "未绑定图片生成能力。\n请去模型界面 → 图像音频模型 → 图片生成 绑定一个生成模型（绑定会同时记录模型与服务商归属）。"
            "\n可绑定的候选（2 个）：a/img、b/img");
  // A requested model changes the first line and adds a line of its own, and a registry without
  // candidates gets advice on declaring the ability where the list would be.
  EXPECT_EQ(unbound_error(registry_of({}), GenerationKind::Video, "v"),
            "未找到视频生成模型 v。\n请去模型界面 → 图像音频模型 → 视频生成 绑定一个生成模型（绑定会同时记录模型与服务商归属）。"
            "\n当前指定的模型 v 不在注册表中，或未声明生成能力。"
            "\n当前注册表中还没有模型声明「视频生成」能力：请在模型列表里为可生成的模型打开「图像生成」声明后再绑定。");
}

TEST(GenerationTarget, KeyIsTrimmedAndControlCharactersRefused) {
  // Trimming takes the blank and the line end off the outside of the key. A line break in the
  // middle cannot be trimmed away and would open a second header line, so the whole target is
  // refused.
  auto ok = target_from(segment("s", "https://x", {}, " sk-abc\r\n"), "m");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->api_key, "sk-abc");
  auto bad = target_from(segment("s", "https://x", {}, "sk-a\nInjected: 1"), "m");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().find("sk-a"), std::string::npos) << "the key never reaches a message";
}

TEST(GenerationBody, MergeKeepsParamsOrder) {
  // Keys that the params already hold are overwritten where they stand, and missing ones are
  // appended, model before prompt. The caller's own model and prompt values never win.
  auto body = merge_request_body(Json::parse(R"({"model":"x","prompt":"y","n":2})"), "image-01", "cat");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->dump(), R"({"model":"image-01","prompt":"cat","n":2})");
  body = merge_request_body(Json::parse(R"({"n":2})"), "m", "p");
  EXPECT_EQ(body->dump(), R"({"n":2,"model":"m","prompt":"p"})");
  EXPECT_EQ(merge_request_body(std::nullopt, "m", "p")->dump(), R"({"model":"m","prompt":"p"})");
  // Absent params are fine, but an explicit JSON null is refused just like a string, since only an
  // object can be merged into.
  for (const Json& bad : {Json(nullptr), Json("text")}) {
    EXPECT_EQ(merge_request_body(bad, "m", "p").error(), "params must be a JSON object");
  }
}

TEST(GenerationReply, CheckTable) {
  const std::string html = "<html>" + std::string(600, 'x') + "</html>";
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: accepted
  };
  // The HTTP status is judged first, so a failing one quotes the body, here 500 of 613 characters.
  // With status 200 only a nonzero integer status_code is an error: 1.5, the string "7" and a
  // reply without base_resp pass. A missing status_msg leaves an empty text, hence the two blanks
  // before (u).
  const std::vector<Case> cases = {
      {502, html, "MiniMax API HTTP 502 Bad Gateway (u): " + html.substr(0, 500)},
      {401, R"({"error":"bad key"})", R"(MiniMax API HTTP 401 Unauthorized (u): {"error":"bad key"})"},
      {200, R"({"base_resp":{"status_code":1004,"status_msg":"auth failed"}})", "MiniMax API error (status_code=1004): auth failed (u)"},
      {200, R"({"base_resp":{"status_code":2013}})", "MiniMax API error (status_code=2013):  (u)"},
      {200, R"({"base_resp":{"status_code":0,"status_msg":"ok"}})", ""},
      {200, R"({"base_resp":{"status_code":1.5}})", ""},
      {200, R"({"base_resp":{"status_code":"7"}})", ""},
      {200, "[1,2]", ""},
  };
  for (const Case& c : cases) {
    auto got = parse_response(c.status, c.body, "u");
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.body << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error(), c.error);
    }
  }
  auto not_json = parse_response(200, "<html>", "u");
  ASSERT_FALSE(not_json);
  // The parser's own wording is not checked, only the fixed text ahead of it and the quoted body
  // after it.
  EXPECT_TRUE(not_json.error().starts_with("MiniMax 响应非 JSON (u): ")) << not_json.error();
  EXPECT_TRUE(not_json.error().ends_with(" — body: <html>"));
  // 100,000 nested arrays are valid JSON, but could exhaust the stack of a recursive reader, so
  // the depth has to be limited.
  auto deep = parse_response(200, std::string(100'000, '[') + std::string(100'000, ']'), "u");
  EXPECT_FALSE(deep) << "a deep reply is refused by the bounded reader";
}

TEST(GenerationClient, CacheKeepsAClientForUnderAMinute) {
  FakeClock clock;
  AgentCache cache(clock);
  const auto first = cache.get_agent();
  // The age limit is exclusive: at 59 s the same client comes back, at exactly 60 s a new one is
  // made. The last check shows that the replacement is cached in its turn.
  clock.advance(std::chrono::seconds(59));
  EXPECT_EQ(cache.get_agent(), first);
  clock.advance(std::chrono::seconds(1));
  const auto second = cache.get_agent();
  EXPECT_NE(second, first);
  EXPECT_EQ(cache.get_agent(), second);
}

TEST(GenerationFiles, SameNameTwiceGetsACounter) {
  TempDir dir;
  auto a = write_new_file(dir / "image_x_0.jpg", "one");
  // An existing file is not overwritten. The counter goes between stem and extension, so the type
  // still shows in the name, and callers must use the returned path because it can differ from the
  // requested one.
  auto b = write_new_file(dir / "image_x_0.jpg", "two");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->path, dir / "image_x_0.jpg");
  EXPECT_EQ(b->path, dir / "image_x_0_1.jpg");
  EXPECT_EQ(velkor::testing::read_bytes(a->path), "one");
  EXPECT_EQ(velkor::testing::read_bytes(b->path), "two");
}

TEST(GenerationFiles, TimestampShape) {
  // The wall time ends in 42 ms, padded to three digits as _042. The 19 characters are 8, an
  // underscore, 6, an underscore and 3; the date and time values themselves are not checked.
  FakeClock clock(Clock::Wall::time_point(std::chrono::milliseconds(1'700'000'000'042)));
  const std::string stamp = file_timestamp(clock);
  ASSERT_EQ(stamp.size(), 19u) << stamp;
  EXPECT_EQ(stamp.substr(8, 1), "_");
  EXPECT_EQ(stamp.substr(15), "_042");
}

// A service on loopback and the services that reach it.
struct Service {
  HttpServer server;
  TempDir out;
  FakeClock clock;
  // Holds a pointer to clock and lambdas that capture this, so a Service must stay where it was
  // built. It is declared after the server, the directory and the clock and is therefore destroyed
  // before them.
  GenerationServices services;
  ModelRegistry registry;

  // Registers a single Minimax segment that points at the server and binds the given kind to it.
  // The key has a leading blank and a line end, so each service call made through it also depends
  // on trimming.
  explicit Service(std::string model, GenerationKind kind = GenerationKind::Image, std::string base_suffix = "/v1") {
    registry = registry_of({segment("mm", server.url(base_suffix), {entry(model, true)}, " sk-secret\n",
                                    ProviderKind::Minimax)});
    (kind == GenerationKind::Image ? registry.capabilities.image_generation : registry.capabilities.video_generation) = model;
    (kind == GenerationKind::Image ? registry.capabilities.image_generation_provider
                                   : registry.capabilities.video_generation_provider) = "mm";
    // Hands out the registry as it is at the time of the call, so a test can change it after
    // construction.
    services.load_registry = [this] { return Result<ModelRegistry>(registry); };
    services.agents = std::make_shared<AgentCache>(clock);
    services.clock = &clock;
    services.output_dir = [this] { return GenResult<std::filesystem::path>(out.path()); };
    // The default policy accepts only https and refuses loopback, which would rule out each
    // download from the test server.
    services.downloads.allow_loopback_http = true;
  }
  std::vector<std::filesystem::path> files() const {
    std::vector<std::filesystem::path> found;
    // Directory iteration has no fixed order; sorting makes indexes such as files[0] repeatable.
    for (const auto& e : std::filesystem::directory_iterator(out.path())) found.push_back(e.path());
    std::sort(found.begin(), found.end());
    return found;
  }
};

GenerateArgs prompt_args(const std::string& prompt, std::optional<Json> params = std::nullopt) {
  GenerateArgs a;
  a.prompt = prompt;
  a.params = std::move(params);
  return a;
}

TEST(ImageGenerate, LinksThenBase64SavedWithTheirExtensions) {
  Service s("image-01");
  const std::string png = velkor::testing::make_media(s.out / "src.png", "-f lavfi -i color=red:s=16x16", "-frames:v 1");
  const std::string jpg = velkor::testing::make_media(s.out / "src.jpg", "-f lavfi -i color=blue:s=16x16", "-frames:v 1");
  // The sources were made in the output directory and files() counts whatever lies there, so they
  // are removed once their bytes are in memory.
  std::filesystem::remove(s.out / "src.png");
  std::filesystem::remove(s.out / "src.jpg");
  // The links put the extension to the test: .PNG followed by a query has to end as .png, and the
  // JPEG behind the .gif link has to be saved as .jpg.
  s.server.reply("GET", "/cdn/a.PNG", 200, png);
  s.server.reply("GET", "/cdn/b.gif", 200, jpg);
  // The length macro counts the closing zero byte: 3 input bytes give 5, of which 4 are text. The
  // resize below drops that byte, which would otherwise end up inside the JSON string.
  std::string b64(sodium_base64_ENCODED_LEN(jpg.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(jpg.data()), jpg.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  b64.resize(std::strlen(b64.c_str()));
  // Of the four link entries the empty string and the number are skipped without an error, which
  // leaves two links and one base64 image.
  Json answer = {{"data",
                  {{"image_urls", {s.server.url("/cdn/a.PNG?sig=1"), "", 5, s.server.url("/cdn/b.gif")}},
                   {"image_base64", {"data:image/jpeg;base64," + b64}}}},
                 {"base_resp", {{"status_code", 0}, {"status_msg", "success"}}}};
  s.server.reply("POST", "/v1/image_generation", 200, answer.dump());

  auto result = run_image_generate(s.services, prompt_args("a cat", Json::parse(R"({"n":2,"model":"x"})")));
  ASSERT_TRUE(result) << result.error();
  const auto files = s.files();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_TRUE(result->starts_with("已生成 3 张图像：\n")) << *result;
  EXPECT_EQ(files[0].extension(), ".png");
  EXPECT_EQ(files[1].extension(), ".jpg");
  // The number counts saved images, not positions in the reply: the two links come first, so the
  // base64 image gets 2 although it is entry 0 of its own list.
  EXPECT_TRUE(files[2].filename().string().ends_with("_2.jpg"));
  EXPECT_EQ(velkor::testing::probe_codecs(files[0]), "png");
  EXPECT_EQ(velkor::testing::read_bytes(files[2]), jpg) << "the data URI header is dropped";

  const auto requests = s.server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-secret") << "the key is trimmed";
  // The model from the params is replaced where it stood, after n; prompt is appended, and
  // response_format follows the merged keys.
  EXPECT_EQ(requests[0].body, R"({"n":2,"model":"image-01","prompt":"a cat","response_format":"url"})");
  // A link can lead to a host other than the service, so the key must stay with the service's own
  // paths.
  for (const ReceivedRequest& r : requests) {
    if (r.path.starts_with("/cdn/")) {
      EXPECT_FALSE(r.header("Authorization")) << "downloads carry no key";
    }
  }
}

TEST(ImageGenerate, FailuresTable) {
  struct Case {
    std::string name;
    int status;
    std::string answer;
    std::string error;
  };
  // In the first four rows the HTTP status is 200 and the content is at fault. In the last one the
  // body carries a base_resp code as well, and the HTTP status takes precedence.
  const std::vector<Case> cases = {
      {"no data", 200, R"({"base_resp":{"status_code":0}})", "MiniMax 图像响应缺少 data 字段"},
      {"nothing usable", 200, R"({"data":{"image_urls":["",3]}})",
       "MiniMax 未返回任何图像（data.image_urls 与 data.image_base64 均为空）"},
      {"bad base64", 200, R"({"data":{"image_base64":["@@@"]}})", "image_base64 解码失败: "},
      {"service error", 200, R"({"base_resp":{"status_code":1008,"status_msg":"insufficient balance"}})",
       "MiniMax API error (status_code=1008): insufficient balance ("},
      {"401 JSON", 401, R"({"base_resp":{"status_code":1004}})", "MiniMax API HTTP 401 Unauthorized ("},
  };
  for (const Case& c : cases) {
    Service s("image-01");
    s.server.reply("POST", "/v1/image_generation", c.status, c.answer);
    auto result = run_image_generate(s.services, prompt_args("p"));
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().starts_with(c.error)) << c.name << ": " << result.error();
    // Checked for each row: whatever the failure, the key must not appear in the message and no
    // file may be left.
    EXPECT_EQ(result.error().find("sk-secret"), std::string::npos);
    EXPECT_TRUE(s.files().empty()) << c.name;
  }
}

TEST(ImageGenerate, SecondDownloadMissingKeepsTheFirst) {
  Service s("image-01");
  s.server.reply("GET", "/cdn/one.webp", 200, "RIFF....WEBP");
  // two.png has no route and is answered with 404. The links are fetched in order, so one.webp is
  // already on disk when the call fails; the result reports only the error, and the saved file
  // stays.
  s.server.reply("POST", "/v1/image_generation", 200,
                 Json{{"data", {{"image_urls", {s.server.url("/cdn/one.webp"), s.server.url("/cdn/two.png")}}}}}.dump());
  auto result = run_image_generate(s.services, prompt_args("p"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "下载生成文件失败: HTTP 404 Not Found");
  const auto files = s.files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".webp");
}

TEST(GenerationDownload, RefusalsLeaveNoFile) {
  Service s("image-01");
  // Small enough for the endless body to pass it with its second block, as 2 x 512 = 1024.
  s.services.downloads.max_bytes = 1000;
  s.server.reply("GET", "/empty", 200, "");
  s.server.reply("GET", "/moved", 302, "", {{"Location", "/elsewhere"}});
  // Written by the server's handler while the test thread is busy with the download, hence atomic.
  std::atomic<std::size_t> sent{0};
  // An endless body: the copy must stop at the cap instead of filling the disk.
  s.server.route("GET", "/endless", [&](const ReceivedRequest&, velkor::testing::HttpResponder& out) {
    out.begin_chunked(200, {{"Content-Type", "video/mp4"}});
    const std::string block(512, 'v');
    // Left to run, the loop would send 100,000 x 512 = 51.2 million bytes, which is why the check
    // below takes 50 million as its limit.
    for (int i = 0; i < 100'000 && out.chunk(block); ++i) sent += block.size();
    out.finish();
  });
  GenCall call{.client = std::make_shared<const net::HttpClient>(), .downloads = &s.services.downloads};
  struct Case {
    std::string path;
    std::string error;
  };
  // The redirect of /moved is followed and ends in 404, because /elsewhere has no route. The
  // messages show the address without the query appended below, so the signature in a link stays
  // out of error texts.
  const std::vector<Case> cases = {
      {"/empty", "下载内容为空: " + s.server.url("/empty")},
      {"/moved", "下载生成文件失败: HTTP 404 Not Found"},
      {"/endless", "下载文件超过大小上限 (1000 bytes): " + s.server.url("/endless")},
  };
  for (const Case& c : cases) {
    // One target name serves for all rows, which works because a refused download leaves nothing
    // under it.
    auto got = download_to_file(call, s.server.url(c.path) + "?token=signed", s.out / "f.mp4");
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error(), c.error);
    EXPECT_TRUE(s.files().empty()) << c.path;
  }
  EXPECT_LT(sent.load(), std::size_t{50'000'000}) << "the server was not read to the end";

  DownloadPolicy strict;  // the program's: https only, loopback refused
  // Same client, other policy, so the refusals depend on the policy alone. The http link fails on
  // its scheme; the https link gets past that check and fails on its address.
  GenCall strict_call{.client = call.client, .downloads = &strict};
  auto http = download_to_file(strict_call, s.server.url("/empty"), s.out / "f.mp4");
  ASSERT_FALSE(http);
  EXPECT_TRUE(http.error().starts_with("下载生成文件失败: 只接受 https 下载链接")) << http.error();
  auto loopback = download_to_file(strict_call, "https://127.0.0.1:9/x.mp4", s.out / "f.mp4");
  ASSERT_FALSE(loopback);
  EXPECT_NE(loopback.error().find("SSRF blocked"), std::string::npos) << loopback.error();
}

TEST(GenerationDownload, StoppedRunEndsTheCopyAndRemovesThePart) {
  Service s("Hailuo-2.3", GenerationKind::Video);
  std::stop_source stop;
  s.server.route("GET", "/cdn/slow.mp4", [&](const ReceivedRequest&, velkor::testing::HttpResponder& out) {
    out.begin_chunked(200, {});
    // Some bytes go out before the stop, so the cancellation hits a transfer whose body has begun
    // and not one still waiting for headers.
    out.chunk(std::string(4096, 'v'));
    stop.request_stop();                  // the run is cancelled while the body is on its way
    out.pause(std::chrono::seconds(60));  // woken when the server stops
  });
  GenCall call{.client = std::make_shared<const net::HttpClient>(), .stop = stop.get_token(),
               .downloads = &s.services.downloads};
  // The 30 s allowed below lie well under the 60 s pause, so passing means that the stop token
  // ended the transfer and not the server.
  const auto started = std::chrono::steady_clock::now();
  auto got = download_to_file(call, s.server.url("/cdn/slow.mp4"), s.out / "video.mp4");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("下载生成文件失败: ")) << got.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "the stop ends the transfer";
  EXPECT_TRUE(s.files().empty()) << "no partial file is left";
}

TEST(VideoGenerate, PollingArgumentsTable) {
  struct Case {
    std::string args;
    std::uint64_t interval, timeout;
  };
  // Whole numbers out of range are clamped, the interval to 1 to 60 and the timeout to 30 to 600.
  // Negative numbers, fractions and strings fall back to the defaults 5 and 300 instead: -1 gives
  // 300 and not 30, and 12.5 gives 300 as well.
  const std::vector<Case> cases = {
      {R"({})", 5, 300},
      {R"({"timeout_secs":5,"poll_interval_secs":0})", 1, 30},
      {R"({"timeout_secs":3600,"poll_interval_secs":120})", 60, 600},
      {R"({"timeout_secs":-1,"poll_interval_secs":2.5})", 5, 300},
      {R"({"timeout_secs":12.5,"poll_interval_secs":"3"})", 5, 300},
  };
  for (const Case& c : cases) {
    const VideoPolling p = read_video_polling(Json::parse(c.args));
    EXPECT_EQ(p.poll_interval_secs, c.interval) << c.args;
    EXPECT_EQ(p.timeout_secs, c.timeout) << c.args;
  }
  // The comparison is case-sensitive: the lower-case spelling does not take the v2 route.
  EXPECT_TRUE(uses_v2_route("MiniMax-H3"));
  EXPECT_FALSE(uses_v2_route("Hailuo-2.3"));
  EXPECT_FALSE(uses_v2_route("minimax-h3"));
}

// A task that reports `statuses` in turn (the last one repeats) and then the file of `mp4`.
void serve_task(Service& s, const std::string& create, const std::string& poll, std::vector<Json> answers,
                const std::string& mp4) {
  s.server.reply("POST", create, 200, R"({"task_id":"t-1","base_resp":{"status_code":0}})");
  // The handler outlives this function, and an atomic cannot be copied along with a lambda, so the
  // counter is shared by pointer.
  auto turn = std::make_shared<std::atomic<std::size_t>>(0);
  s.server.route("GET", poll, [answers, turn](const ReceivedRequest&, velkor::testing::HttpResponder& out) {
    // Three answers are given in the order 0, 1, 2, 2 and so on. answers must not be empty,
    // because size() - 1 would wrap around and the index would run past the end.
    const std::size_t i = std::min(turn->fetch_add(1), answers.size() - 1);
    out.respond(200, {{"Content-Type", "application/json"}}, answers[i].dump());
  });
  s.server.reply("GET", "/v1/files/retrieve", 200,
                 Json{{"file", {{"download_url", s.server.url("/cdn/video.mp4?Expires=1")}}}}.dump());
  s.server.reply("GET", "/cdn/video.mp4", 200, mp4);
}

TEST(VideoGenerate, RoutesDownloadARealMp4) {
  TempDir media;
  const std::string mp4 = velkor::testing::make_media(media / "v.mp4", "-f lavfi -i testsrc=size=64x48:rate=5",
                                                      "-t 1 -pix_fmt yuv420p -c:v mpeg4");
  struct Case {
    std::string model, create, poll;
    std::vector<Json> answers;
  };
  // The rows vary where a reply keeps its values: status at the top or under task, file_id beside
  // task or inside it, and success in different letter case. The v2 route also takes the task id
  // in the path, where v1 takes it in the query.
  const std::vector<Case> cases = {
      {"Hailuo-2.3", "/v1/video_generation", "/v1/query/video_generation",
       {Json{{"status", "Queueing"}}, Json{{"task", {{"status", "Processing"}}}},
        Json{{"task", {{"status", "SUCCESS"}}}, {"file_id", "f-9"}}}},
      {"MiniMax-H3", "/v2/video_generation", "/v2/query/video_generation/t-1",
       {Json{{"task", {{"status", "Success"}, {"file_id", "f-9"}}}}}},
  };
  for (const Case& c : cases) {
    Service s(c.model, GenerationKind::Video);
    serve_task(s, c.create, c.poll, c.answers, mp4);
    auto result = run_video_generate(s.services, prompt_args("waves"), VideoPolling{.poll_interval_secs = 2});
    ASSERT_TRUE(result) << c.model << ": " << result.error();
    const auto files = s.files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(*result, "视频生成完成（task_id=t-1）：\n" + files[0].string() + " (" + std::to_string(mp4.size()) + " bytes)");
    EXPECT_NE(velkor::testing::probe_format(files[0]).find("mp4"), std::string::npos);
    EXPECT_EQ(velkor::testing::probe_codecs(files[0]), "mpeg4");
    // The first poll comes without a wait, and a wait follows each unfinished answer: 3 answers
    // cost 2 x 2 = 4 s, 1 answer costs none. This is time on the fake clock, so the test does not
    // really wait.
    EXPECT_EQ(s.clock.total_slept(), std::chrono::seconds(2) * (c.answers.size() - 1)) << c.model;
    const auto requests = s.server.requests();
    // Searched by path because the number of polls ahead of it differs between the rows. The v1
    // path is expected for both models, the one on the v2 route included.
    const auto retrieve = std::find_if(requests.begin(), requests.end(),
                                       [](const ReceivedRequest& r) { return r.path == "/v1/files/retrieve"; });
    ASSERT_NE(retrieve, requests.end());
    EXPECT_EQ(retrieve->target, "/v1/files/retrieve?file_id=f-9");
    if (c.model == "Hailuo-2.3") {
      // requests[0] created the task, so index 1 is the first poll.
      EXPECT_EQ(requests[1].target, "/v1/query/video_generation?task_id=t-1");
    }
  }
}

// A file link that answers with a redirect (a signed storage link does) is followed to the file; each hop
// passes the address guard again, so a redirect into the local network saves nothing.
TEST(VideoGenerate, RedirectedFileLinkIsFollowedThroughTheGuard) {
  TempDir media;
  const std::string mp4 = velkor::testing::make_media(media / "v.mp4", "-f lavfi -i testsrc=size=64x48:rate=5",
                                                      "-t 1 -pix_fmt yuv420p -c:v mpeg4");
  Service s("Hailuo-2.3", GenerationKind::Video);
  serve_task(s, "/v1/video_generation", "/v1/query/video_generation",
             {Json{{"task", {{"status", "Success"}, {"file_id", "f-9"}}}}}, mp4);
  // Gives the retrieve answer again with a link to /signed, which redirects by a relative Location
  // to the /cdn path that serve_task already serves. The relative address has to be resolved
  // against the link's own host.
  s.server.reply("GET", "/v1/files/retrieve", 200,
                 Json{{"file", {{"download_url", s.server.url("/signed/video.mp4?Expires=1")}}}}.dump());
  s.server.reply("GET", "/signed/video.mp4", 302, "", {{"Location", "/cdn/video.mp4?sig=2"}});

  auto result = run_video_generate(s.services, prompt_args("waves"), VideoPolling{.poll_interval_secs = 1});
  ASSERT_TRUE(result) << result.error();
  auto files = s.files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(velkor::testing::read_bytes(files[0]), mp4);
  EXPECT_EQ(velkor::testing::probe_codecs(files[0]), "mpeg4");
  EXPECT_TRUE(result->ends_with(" (" + std::to_string(mp4.size()) + " bytes)")) << *result;

  GenCall call{.client = std::make_shared<const net::HttpClient>(), .downloads = &s.services.downloads};
  // allow_loopback_http opens loopback only, so a hop to a private network address is still
  // blocked. /loop points at itself and runs into the limit of five redirects.
  s.server.reply("GET", "/to-lan", 302, "", {{"Location", "http://10.1.2.3/video.mp4"}});
  s.server.reply("GET", "/loop", 302, "", {{"Location", "/loop"}});
  struct Case {
    std::string path;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{"/to-lan", "下载生成文件失败: SSRF blocked"},
                                         {"/loop", "下载生成文件失败: too many redirects (>5)"}}) {
    auto refused = download_to_file(call, s.server.url(c.path), s.out / "again.mp4");
    ASSERT_FALSE(refused) << c.path;
    EXPECT_TRUE(refused.error().starts_with(c.error)) << refused.error();
    // The one file is the video saved above.
    EXPECT_EQ(s.files().size(), 1u) << c.path << ": no file is made for a refused hop";
  }
}

TEST(VideoGenerate, EndingsTable) {
  struct Case {
    std::string name;
    Json answer;
    std::string error;
  };
  // A file_id under task decides the matter even when empty: the filled one at the top level is
  // not used in its place. Fail is a final status, while Processing keeps the polling going until
  // the timeout, whose message names the 30 s limit and the last status seen.
  const std::vector<Case> cases = {
      {"failed", Json{{"task", {{"status", "Fail"}}}}, "视频生成失败（task_id=t-1，status=Fail）"},
      {"no status", Json{{"task", {{"state", "x"}}}}, "MiniMax 视频轮询响应缺少状态字段"},
      {"empty file id", Json{{"task", {{"status", "success"}, {"file_id", ""}}}, {"file_id", "top"}},
       "视频生成成功但响应缺少 file_id（task_id=t-1）"},
      {"never finishes", Json{{"task", {{"status", "Processing"}}}},
       "视频生成轮询超时（task_id=t-1，已等待 30s，最后状态: Processing）"},
      {"poll error", Json{{"base_resp", {{"status_code", 1002}, {"status_msg", "rate limited"}}}},
       "MiniMax API error (status_code=1002): rate limited ("},
  };
  for (const Case& c : cases) {
    Service s("Hailuo-2.3", GenerationKind::Video);
    // The single answer is repeated for each poll. The video content can be empty because no row
    // gets as far as the download.
    serve_task(s, "/v1/video_generation", "/v1/query/video_generation", {c.answer}, "");
    auto result = run_video_generate(s.services, prompt_args("p"), VideoPolling{.poll_interval_secs = 7, .timeout_secs = 30});
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().starts_with(c.error)) << c.name << ": " << result.error();
    // The sleep may run past the 30 s limit by one interval of 7 s at most.
    EXPECT_LE(s.clock.total_slept(), std::chrono::seconds(30 + 7)) << c.name;
  }
}

TEST(VideoGenerate, CancelledDuringPollingEndsAtOnce) {
  Service s("Hailuo-2.3", GenerationKind::Video);
  std::stop_source stop;
  std::atomic<int> polls{0};
  // This reply has no base_resp and is accepted all the same, since only a nonzero code is an
  // error.
  s.server.reply("POST", "/v1/video_generation", 200, R"({"task_id":"t-1"})");
  s.server.route("GET", "/v1/query/video_generation", [&](const ReceivedRequest&, velkor::testing::HttpResponder& out) {
    if (++polls == 3) stop.request_stop();  // the user stops the run while the task is processing
    out.respond(200, {}, R"({"task":{"status":"Processing"}})");
  });
  auto result = run_video_generate(s.services, prompt_args("p"), VideoPolling{.poll_interval_secs = 5, .timeout_secs = 600},
                                   stop.get_token());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "视频生成已取消（task_id=t-1，最后状态: Processing）");
  EXPECT_EQ(polls.load(), 3) << "no poll after the stop";
  // The polls fall at 0, 5 and 10 s of fake time and the stop comes with the third. No further
  // wait is begun, hence 10 s and not 15.
  EXPECT_EQ(s.clock.total_slept(), std::chrono::seconds(10));
}

TEST(GenerationTools, RegisteredHandlersAnswerToolResults) {
  Service s("image-01");
  ToolRegistry registry;
  // The copied services still refer to s through their lambdas and the clock pointer, so s has to
  // outlive the registry; declaring it first ensures that.
  register_generation_tools(registry, std::make_shared<const GenerationServices>(s.services));
  const auto tool = registry.get("image_generate");
  ASSERT_TRUE(tool);
  auto blank = tool->handler(Json{{"prompt", "   "}}, ToolCtx{});
  // The handler call itself succeeds, and the refusal is carried inside the result as success =
  // false with a message.
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->success);
  EXPECT_EQ(blank->error, "prompt cannot be empty");
  EXPECT_TRUE(s.server.requests().empty()) << "nothing is sent for a blank prompt";
  ASSERT_TRUE(registry.get("video_generate"));
}

// Both tools through the registry, with the proxy variables of a network that reaches out only through a
// proxy: every service call and every download goes through the proxy the variable of the address's scheme
// names (tinyproxy says so in the Via header it adds); NO_PROXY still sends a listed host direct, and the
// https variable leaves an http service direct.
TEST(GenerationTools, ServiceCallsAndDownloadsFollowTheProxyVariables) {
  // A missing proxy program fails the test and does not skip it, so the proxy rules cannot go
  // unchecked unnoticed.
  ASSERT_TRUE(velkor::testing::TinyProxy::program()) << "tinyproxy is not installed: run scripts/install-deps.sh";
  TempDir dir;
  velkor::testing::TinyProxy proxy(dir);
  ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start listening on " << proxy.url();
  const std::string png = velkor::testing::make_media(dir / "p.png", "-f lavfi -i color=red:s=16x16", "-frames:v 1");
  struct Case {
    std::string name;
    std::string tool;
    std::string variable;
    std::optional<std::string> no_proxy;
    bool via_proxy;
  };
  // The server speaks http, so http_proxy and ALL_PROXY apply to it and HTTPS_PROXY does not. The
  // excluded row has a matching variable as well, which shows that the exclusion is the stronger
  // of the two.
  const std::vector<Case> cases = {
      {"image, proxied", "image_generate", "http_proxy", std::nullopt, true},
      {"video, proxied", "video_generate", "http_proxy", std::nullopt, true},
      {"image, every scheme proxied", "image_generate", "ALL_PROXY", std::nullopt, true},
      {"image, loopback excluded", "image_generate", "http_proxy", "localhost,127.0.0.1", false},
      {"image, only https proxied", "image_generate", "HTTPS_PROXY", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Set up before the Service, so the variables are in place before its client cache exists, and
    // scoped to the row, so one row's proxy does not carry over to the next.
    velkor::testing::ScopedEnv env;
    velkor::testing::set_only_proxy_variable(env, c.variable, proxy.url(), c.no_proxy);
    const bool image = c.tool == "image_generate";
    Service s(image ? "image-01" : "Hailuo-2.3", image ? GenerationKind::Image : GenerationKind::Video);
    if (image) {
      s.server.reply("POST", "/v1/image_generation", 200,
                     Json{{"data", {{"image_urls", {s.server.url("/cdn/cat.png")}}}}}.dump());
      s.server.reply("GET", "/cdn/cat.png", 200, png);
    } else {
      // The PNG is served as the video file too; the tool saves the bytes as they come, so the
      // comparison at the end works for both tools.
      serve_task(s, "/v1/video_generation", "/v1/query/video_generation",
                 {Json{{"task", {{"status", "Success"}, {"file_id", "f-9"}}}}}, png);
    }
    ToolRegistry registry;
    register_generation_tools(registry, std::make_shared<const GenerationServices>(s.services));
    auto outcome = registry.execute(c.tool, Json{{"prompt", "sunset"}}, {});
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
    ASSERT_TRUE(outcome->success) << c.name << ": " << outcome->error.value_or("");
    const auto requests = s.server.requests();
    // An image takes 2 requests, create and download. A video takes 4: create, one poll that
    // already reports success, the file lookup and the download.
    ASSERT_EQ(requests.size(), image ? 2u : 4u) << c.name;
    for (const ReceivedRequest& r : requests) {
      const std::string via = r.header("Via").value_or("direct");
      // Comparing two booleans checks both ways: a proxied row fails if a single request came
      // direct, and a direct row fails if one carries the proxy's mark.
      EXPECT_EQ(via.find("tinyproxy") != std::string::npos, c.via_proxy) << c.name << ": " << r.target << " came " << via;
    }
    ASSERT_EQ(s.files().size(), 1u) << c.name;
    EXPECT_EQ(velkor::testing::read_bytes(s.files()[0]), png) << c.name;
  }
}

}  // namespace
}  // namespace velkor::tools::builtin::generation
