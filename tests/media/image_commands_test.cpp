/*
 * Runs the image commands on real files and checks both what they answer and what they write. Most
 * tests make a TempHome first, draw fixtures under relative paths with ImageMagick, register the
 * commands in a fresh registry and invoke them by name with JSON arguments. Outputs are then read
 * back by ImageMagick's identify, so a wrong size, format or pixel shows up even when the answer
 * looks right. Error texts are compared in full where the commands word them, and by prefix where
 * a decoder's own message follows. Later steps in a test often reuse files and folders that
 * earlier steps made, so their order matters.
 */
#include "media/image_commands.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "media_fixtures.hpp"
#include "support/answer_pins.hpp"
#include "support/temp_env.hpp"

namespace velkor::media {
namespace {

namespace fs = std::filesystem;
using velkor::testing::run_ok;
using velkor::testing::TempHome;

// ImageMagick makes the fixtures and checks the outputs.
void magick(const std::vector<std::string>& args) { run_ok("/usr/bin/convert", args); }
// The "[0]" picks the first frame, so a format that can hold several frames, such as GIF, still
// prints one result. The format string has no line break, which lets callers compare the text
// exactly.
std::string identify(const std::string& path, const std::string& format = "%w %h %m") {
  return run_ok("/usr/bin/identify", {"-format", format, path + "[0]"});
}

// The CRC-32 that ends every PNG chunk, worked out bit by bit. Reading the bytes as unsigned char
// matters: a signed 0x89 would widen to 0xFFFFFF89 and flip the upper 24 bits of the running value
// too.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    // 0 - (crc & 1) is a mask: all ones when the low bit is set, so the polynomial is mixed in,
    // and zero otherwise, so the step is a plain shift.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  // PNG's checksum is the inverted register; without this step a reader that checks chunk sums
  // would reject the file.
  return ~crc;
}

// A PNG that declares its size in the header and holds an empty pixel stream: enough for the header checks.
void header_only_png(const fs::path& path, std::uint32_t w, std::uint32_t h) {
  // PNG numbers are stored high byte first: 10000 is 0x00002710 and becomes 00 00 27 10. The
  // braces build a string of exactly four chars, so zero bytes are kept instead of ending it.
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  // The explicit length 5 keeps the zero bytes, where a plain literal would stop at the first one.
  // With the two sizes this makes 4 + 4 + 5 = 13 data bytes, the length written before the chunk.
  const std::string ihdr = "IHDR" + be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5);
  const std::string idat = "IDAT" + std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
  std::ofstream out(path, std::ios::binary);
  // A chunk is length, type, data, checksum. The length counts the data alone (13 and 8, not the
  // four letters of the type), while the checksum covers type and data together; that is why ihdr
  // and idat carry their type in front. IEND has no data, so its length is 0 and its sum covers
  // the type only.
  out << "\x89PNG\r\n\x1a\n" << be32(13) << ihdr << be32(crc32(ihdr)) << be32(8) << idat << be32(crc32(idat)) << be32(0)
      << "IEND" << be32(crc32("IEND"));
}

