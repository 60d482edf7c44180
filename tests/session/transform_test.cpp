#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include <fmt/format.h>

#include "session/clip_estimate.hpp"
#include "session/media.hpp"
#include "session/session.hpp"
#include "../support/temp_env.hpp"
#include "../text/image_bombs.hpp"
#include "support/log_capture.hpp"
#include "utils/hash.hpp"

namespace velkor::session {
namespace {

namespace fs = std::filesystem;
using velkor::testing::fixture;
using velkor::testing::read_file;

// ---- golden cases: tests/fixtures/session/transform/<case>.json --------------------------------------------

TEST(Transform, GoldenCases) {
  velkor::testing::TempHome home;
  MediaFolder media(home.root() / "media-temp");  // media that are saved land here
  std::vector<fs::path> cases;
  for (const auto& e : fs::directory_iterator(fixture("session/transform"))) cases.push_back(e.path());
  std::sort(cases.begin(), cases.end());
  ASSERT_GE(cases.size(), 4u);
  for (const auto& path : cases) {
    SCOPED_TRACE(path.filename().string());
    const Json c = Json::parse(read_file(path));
    auto messages = messages_from_json(c.at("messages"));
    ASSERT_TRUE(messages) << messages.error().to_string();
    Session s = Session::create();
    s.messages = std::move(*messages);
    const auto out = s.to_api_messages(c.at("supports_vision").get<bool>(), &media);
    EXPECT_EQ(dump_pretty(Json(out)), dump_pretty(c.at("expected")));
  }
}

// ---- the form cache ----------------------------------------------------------------------------------------

// A conversation in which every kind of message has its form cached, then changed in one way: each
// change must reach the next request as a fresh conversion would see it (a copy starts without cache).
TEST(Transform, AChangedMessageIsConvertedAgain) {
  const auto base = [] {
    Session s = Session::create();
    s.push_user("first");
    s.push_assistant({ContentBlock::text("calling", "why"), ContentBlock::tool_use("A", "fs::read", Json{{"p", 1}}),
                      ContentBlock::tool_use("B", "x", Json::object())});
    s.push_tool_result("A", "one", false);
    s.push_user_blocks({ContentBlock::text("look"), ContentBlock::image("data:image/png;base64,AAAA")});
    s.push_assistant({ContentBlock::text("done")});
    // A long text, and a message of more calls than a word has bits.
    s.push_user(std::string(3000, 'x') + "end");
    std::vector<ContentBlock> many;
    for (int i = 0; i < 70; ++i) many.push_back(ContentBlock::tool_use("M" + std::to_string(i), "x", Json::object()));
    s.push_assistant(std::move(many));
    for (int i = 0; i < 69; ++i) s.push_tool_result("M" + std::to_string(i), "r", false);
    return s;
  };
  struct Case {
    const char* name;
    std::function<void(Session&)> change;
    bool vision = true;
  };
  const std::vector<Case> cases = {
      {"text edited in place", [](Session& s) { s.messages.edit(0).content[0].get_if<ContentBlock::Text>()->text = "edited"; }},
      {"reasoning dropped", [](Session& s) { s.messages.edit(1).content[0].get_if<ContentBlock::Text>()->reasoning.reset(); }},
      {"tool input changed", [](Session& s) { s.messages.edit(1).content[1].get_if<ContentBlock::ToolUse>()->input = Json{{"p", 2}}; }},
      {"a call gets its result", [](Session& s) { s.push_tool_result("B", "two", false); }},
      {"a result goes away", [](Session& s) { s.messages.erase(s.messages.begin() + 2); }},
      {"tool input's number type changed", [](Session& s) { s.messages.edit(1).content[1].get_if<ContentBlock::ToolUse>()->input = Json{{"p", 1.0}}; }},
      {"call id and name split differently", [](Session& s) {
         auto* use = s.messages.edit(1).content[1].get_if<ContentBlock::ToolUse>();
         use->id = "Af";
         use->name = "s::read";
       }},
      {"result text changed", [](Session& s) { s.messages.edit(2).content[0].get_if<ContentBlock::ToolResult>()->content = "uno"; }},
      {"role changed", [](Session& s) { s.messages.edit(4).role = MessageRole::System; }},
      {"message replaced at its place", [](Session& s) { s.messages.edit(4) = Message::user_text("other"); }},
      {"messages inserted before", [](Session& s) { s.seal_interrupted_tools(); }},
      {"conversation replaced", [](Session& s) { s.replace_with_distill("summary"); }},
      {"image changed", [](Session& s) { s.messages.edit(3).content[1].get_if<ContentBlock::Image>()->url = "data:image/png;base64,AQID"; }},
      {"vision switched off", [](Session&) {}, false},
      {"a long text edited at its end", [](Session& s) { s.messages.edit(5).content[0].get_if<ContentBlock::Text>()->text.back() = 'D'; }},
      {"the 70th of 70 calls gets its result", [](Session& s) { s.push_tool_result("M69", "r", false); }},
  };
  velkor::testing::TempHome home;  // the image is saved to a file once vision is off
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = base();
    const auto before = s.to_api_messages(true);
    EXPECT_EQ(before, Session(s).to_api_messages(true));  // the cached forms are what a conversion gives
    c.change(s);
    const auto after = s.to_api_messages(c.vision);
    EXPECT_EQ(after, Session(s).to_api_messages(c.vision));
    EXPECT_NE(after, before);
  }
}

// ---- media -------------------------------------------------------------------------------------------------

struct Image {
  int w;
  int h;
  std::vector<unsigned char> rgb;
};

Image sample_image() {
  Image img{3, 2, {}};
  for (int i = 0; i < img.w * img.h; ++i) {
    img.rgb.push_back(static_cast<unsigned char>(40 * i));
    img.rgb.push_back(static_cast<unsigned char>(255 - 30 * i));
    img.rgb.push_back(static_cast<unsigned char>(i % 2 == 0 ? 7 : 200));
  }
  return img;
}

void append(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string encode(const Image& img, const char* format) {
  std::string out;
  if (std::string_view(format) == "png") stbi_write_png_to_func(append, &out, img.w, img.h, 3, img.rgb.data(), img.w * 3);
  else stbi_write_bmp_to_func(append, &out, img.w, img.h, 3, img.rgb.data());
  return out;
}

Image decode(std::string_view bytes) {
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                            static_cast<int>(bytes.size()), &w, &h, &n, 3);
  Image img{w, h, {}};
  if (px != nullptr) img.rgb.assign(px, px + w * h * 3);
  stbi_image_free(px);
  return img;
}

std::string data_url(std::string_view media_type, std::string_view bytes) {
  return "data:" + std::string(media_type) + ";base64," + encode_base64(bytes);
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::size_t file_count(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// The path inside "[📷 用户附带图片，已保存至: {path}]"-style text parts.
fs::path saved_path(const Json& part, std::string_view prefix) {
  const auto text = part.at("text").get<std::string>();
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  EXPECT_TRUE(text.ends_with("]")) << text;
  return text.substr(prefix.size(), text.size() - prefix.size() - 1);
}

constexpr std::string_view kSavedImage = "[📷 用户附带图片，已保存至: ";
constexpr std::string_view kSavedAudio = "[🎤 用户附带音频，已保存至: ";

class TransformMedia : public ::testing::Test {
 protected:
  fs::path media_dir() const { return home.root() / "data" / "media-temp"; }
  velkor::testing::TempHome home;
  MediaFolder media{media_dir()};
};

TEST_F(TransformMedia, ImageForATextOnlyModelGoesToAPrivateFileOnce) {
  const std::string png = encode(sample_image(), "png");
  Session s = Session::create();
  s.push_user_blocks({ContentBlock::text("看这张"), ContentBlock::image(data_url("image/png", png))});

  const auto first = s.to_api_messages(false, &media);
  ASSERT_EQ(first.size(), 1u);
  const Json& parts = first[0].at("content");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], (Json{{"type", "text"}, {"text", "看这张"}}));
  const fs::path path = saved_path(parts[1], kSavedImage);

  EXPECT_EQ(path.parent_path(), media_dir());
  const std::string name = path.filename().string();
  ASSERT_EQ(name.size(), std::string("velkor_img_").size() + 16 + 4) << name;
  EXPECT_TRUE(name.starts_with("velkor_img_") && name.ends_with(".png")) << name;
  EXPECT_EQ(read_file(path), png);  // a PNG is stored byte for byte
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(media_dir()), 0700u);

