// Cloud transcription against a loopback service speaking "/audio/transcriptions": the route from the
// configuration, the multipart upload (parsed back here) with a real WAV spoken by espeak-ng, the header
// forms, and the answers a service gives.

#include "cloud_media/cloud_stt.hpp"

#include <gtest/gtest.h>

#include "cloud_media/voice_clone.hpp"
#include "config/config_source.hpp"
#include "media_fixtures.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"

namespace velkor::speech::cloud {
namespace {

using velkor::testing::HttpServer;
using velkor::testing::ReceivedRequest;

// One provider with one model, bound with blanks around the model id so that callers which leave
// the binding alone also pass through trimming. An empty header or prefix leaves the defaults in
// force, which the tests expect to be authorization and "Bearer ".
config::ModelRegistry registry_with(std::string base, std::string header = "", std::string prefix = "",
                                    std::string key = "sk-stt") {
  config::ProviderConfig p;
  p.name = "acme";
  p.base_url = std::move(base);
  p.api_key = std::move(key);
  p.auth_header = std::move(header);
  p.auth_prefix = std::move(prefix);
  config::ModelEntry e;
  e.id = "sense-asr";
  p.models.push_back(e);
  config::ModelRegistry r;
  r.providers.push_back(p);
  r.capabilities.stt = " sense-asr ";
  r.capabilities.stt_provider = "acme";
  return r;
}

TEST(CloudSttRoute, ResolutionTable) {
  struct Case {
    std::string name;
    std::string stt, provider, base;
    std::optional<std::string> base_url;  // nothing: no route
  };
  // The first row loses the blanks around both names and both slashes at the end of the base. The
  // other rows each spoil one value and keep the rest valid, so a missing route can be traced to
  // that value.
  const std::vector<Case> cases = {
      {"trimmed values", " sense-asr ", " acme ", "https://x/api//", "https://x/api"},
      {"no provider", "sense-asr", "", "https://x", std::nullopt},
      {"unknown model", "other", "acme", "https://x", std::nullopt},
      {"blank base", "sense-asr", "acme", "  ", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = registry_with(c.base);
    r.capabilities.stt = c.stt;
    r.capabilities.stt_provider = c.provider;
    const auto got = resolve_cloud_config(r);
    // Comparing the two has_value() results covers both directions. Past this line got and
    // c.base_url are either both set or both empty, which the dereferences below rely on.
    ASSERT_EQ(got.has_value(), c.base_url.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->base_url, *c.base_url);
      EXPECT_EQ(got->model, "sense-asr");
      EXPECT_EQ(got->auth_header, "authorization");
      EXPECT_EQ(got->auth_prefix, "Bearer ");
    }
  }
}

struct Part {
  std::string headers;
  std::string body;
};

// The parts of a multipart/form-data body, in order.
std::vector<Part> multipart_parts(const ReceivedRequest& request) {
  // The delimiter is taken from the request's own header, so the split works with whatever
  // boundary the client picked.
  const std::string type = request.header("Content-Type").value_or("");
  const auto at = type.find("boundary=");
  EXPECT_NE(at, std::string::npos) << type;
  std::string boundary = type.substr(at + 9);
  // The boundary may come in quotes, which are not part of the delimiter in the body.
  if (boundary.starts_with('"')) boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delimiter = "--" + boundary;
  std::vector<Part> parts;
  std::size_t pos = request.body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    // The closing delimiter has two more dashes after the boundary; without this stop the tail
    // would be read as another part.
    if (request.body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    const std::size_t head_end = request.body.find("\r\n\r\n", pos);
    // The CRLF ahead of a delimiter belongs to the delimiter, so the search includes it and the
    // body ends just before it. With head_end at 100 and next at 150, the body is the 46 bytes
    // from 104 to 149.
    const std::size_t next = request.body.find("\r\n" + delimiter, head_end);
    if (head_end == std::string::npos || next == std::string::npos) break;
    parts.push_back({request.body.substr(pos, head_end - pos), request.body.substr(head_end + 4, next - head_end - 4)});
    // Skipping the CRLF puts pos on the delimiter again, the state in which the loop starts.
    pos = next + 2;
  }
  return parts;
}

TEST(CloudStt, UploadsTheSpokenWavAsMultipart) {
  velkor::testing::TempDir dir;
  const auto spoken = velkor::testing::run_program("espeak-ng -w '" + (dir / "hello.wav").string() + "' 'hello world'");
  // If the utterance cannot be spoken the test fails here, before the file is read, and is not
  // skipped.
  ASSERT_TRUE(spoken) << "espeak-ng is needed to speak the test utterance";
  const std::string wav = velkor::testing::read_bytes(dir / "hello.wav");
  ASSERT_TRUE(wav.starts_with("RIFF"));

  HttpServer server;
  server.reply("POST", "/api/audio/transcriptions", 200, R"({"text":" hello world ","language":"en"})");
  // Both slashes at the end of the base must go, or the request would miss the one route
  // registered above.
  auto config = resolve_cloud_config(registry_with(server.url("/api//")));
  ASSERT_TRUE(config);
  auto text = transcribe(*config, std::vector<std::uint8_t>(wav.begin(), wav.end()));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, " hello world ") << "the text comes back exactly as received";

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/audio/transcriptions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-stt");
  const auto parts = multipart_parts(requests[0]);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_NE(parts[0].headers.find(R"(name="file"; filename="audio.wav")"), std::string::npos) << parts[0].headers;
  EXPECT_NE(parts[0].headers.find("Content-Type: audio/wav"), std::string::npos) << parts[0].headers;
  // Comparing whole bodies shows that the binary audio, zero bytes included, arrives unchanged.
  EXPECT_EQ(parts[0].body, wav);
  EXPECT_NE(parts[1].headers.find(R"(name="model")"), std::string::npos);
  EXPECT_EQ(parts[1].body, "sense-asr");
  const std::string echoed = dir.write("echo.wav", parts[0].body).string();
  EXPECT_EQ(velkor::testing::probe_format(echoed), "wav") << "the upload is a WAV file ffprobe reads";
}

TEST(CloudStt, HeaderForms) {
  struct Case {
    std::string header, prefix, key;
    std::string sent_name, sent_value;
  };
  // Name and prefix default separately: a custom name with an empty prefix still gets "Bearer ".
  // Without a key the prefix goes out alone, and the last row shows blanks and line ends trimmed
  // off the key.
  const std::vector<Case> cases = {
      {"", "", "sk-1", "authorization", "Bearer sk-1"},
      {"x-api-key", "", "sk-2", "x-api-key", "Bearer sk-2"},
      {"x-api-key", "Token ", "sk-3", "x-api-key", "Token sk-3"},
      {"", "", "", "authorization", "Bearer"},
      {"", "", " sk-4\r\n", "authorization", "Bearer sk-4"},
  };
  for (const Case& c : cases) {
    // A fresh server for each row keeps requests() down to that row's single upload.
    HttpServer server;
    server.reply("POST", "/audio/transcriptions", 200, R"({"text":"ok"})");
    auto config = resolve_cloud_config(registry_with(server.url("/"), c.header, c.prefix, c.key));
    ASSERT_TRUE(config);
    ASSERT_TRUE(transcribe(*config, {'R', 'I', 'F', 'F'}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // A header value's trailing blank is not kept on the wire.
    EXPECT_EQ(requests[0].header(c.sent_name), c.sent_value) << c.header << "/" << c.prefix;
  }
}

TEST(CloudStt, ServiceAnswersTable) {
  // 27 characters of opening tags, 300 of filler and 14 of closing tags make 341, more than the
  // 200 that the 502 row quotes. Errors are compared by prefix, so the row pins down the start of
  // the quote but not where it ends.
  const std::string page = "<!DOCTYPE html><html><body>" + std::string(300, 'e') + "</body></html>";
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> text;
    std::string error;
  };
  // An empty text is a valid transcription, unlike a text field that is missing or is not a
  // string. For a body that is not JSON only the fixed start of the message is expected.
  const std::vector<Case> cases = {
      {401, R"({"error":{"message":"bad key","type":"auth"}})", std::nullopt, "云端识别失败 (HTTP 401 Unauthorized): bad key"},
      {502, page, std::nullopt, "云端识别失败 (HTTP 502 Bad Gateway): " + page.substr(0, 200)},
      {200, R"({"text":""})", "", ""},
      {200, R"({"duration":1})", std::nullopt, "云端识别响应解析失败: missing field `text`"},
      {200, R"({"text":5})", std::nullopt, "云端识别响应解析失败: invalid type: number, expected a string"},
      {200, "not json", std::nullopt, "云端识别响应解析失败: "},
  };
  for (const Case& c : cases) {
    HttpServer server;
    server.reply("POST", "/audio/transcriptions", c.status, c.body);
    // registry_with fills in all that the route needs, so the optional is dereferenced without a
    // check.
    auto got = transcribe(*resolve_cloud_config(registry_with(server.url("/"))), {'x'});
    if (c.text) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.text);
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
      // The key went out with the request, yet must not show up in the error text.
      EXPECT_EQ(got.error().find("sk-stt"), std::string::npos);
    }
  }
}