// Each limit is tried exactly at its bound and one step past it, so a change from "greater than"
// to "at least" fails here.
TEST(ImageCommandsTest, InputLimits) {
  TempHome home;
  // The capital extension is deliberate input: the suffix check has to ignore case.
  magick({"-size", "8x6", "xc:red", "photo.JPG"});
  std::ofstream("notes.txt") << "x";
  std::ofstream("noext") << "x";
  // A folder whose name ends in .png has to be refused like a missing file, not passed on to a
  // decoder.
  fs::create_directories("folder.png");
  // 10000 × 5000 is exactly 50,000,000 pixels and is accepted; one more column gives 50,005,000
  // and is refused.
  header_only_png("wide_ok.png", 10000, 5000);
  header_only_png("wide_over.png", 10001, 5000);
  header_only_png("at_cap.png", 10, 10);
  // Growing the file appends zeros after the last chunk, so the header stays readable and only the
  // byte count changes. Exactly kMaxImageBytes passes, one byte more does not.
  fs::resize_file("at_cap.png", kMaxImageBytes);
  header_only_png("over_cap.png", 10, 10);
  fs::resize_file("over_cap.png", kMaxImageBytes + 1);
  std::ofstream("fake.png") << "not a png at all";
  struct Case {
    const char* path;
    std::string error;  // empty: accepted
  };
  // A name without a dot gets the same message as a wrong suffix, with nothing after the colon.
  // fake.png is kept out of the table because only the start of its message is fixed.
  const Case cases[] = {
      {"photo.JPG", ""},
      {"notes.txt", "不支持的图片格式：txt"},
      {"noext", "不支持的图片格式："},
      {"missing.png", "图片文件不存在：missing.png"},
      {"folder.png", "图片文件不存在：folder.png"},
      {"wide_ok.png", ""},
      {"wide_over.png", "图片分辨率 10001×5000 超过 5000 万像素上限，请先缩小后再处理"},
      {"at_cap.png", ""},
      {"over_cap.png", "图片超过 300MB 上限"},
  };
  for (const auto& c : cases) {
    auto checked = ensure_input_image(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.path << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.path;
      EXPECT_EQ(checked.error(), c.error);
    }
  }
  auto fake = ensure_input_image("fake.png");
  ASSERT_FALSE(fake);
  EXPECT_TRUE(fake.error().starts_with("读取图片尺寸失败：")) << fake.error();
  auto info = image_info({.path = "photo.JPG"});
  ASSERT_TRUE(info) << info.error();
  // The JPEG's size depends on the ImageMagick that wrote it, so it is read from the file instead
  // of being pinned. The text comparison also fixes the order of the keys.
  EXPECT_EQ(Json(*info).dump(), R"({"path":"photo.JPG","width":8,"height":6,"size_bytes":)" +
                                  std::to_string(fs::file_size("photo.JPG")) + R"(,"format":"jpeg"})");
}

TEST(ImageCommandsTest, FitBox) {
  struct Case {
    std::array<std::uint32_t, 4> in;
    std::pair<std::uint32_t, std::uint32_t> out;
  };
  // The smaller of the two ratios scales both sides, and never above 1: 4000×3000 in 800×800 takes
  // 0.2 and gives 800×600, while a 5000×5000 box leaves it alone. A side never drops below 1, so
  // 1×10000 in 1×1 stays 1 wide. Fractions: 5×2 in 3×100 takes 0.6 and its height 1.2 becomes 1;
  // 801×600 in 800×600 gives 599.25, which becomes 599.
  const Case cases[] = {
      {{4000, 3000, 800, 800}, {800, 600}}, {{4000, 3000, 5000, 5000}, {4000, 3000}}, {{3000, 1000, 1000, 1}, {3, 1}},
      {{1, 10000, 1, 1}, {1, 1}},          {{3, 3, 2, 2}, {2, 2}},                    {{5, 2, 3, 100}, {3, 1}},
      {{800, 600, 800, 600}, {800, 600}},  {{801, 600, 800, 600}, {800, 599}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_box(c.in[0], c.in[1], c.in[2], c.in[3]), c.out) << c.in[0] << "x" << c.in[1] << " in " << c.in[2] << "x" << c.in[3];
  }
}

