// The voice command against a loopback "/audio/speech" service that answers real audio of the format
// asked for (made by ffmpeg): each output extension ends in a file ffprobe reads as that container.

#include "cloud_media/voice_clone.hpp"

#include <gtest/gtest.h>

#include <map>

#include "cloud_media/cloud_stt.hpp"
#include "core/bounded_json.hpp"
#include "core/command_surface.hpp"
#include "media_fixtures.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"
#include "support/tiny_proxy.hpp"

namespace velkor::cloud_media {
namespace {

using velkor::testing::HttpServer;
using velkor::testing::ReceivedRequest;
using velkor::testing::TempDir;

// One second of tone in every format the service offers, made once for the whole suite.
const std::map<std::string, std::string>& stock_audio() {
  // The lambda runs ffmpeg five times on the first call; later calls get a reference to the same
  // map. Only the bytes that make_media reads back are kept, so nothing afterwards depends on the
  // files in dir. A failing ffmpeg marks the test that made that first call as failed but does not
  // stop it, and the broken bytes then stay for every later user.
  static const std::map<std::string, std::string> audio = [] {
    TempDir dir;
    const std::string tone = "-f lavfi -i sine=frequency=440:duration=1";
    std::map<std::string, std::string> made;
    made["mp3"] = velkor::testing::make_media(dir / "a.mp3", tone, "-c:a libmp3lame");
    made["wav"] = velkor::testing::make_media(dir / "a.wav", tone, "-c:a pcm_s16le");
    made["flac"] = velkor::testing::make_media(dir / "a.flac", tone, "-c:a flac");
    // The key is the word the service is asked for, not the file type: the .ogg name makes ffmpeg
    // write an Ogg container and libopus is the codec inside it. ContainerSniffing therefore maps
    // this one key to "ogg".
    made["opus"] = velkor::testing::make_media(dir / "a.ogg", tone, "-c:a libopus");
    made["aac"] = velkor::testing::make_media(dir / "a.aac", tone, "-c:a aac -f adts");
    return made;
  }();
  return audio;
}

// The loopback service, working folder and bindings for one run. The route handler captures this,
// so an object must stay where it was built; a copy would still answer through the first one.
// Tests build a fresh one per case, which lets them expect exactly one recorded request.
struct Speech {
  HttpServer server;
  TempDir dir;
  VoiceServices services;
  std::string reference;
  std::string answer_format;  // when set, the service answers this format whatever was asked