TEST(CloudStt, SlowServiceFailsWithTheRequestMessage) {
  HttpServer server;
  // The handler stays silent far longer than the 300 ms total timeout set below, so an early end
  // can only come from the client's own limit.
  server.route("POST", "/audio/transcriptions", [](const ReceivedRequest&, velkor::testing::HttpResponder& out) {
    out.pause(std::chrono::seconds(30));  // woken when the server stops
  });
  cloud_media::AudioCallOptions options;
  options.total_timeout = std::chrono::milliseconds(300);
  auto got = transcribe(*resolve_cloud_config(registry_with(server.url("/"))), {'x'}, options);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("云端识别请求失败: ")) << got.error();
}

TEST(CloudStt, UnusableHeaderNeverSent) {
  HttpServer server;
  // A header name cannot contain a blank, so the call fails while the request is being built.
  auto config = *resolve_cloud_config(registry_with(server.url("/"), "bad header"));
  auto got = transcribe(config, {'x'});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("云端识别请求失败: invalid header name")) << got.error();
  // A line break inside the key survives trimming, unlike the trailing one in HeaderForms, and
  // would start a second header line. The message must not quote the key, and the empty request
  // list at the end covers both calls.
  config = *resolve_cloud_config(registry_with(server.url("/"), "", "", "sk\nX-Evil: 1"));
  got = transcribe(config, {'x'});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().find("sk"), std::string::npos) << got.error();
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace velkor::speech::cloud