TEST(ImageCommandsTest, SingleImageCommandsWriteWhatTheySay) {
  TempHome home;
  magick({"-size", "4000x3000", "gradient:red-blue", "-quality", "92", "big.jpg"});
  // Random noise saved at quality 10 is small as a JPEG but large once stored without loss; the
  // saved_bytes check below needs an input that grows.
  magick({"-size", "200x150", "xc:gray", "+noise", "Random", "-quality", "10", "noisy.jpg"});
  // Columns 0 to 19 are red and 20 to 39 stay transparent, which the pixel probes further down
  // rely on.
  magick({"-size", "40x30", "xc:none", "-fill", "red", "-draw", "rectangle 0,0 19,29", "clear.png"});
  CommandRegistry registry;
  register_image_commands(registry);

  auto resized = registry.invoke("image_resize", Json{{"inputPath", "big.jpg"}, {"outputPath", "out/small.jpg"}, {"width", 800}, {"height", 800}});
  ASSERT_TRUE(resized) << resized.error();
  // created_dir is in the answer because "out" did not exist before this call.
  EXPECT_EQ(resized->dump(), R"({"output":"out/small.jpg","created_dir":"out","source_width":4000,"source_height":3000,"width":800,"height":600,"size_after":)" +
                                 std::to_string(fs::file_size("out/small.jpg")) + "}");
  EXPECT_EQ(identify("out/small.jpg"), "800 600 JPEG");
  // No quality was given, so this pins the one image_resize uses for JPEG output.
  EXPECT_EQ(identify("out/small.jpg", "%Q"), "90");

  // Input and output are the same file, so the source must be fully read before it is replaced.
  // The box is larger than the image, which must not be enlarged.
  auto same = registry.invoke("image_resize", Json{{"inputPath", "out/small.jpg"}, {"outputPath", "out/small.jpg"}, {"width", 5000}, {"height", 5000}});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(identify("out/small.jpg"), "800 600 JPEG");

  // A cut-off JPEG has a sound header: reading it at its reduced size fails instead of giving grey rows.
  fs::copy_file("big.jpg", "cut.jpg");
  fs::resize_file("cut.jpg", fs::file_size("big.jpg") / 2);
  auto cut = registry.invoke("image_resize", Json{{"inputPath", "cut.jpg"}, {"outputPath", "cut_small.jpg"}, {"width", 800}, {"height", 800}});
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("打开图片失败：")) << cut.error();
  // image_info refuses the cut file as well, although the size could be taken from its header.
  EXPECT_FALSE(registry.invoke("image_info", Json{{"path", "cut.jpg"}}));
  magick({"-size", "400x300", "xc:gray", "+noise", "Random", "noise.png"});
  fs::copy_file("noise.png", "cut.png");
  fs::resize_file("cut.png", fs::file_size("noise.png") / 2);
  for (int i = 0; i < 5; ++i) {  // the failure must come every time, not only when the decoder's threads allow
    auto cut_png = registry.invoke("image_resize", Json{{"inputPath", "cut.png"}, {"outputPath", "cut_small.png"}, {"width", 100}, {"height", 100}});
    ASSERT_FALSE(cut_png) << i;
    EXPECT_TRUE(cut_png.error().starts_with("打开图片失败：")) << cut_png.error();
  }

  // Both the size and the input are bad; the answer is about the size, so that check comes before
  // the file is looked for.
  EXPECT_EQ(registry.invoke("image_resize", Json{{"inputPath", "missing.jpg"}, {"outputPath", "x.jpg"}, {"width", 0}, {"height", 5}}).error(),
            "目标宽高必须大于 0");

  // Quality 0 is accepted and written as 1, while 300 is refused below rather than lowered to the
  // maximum.
  auto lowest = registry.invoke("image_compress", Json{{"inputPath", "big.jpg"}, {"outputPath", "low.jpg"}, {"quality", 0}});
  ASSERT_TRUE(lowest) << lowest.error();
  EXPECT_EQ(identify("low.jpg", "%w %h %Q"), "4000 3000 1");
  EXPECT_GT((*lowest)["saved_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_FALSE(registry.invoke("image_compress", Json{{"inputPath", "big.jpg"}, {"outputPath", "low.jpg"}, {"quality", 300}}));
  // A maxWidth of 0 is no error here, unlike a width of 0 in image_resize: the picture shrinks to
  // a single pixel.
  auto capped = registry.invoke("image_compress", Json{{"inputPath", "big.jpg"}, {"outputPath", "cap.webp"}, {"maxWidth", 0}});
  ASSERT_TRUE(capped) << capped.error();
  EXPECT_EQ(identify("cap.webp"), "1 1 WEBP");
  auto larger = registry.invoke("image_compress", Json{{"inputPath", "noisy.jpg"}, {"outputPath", "larger.png"}});
  ASSERT_TRUE(larger) << larger.error();
  // When the output is larger than the input the saving is reported as 0, never as a negative
  // number.
  EXPECT_EQ((*larger)["saved_bytes"], 0);

  auto flat = registry.invoke("image_convert", Json{{"inputPath", "clear.png"}, {"outputPath", "flat.jpg"}});
  ASSERT_TRUE(flat) << flat.error();
  // JPEG has no transparency, so the channel list must read srgb without an alpha channel.
  EXPECT_EQ(identify("flat.jpg", "%w %h %m %[channels]"), "40 30 JPEG srgb");
  EXPECT_EQ(registry.invoke("image_convert", Json{{"inputPath", "clear.png"}, {"outputPath", "out.tiff"}}).error(),
            "输出扩展名必须是 png / jpg / jpeg / bmp / gif 之一");
  // The probes read alpha at x = 30, inside the transparent half, and red at x = 5, inside the
  // drawn half.
  for (const char* target : {"keep.webp", "keep.bmp", "keep.gif", "keep.png"}) {
    auto kept = registry.invoke("image_convert", Json{{"inputPath", "clear.png"}, {"outputPath", target}});
    ASSERT_TRUE(kept) << target << ": " << kept.error();
    EXPECT_EQ(identify(target, "%w %h"), "40 30") << target;
    // The transparent half stays transparent; the red half stays red.
    EXPECT_EQ(identify(target, "%[fx:int(255*p{30,10}.a)] %[fx:int(255*p{5,10}.r)]"), "0 255") << target;
  }
  auto back = registry.invoke("image_info", Json{{"path", "keep.bmp"}});
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ((*back)["format"], "bmp");
  EXPECT_EQ((*back)["width"], 40);
}

// A BMP is decoded up to the commands' own pixel limit, as every other format is: a 5000×4000 photo (20
// million pixels) is resized, converted and compressed.
TEST(ImageCommandsTest, ABmpUnderThePixelLimitIsDecoded) {
  TempHome home;
  // The BMP3: prefix sets the BMP flavour ImageMagick writes, whatever the file name would choose.
  magick({"-size", "5000x4000", "gradient:red-blue", "BMP3:large.bmp"});
  CommandRegistry registry;
  register_image_commands(registry);
  struct Case {
    const char* command;
    Json arguments;
    const char* output;
    const char* seen;  // as identify reads the output
  };
  // 5000×4000 in a 500×500 box scales by 0.1 to 500×400; a maxWidth of 1000 scales by 0.2 to
  // 1000×800.
  const Case cases[] = {
      {"image_resize", {{"inputPath", "large.bmp"}, {"outputPath", "small.png"}, {"width", 500}, {"height", 500}}, "small.png", "500 400 PNG"},
      {"image_convert", {{"inputPath", "large.bmp"}, {"outputPath", "large.jpg"}}, "large.jpg", "5000 4000 JPEG"},
      {"image_compress", {{"inputPath", "large.bmp"}, {"outputPath", "packed.webp"}, {"maxWidth", 1000}}, "packed.webp", "1000 800 WEBP"},
  };
  for (const Case& c : cases) {
    auto done = registry.invoke(c.command, c.arguments);
    ASSERT_TRUE(done) << c.command << ": " << done.error();
    EXPECT_EQ(identify(c.output), c.seen) << c.command;
  }
}

TEST(ImageCommandsTest, Stitch) {
  TempHome home;
  magick({"-size", "300x200", "xc:red", "red.png"});
  magick({"-size", "100x100", "xc:blue", "blue.png"});
  CommandRegistry registry;
  register_image_commands(registry);
  struct Case {
    Json args;
    std::string size;
    std::string blue_at;  // a pixel the second image covers
  };
  // Images are brought to a common side before they are joined. Side by side, the 100×100 square
  // grows to the height of 200, so the width is 300 + 200 = 500; stacked, it grows to 300×300 and
  // the height is 200 + 300 = 500. The first case leaves the direction out and so pins horizontal
  // as the default. Each blue probe lies well past the seam.
  const std::vector<Case> cases = {
      {{{"inputPaths", {"red.png", "blue.png"}}, {"outputPath", "h.png"}}, "500 200", "350,100"},
      {{{"inputPaths", {"red.png", "blue.png"}}, {"outputPath", "v.png"}, {"direction", "vertical"}}, "300 500", "150,400"},
  };
  for (const auto& c : cases) {
    auto stitched = registry.invoke("image_stitch", c.args);
    ASSERT_TRUE(stitched) << stitched.error();
    const std::string out = c.args["outputPath"];
    EXPECT_EQ(identify(out, "%w %h"), c.size);
    EXPECT_EQ(identify(out, "%[fx:int(255*p{" + c.blue_at + "}.b)] %[fx:int(255*p{10,10}.r)]"), "255 255");
    EXPECT_EQ((*stitched)["sources"], 2);
  }
  auto single = registry.invoke("image_stitch", Json{{"inputPaths", {"blue.png"}}, {"outputPath", "one.jpg"}});
  ASSERT_TRUE(single) << single.error();
  EXPECT_EQ((*single)["sources"], 1);
  EXPECT_EQ(identify("one.jpg"), "100 100 JPEG");
  // The direction is matched with its case, unlike file suffixes and the batch format.
  EXPECT_EQ(registry.invoke("image_stitch", Json{{"inputPaths", {"red.png"}}, {"outputPath", "x.png"}, {"direction", "Horizontal"}}).error(),
            "拼接方向必须是 horizontal 或 vertical");
  EXPECT_EQ(registry.invoke("image_stitch", Json{{"inputPaths", Json::array()}, {"outputPath", "x.png"}}).error(), "至少需要选择一张图片");
  // A header that passes the checks over pixels that do not decode: the message names that input.
  header_only_png("hollow.png", 20, 20);
  auto hollow = registry.invoke("image_stitch", Json{{"inputPaths", {"red.png", "hollow.png"}}, {"outputPath", "x.png"}});
  ASSERT_FALSE(hollow);
  EXPECT_TRUE(hollow.error().starts_with("打开图片失败（hollow.png）：")) << hollow.error();
  EXPECT_FALSE(registry.invoke("image_stitch", Json{{"outputPath", "x.png"}})) << "inputPaths is required";

  // A 1 × 5000 strip beside a 10000 × 1 line: the line would be drawn 50,000,000 pixels wide.
  magick({"-size", "1x5000", "xc:red", "tall.png"});
  magick({"-size", "10000x1", "xc:blue", "line.png"});
  // Alone the inputs hold only 5,000 and 10,000 pixels and pass the input limit, so the refusal
  // must come from the computed size of the result.
  auto huge = registry.invoke("image_stitch", Json{{"inputPaths", {"tall.png", "line.png"}}, {"outputPath", "huge.png"}});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "拼接结果超过 5000 万像素上限，请减少图片数量或先缩小后再拼接");
  EXPECT_FALSE(fs::exists("huge.png"));
}

