/*
 * Checks how a web page's bytes become UTF-8 text: finding the declared label, mapping it to an
 * encoding, decoding, and choosing an encoding when none is declared. The label table and decoders
 * are compared with Node's TextDecoder, run as a child process that reads a JSON file and prints
 * JSON; encodings where Node differs are checked against fixed values instead. The samples are
 * made with iconv, so the expected bytes don't come from the code under test. The first test needs
 * a node program on the path.
 */
#include "web_tools/charset.hpp"

#include <gtest/gtest.h>

#include <iconv.h>

#include <fstream>
#include <set>

#include "support/temp_env.hpp"
#include "utils/json.hpp"
#include "utils/process.hpp"

namespace velkor::web {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// `text` (UTF-8) in the encoding glibc's iconv knows as `charset`.
std::string encoded(std::string_view text, const char* charset) {
  // iconv_open takes the target encoding first and the source second.
  iconv_t cd = iconv_open(charset, "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << charset;
  std::string in(text);
  // Four output bytes for each input byte plus 16 leave room for longer forms and for the escape
  // sequences of ISO-2022-JP. If the room ran out, iconv would return -1 and fail the expectation
  // below.
  std::string out(in.size() * 4 + 16, '\0');
  char* src = in.data();
  char* dst = out.data();
  std::size_t in_left = in.size();
  std::size_t out_left = out.size();
  EXPECT_NE(iconv(cd, &src, &in_left, &dst, &out_left), static_cast<std::size_t>(-1)) << charset;
  iconv_close(cd);
  // iconv lowers out_left by what it wrote, so the difference is the length of the result; without
  // this cut the zero padding would become part of the sample.
  out.resize(out.size() - out_left);
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15. Byte 0xE9 gives 14 and 9, hence "e9"; as a
  // negative char it would index before the table.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(Charset, LabelTableAndDecodersAgreeWithNodesTextDecoder) {
  std::vector<std::string> all_bytes_encodings;
  Json input = Json::object();
  input["labels"] = Json::array();
  std::set<std::string> encodings;
  for (auto label : whatwg_labels()) {
    input["labels"].push_back(std::string(label));
    // Several labels share one encoding, so the set leaves one entry for each encoding. The
    // dereference relies on each listed label having an encoding.
    encodings.insert(std::string(*whatwg_encoding_for_label(label)));
  }
  // Every single-byte encoding over all 256 bytes; the CJK ones over real text in their own bytes.
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  struct Sample {
    std::string encoding;
    std::string bytes;
  };
  std::vector<Sample> samples;
  // Encodings left out of the 256-byte sweep: their bytes combine into sequences, so they get real
  // text below. "replacement" gets no sample here at all and is checked by a test of its own.
  const std::set<std::string> multibyte = {"gbk", "gb18030", "big5", "shift_jis", "euc-jp", "iso-2022-jp",
                                           "euc-kr", "utf-16le", "utf-16be", "utf-8", "replacement"};
  for (const auto& e : encodings) {
    if (!multibyte.contains(e)) samples.push_back({e, every_byte});
  }
  const std::string zh = "网页编码：简体中文，包括「标点」与数字 123。";
  samples.push_back({"gbk", encoded(zh, "GBK")});
  samples.push_back({"gb18030", encoded(zh + "𠀀", "GB18030")});
  samples.push_back({"big5", encoded("網頁編碼：繁體中文。", "BIG5")});
  samples.push_back({"shift_jis", encoded("ウェブページの文字コード、日本語。", "SHIFT_JIS")});
  samples.push_back({"euc-jp", encoded("ウェブページの文字コード、日本語。", "EUC-JP")});
  samples.push_back({"iso-2022-jp", encoded("ウェブページの文字コード。", "ISO-2022-JP")});
  samples.push_back({"euc-kr", encoded("웹 페이지 인코딩, 한국어.", "EUC-KR")});
  samples.push_back({"utf-16le", encoded("text 文字 😀", "UTF-16LE")});
  samples.push_back({"utf-16be", encoded("text 文字 😀", "UTF-16BE")});
  // 0xC3 opens a two-byte sequence that "(" cannot continue, so this sample also compares how both
  // decoders recover from a malformed sequence.
  samples.push_back({"utf-8", std::string("ok \xE6\x96\x87 bad \xC3(")});
  input["samples"] = Json::array();
  // JSON strings hold Unicode text, not raw bytes, so the samples travel as hexadecimal. Their
  // order matters: the answers are matched to them by index.
  for (const auto& s : samples) input["samples"].push_back(Json{{"encoding", s.encoding}, {"hex", hex(s.bytes)}});

  velkor::testing::TempDir dir;
  const auto path = dir / "input.json";
  std::ofstream(path) << input.dump();
  auto run = run_capture("node", {(velkor::testing::source_dir() / "tests/web_tools/whatwg_decode.mjs").string(),
                                  path.string()},
                         60s);
  // Two separate checks: that the process could be run at all, and that it ended well. Its error
  // output is shown for the second.
  ASSERT_TRUE(run) << run.error().to_string();
  ASSERT_TRUE(run->status.success()) << run->err;
  const Json node = Json::parse(run->out);

  // Where Node falls short of the Standard: its ICU build has no iso-8859-16 or x-user-defined decoder, and
  // it decodes windows-1252 as ISO-8859-1 (0x80-0x9F as C1 controls). Those are checked against the
  // Standard's own index below instead.
  const std::set<std::string> node_lacks = {"iso-8859-16", "x-user-defined"};
  std::size_t compared = 0;
  for (const auto& [label, encoding] : node["labels"].items()) {
    const std::string ours(*whatwg_encoding_for_label(label));
    if (encoding.is_null() && node_lacks.contains(ours)) continue;
    // TextDecoder refuses the labels of the "replacement" encoding by design, so a null for them
    // is agreement and not a gap.
    if (encoding.is_null()) {
      EXPECT_EQ(ours, "replacement") << label;
    } else {
      EXPECT_EQ(ours, encoding.get<std::string>()) << label;
    }
    ++compared;
  }
  // Keeps the skip above honest: exactly two labels may go uncompared, so a further label that
  // Node lacks, or one missing from its answer, fails here.
  EXPECT_EQ(compared, whatwg_labels().size() - 2) << "all but the labels of the two encodings Node lacks";
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const Json& expected = node["decoded"][i];
    if (expected.is_null() || samples[i].encoding == "windows-1252") continue;
    EXPECT_EQ(decode_as(samples[i].bytes, samples[i].encoding), expected.get<std::string>()) << samples[i].encoding;
  }
}

TEST(Charset, DecodersNodeGetsWrongFollowTheStandardsIndex) {
  // 0x80 and 0x9F have characters of their own in windows-1252, while 0x81 has none and keeps its
  // value as U+0081.
  EXPECT_EQ(decode_as("\x80\x81\x9F\xE9", "windows-1252"), "\u20AC\u0081\u0178\u00E9");
  EXPECT_EQ(decode_as("\xA1\xA4\xFF", "iso-8859-16"), "\u0104\u20AC\u00FF");
  // Bytes from 0x80 up map to U+F780 plus their distance from 0x80, so 0xFF becomes U+F7FF; ASCII
  // is unchanged.
  EXPECT_EQ(decode_as("a\x80\xFF", "x-user-defined"), "a\uF780\uF7FF");
  // The whole input gives a single U+FFFD, not one for each byte.
  EXPECT_EQ(decode_as("\x1B$Bxx", "replacement"), "\uFFFD");
}

TEST(Charset, LabelsAreFoundWithoutCaseAndAroundWhiteSpace) {
  EXPECT_EQ(whatwg_encoding_for_label(" GB2312\t"), "gbk");
  EXPECT_EQ(whatwg_encoding_for_label("Latin1"), "windows-1252");
  EXPECT_EQ(whatwg_encoding_for_label("x-unknown"), std::nullopt);
  EXPECT_EQ(whatwg_encoding_for_label(""), std::nullopt);
}

TEST(Charset, TheDeclarationIsFoundWhereThePageGivesIt) {
  // Puts the meta tag at byte 2106, after the six bytes of "<head>", where a declaration no longer
  // counts.
  const std::string filler(2100, ' ');
  const struct {
    std::string body;
    std::optional<std::string> content_type;
    // The label comes back as the page wrote it, not mapped to an encoding name: "GBK" stays in
    // capitals and "gb2312" does not become "gbk".
    std::optional<std::string> label;
  } cases[] = {
      {"<meta charset=utf-8>", std::string("text/html; charset=GBK"), "GBK"},
      {"<head><META CHARSET=\"gb2312\"></head>", std::nullopt, "gb2312"},
      {"<head>" + filler + "<meta charset=gb2312>", std::nullopt, std::nullopt},
      {"<meta content=\"text/html; charset=big5\" http-equiv=\"Content-Type\">", std::nullopt, "big5"},
      {"<meta http-equiv=Content-Type content='text/html; charset=shift_jis'>", std::nullopt, "shift_jis"},
      {"<p>\xE9\xE9\xE9</p><meta http-equiv=x content=\"a; charset=koi8-r\">", std::nullopt, "koi8-r"},
      {"<html>plain</html>", std::string("text/html"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(declared_charset(c.body, c.content_type), c.label) << c.body.substr(0, 60);
  }
}

TEST(Charset, BodiesDecodeByTheirDeclarationMarkOrBytes) {
  const std::string gbk = encoded("中文网页", "GBK");
  const std::string bom = "\xEF\xBB\xBF";
  // The UTF-16 row needs its s suffix: an ordinary literal turned into a string would end at the
  // first zero byte, right after "h".
  const struct {
    std::string bytes;
    std::optional<std::string> content_type;
    std::string text;
  } cases[] = {
      // The header beats the meta tag.
      {"<meta charset=utf-8>" + gbk, std::string("text/html; charset=GBK"), "<meta charset=utf-8>中文网页"},
      {"<meta charset=gb2312>" + gbk, std::nullopt, "<meta charset=gb2312>中文网页"},
      // "utf-8" exactly keeps the mark; any other label lets the mark choose and drops it.
      {bom + "x", std::string("text/html; charset=UTF-8"), "\xEF\xBB\xBFx"},
      {bom + "x", std::string("text/html; charset=utf8"), "x"},
      {"\xFF\xFEh\0i\0"s, std::string("text/plain; charset=latin1"), "hi"},
      // An unknown label decodes as UTF-8 with replacement.
      {"a\xFF", std::string("text/html; charset=x-nothing"), "a\xEF\xBF\xBD"},
      {"caf\xE9", std::string("text/html; charset=iso-8859-1"), "café"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_web_body(c.bytes, c.content_type), c.text) << c.text;
}

TEST(Charset, AnUndeclaredPageThatIsNotUtf8IsDecodedByItsDetectedCharset) {
  std::string text;
  // Repeating the sentence gives the detection a long run of bytes to judge by; a short one could
  // fit several encodings.
  for (int i = 0; i < 20; ++i) text += "这是一个没有声明字符集的中文网页，内容用于检测编码。";
  EXPECT_EQ(decode_web_body(encoded(text, "GB18030"), std::nullopt), text);
  EXPECT_EQ(decode_web_body(text, std::nullopt), text) << "valid UTF-8 stays as it is";
}

}  // namespace
}  // namespace velkor::web