namespace velkor::cloud_media {
namespace {

// Both audio bindings read from the configuration file in use; the voice needs a key, transcription not.
TEST(AudioBindings, ReadFromTheConfigurationFileInUse) {
  velkor::testing::TempHome home;
  // One provider serves both bindings, with an empty api_key and no auth_prefix. That is enough
  // for transcription, which falls back to "Bearer " and drops the slash at the end of the base,
  // but not for a voice.
  home.dir().write("home/.velkor/config.toml",
                   "[capabilities]\nstt = \" sense-asr \"\nstt_provider = \"acme\"\nvoice = \"tts-1\"\nvoice_provider = \"acme\"\n"
                   "[[providers]]\nname = \"acme\"\nprovider_type = \"openai\"\napi_key = \"\"\n"
                   "base_url = \"https://speech.example/v1/\"\nauth_header = \"x-api-key\"\n"
                   "[[providers.models]]\nid = \"sense-asr\"\n[[providers.models]]\nid = \"tts-1\"\n");
  // Built only after the home directory and its file exist, since both lookups below go through
  // it.
  const auto source = std::make_shared<const config::ConfigSource>();
  const auto stt = speech::cloud::resolve_cloud_config(source);
  ASSERT_TRUE(stt);
  EXPECT_EQ(*stt, (AudioServiceConfig{.base_url = "https://speech.example/v1",
                                      .api_key = "",
                                      .model = "sense-asr",
                                      .auth_header = "x-api-key",
                                      .auth_prefix = "Bearer "}));
  EXPECT_FALSE(default_voice_services(source).binding()) << "the voice binding needs an API key";
}

}  // namespace
}  // namespace velkor::cloud_media