  // The name cannot be derived from the content alone (an unkeyed hash would let others plant the file).
  std::string input(8, '\0');
  for (int i = 0; i < 8; ++i) input[i] = static_cast<char>(png.size() >> (8 * i) & 0xff);
  EXPECT_EQ(name.find(fmt::format("{:016x}", siphash13(input + png))), std::string::npos);

  // Transforming again reuses the file: same path in the request, no new file.
  const auto second = s.to_api_messages(false, &media);
  EXPECT_EQ(second, first);
  EXPECT_EQ(file_count(media_dir()), 1u);
}

TEST_F(TransformMedia, OtherImageFormatsAreStoredAsPng) {
  const Image img = sample_image();
  auto saved = media.save_png(data_url("image/bmp", encode(img, "bmp")));
  ASSERT_TRUE(saved) << saved.error();
  const std::string bytes = read_file(*saved);
  EXPECT_TRUE(bytes.starts_with("\x89PNG\r\n\x1a\n"));
  const Image back = decode(bytes);
  EXPECT_EQ(back.w, img.w);
  EXPECT_EQ(back.rgb, img.rgb);
}

TEST_F(TransformMedia, BmpForAVisionModelIsSentAsPngDataUrl) {
  const Image img = sample_image();
  Session s = Session::create();
  s.push_user_blocks({ContentBlock::image(data_url("image/bmp", encode(img, "bmp"))),
                      ContentBlock::image("data:image/bmp;base64,Qk0=")});  // "BM": not a whole image
  const auto out = s.to_api_messages(true, &media);
  const Json& parts = out.at(0).at("content");
  ASSERT_EQ(parts.size(), 2u);
  const std::string url = parts[0].at("image_url").at("url").get<std::string>();
  ASSERT_TRUE(url.starts_with("data:image/png;base64,")) << url.substr(0, 40);
  auto png = decode_base64(std::string_view(url).substr(url.find(',') + 1));
  ASSERT_TRUE(png);
  EXPECT_EQ(decode(*png).rgb, img.rgb);
  // A conversion failure sends the original.
  EXPECT_EQ(parts[1].at("image_url").at("url"), "data:image/bmp;base64,Qk0=");
  EXPECT_FALSE(fs::exists(media_dir()));  // nothing written for a vision model
}

// Pixels a damaged file leaves unwritten reach the model as zeros (mid grey for a JPEG), never as old heap
// bytes: both the stored copy and the one sent to a vision model.
TEST_F(TransformMedia, PixelsADamagedFileNeverWroteAreNotHeapBytes) {
  const std::string jpeg = velkor::testing::unscanned_jpeg();
  const auto png = image_to_png(jpeg);
  ASSERT_TRUE(png) << png.error().message;
  const std::vector<unsigned char> grey(3 * 2 * 3, 128);
  EXPECT_EQ(decode(*png).rgb, grey);
  Session s = Session::create();
  // Named a BMP, so the vision path converts it (a JPEG is sent as it is).
  s.push_user_blocks({ContentBlock::image(data_url("image/bmp", jpeg))});
  const std::string url = s.to_api_messages(true, &media).at(0).at("content").at(0).at("image_url").at("url");
  ASSERT_TRUE(url.starts_with("data:image/png;base64,")) << url.substr(0, 40);
  auto sent = decode_base64(std::string_view(url).substr(url.find(',') + 1));
  ASSERT_TRUE(sent);
  EXPECT_EQ(decode(*sent).rgb, grey);
}