  explicit Speech(std::string base_suffix = "/v1/") {
    // The reference must be an existing file with an accepted extension, or the run stops before
    // any request. The upper-case .MP3 makes every successful run also show that the extension
    // check ignores case.
    reference = dir.write("voice.MP3", stock_audio().at("mp3")).string();
    services.binding = [url = server.url(base_suffix)] {
      // The last character of the URL is dropped whatever it is, so base_suffix has to end in a
      // slash: "/v1/" gives a base ending in "/v1", while "/v1" would give "/v".
      return std::optional<VoiceConfig>(VoiceConfig{.base_url = url.substr(0, url.size() - 1),
                                                    .api_key = "sk-voice",
                                                    .model = "tts-1",
                                                    .auth_header = "authorization",
                                                    .auth_prefix = "Bearer "});
    };
    server.route("POST", "/v1/audio/speech", [this](const ReceivedRequest& request, velkor::testing::HttpResponder& out) {
      const auto body = parse_json(request.body);
      const std::string asked = body ? body->value("response_format", "") : "";
      // answer_format is read when the request arrives, so a test may set it after construction.
      // With "mp3" set and flac asked for, the answer is MP3 bytes labelled audio/mp3. With it
      // empty, a body that does not parse or names no format finds no entry and gets the 400.
      const std::string format = answer_format.empty() ? asked : answer_format;
      const auto it = stock_audio().find(format);
      if (it == stock_audio().end()) {
        out.respond(400, {}, R"({"error":{"message":"unsupported format"}})");
      } else {
        out.respond(200, {{"Content-Type", "audio/" + format}}, it->second);
      }
    });
  }
  VoiceCloneArgs args(std::string output, std::string text = "你好，世界") const {
    return VoiceCloneArgs{.referencePath = reference, .text = std::move(text), .outputPath = std::move(output)};
  }
};

TEST(VoiceClone, EachExtensionGetsItsOwnContainer) {
  struct Case {
    std::string file;
    std::string asked;   // response_format
    std::string probed;  // ffprobe's format_name
    std::string format;  // the answer's format
  };
  // The file name alone decides the format: case is ignored, .ogg is requested as "opus" but
  // reported as "ogg", and a name without an extension falls back to mp3. The last row also needs
  // two folders that do not exist yet.
  const std::vector<Case> cases = {
      {"speech.mp3", "mp3", "mp3", "mp3"},      {"speech.WAV", "wav", "wav", "wav"},
      {"speech.flac", "flac", "flac", "flac"},  {"speech.ogg", "opus", "ogg", "ogg"},
      {"speech.aac", "aac", "aac", "aac"},      {"sub/dir/speech", "mp3", "mp3", "mp3"},
  };
  for (const Case& c : cases) {
    Speech s;
    const std::string output = (s.dir / c.file).string();
    // The blanks around the text must be gone from the request, whose body is compared below with
    // a bare "你好".
    auto ran = run_voice_clone(s.args(output, "  你好  "), s.services);
    ASSERT_TRUE(ran) << c.file << ": " << ran.error();
    const Json result = *ran;
    EXPECT_EQ(velkor::testing::probe_format(output), c.probed) << c.file;
    EXPECT_EQ(result["output"], output);
    // Only the output whose folder was not there names the folder it made.
    const auto folder = std::filesystem::path(output).parent_path();
    // value() turns a missing created_dir into an empty string, which is what an output directly
    // in the test folder expects. For sub/dir/speech the answer must name the full path down to
    // dir, not just sub.
    EXPECT_EQ(result.value("created_dir", std::string()), folder == s.dir.path() ? std::string() : folder.string()) << c.file;
    EXPECT_EQ(result["format"], c.format);
    EXPECT_EQ(result["size_bytes"], std::filesystem::file_size(output));
    EXPECT_EQ(result["reference_used"], false);
    EXPECT_NE(result["note"].get<std::string>().find("参考音频未被使用"), std::string::npos);
    const auto requests = s.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/audio/speech") << "one slash before audio/speech";
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-voice");
    // Comparing the whole body fixes the key order and the voice, and shows that nothing of the
    // reference audio is sent.
    EXPECT_EQ(requests[0].body,
              R"({"model":"tts-1","input":"你好","voice":"alloy","response_format":")" + c.asked + R"("})");
  }
}

TEST(VoiceClone, RefusalsTable) {
  struct Case {
    std::string name;
    std::string text, reference, output;
    bool unbound = false;
    std::string answer_format;
    std::string error;
  };
  const std::string long_page = "<html>" + std::string(400, 'z');
  // Each row breaks one rule, except the first, whose reference is missing too: it expects the
  // text message, so the text must be checked before the reference. An empty reference means the
  // valid one from Speech, and error holds only the start of the expected message.
  const std::vector<Case> cases = {
      {"blank text", "   ", "missing.wav", "o.mp3", false, "", "请输入要合成的文字"},
      {"reference missing", "t", "missing.wav", "o.mp3", false, "", "参考音频不存在：missing.wav"},
      {"reference is a folder", "t", ".", "o.mp3", false, "", "参考音频不存在：."},
      {"reference format", "t", "voice.opus", "o.mp3", false, "", "参考音频格式不支持（支持 mp3 / wav / m4a / flac / ogg / aac）"},
      {"unbound", "t", "", "o.mp3", true, "", "未配置语音克隆模型："},
      {"output extension", "t", "", "o.txt", false, "", "输出扩展名必须是 mp3 / wav / m4a / flac / ogg / aac 之一"},
      {"m4a cannot be made", "t", "", "o.m4a", false, "", "语音服务无法直接生成 m4a 文件"},
      {"mp3 bytes for flac", "t", "", "o.flac", false, "mp3", "语音服务返回的音频不是 flac 格式（识别为 mp3），未写入文件"},
  };
  for (const Case& c : cases) {
    Speech s;
    s.answer_format = c.answer_format;
    if (c.unbound) s.services.binding = [] { return std::optional<VoiceConfig>(); };
    std::string reference = s.reference;
    // The file is really written, with genuine Opus audio, so the existence check passes and the
    // refusal can come only from the extension.
    if (c.reference == "voice.opus") {
      reference = s.dir.write("voice.opus", stock_audio().at("opus")).string();
    } else if (!c.reference.empty()) {
      reference = c.reference;
    }
    const std::string output = (s.dir / c.output).string();
    auto result = run_voice_clone(VoiceCloneArgs{.referencePath = reference, .text = c.text, .outputPath = output},
                                  s.services);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().starts_with(c.error)) << c.name << ": " << result.error();
    // This matters most for the last row, where the service has already answered 200: the bytes
    // must be checked before anything is written to the output path.
    EXPECT_FALSE(std::filesystem::exists(output)) << c.name;
  }
}

TEST(VoiceClone, ServiceErrorsQuoteAtMost300Characters) {
  Speech s;
  const std::string page = "<html>" + std::string(400, 'z');
  // This fixed reply has to win over the handler the constructor set for the same path, or the run
  // would succeed.
  s.server.reply("POST", "/v1/audio/speech", 500, page);
  auto result = run_voice_clone(s.args((s.dir / "o.mp3").string()), s.services);
  ASSERT_FALSE(result);
  // The page has 406 characters, so the quote is "<html>" followed by 294 of the 400 z's.
  EXPECT_EQ(result.error(), "语音合成失败 (HTTP 500 Internal Server Error): " + page.substr(0, 300));
}

TEST(VoiceClone, ContainerSniffing) {
  for (const auto& [format, bytes] : stock_audio()) {
    EXPECT_EQ(sniff_audio_container(bytes), format == "opus" ? "ogg" : format) << format;
  }
  EXPECT_EQ(sniff_audio_container("<html>"), std::nullopt);
  EXPECT_EQ(sniff_audio_container(""), std::nullopt);
  // The length 10 is passed because the header contains zero bytes, at which a plain C string
  // would end. An ID3 size has seven bits per byte, so four 7f bytes announce 268,435,455 bytes of
  // tag with none present; the sniffer must still answer from the header without reading on.
  EXPECT_EQ(sniff_audio_container(std::string("ID3\x04\x00\x00\x7f\x7f\x7f\x7f", 10)), "mp3") << "a tag longer than the data";
}

TEST(VoiceClone, CommandDecodesTheFrontendArguments) {
  Speech s;
  CommandRegistry registry;
  register_voice_commands(registry, s.services);
  EXPECT_TRUE(check_command_surface(registry).mismatches.empty()) << "the arguments are the declared ones";
  const std::string output = (s.dir / "cmd.wav").string();
  auto answer = registry.invoke("voice_clone", Json{{"text", "hi"}, {"referencePath", s.reference}, {"outputPath", output}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(velkor::testing::probe_format(output), "wav");
  // The expected text has no created_dir, since the folder was already there. The path is pasted
  // in unescaped, which holds as long as the temporary folder's name needs no JSON escapes.
  EXPECT_EQ(answer->dump(), R"({"output":")" + output + R"(","format":"wav","size_bytes":)" +
                                std::to_string(std::filesystem::file_size(output)) + R"(,"voice":"alloy","reference_used":false,"note":"参考音频未被使用：语音服务不支持声音克隆，这段音频由内置音色 alloy 朗读。"})")
      << "the whole answer as the page receives it";
  // Leaving out referencePath must fail the call, although the command never uses that audio for
  // the speech.
  EXPECT_FALSE(registry.invoke("voice_clone", Json{{"text", "hi"}, {"outputPath", output}}));
}

// Both audio services on a network that reaches out only through a proxy: the voice and the transcription
// request go the way the proxy variables say (tinyproxy names itself in the Via header it adds), and a
// host NO_PROXY lists is still reached direct.
TEST(CloudAudio, RequestsFollowTheProxyVariables) {
  ASSERT_TRUE(velkor::testing::TinyProxy::program()) << "tinyproxy is not installed: run scripts/install-deps.sh";
  TempDir proxy_dir;
  velkor::testing::TinyProxy proxy(proxy_dir);
  ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start listening on " << proxy.url();
  for (const bool voice : {true, false}) {
    // The row is taken by value because its name gets a prefix, so that a failure message tells
    // which of the two services was being asked.
    for (velkor::testing::ProxyRow c : velkor::testing::proxied_and_loopback_excluded()) {
      c.name = (voice ? "voice, " : "transcription, ") + c.name;
      velkor::testing::ScopedEnv env;
      // The variables must be in place before the request below is made. The proxy itself is
      // started once and shared by all rows, while each row has its own server.
      velkor::testing::set_only_proxy_variable(env, "http_proxy", proxy.url(), c.no_proxy);
      Speech s;
      if (voice) {
        auto ran = run_voice_clone(s.args((s.dir / "out.mp3").string()), s.services);
        ASSERT_TRUE(ran) << c.name << ": " << ran.error();
      } else {
        s.server.reply("POST", "/v1/audio/transcriptions", 200, R"({"text":"hello"})");
        // transcribe takes the settings themselves rather than the callback, so the binding is
        // called and unwrapped here. Four bytes are enough audio because the fixed reply does not
        // depend on what was sent.
        auto text = speech::cloud::transcribe(*s.services.binding(), {'R', 'I', 'F', 'F'});
        ASSERT_TRUE(text) << c.name << ": " << text.error();
        EXPECT_EQ(*text, "hello") << c.name;
      }
      const auto requests = s.server.requests();
      // The count is asserted first because expect_routes is handed index 0, which must exist.
      ASSERT_EQ(requests.size(), 1u) << c.name;
      velkor::testing::expect_routes(requests, 0, c);
    }
  }
}

}  // namespace
}  // namespace velkor::cloud_media