TEST(ImageCommandsTest, BatchNamingAndRefusals) {
  TempHome home;
  fs::create_directories("in/one");
  fs::create_directories("in/two");
  magick({"-size", "64x48", "xc:green", "in/a.PNG"});
  magick({"-size", "64x48", "xc:green", "in/b.jpg"});
  magick({"-size", "64x48", "xc:green", "in/one/same.png"});
  magick({"-size", "64x48", "xc:green", "in/two/same.png"});
  CommandRegistry registry;
  register_image_commands(registry);

  struct Name {
    const char* input;
    std::optional<std::string_view> target;
    const char* name;
  };
  // Without a target format the name gains "-out" and keeps its suffix in lower case; with one,
  // only the suffix changes, and jpeg is written as jpg. Only the last suffix is cut off, so
  // x.b.jpeg keeps "x.b".
  const Name names[] = {{"dir/a.PNG", std::nullopt, "a-out.png"}, {"x.b.jpeg", std::nullopt, "x.b-out.jpeg"},
                        {"p.png", "jpeg", "p.jpg"},              {"p.png", "webp", "p.webp"}};
  for (const auto& n : names) EXPECT_EQ(batch_output_name(n.input, n.target), n.name) << n.input;

  auto compressed = registry.invoke("image_compress_batch", Json{{"inputPaths", {"in/a.PNG", "in/b.jpg"}}, {"outputDir", "out"}, {"maxWidth", 32}});
  ASSERT_TRUE(compressed) << compressed.error();
  EXPECT_EQ((*compressed)["count"], 2);
  EXPECT_EQ((*compressed)["results"][0]["input"], "in/a.PNG");
  EXPECT_EQ((*compressed)["results"][0]["output"], "out/a-out.png");
  EXPECT_EQ(identify("out/a-out.png"), "32 24 PNG");
  EXPECT_EQ(identify("out/b-out.jpg"), "32 24 JPEG");

  // The format may be given in capitals: the answer reports it in lower case, and the files still
  // end in .jpg.
  auto converted = registry.invoke("image_convert_batch", Json{{"inputPaths", {"in/a.PNG", "in/b.jpg"}}, {"outputDir", "conv"}, {"format", "JPEG"}});
  ASSERT_TRUE(converted) << converted.error();
  EXPECT_EQ((*converted)["format"], "jpeg");
  EXPECT_EQ(identify("conv/a.jpg"), "64 48 JPEG");
  EXPECT_EQ(identify("conv/b.jpg"), "64 48 JPEG");

  auto resized = registry.invoke("image_resize_batch", Json{{"inputPaths", {"in/b.jpg"}}, {"outputDir", "rs"}, {"width", 16}, {"height", 16}});
  ASSERT_TRUE(resized) << resized.error();
  EXPECT_EQ((*resized)["results"][0]["width"], 16);
  EXPECT_EQ((*resized)["results"][0]["height"], 12);
  // Each batch's keys in order: the folder it made (each made its own here), the target format only where there
  // is one, an item's sizes as its tool gives them.
  using Keys = std::vector<std::string>;
  // This works as an order check because Json keeps keys as they were inserted; a sorted object
  // would put created_dir before output_dir.
  const auto keys = [](const Json& j) {
    Keys out;
    for (const auto& item : j.items()) out.push_back(item.key());
    return out;
  };
  EXPECT_EQ(keys(*compressed), (Keys{"output_dir", "created_dir", "count", "results"}));
  EXPECT_EQ(keys((*compressed)["results"][1]), (Keys{"input", "output", "saved_bytes", "size_after"}));
  EXPECT_EQ(keys(*converted), (Keys{"output_dir", "created_dir", "format", "count", "results"}));
  EXPECT_EQ(keys((*converted)["results"][0]), (Keys{"input", "output", "width", "height", "size_after"}));
  EXPECT_EQ(keys((*resized)["results"][0]), (Keys{"input", "output", "width", "height", "size_after"}));

  struct Refusal {
    const char* command;
    Json args;
    std::string error;
    const char* untouched;  // a path that must not exist afterwards
  };
  std::ofstream("a_file") << "x";
  // These refusals concern the batch as a whole and must come before anything is written. "never"
  // is the output folder itself, so even creating it would fail the test. In the last case b.jpg
  // comes first and would become in/one/b.png; its absence shows that the clash of the second
  // image was found before the first was converted.
  const std::vector<Refusal> refusals = {
      {"image_compress_batch", {{"inputPaths", Json::array()}, {"outputDir", "never"}}, "至少需要选择一张图片", "never"},
      {"image_resize_batch", {{"inputPaths", {"in/a.PNG"}}, {"outputDir", "never"}, {"width", 0}, {"height", 5}}, "目标宽高必须大于 0", "never"},
      {"image_convert_batch", {{"inputPaths", {"in/a.PNG"}}, {"outputDir", "never"}, {"format", "tiff"}},
       "目标格式必须是 png / jpg / jpeg / bmp / gif / webp 之一", "never"},
      {"image_convert_batch", {{"inputPaths", {"in/a.PNG"}}, {"outputDir", "a_file"}, {"format", "png"}}, "输出路径是文件，应为目录", "a_file/a.png"},
      {"image_convert_batch", {{"inputPaths", {"in/one/same.png", "in/two/same.png"}}, {"outputDir", "dup"}, {"format", "jpg"}},
       "多张图片的输出文件同名：dup/same.jpg，请调整输入文件名后重试", "dup/same.jpg"},
      {"image_convert_batch", {{"inputPaths", {"in/b.jpg", "in/one/same.png"}}, {"outputDir", "in/one"}, {"format", "png"}},
       "输出文件 in/one/same.png 会覆盖输入图片，请选择其他输出目录", "in/one/b.png"},
  };
  for (const auto& r : refusals) {
    auto answer = registry.invoke(r.command, r.args);
    ASSERT_FALSE(answer) << r.args.dump();
    EXPECT_EQ(answer.error(), r.error);
    // For a_file/a.png the parent is a regular file; fs::exists answers false for that instead of
    // throwing.
    EXPECT_FALSE(fs::exists(r.untouched)) << r.untouched;
  }
  EXPECT_EQ(identify("in/one/same.png"), "64 48 PNG");

  // The third input is missing: the batch fails on it, the first two outputs stay.
  auto partial = registry.invoke("image_resize_batch", Json{{"inputPaths", {"in/a.PNG", "in/b.jpg", "in/gone.png"}}, {"outputDir", "part"}, {"width", 8}, {"height", 8}});
  ASSERT_FALSE(partial);
  // Unlike the name clashes above, a missing input is only noticed when its turn comes, so inputs
  // are handled in the order given.
  EXPECT_EQ(partial.error(), "图片文件不存在：in/gone.png");
  EXPECT_TRUE(fs::exists("part/a-out.png"));
  EXPECT_TRUE(fs::exists("part/b-out.jpg"));
}