// A pasted header of a few bytes declaring 16000x16000 pixels must not be decoded (and encoded again) on
// every turn: each image path refuses it from the header.
TEST_F(TransformMedia, HugeDeclaredCanvasIsRefusedOnEveryPath) {
  const std::string refusal = "image of 16000x16000 pixels exceeds the size limit";
  for (const auto& bomb : velkor::testing::image_bombs()) {
    SCOPED_TRACE(bomb.format);
    const auto png = image_to_png(bomb.bytes);
    ASSERT_FALSE(png);
    EXPECT_EQ(png.error().stage, ImageError::Stage::Decode);
    EXPECT_EQ(png.error().message, refusal);

    const std::string url = data_url("image/bmp", bomb.bytes);
    const auto saved = media.save_png(url);
    if (std::string_view(bomb.format) == "PNG") {
      ASSERT_TRUE(saved) << "a PNG is stored as it came, never decoded";
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error(), "Image decode failed: " + refusal);
    }

    Session s = Session::create();
    s.push_user_blocks({ContentBlock::image(url)});
    const auto out = s.to_api_messages(true, &media);
    EXPECT_EQ(out.at(0).at("content").at(0).at("image_url").at("url"), url) << "the original goes out unconverted";
  }
}

TEST_F(TransformMedia, AudioIsSavedToAFileUnlessTheModelHearsIt) {
  const std::string wav = std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16) + std::string(20, '\x01');
  Session s = Session::create();
  s.push_user_blocks({ContentBlock::audio(data_url("audio/wav", wav))});
  for (bool vision : {true, false}) {
    const auto out = s.to_api_messages(vision, &media);
    const fs::path path = saved_path(out.at(0).at("content").at(0), kSavedAudio);
    const std::string name = path.filename().string();
    EXPECT_TRUE(name.starts_with("velkor_audio_") && name.ends_with(".wav") && name.size() == 13 + 16 + 4) << name;
    EXPECT_EQ(read_file(path), wav);
  }
  EXPECT_EQ(file_count(media_dir()), 1u);

  // A model that hears sound gets WAV and MP3 as audio parts; a format the wire cannot name is still saved.
  Session heard = Session::create();
  heard.push_user_blocks({ContentBlock::text("听"), ContentBlock::audio(data_url("audio/wav", wav)),
                          ContentBlock::audio(data_url("audio/mpeg", "ID3")), ContentBlock::audio(data_url("audio/ogg", "OggS"))});
  const auto out = heard.to_api_messages(false, &media, true);
  const Json& parts = out.at(0).at("content");
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[1], (Json{{"type", "input_audio"}, {"input_audio", {{"data", encode_base64(wav)}, {"format", "wav"}}}}));
  EXPECT_EQ(parts[2], (Json{{"type", "input_audio"}, {"input_audio", {{"data", encode_base64("ID3")}, {"format", "mp3"}}}}));
  EXPECT_EQ(read_file(saved_path(parts[3], kSavedAudio)), "OggS");
}

TEST_F(TransformMedia, SaveErrorsNameTheFailingStep) {
  struct Case {
    std::string url;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"no-comma-here", "Invalid data URL: no comma found"},
      {"data:image/png;base64,abc", "Base64 decode failed: "},
      {"data:image/png;base64,bm90IGFuIGltYWdl", "Image decode failed: "},
  };
  for (const auto& c : cases) {
    auto r = media.save_png(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
  }
  EXPECT_FALSE(media.save_raw("data:x;base64,AAAA", "../audio"));
  // The private folder cannot be made where a file stands in the way.
  velkor::testing::TempDir other;
  const fs::path blocked = other.write("not-a-folder", "x");
  auto r = MediaFolder(blocked / "media").save_raw("data:x;base64,AAAA", "audio");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to write temp file: ")) << r.error();
}

TEST_F(TransformMedia, EachMediaOutcomeIsLogged) {
  const std::string png = encode(sample_image(), "png");
  Session text_only = Session::create();
  text_only.push_user_blocks({ContentBlock::image(data_url("image/png", png)), ContentBlock::image("no-comma"),
                              ContentBlock::audio(data_url("audio/wav", "sound")), ContentBlock::audio("data:,@@@@")});
  Session vision = Session::create();
  vision.push_user_blocks({ContentBlock::image("data:image/bmp;base64,Qk0=")});

  velkor::testing::LogCapture logs;
  const auto parts = text_only.to_api_messages(false, &media).at(0).at("content");
  vision.to_api_messages(true, &media);
  const fs::path image = saved_path(parts.at(0), kSavedImage);
  const fs::path audio = saved_path(parts.at(2), kSavedAudio);
  EXPECT_EQ(logs.matching("[transform]"),
            (std::vector<std::string>{
                "INFO [transform] Image saved to temp file: " + image.string(),
                "WARN [transform] Failed to save image to temp: Invalid data URL: no comma found",
                "INFO [transform] Audio saved to temp file: " + audio.string(),
                "WARN [transform] Failed to save audio to temp: Base64 decode failed: invalid byte 0x40 at offset 0",
                "WARN [transform] BMP→PNG conversion failed: image decode failed: unknown image type. Sending original.",
            }));
}

TEST_F(TransformMedia, OldFilesArePrunedAndReuseKeepsAFileFresh) {
  const std::string url = data_url("audio/wav", "sound");
  auto kept = media.save_raw(url, "audio");
  ASSERT_TRUE(kept);
  const fs::path old_file = media_dir() / "velkor_img_0000000000000000.png";
  const fs::path leftover = media_dir() / "2f1b.tmp";
  for (const auto& p : {old_file, leftover}) {
    std::ofstream(p) << "old";
  }
  fs::create_directory(media_dir() / "a-folder");

  const auto now = std::chrono::system_clock::now();
  const auto set_age = [](const fs::path& p, std::chrono::hours age) {
    const auto t = std::chrono::system_clock::now() - age;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    const timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  for (const auto& p : {old_file, leftover, *kept}) set_age(p, kTempMediaMaxAge + std::chrono::hours(1));
  set_age(media_dir() / "a-folder", kTempMediaMaxAge * 2);

  // Using the file again marks it as in use.
  auto again = media.save_raw(url, "audio");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *kept);

  EXPECT_EQ(prune_temp_media(media_dir(), kTempMediaMaxAge, now), 2u);
  EXPECT_TRUE(fs::exists(*kept));
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(media_dir() / "a-folder"));
  EXPECT_EQ(prune_temp_media(home.root() / "missing", kTempMediaMaxAge, now), 0u);
}

// A saved clip is named with its type's extension, so a player or the transcribing tool takes it for what
// it is; a type without a known one is ".bin".
TEST_F(TransformMedia, SavedClipsCarryTheirTypesExtension) {
  for (const auto& [type, extension] : {std::pair{"audio/wav", ".wav"}, std::pair{"audio/mpeg", ".mp3"},
                                        std::pair{"audio/ogg", ".ogg"}, std::pair{"audio/webm", ".webm"},
                                        std::pair{"audio/flac", ".flac"}, std::pair{"audio/x-unheard", ".bin"}}) {
    const auto saved = media.save_raw(data_url(type, std::string("clip of ") + type), "audio");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->extension(), extension) << type;
  }
}

// The folder holds at most its bound: storing past it removes the files used longest ago (never the one
// just stored), so ten calls of two 11 MiB clips no longer keep 220 MiB for a week.
TEST_F(TransformMedia, TheFolderKeepsItsBoundByRemovingTheFilesUsedLongestAgo) {
  MediaFolder small(home.root() / "small" / "media-temp", 3000);
  const auto clip = [](int n) { return data_url("audio/ogg", std::string(1000, static_cast<char>('a' + n))); };
  std::vector<fs::path> saved;
  for (int n = 0; n < 3; ++n) {
    auto p = small.save_raw(clip(n), "audio");
    ASSERT_TRUE(p) << p.error();
    saved.push_back(*p);
    // Distinct times of use, oldest first.
    const timespec times[2] = {{1'000'000 + n, 0}, {1'000'000 + n, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p->c_str(), times, 0), 0);
  }
  EXPECT_EQ(file_count(small.dir()), 3u);
  // The first clip used again is the newest now; the second is the oldest and goes.
  ASSERT_TRUE(small.save_raw(clip(0), "audio"));
  auto fourth = small.save_raw(clip(3), "audio");
  ASSERT_TRUE(fourth);
  EXPECT_TRUE(fs::exists(saved[0]));
  EXPECT_FALSE(fs::exists(saved[1]));
  EXPECT_TRUE(fs::exists(saved[2]));
  EXPECT_TRUE(fs::exists(*fourth));
  // One file over the bound alone stays: it is the one just asked for.
  MediaFolder tiny(home.root() / "tiny" / "media-temp", 10);
  auto only = tiny.save_raw(clip(4), "audio");
  ASSERT_TRUE(only);
  EXPECT_TRUE(fs::exists(*only));
}

// Two applications in one process keep their own folders: one pruning does not put off the other's.
TEST_F(TransformMedia, EachFolderPrunesOnItsOwnSchedule) {
  const auto plant_old = [](const fs::path& dir, const char* name) {
    fs::create_directories(dir);
    const fs::path p = dir / name;
    std::ofstream(p) << "old";
    const auto t = std::chrono::system_clock::now() - kTempMediaMaxAge - std::chrono::hours(1);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    const timespec times[2] = {{secs, 0}, {secs, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    return p;
  };
  MediaFolder other(home.root() / "other" / "media-temp");
  const fs::path mine_old = plant_old(media.dir(), "velkor_a.bin");
  const fs::path other_old = plant_old(other.dir(), "velkor_b.bin");

  ASSERT_TRUE(media.save_raw(data_url("audio/wav", "one"), "audio"));
  EXPECT_FALSE(fs::exists(mine_old));
  EXPECT_TRUE(fs::exists(other_old));
  ASSERT_TRUE(other.save_raw(data_url("audio/wav", "one"), "audio"));
  EXPECT_FALSE(fs::exists(other_old)) << "the other folder's first store prunes it";

  // Within the hour the same folder does not prune again.
  const fs::path again_old = plant_old(media.dir(), "velkor_c.bin");
  ASSERT_TRUE(media.save_raw(data_url("audio/wav", "two"), "audio"));
  EXPECT_TRUE(fs::exists(again_old));
  const auto now = std::chrono::system_clock::now();
  EXPECT_FALSE(media.claim_prune(now));
  EXPECT_TRUE(media.claim_prune(now + std::chrono::hours(1)));
}

TEST(Base64, StrictStandardAlphabet) {
  struct Case {
    const char* text;
    bool ok;
    const char* bytes;
  };
  const Case cases[] = {
      {"", true, ""},           {"Zg==", true, "f"},  {"Zm8=", true, "fo"},     {"Zm9v", true, "foo"},
      {"+/8=", true, "\xfb\xff"}, {"Zg", false, ""},  {"Zh==", false, ""},      {"Zm9=", false, ""},
      {"Zm9v\n", false, ""},    {"Zg=a", false, ""},  {"====", false, ""},      {"-_8=", false, ""},
      {"Zg==Zg==", false, ""},  {"Z===", false, ""},
  };
  for (const auto& c : cases) {
    auto r = decode_base64(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r && c.ok) {
      EXPECT_EQ(*r, c.bytes) << c.text;
      EXPECT_EQ(encode_base64(*r), c.text);
    }
  }
}

// ---- token estimate ----------------------------------------------------------------------------------------

TEST(TokenEstimate, QuarterOfTheMessageBytesPlusAHundredOrTheReportedFigure) {
  Session s = Session::create();
  EXPECT_EQ(s.estimate_token_usage(), 100u);  // "[]" is 2 bytes
  s.api_input_tokens = 99;
  EXPECT_EQ(s.estimate_token_usage(), 100u);
  s.api_input_tokens = 101;
  EXPECT_EQ(s.estimate_token_usage(), 101u);

  s.api_input_tokens = 0;
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "中";  // counted in UTF-8 bytes, written unescaped
  s.messages.push_back(Message{MessageRole::User, {ContentBlock::text(text)}, false, std::nullopt});
  const std::string json = R"([{"role":"user","content":[{"type":"text","text":")" + text +
                           R"(","reasoning":null}],"internal":false,"timestamp":null}])";
  EXPECT_EQ(s.estimate_token_usage(), json.size() / 4 + 100);
  s.api_input_tokens = 5000;
  EXPECT_EQ(s.estimate_token_usage(), 5000u);
}