// Each image command's answer exactly as the page receives it, on inputs without the time stamps
// ImageMagick writes by default (so their sizes are the same on every run).
TEST(ImageCommandsTest, AnswersAsThePageReadsThem) {
  TempHome home;
  fs::create_directories("in");
  magick({"-size", "64x48", "gradient:red-blue", "-strip", "in/a.png"});
  // The fixed seed makes the random plasma the same picture on each run; without it the pinned
  // sizes of b.jpg and everything made from it would change.
  magick({"-seed", "7", "-size", "40x30", "plasma:fractal", "-strip", "in/b.jpg"});
  CommandRegistry registry;
  register_image_commands(registry);
  // The pins run against one shared folder, and their order counts: the first resize creates "out"
  // and reports it as created_dir, which it would not do if another pin had made the folder. The
  // sizes are encoder output, so a change of encoder or its settings alters them. Savings follow
  // from them: 384 - 176 = 208 and 1400 - 840 = 560 in the compress batch, but 0 where 384 bytes
  // grew to 641.
  const std::vector<velkor::testing::AnswerPin> pins = {
      {"image_info", R"({"path":"in/a.png"})", R"({"path":"in/a.png","width":64,"height":48,"size_bytes":384,"format":"png"})"},
      {"image_resize", R"({"inputPath":"in/a.png","outputPath":"out/r.png","width":32,"height":32})", R"({"output":"out/r.png","created_dir":"out","source_width":64,"source_height":48,"width":32,"height":24,"size_after":176})"},
      {"image_compress", R"({"inputPath":"in/a.png","outputPath":"out/c.jpg","maxWidth":20,"quality":50})", R"({"output":"out/c.jpg","width":20,"height":15,"size_before":384,"size_after":641,"saved_bytes":0})"},
      {"image_compress", R"({"inputPath":"in/b.jpg","outputPath":"out/c2.png"})", R"({"output":"out/c2.png","width":40,"height":30,"size_before":1400,"size_after":2820,"saved_bytes":0})"},
      {"image_convert", R"({"inputPath":"in/a.png","outputPath":"out/v.bmp"})", R"({"output":"out/v.bmp","width":64,"height":48,"format":"bmp","size_after":9270})"},
      {"image_stitch", R"({"inputPaths":["in/a.png","in/b.jpg"],"outputPath":"out/s.png","direction":"horizontal"})", R"({"output":"out/s.png","width":128,"height":48,"direction":"horizontal","sources":2,"size_after":6908})"},
      {"image_stitch", R"({"inputPaths":["in/a.png","in/b.jpg"],"outputPath":"out/s2.jpg"})", R"({"output":"out/s2.jpg","width":128,"height":48,"direction":"horizontal","sources":2,"size_after":2805})"},
      {"image_compress_batch", R"({"inputPaths":["in/a.png","in/b.jpg"],"outputDir":"cb","maxHeight":24})", R"({"output_dir":"cb","created_dir":"cb","count":2,"results":[{"input":"in/a.png","output":"cb/a-out.png","saved_bytes":208,"size_after":176},{"input":"in/b.jpg","output":"cb/b-out.jpg","saved_bytes":560,"size_after":840}]})"},
      {"image_resize_batch", R"({"inputPaths":["in/a.png"],"outputDir":"rb","width":16,"height":16})", R"({"output_dir":"rb","created_dir":"rb","count":1,"results":[{"input":"in/a.png","output":"rb/a-out.png","width":16,"height":12,"size_after":168}]})"},
      {"image_convert_batch", R"({"inputPaths":["in/a.png","in/b.jpg"],"outputDir":"vb","format":"webp"})", R"({"output_dir":"vb","created_dir":"vb","format":"webp","count":2,"results":[{"input":"in/a.png","output":"vb/a.webp","width":64,"height":48,"size_after":284},{"input":"in/b.jpg","output":"vb/b.webp","width":40,"height":30,"size_after":3014}]})"},
      {"image_convert_batch", R"({"inputPaths":[],"outputDir":"vb","format":"webp"})", R"(error: 至少需要选择一张图片)"},
  };
  velkor::testing::expect_pinned_answers(registry, pins, home.work().string());
}

}  // namespace
}  // namespace velkor::media