// A WAV clip's header: PCM at `rate` samples a second, `channels` channels of 16 bits, and its data.
std::string wav_clip(std::uint32_t rate, std::uint16_t channels, std::string_view data) {
  const auto le = [](std::uint64_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  };
  return "RIFF" + le(36 + data.size(), 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(channels, 2) + le(rate, 4) +
         le(rate * channels * 2, 4) + le(channels * 2, 2) + le(16, 2) + "data" + le(data.size(), 4) + std::string(data);
}

// A sound clip counts for its length, as a model that hears it is billed, or for the note a model that
// does not is sent in its place; never for the Base64 of its data, where a few seconds of sound passed for
// hundreds of thousands of tokens and sent a conversation with a clip to compaction.
TEST(TokenEstimate, ASoundClipCountsForItsLengthNotItsBytes) {
  const auto with_clip = [](std::optional<std::string> url) {
    Session s = Session::create();
    std::vector<ContentBlock> blocks{ContentBlock::text("听一下")};
    if (url) blocks.push_back(ContentBlock::audio(std::move(*url)));
    s.push_user_blocks(std::move(blocks));
    return s.estimate_token_usage();
  };
  const std::uint64_t none = with_clip(std::nullopt);
  // An ID3v2 tag of 100 bytes, then MPEG-1 layer III frames at 128 kbit/s (16,000 bytes a second).
  const std::string id3 = std::string("ID3\x04\x00\x00\x00\x00\x00\x64", 10) + std::string(100, '\0');
  const std::string mp3 = id3 + std::string("\xff\xfb\x90\x00", 4) + std::string(160'000 - 114, '\x55');
  struct Case {
    const char* what;
    std::string url;
    std::uint64_t tokens;
  };
  const Case cases[] = {
      {"5 s of CD-quality WAV: 6 whole seconds", data_url("audio/wav", wav_clip(44'100, 2, std::string(5 * 176'400, '\0'))),
       6 * kSoundTokensPerSecond},
      {"half a second of WAV: the note, the larger", data_url("audio/x-wav", wav_clip(16'000, 1, std::string(16'000, '\0'))),
       kClipNoteTokens},
      {"10 s of MP3 after its tag", data_url("audio/mpeg", mp3), 10 * kSoundTokensPerSecond},
      {"a WAV whose header says nothing: at 1,000 bytes a second", data_url("audio/wav", std::string(50'000, 'x')),
       50 * kSoundTokensPerSecond},
      {"an Ogg clip, only ever sent as a file: the note", data_url("audio/ogg", std::string(1 << 20, 'x')), kClipNoteTokens},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t with = with_clip(c.url);
    // The clip's figure, give or take the few bytes of its block.
    EXPECT_GE(with, none + c.tokens);
    EXPECT_LE(with, none + c.tokens + 16);
  }
  // The figure the last model call reported still wins when it is the larger.
  Session s = Session::create();
  s.push_user_blocks({ContentBlock::audio(cases[0].url)});
  s.api_input_tokens = 90'000;
  EXPECT_EQ(s.estimate_token_usage(), 90'000u);
}

TEST(TokenEstimate, APictureCountsAsAPictureWhateverTheSizeOfItsData) {
  // An 8 MB screenshot as the desktop tools hand it over: its Base64 text alone is two million "tokens".
  const std::string screenshot = "data:image/png;base64," + std::string(8u << 20, 'A');
  const auto with_pictures = [](std::vector<std::string> urls) {
    Session s = Session::create();
    s.push_user("look at these");
    std::vector<ContentBlock> blocks{ContentBlock::text("here")};
    for (auto& url : urls) blocks.push_back(ContentBlock::image(std::move(url)));
    s.push_user_blocks(std::move(blocks));
    return s.estimate_token_usage();
  };
  const std::uint64_t none = with_pictures({});
  const std::uint64_t one = with_pictures({screenshot});
  // Each picture adds its fixed figure (give or take the few bytes of its block), never its bytes.
  EXPECT_GE(one, none + kPictureTokenEstimate);
  EXPECT_LE(one, none + kPictureTokenEstimate + 16);
  EXPECT_EQ(with_pictures({"data:image/png;base64,iVBO"}), one);
  const std::uint64_t two = with_pictures({screenshot, screenshot});
  EXPECT_GE(two, none + 2 * kPictureTokenEstimate);
  EXPECT_LE(two, none + 2 * kPictureTokenEstimate + 32);
  // Far below the point where a sub-agent with the smallest common window is marked for compaction.
  EXPECT_LT(two, 32'000u * 85 / 100);

  // The figure the last model call reported still wins when it is the larger.
  Session s = Session::create();
  s.push_user_blocks({ContentBlock::image(screenshot)});
  s.api_input_tokens = 90'000;
  EXPECT_EQ(s.estimate_token_usage(), 90'000u);
}

// ---- sealing and stripping ---------------------------------------------------------------------------------

std::vector<std::string> shape(const Session& s) {
  // One line per message: role, then each block as kind:id.
  std::vector<std::string> out;
  for (const auto& m : s.messages) {
    std::string line(to_string(m.role));
    for (const auto& b : m.content) {
      if (const auto* u = b.get_if<ContentBlock::ToolUse>()) line += " use:" + u->id;
      else if (const auto* r = b.get_if<ContentBlock::ToolResult>()) line += " result:" + r->tool_call_id;
      else if (const auto* t = b.get_if<ContentBlock::Text>()) line += " text:" + t->text;
      else line += " media";
    }
    out.push_back(line);
  }
  return out;
}

TEST(SealInterruptedTools, AnswersEachUnansweredCallRightAfterItsMessage) {
  Session s = Session::create();
  s.push_user("go");
  s.push_assistant({ContentBlock::text("t"), ContentBlock::tool_use("A", "x", {}), ContentBlock::tool_use("B", "x", {}),
                    ContentBlock::tool_use("C", "x", {})});
  s.push_tool_result("A", "done", false);
  s.push_assistant({ContentBlock::tool_use("D", "x", {})});
  s.push_user("stop");

  s.seal_interrupted_tools();
  EXPECT_EQ(shape(s), (std::vector<std::string>{"user text:go", "assistant text:t use:A use:B use:C", "tool result:B",
                                                "tool result:C", "tool result:A", "assistant use:D", "tool result:D",
                                                "user text:stop"}));
  const auto& sealed = *s.messages[2].content[0].get_if<ContentBlock::ToolResult>();
  EXPECT_TRUE(sealed.is_error);
  EXPECT_EQ(sealed.content,
            "[中断] 用户强制中断了本次执行，该工具调用未产生任何结果。请等待用户的下一步指令，不要假设此调用已成功。");
  EXPECT_EQ(sealed.content.size(), 153u);
  EXPECT_TRUE(s.messages[2].timestamp.has_value());

  const auto before = s.to_json_text();
  s.seal_interrupted_tools();  // nothing left to answer
  EXPECT_EQ(s.to_json_text(), before);
}

// A conversation of assistant messages of calls and of results: per message its call ids, or "=id" for
// the result of that id.
Session calls_and_results(const std::vector<std::vector<std::string>>& ids) {
  Session s = Session::create();
  for (const auto& m : ids) {
    if (m.front().starts_with("=")) {
      s.push_tool_result(m.front().substr(1), "ok", false);
      continue;
    }
    std::vector<ContentBlock> calls;
    for (const auto& id : m) calls.push_back(ContentBlock::tool_use(id, "x", {}));
    s.push_assistant(std::move(calls));
  }
  return s;
}

// A provider that numbers every reply's calls from the same id: a result answers the call before it, so a
// later call under an answered id, and a call followed by another under its id before any result, are
// answered as interrupted; the result given earlier answers only its own call.
TEST(SealInterruptedTools, AResultAnswersOnlyTheCallBeforeItUnderItsId) {
  const struct {
    const char* name;
    std::vector<std::vector<std::string>> ids;  // per assistant message its calls, "=id" for a result
    std::vector<std::string> expected;
    std::size_t interrupted;  // results sealed
  } cases[] = {
      {"a later call under an answered id",
       {{"c0"}, {"=c0"}, {"c0"}},
       {"assistant use:c0", "tool result:c0", "assistant use:c0", "tool result:c0"},
       1},
      {"a call under the id of one still open",
       {{"c0"}, {"c0"}, {"=c0"}},
       {"assistant use:c0", "tool result:c0", "assistant use:c0", "tool result:c0"},
       1},
      {"each call answered",
       {{"c0"}, {"=c0"}, {"c0"}, {"=c0"}},
       {"assistant use:c0", "tool result:c0", "assistant use:c0", "tool result:c0"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = calls_and_results(c.ids);
    s.seal_interrupted_tools();
    EXPECT_EQ(shape(s), c.expected);
    std::size_t sealed = 0;
    for (const auto& m : s.messages) {
      for (const auto& b : m.content) {
        if (const auto* r = b.get_if<ContentBlock::ToolResult>(); r != nullptr && r->is_error) ++sealed;
      }
    }
    EXPECT_EQ(sealed, c.interrupted);
  }
}

TEST(StripIncompleteTools, RemovesUnpairedCallsResultsAndEmptiedMessages) {
  Session s = Session::create();
  s.push_user_blocks({});                                                      // empty from the start
  s.push_assistant({ContentBlock::text("a"), ContentBlock::tool_use("A", "x", {}), ContentBlock::tool_use("B", "x", {})});
  s.push_tool_result("A", "ok", false);
  s.push_tool_result("GONE", "stale", false);                                  // its call no longer exists
  s.push_assistant({ContentBlock::tool_use("C", "x", {})});                    // unanswered: message emptied
  s.messages.push_back(Message{MessageRole::User, {ContentBlock::tool_use("U", "x", {})}, false, std::nullopt});

  s.strip_incomplete_tools();
  // Only assistant messages lose unanswered calls.
  EXPECT_EQ(shape(s), (std::vector<std::string>{"assistant text:a use:A", "tool result:A", "user use:U"}));
}

// Each fault alone is found: a whole conversation is left as it is, and one fault is enough to repair.
TEST(StripIncompleteTools, EachFaultAloneIsRepaired) {
  const auto whole = [] {
    Session s = Session::create();
    s.push_user("go");
    s.push_assistant({ContentBlock::text("a"), ContentBlock::tool_use("A", "x", {})});
    s.push_tool_result("A", "ok", false);
    s.messages.push_back(Message{MessageRole::User, {ContentBlock::tool_use("U", "x", {})}, false, std::nullopt});
    return s;
  };
  const std::vector<std::string> kept = {"user text:go", "assistant text:a use:A", "tool result:A", "user use:U"};
  struct Case {
    const char* name;
    std::function<void(Session&)> fault;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"none", [](Session&) {}, kept},
      {"an empty message", [](Session& s) { s.push_user_blocks({}); }, kept},
      {"a result without its call", [](Session& s) { s.push_tool_result("GONE", "stale", false); }, kept},
      {"a result answering a user's block", [](Session& s) { s.push_tool_result("U", "r", false); },
       {"user text:go", "assistant text:a use:A", "tool result:A", "user use:U", "tool result:U"}},
      {"an unanswered call", [](Session& s) { s.push_assistant({ContentBlock::text("b"), ContentBlock::tool_use("B", "x", {})}); },
       {"user text:go", "assistant text:a use:A", "tool result:A", "user use:U", "assistant text:b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = whole();
    c.fault(s);
    s.strip_incomplete_tools();
    EXPECT_EQ(shape(s), c.expected);
  }
}

// A conversation in the shape a loop leaves, read whole (and what was read of it kept), then changed
// before its end: the change is found and repaired as in a conversation never read before.
TEST(StripIncompleteTools, AChangeBeforeTheEndOfAConversationReadWholeIsRepaired) {
  const auto whole = [] {
    Session s = Session::create();
    s.push_user("go");
    s.push_assistant({ContentBlock::text("a"), ContentBlock::tool_use("A", "x", {})});
    s.push_tool_result("A", "ok", false);
    s.push_assistant({ContentBlock::text("done")});
    return s;
  };
  struct Case {
    const char* name;
    std::function<void(Session&)> change;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a result's call id changed in place",
       [](Session& s) { s.messages.edit(2).content[0] = ContentBlock::tool_result("Z", "ok", false); },
       {"user text:go", "assistant text:a", "assistant text:done"}},
      {"the result removed", [](Session& s) { s.messages.erase(s.messages.begin() + 2); },
       {"user text:go", "assistant text:a", "assistant text:done"}},
      {"cut between the call and its result", [](Session& s) { s.messages.truncate(2); }, {"user text:go", "assistant text:a"}},
      {"a message emptied", [](Session& s) { s.messages.edit(0).content.clear(); },
       {"assistant text:a use:A", "tool result:A", "assistant text:done"}},
  };
  for (const bool read_before : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (read_before ? ", read before" : ""));
      Session s = whole();
      if (read_before) {
        s.strip_incomplete_tools();
        EXPECT_EQ(shape(s), shape(whole()));
        (void)s.to_api_messages(true);
      }
      c.change(s);
      s.strip_incomplete_tools();
      EXPECT_EQ(shape(s), c.expected);
    }
  }
}

// Conversations whose calls are all answered, in the order a loop leaves them and in other orders: none
// is changed, and every call goes to the model.
TEST(StripIncompleteTools, WholeConversationsInAnyOrderAreLeftAsTheyAre) {
  const auto in_order = [] {
    Session s = Session::create();
    s.push_user("go");
    s.push_assistant({ContentBlock::text("a"), ContentBlock::tool_use("A", "x", {}), ContentBlock::tool_use("B", "x", {})});
    s.push_tool_result("A", "ok", false);
    s.push_tool_result("B", "ok", false);
    s.push_assistant({ContentBlock::text("done")});
    // A long text, and a message of more calls than a word has bits.
    s.push_user(std::string(3000, 'x') + "end");
    std::vector<ContentBlock> many;
    for (int i = 0; i < 70; ++i) many.push_back(ContentBlock::tool_use("M" + std::to_string(i), "x", Json::object()));
    s.push_assistant(std::move(many));
    for (int i = 0; i < 70; ++i) s.push_tool_result("M" + std::to_string(i), "r", false);
    return s;
  };
  const std::vector<std::pair<const char*, std::function<void(Session&)>>> cases = {
      {"in order", [](Session&) {}},
      {"results in the other order", [](Session& s) { std::swap(s.messages.edit(2), s.messages.edit(3)); }},
      {"a result repeated", [](Session& s) { s.push_tool_result("A", "again", false); }},
      {"a message between a call and its result",
       [](Session& s) { s.messages.insert(s.messages.begin() + 2, Message::user_text("meanwhile")); }},
      {"two calls' results in one message",
       [](Session& s) {
         s.messages.edit(2).content.push_back(s.messages[3].content[0]);
         s.messages.erase(s.messages.begin() + 3);
       }},
      {"a later call reusing an answered id, answered after it",
       [](Session& s) {
         s.push_assistant({ContentBlock::tool_use("A", "x", {})});
         s.push_tool_result("A", "again", false);
       }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    Session s = in_order();
    change(s);
    const auto before = shape(s);
    s.strip_incomplete_tools();
    EXPECT_EQ(shape(s), before);
    std::size_t sent_calls = 0;
    for (const Json& m : s.to_api_messages(true)) sent_calls += m.contains("tool_calls") ? m.at("tool_calls").size() : 0;
    std::size_t calls = 0;
    for (const auto& m : s.messages)
      for (const auto& b : m.content) calls += b.is<ContentBlock::ToolUse>() ? 1 : 0;
    EXPECT_EQ(sent_calls, calls);
  }
}

// A provider that numbers every reply's calls from the same id: a result answers the call before it, so a
// later call under an answered id, a call followed by another under its id before any result, and a call
// whose result came before it leave the conversation (with what they leave empty, and a result left without
// a call); the result given earlier keeps only its own call.
TEST(StripIncompleteTools, AResultAnswersOnlyTheCallBeforeItUnderItsId) {
  const struct {
    const char* name;
    std::vector<std::vector<std::string>> ids;  // per assistant message its calls, "=id" for a result
    std::vector<std::string> expected;
  } cases[] = {
      {"a later call under an answered id", {{"c0"}, {"=c0"}, {"c0", "c1"}, {"=c1"}},
       {"assistant use:c0", "tool result:c0", "assistant use:c1", "tool result:c1"}},
      {"a call under the id of one still open", {{"c0"}, {"c0"}, {"=c0"}}, {"assistant use:c0", "tool result:c0"}},
      {"two calls under one id in one message", {{"c0", "c0"}, {"=c0"}}, {"assistant use:c0", "tool result:c0"}},
      {"a result before its call", {{"=c0"}, {"c0"}}, {}},
      {"each call answered", {{"c0"}, {"=c0"}, {"c0"}, {"=c0"}},
       {"assistant use:c0", "tool result:c0", "assistant use:c0", "tool result:c0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = calls_and_results(c.ids);
    s.strip_incomplete_tools();
    EXPECT_EQ(shape(s), c.expected);
    s.seal_interrupted_tools();
    EXPECT_EQ(shape(s), c.expected) << "a call left without its result";
  }
}

// The same conversations as the provider is sent them: a call goes out only when its own result follows it,
// so a later call under an answered id, a call followed by another under its id before any result, and a
// call whose result came before it go out as plain messages; every result goes out. The forms kept from
// earlier requests, made while the conversation grew, say the same.
TEST(Transform, AResultAnswersOnlyTheCallBeforeItUnderItsId) {
  const struct {
    const char* name;
    std::vector<std::vector<std::string>> ids;  // per assistant message its calls, "=id" for a result
    std::vector<std::string> sent;              // per message sent: its role and the ids of its calls
  } cases[] = {
      {"a later call under an answered id", {{"c0"}, {"=c0"}, {"c0", "c1"}, {"=c1"}},
       {"assistant c0", "tool c0", "assistant c1", "tool c1"}},
      {"a later call under an answered id, still open", {{"c0"}, {"=c0"}, {"c0"}}, {"assistant c0", "tool c0", "assistant"}},
      {"a call under the id of one still open", {{"c0"}, {"c0"}, {"=c0"}}, {"assistant", "assistant c0", "tool c0"}},
      {"two calls under one id in one message", {{"c0", "c0"}, {"=c0"}}, {"assistant c0", "tool c0"}},
      {"a result before its call", {{"=c0"}, {"c0"}}, {"tool c0", "assistant"}},
      {"each call answered, then one open", {{"c0"}, {"=c0"}, {"c0"}, {"=c0"}, {"c1"}},
       {"assistant c0", "tool c0", "assistant c0", "tool c0", "assistant"}},
  };
  const auto sent = [](const Json& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) {
      std::string line = m["role"].get<std::string>();
      if (m.contains("tool_call_id")) line += " " + m["tool_call_id"].get<std::string>();
      for (const auto& call : m.value("tool_calls", Json::array())) line += " " + call["id"].get<std::string>();
      out.push_back(line);
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Session whole = calls_and_results(c.ids);
    EXPECT_EQ(sent(Json(Session(whole).to_api_messages(true))), c.sent);
    Session grown = Session::create();
    for (const auto& m : whole.messages) {
      grown.messages.push_back(m);
      (void)grown.to_api_messages(true);
    }
    EXPECT_EQ(sent(Json(grown.to_api_messages(true))), c.sent) << "from the forms kept while it grew";
  }
}

// Base64 both ways at every length around a quad's, and every kind of bad input wherever it stands: a bad
// byte in a long text's middle is found as surely as in its last quad.
TEST(Base64, ReadsWhatItWritesAndRefusesTheRestAnywhere) {
  std::string bytes;
  for (std::size_t size = 0; size <= 70; ++size) {
    const std::string text = encode_base64(bytes);
    ASSERT_EQ(text.size(), (size + 2) / 3 * 4);
    auto back = decode_base64(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, bytes) << "size " << size;
    std::string appended = "head:";
    append_base64(appended, bytes);
    EXPECT_EQ(appended, "head:" + text);
    bytes += static_cast<char>((size * 97 + 13) & 0xff);
  }
  const std::string body = encode_base64(std::string(30, 'x'));  // 40 symbols, no padding
  struct Case {
    std::string text;
    std::string error;  // the start of the error
  };
  const std::vector<Case> cases = {
      {body.substr(0, 13) + "!" + body.substr(14), "invalid byte 0x21 at offset 13"},
      {body.substr(0, 20) + "=" + body.substr(21), "invalid byte 0x3d at offset 20"},
      {body.substr(0, 4) + "AA==" + body.substr(8), "invalid byte 0x3d at offset 6"},
      {body.substr(0, 36) + "\xff" + body.substr(37), "invalid byte 0xff at offset 36"},
      {body.substr(0, 39) + "\n", "invalid byte 0x0a at offset 39"},
      {body + "A", "invalid length 41"},
      {body + "YR==", "invalid last symbol 'R' at offset 41"},
      {body + "YWK=", "invalid last symbol 'K' at offset 42"},
      {body + "Y===", "invalid byte 0x3d at offset 41"},
  };
  for (const auto& c : cases) {
    auto got = decode_base64(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(got.error().starts_with(c.error)) << c.text << ": " << got.error();
  }
}

// The wide steps (where the processor has them, 24 bytes to 32 symbols at a time) beside OpenSSL's codec:
// random bytes of every length over a few steps and of a tunnel's reads, and every byte value at every place
// of a text of three steps, taken exactly when it is a symbol, to the value OpenSSL reads, and otherwise
// named where it stands. (The last quad, with its padding, is the other tests'.)
TEST(Base64, AgreesWithOpenSslAtEveryLengthAndRefusesEveryOtherByteAnywhere) {
  const auto openssl_encode = [](std::string_view bytes) {
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
  };
  const auto openssl_decode = [](std::string_view text) {
    std::string out(text.size() / 4 * 3 + 1, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
  };
  std::mt19937 random(20270102);
  const auto random_bytes = [&](std::size_t size) {
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(random() & 0xff);
    return bytes;
  };
  std::vector<std::size_t> sizes;
  for (std::size_t size = 0; size <= 200; ++size) sizes.push_back(size);
  for (const std::size_t size : {16383u, 16384u, 16385u, 65538u}) sizes.push_back(size);
  for (const std::size_t size : sizes) {
    const std::string bytes = random_bytes(size);
    const std::string text = encode_base64(bytes);
    ASSERT_EQ(text, openssl_encode(bytes)) << "size " << size;
    auto back = decode_base64(text);
    ASSERT_TRUE(back) << "size " << size << ": " << back.error();
    ASSERT_EQ(*back, bytes) << "size " << size;
  }
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string text = encode_base64(random_bytes(72));
  ASSERT_EQ(text.size(), 96u);
  for (std::size_t at = 0; at + 4 < text.size(); ++at) {
    for (int b = 0; b < 256; ++b) {
      std::string changed = text;
      changed[at] = static_cast<char>(b);
      auto got = decode_base64(changed);
      if (alphabet.find(static_cast<char>(b)) != std::string::npos) {
        ASSERT_TRUE(got) << "byte " << b << " at " << at << ": " << got.error();
        ASSERT_EQ(*got, openssl_decode(changed)) << "byte " << b << " at " << at;
      } else {
        ASSERT_FALSE(got) << "byte " << b << " at " << at;
        ASSERT_EQ(got.error(), fmt::format("invalid byte 0x{:02x} at offset {}", b, at));
      }
    }
  }
}

}  // namespace
}  // namespace velkor::session
