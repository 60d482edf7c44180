// The editor's commands as a page calls them: answer keys and their order, failure texts, the limits of
// the picture commands, and coloured text drawn by ImageMagick read back through saved dictionaries.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/command_surface.hpp"
#include "dict_ocr/commands.hpp"
#include "dict_ocr/matcher.hpp"
#include "dict_ocr/store.hpp"
#include "fixtures.hpp"
#include "imaging/codec.hpp"
#include "session/media.hpp"
#include "../support/answer_pins.hpp"
#include "../support/temp_env.hpp"
#include "utils/data_folder.hpp"

namespace velkor::dict_ocr {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::err;
using testing::keys_of;
using testing::ok;
using velkor::testing::ScopedEnv;
using velkor::testing::TempDir;
using Keys = std::vector<std::string>;

// Takes the arguments by value and returns them with the colour keys added, so a call can be built
// in one expression. The single tolerance goes to all three channels; with 0 just the exact colour
// counts as text.
Json color(Json args, int r, int g, int b, int tol) {
  args["r"] = r;
  args["g"] = g;
  args["b"] = b;
  args["dr"] = tol;
  args["dg"] = tol;
  args["db"] = tol;
  return args;
}

// A dictionary folder of its own, and a temporary folder for the editor's pictures.
class DictCommands : public ::testing::Test {
 protected:
  // The dictionary folder is named here but not created: the first test asserts that it is still
  // absent at its end, and a test that writes a raw file there needs a save or create_directories
  // first. The folder for TMPDIR, in contrast, is made at once.
  DictCommands() {
    testing::use_dict_folder(dir_ / "dicts");
    env_.set("TMPDIR", (dir_ / "tmp").string());
    fs::create_directories(dir_ / "tmp");
  }
  fs::path dicts() const { return dir_ / "dicts"; }
  // Declared before env_ because the constructor body builds paths from it, and because members
  // are destroyed in reverse order: env_ goes while the folder that TMPDIR points into is still
  // held.
  TempDir dir_;
  ScopedEnv env_;
};

// `text` in red, and the glyphs cut from it saved one by one into `name`.
void build_dictionary(const fs::path& picture, const std::string& name, int pointsize,
                      const std::string& text = "HELLO WORLD") {
  // The canvas grows with the type size so that the text fits: at 20 points it is 16 * 12 + 20 * 8
  // = 352 pixels wide and 40 high, at 28 points 416 by 56.
  testing::draw_text(picture, text, "rgb(200,30,30)", "rgb(240,240,230)", 16 * 12 + pointsize * 8, pointsize * 2,
                     pointsize);
  const Json cut = ok("dict_ocr_extract", color(Json{{"imagePath", picture.string()}}, 200, 30, 30, 0));
  // A space leaves no segment, so it is dropped before letters and segments are paired by
  // position. "HELLO WORLD" gives ten of each.
  std::string letters = text;
  std::erase(letters, ' ');
  // If the cut split or joined a glyph, later letters would be saved under the wrong name, so a
  // differing count stops here. The assertion leaves this helper and not the test that called it.
  ASSERT_EQ(cut["count"], letters.size()) << cut.dump();
  for (std::size_t i = 0; i < letters.size(); ++i) {
    const auto& s = cut["segments"][i];
    // A letter that occurs again is saved again under the same name, which replaces its earlier
    // template: the three Ls of "HELLO WORLD" end as one entry.
    ok("dict_ocr_save_char", color(Json{{"imagePath", picture.string()},
                                        {"dictName", name},
                                        {"char", std::string(1, letters[i])},
                                        {"x", s["x"]},
                                        {"y", s["y"]},
                                        {"width", s["width"]},
                                        {"height", s["height"]}},
                                   200, 30, 30, 0));
  }
}

// As the application wires them: the dictionaries live in the data folder's dictionary folder, whatever
// the environment names.
TEST_F(DictCommands, TheDataFoldersDictionaryFolderHoldsEveryDictionary) {
  const auto folder = DataFolder::under(dir_ / "folder");
  // This path differs from both the data folder and the fixture's own folder, so the checks at the
  // end can tell which wrong place a dictionary was written to.
  env_.set("VELKOR_DICT_DIR", (dir_ / "environment-dicts").string());
  CommandRegistry registry;
  register_dict_ocr_commands(registry, [folder] { return folder->dicts(); });
  // Goes through the local registry and not through the shared helpers, which use the fixture's
  // folder. A failure is recorded with its text and answered as an empty Json, so the comparison
  // that follows fails without reading a value that is not there.
  const auto invoke = [&](const std::string& name, const Json& args) {
    auto answer = registry.invoke(name, args);
    EXPECT_TRUE(answer) << name << ": " << (answer ? "" : answer.error());
    return answer ? *answer : Json();
  };

  const auto picture = dir_ / "ab.png";
  testing::draw_text(picture, "AB", "rgb(0,0,0)", "white", 40, 30);
  invoke("dict_ocr_save_char", Json{{"imagePath", picture.string()}, {"dictName", "mine"}, {"char", "A"}, {"x", 2},
                                    {"y", 2}, {"width", 12}, {"height", 20}, {"r", 0}, {"g", 0}, {"b", 0},
                                    {"dr", 10}, {"dg", 10}, {"db", 10}});
  EXPECT_EQ(folder->dicts(), dir_ / "folder" / "share" / "velkor" / "dicts");
  EXPECT_TRUE(fs::is_regular_file(folder->dicts() / "mine.dict"));
  EXPECT_EQ(invoke("dict_list", Json::object()), Json::array({"mine"}));
  EXPECT_EQ(invoke("dict_ocr_list_dicts", Json::object())[0]["name"], "mine");
  EXPECT_EQ(invoke("dict_load", Json{{"dictName", "mine"}})["count"], 1);
  EXPECT_EQ(invoke("dict_remove_char", Json{{"dictName", "mine"}, {"char", "A"}})["removed"], true);
  EXPECT_EQ(invoke("dict_delete", Json{{"dictName", "mine"}}), (Json{{"deleted", true}}));
  EXPECT_FALSE(fs::exists(folder->dicts() / "mine.dict"));
  EXPECT_FALSE(fs::exists(dir_ / "environment-dicts"));
  EXPECT_FALSE(fs::exists(dicts()));
}

// Runs the whole round trip on one picture: cut and save, then search for single templates, read
// the full text, and identify the segments from a second cut. The tolerance stays 0 throughout, so
// the expected likeness is exactly 1.
TEST_F(DictCommands, ColouredTextIsCutSavedFoundAndRead) {
  const auto picture = dir_ / "hello.png";
  build_dictionary(picture, "mono20", 20);
  auto store = DictStore::load(dicts() / "mono20.dict");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->templates().size(), 7u);  // H E L O W R D

  // Every saved glyph is found again in the picture, exactly.
  auto pic = load_image_rgb(picture);
  ASSERT_TRUE(pic);
  // The last three zeros are the tolerances. They must agree with the 0 used when the glyphs were
  // cut, or the picture would be reduced to other pixels than the templates hold.
  const ColorSpec red{200, 30, 30, 0, 0, 0};
  for (const auto& t : store->all_templates()) {
    const auto found = search_on_screen(pic->rgb, pic->width, pic->height, t, 1.0f, red);
    EXPECT_FALSE(found.empty()) << t.character;
    for (const auto& r : found) EXPECT_FLOAT_EQ(r.sim, 1.0f);
  }
  const Json read = ok("dict_ocr_recognize", color(Json{{"imagePath", picture.string()}, {"dictName", "mono20"}},
                                                    200, 30, 30, 0));
  // Keys is a vector, so this comparison fixes the order of the keys as well as their names.
  EXPECT_EQ(keys_of(read), (Keys{"text", "matches"}));
  // The space of the picture does not come back: plain recognition is expected to join the letters
  // it found, ten matches for eleven characters drawn.
  EXPECT_EQ(read["text"], "HELLOWORLD");
  ASSERT_EQ(read["matches"].size(), 10u);
  EXPECT_EQ(keys_of(read["matches"][0]), (Keys{"char", "sim", "x", "y", "width", "height"}));

  // Identification of the cut segments names each letter.
  const Json cut = ok("dict_ocr_extract", color(Json{{"imagePath", picture.string()}}, 200, 30, 30, 0));
  Json segments = Json::array();
  for (std::size_t i = 0; i < cut["segments"].size(); ++i) {
    Json s = cut["segments"][i];
    // Indexes in steps of ten show that the answer carries back the caller's number and not the
    // position in the list: the fourth match must say 30, not 3.
    s["index"] = i * 10;
    segments.push_back(s);
  }
  const Json ids = ok("dict_ocr_identify_segments", Json{{"dictName", "mono20"}, {"segments", segments}});
  std::string word;
  for (const auto& m : ids["matches"]) word += m["char"].get<std::string>();
  EXPECT_EQ(word, "HELLOWORLD");
  EXPECT_EQ(keys_of(ids["matches"][3]), (Keys{"index", "char", "sim"}));
  EXPECT_EQ(ids["matches"][3]["index"], 30);
}

// The same words are saved at three sizes, and each picture must be won by the dictionary cut from
// it. BOX WHEN has seven letters, hence seven matches with a mean likeness of exactly 1.
TEST_F(DictCommands, AutoMatchPicksTheRightDictionaryOfThree) {
  // No letter here is a corner of a larger copy of itself (as L is): only the right size reads exactly.
  build_dictionary(dir_ / "s14.png", "small", 14, "BOX WHEN");
  build_dictionary(dir_ / "m20.png", "medium", 20, "BOX WHEN");
  build_dictionary(dir_ / "l28.png", "large", 28, "BOX WHEN");
  for (const auto& [picture, name] : {std::pair{"s14.png", "small"}, {"m20.png", "medium"}, {"l28.png", "large"}}) {
    const Json a = ok("dict_ocr_auto_match", color(Json{{"imagePath", (dir_ / picture).string()}}, 200, 30, 30, 0));
    EXPECT_EQ(keys_of(a), (Keys{"matched", "dict_name", "text", "avg_sim", "total_dicts", "match_count"}));
    EXPECT_EQ(a["dict_name"], name);
    EXPECT_EQ(a["text"], "BOXWHEN");
    EXPECT_EQ(a["avg_sim"], 1.0);
    EXPECT_EQ(a["total_dicts"], 3);
    EXPECT_EQ(a["match_count"], 7);
  }
  // A picture no dictionary reads exactly; an unreadable dictionary still counts.
  testing::draw_text(dir_ / "blue.png", "HELLO", "rgb(0,0,255)", "white", 200, 40);
  // Five bytes that do not load as a dictionary. With the three good ones the folder holds four,
  // and the answer below gives 4 both as tried and as total.
  std::ofstream(dicts() / "broken.dict") << "short";
  const Json none = ok("dict_ocr_auto_match", color(Json{{"imagePath", (dir_ / "blue.png").string()}}, 200, 30, 30, 0));
  EXPECT_EQ(none, (Json{{"matched", false}, {"text", ""}, {"dicts_tried", 4}, {"total_dicts", 4}}));
  EXPECT_EQ(keys_of(none), (Keys{"matched", "text", "dicts_tried", "total_dicts"}));
}

// The comparison with every dictionary says where it is: before each dictionary, for each one that read
// the text, and at its end with the dictionary that won.
TEST_F(DictCommands, AutoMatchTellsItsProgressDictionaryByDictionary) {
  build_dictionary(dir_ / "s14.png", "small", 14, "BOX WHEN");
  build_dictionary(dir_ / "m20.png", "medium", 20, "BOX WHEN");
  // Declared before the registry because the callback given at registration keeps a reference to
  // it and must not outlive it.
  std::vector<Json> told;
  CommandRegistry registry;
  register_dict_ocr_commands(registry, [this] { return dicts(); }, [&told](const Json& word) { told.push_back(word); });
  const auto answer = registry.invoke("dict_ocr_auto_match", color(Json{{"imagePath", (dir_ / "m20.png").string()}}, 200, 30, 30, 0));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["dict_name"], "medium");
  // Two dictionaries give four words: one progress word for each, one matched word for the
  // dictionary that read the text, and one done word.
  ASSERT_EQ(told.size(), 4u) << Json(told).dump();
  std::vector<std::string> names;
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(keys_of(told[i]), (Keys{"type", "current", "total", "dict_name"})) << told[i].dump();
    EXPECT_EQ(told[i]["total"], 2);
  }
  EXPECT_EQ(told[0]["type"], "progress");
  EXPECT_EQ(told[0]["current"], 1);
  // The test does not rely on which dictionary is compared first. With medium first the order is
  // progress 1, matched 1, progress 2, done; with small first it is progress 1, progress 2,
  // matched 2, done. The positions and numbers below are derived from this flag.
  const bool medium_first = told[0]["dict_name"] == "medium";
  // The matched word follows the progress word of the dictionary that read it.
  const std::size_t matched_at = medium_first ? 1 : 2;
  EXPECT_EQ(told[matched_at], (Json{{"type", "matched"}, {"current", medium_first ? 1 : 2}, {"total", 2}, {"dict_name", "medium"}}));
  EXPECT_EQ(told[medium_first ? 2 : 1]["type"], "progress");
  EXPECT_EQ(told[medium_first ? 2 : 1]["current"], 2);
  EXPECT_EQ(told[3], (Json{{"type", "done"}, {"current", 2}, {"total", 2}, {"dict_name", "medium"}}));

  // Nothing read: the end names no dictionary.
  told.clear();
  testing::draw_text(dir_ / "blue.png", "HELLO", "rgb(0,0,255)", "white", 200, 40);
  ASSERT_TRUE(registry.invoke("dict_ocr_auto_match", color(Json{{"imagePath", (dir_ / "blue.png").string()}}, 200, 30, 30, 0)));
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), (Json{{"type", "done"}, {"current", 2}, {"total", 2}, {"dict_name", ""}}));
  EXPECT_EQ(std::ranges::count_if(told, [](const Json& w) { return w["type"] == "matched"; }), 0);
}

// Word mode searches for the letters of the word and then joins neighbours that lie within
// wordGap. The test moves the gap and the word in turn and keeps the picture and the dictionary
// the same.
TEST_F(DictCommands, WordModeFindsAWordWithinTheWordGap) {
  const auto picture = dir_ / "hello.png";
  build_dictionary(picture, "mono20", 20);
  auto args = color(Json{{"imagePath", picture.string()}, {"dictName", "mono20"}}, 200, 30, 30, 0);
  args["word"] = "WORLD";
  args["wordGap"] = 8;
  const Json w = ok("dict_ocr_recognize", args);
  EXPECT_EQ(keys_of(w), (Keys{"text", "word_matches", "match_count", "is_word_match"}));
  // H and E do not occur in WORLD, so of HELLOWORLD the eight letters LLOWORLD remain. The text
  // lists what was found, not just the part that formed the word.
  EXPECT_EQ(w["text"], "LLOWORLD") << "only the word's letters are searched";
  ASSERT_EQ(w["match_count"], 1);
  const auto& m = w["word_matches"][0];
  EXPECT_EQ(keys_of(m), (Keys{"word", "sim", "x", "y", "width", "height", "char_count"}));
  EXPECT_EQ(m["char_count"], 5);
  EXPECT_EQ(m["sim"], 1.0);
  // The same word with a step limit below the glyph pitch is not found.
  args["wordGap"] = 1;
  auto store = DictStore::load(dicts() / "mono20.dict");
  // Checks the premise of the gap of 1. The distance from the first letter to the second must
  // exceed the widest template plus one pixel; a font set more tightly would stop the test here
  // instead of making the next check fail for an unclear reason.
  std::uint32_t widest = 0;
  for (const auto& t : store->all_templates()) widest = std::max<std::uint32_t>(widest, t.width);
  const Json pitch = ok("dict_ocr_recognize", color(Json{{"imagePath", picture.string()}, {"dictName", "mono20"}},
                                                     200, 30, 30, 0));
  const int step = pitch["matches"][1]["x"].get<int>() - pitch["matches"][0]["x"].get<int>();
  ASSERT_GT(step, static_cast<int>(widest) + 1);
  // The letters themselves are still found at this gap; it is the joining that fails, so the call
  // succeeds with a count of 0 and reports no error.
  EXPECT_EQ(ok("dict_ocr_recognize", args)["match_count"], 0);
  // "LO": the second L and the O; a three-letter word with a letter absent finds nothing.
  args["wordGap"] = 8;
  args["word"] = "LO";
  // One pair fits: the first L of HELLO is followed by another L, and the L of WORLD by D.
  EXPECT_EQ(ok("dict_ocr_recognize", args)["match_count"], 1);
  // X has no template while L and O have, so the answer keeps the shape of word mode with a count
  // of 0.
  args["word"] = "LOX";
  const Json absent = ok("dict_ocr_recognize", args);
  EXPECT_EQ(absent["match_count"], 0);
  EXPECT_EQ(absent["is_word_match"], true);
  args["word"] = "xyz";
  // None of these letters is in the dictionary. The answer then takes the shape of plain
  // recognition, without is_word_match, so a caller must be ready for both shapes.
  EXPECT_EQ(ok("dict_ocr_recognize", args), (Json{{"text", ""}, {"matches", Json::array()}}));
}

// Walks through listing, loading, removing and deleting in one folder that fills up as it goes.
// The steps build on each other: later counts depend on the files and templates left by earlier
// ones.
TEST_F(DictCommands, ManagementAnswersAndFailures) {
  // Both listings answer an empty array while the dictionary folder does not exist yet; that is no
  // failure.
  EXPECT_EQ(ok("dict_list", Json::object()), Json::array());
  EXPECT_EQ(ok("dict_ocr_list_dicts", Json::object()), Json::array());
  DictStore store("abc", dicts());
  // Rows are packed from the high bit and filled up to whole bytes. The 3 by 2 glyph is A0 = 101
  // and 40 = 010, one byte a row; the glyph 9 wide needs two bytes for its single row, FF 80.
  store.add("A", {CharTemplate{"A", 3, 2, {0xA0, 0x40}, {}}, CharTemplate{"A", 2, 1, {0xC0}, {}}});
  store.add("B", {CharTemplate{"B", 9, 1, {0xFF, 0x80}, {}}});
  ASSERT_TRUE(store.save());
  std::ofstream(dicts() / "notes.txt") << "x";
  // The folder now holds three files and both listings are expected to give two. A dictionary can
  // be listed under a name that dict_load refuses, as the failure table shows for 'a b'.
  std::ofstream(dicts() / "a b.dict") << std::string(8, '\0');
  const Json listed = ok("dict_ocr_list_dicts", Json::object());
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& e : listed) {
    EXPECT_EQ(keys_of(e), (Keys{"name", "size", "modified"}));
    if (e["name"] == "abc") {
      EXPECT_EQ(e["size"], fs::file_size(dicts() / "abc.dict"));
    }
    // A lower bound is enough for a file written a moment ago. The exact value, in seconds since
    // 1970, is pinned in AnswersAsThePageReadsThem, where the file time is set by hand.
    EXPECT_GT(e["modified"].get<std::int64_t>(), 1'600'000'000);
  }
  EXPECT_EQ(ok("dict_list", Json::object()).size(), 2u);

  const Json loaded = ok("dict_load", Json{{"dictName", "abc"}});
  EXPECT_EQ(keys_of(loaded), (Keys{"name", "entries", "count"}));
  // Templates are counted, not characters: A has two and B has one, which makes three entries.
  EXPECT_EQ(loaded["count"], 3);
  EXPECT_EQ(keys_of(loaded["entries"][0]), (Keys{"char", "width", "height", "data_hex"}));
  // Collected in a set so that the order of the entries does not matter here.
  std::set<std::string> hexes;
  for (const auto& e : loaded["entries"]) hexes.insert(e["data_hex"].get<std::string>());
  EXPECT_EQ(hexes, (std::set<std::string>{"a040", "c0", "ff80"}));

  // Just the beginning of a failure text is compared, so a reason that follows it may vary.
  struct Failure {
    const char* command;
    Json args;
    std::string starts;
  };
  // The same missing dictionary gives different texts: dict_load reports a failed load,
  // dict_remove_char that it does not exist. A space, a dot or a slash makes a name illegal, and
  // dict_ocr_identify_segments refuses such a name even with no segments to identify.
  const Failure failures[] = {
      {"dict_load", {{"dictName", "nope"}}, "加载字库失败: "},
      {"dict_remove_char", {{"dictName", "nope"}, {"char", "A"}}, "字库 'nope' 不存在"},
      {"dict_load", {{"dictName", "a b"}}, "非法字库名: 'a b'"},
      {"dict_remove_char", {{"dictName", "../x"}, {"char", "A"}}, "非法字库名: '../x'"},
      {"dict_delete", {{"dictName", "a.b"}}, "非法字库名: 'a.b'"},
      {"dict_ocr_identify_segments", {{"dictName", "x/y"}, {"segments", Json::array()}}, "非法字库名: 'x/y'"},
  };
  for (const auto& f : failures) EXPECT_TRUE(err(f.command, f.args).starts_with(f.starts)) << f.command;

  // Removing a character that is not there also answers true, and the next check shows that the
  // stored templates stay as they were.
  EXPECT_EQ(ok("dict_remove_char", Json{{"dictName", "abc"}, {"char", "Z"}}), (Json{{"removed", true}, {"char", "Z"}}));
  EXPECT_EQ(DictStore::load(dicts() / "abc.dict")->templates(), store.templates());
  // Both templates of A go with one call, which leaves the one of B.
  ok("dict_remove_char", Json{{"dictName", "abc"}, {"char", "A"}});
  EXPECT_EQ(ok("dict_load", Json{{"dictName", "abc"}})["count"], 1);

  // A corrupt file is reported and left as it was.
  std::ofstream(dicts() / "bad.dict") << "\x05";
  EXPECT_TRUE(err("dict_remove_char", Json{{"dictName", "bad"}, {"char", "A"}}).starts_with("加载字库失败: "));
  EXPECT_EQ(velkor::testing::read_file(dicts() / "bad.dict"), "\x05");

  EXPECT_EQ(ok("dict_delete", Json{{"dictName", "abc"}}), (Json{{"deleted", true}}));
  // Deleting a dictionary that is already gone answers the same as the first time, so a repeated
  // call does no harm.
  EXPECT_EQ(ok("dict_delete", Json{{"dictName", "abc"}}), (Json{{"deleted", true}}));
  // An empty directory is something std::filesystem::remove would delete without complaint. The
  // error expected here therefore requires that dict_delete tells a directory from a dictionary
  // file.
  fs::create_directory(dicts() / "folder.dict");
  EXPECT_TRUE(err("dict_delete", Json{{"dictName", "folder"}}).starts_with("删除字库失败: "));

  // The dictionary folder is now a regular file, which cannot be listed. The two listings differ
  // here: dict_list reports the failure, dict_ocr_list_dicts answers an empty array. The next
  // test's constructor names a new folder again.
  testing::use_dict_folder(dicts() / "bad.dict");
  EXPECT_TRUE(err("dict_list", Json::object()).starts_with("读取字库目录失败: "));
  EXPECT_EQ(ok("dict_ocr_list_dicts", Json::object()), Json::array());
}

TEST_F(DictCommands, SaveTempImageWritesExclusivelyIntoAFolderOfItsOwn) {
  // The content is stored byte for byte without being checked as a picture, so plain text serves
  // here.
  const Json first = ok("save_temp_image", Json{{"imageB64", session::encode_base64("not a png")}});
  EXPECT_EQ(keys_of(first), (Keys{"temp_path"}));
  const fs::path path = first["temp_path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), dir_ / "tmp" / "velkor_dict");
  EXPECT_TRUE(path.filename().string().starts_with("render_"));
  EXPECT_EQ(velkor::testing::read_file(path), "not a png");
  struct stat st{};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. The folder must be open to its
  // owner alone, since the temporary folder may be shared with other users.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Many calls within a few milliseconds never share a file.
  std::set<std::string> paths;
  // The set drops repeated paths, so a size of 20 proves that no two calls got the same file. An
  // empty string is valid Base64 and gives an empty file.
  for (int i = 0; i < 20; ++i) paths.insert(ok("save_temp_image", Json{{"imageB64", ""}})["temp_path"].get<std::string>());
  EXPECT_EQ(paths.size(), 20u);
  for (const auto& p : paths) EXPECT_EQ(fs::file_size(p), 0u);

  // Strict decoding refuses a data URL prefix, a group of three characters, a line break, and
  // leftover bits: in "AB==" the two characters carry 000000 000001, one byte uses the first eight
  // bits, and the remaining 0001 is not zero.
  for (const char* bad : {"data:image/png;base64,AAAA", "AAA", "AA\nAA", "AB=="}) {
    EXPECT_TRUE(err("save_temp_image", Json{{"imageB64", bad}}).starts_with("Base64 解码失败: ")) << bad;
  }
  // A folder of that name planted as a link is refused, not written through.
  fs::remove_all(dir_ / "tmp" / "velkor_dict");
  fs::create_directory(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "tmp" / "velkor_dict");
  EXPECT_TRUE(err("save_temp_image", Json{{"imageB64", "AAAA"}}).starts_with("保存临时图片失败: "));
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

// The type is chosen by the ending of the name, whatever the letter case; the files all hold the
// same three bytes, which are no picture. The name ".png" is refused because std::filesystem sees
// no extension in a name that merely starts with a dot.
TEST_F(DictCommands, ReadImageBase64ExtensionsMimeAndTheFiftyMebibyteLimit) {
  struct Case {
    const char* name;
    const char* mime;  // null: refused
  };
  // The composer sends a picture it read by path to the model as a data URL of the answered type, and a
  // model service refuses a GIF or WebP declared as PNG: each picture is answered as the type it is.
  const Case cases[] = {{"a.png", "image/png"},   {"a.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"},
                        {"a.bmp", "image/bmp"},   {"a.gif", "image/gif"},  {"a.ico", "image/png"},
                        {"a.WebP", "image/webp"}, {"a.txt", nullptr},      {"noext", nullptr},
                        {".png", nullptr},        {"a.tiff", nullptr}};
  for (const auto& c : cases) {
    const auto file = dir_.write(c.name, "\x01\x02\x03");
    if (c.mime != nullptr) {
      EXPECT_EQ(ok("read_image_base64", Json{{"imagePath", file.string()}}),
                (Json{{"base64", "AQID"}, {"mime", c.mime}}))
          << c.name;
    } else {
      EXPECT_EQ(err("read_image_base64", Json{{"imagePath", file.string()}}), "仅支持图片文件: " + file.string());
    }
  }
  EXPECT_TRUE(err("read_image_base64", Json{{"imagePath", (dir_ / "missing.png").string()}}).starts_with("读取图片失败: "));
  const auto big = dir_ / "big.png";
  std::ofstream(big).close();
  // Growing an empty file gives the size without writing the content. 50 * 1024 * 1024 =
  // 52,428,800 bytes is the largest size still accepted; one byte more is refused below.
  fs::resize_file(big, 52'428'800);
  const Json answered = ok("read_image_base64", Json{{"imagePath", big.string()}});
  // 52,428,800 is 17,476,266 groups of three bytes and two bytes over. The groups take four
  // characters each and the rest one more padded group of four, 69,905,068 in all. The string is
  // read by reference to avoid copying it.
  EXPECT_EQ(answered["base64"].get_ref<const std::string&>().size(), 52'428'800u / 3 * 4 + 4);
  fs::resize_file(big, 52'428'801);
  EXPECT_EQ(err("read_image_base64", Json{{"imagePath", big.string()}}), "图片超过 50MB 上限");
}

// Goes through the remaining picture commands in turn: cutting, identifying, colour analysis and
// saving a glyph. The blank and text pictures made here are reused further down.
TEST_F(DictCommands, ExtractIdentifyAnalyzeAndCaptureAnswers) {
  const auto blank = dir_ / "blank.png";
  testing::run_tool(testing::kConvert, {"-size", "7x5", "xc:white", "PNG24:" + blank.string()});
  auto args = color(Json{{"imagePath", blank.string()}}, 200, 30, 30, 0);
  const Json none = ok("dict_ocr_extract", args);
  EXPECT_EQ(keys_of(none), (Keys{"width", "height", "segments", "count"}));
  // Without a pixel of the asked colour the cut still answers one segment, the whole picture.
  // Seven columns fit one byte, so five rows make the ten zero digits.
  EXPECT_EQ(none["count"], 1);
  EXPECT_EQ(none["segments"][0], (Json{{"x", 0}, {"y", 0}, {"width", 7}, {"height", 5}, {"data_hex", "0000000000"}}));
  // A page may send null for an option it leaves unset; the answer must equal the one given when
  // the keys are absent.
  for (const char* key : {"minColGap", "minRowGap", "wordGap", "lineHeight"}) args[key] = nullptr;
  EXPECT_EQ(ok("dict_ocr_extract", args), none);
  args["minColGap"] = -1;
  EXPECT_FALSE(call("dict_ocr_extract", args));
  // Put back to null so that the next failure can come from the red value alone, which is one
  // above the greatest byte.
  args["minColGap"] = nullptr;
  args["r"] = 256;
  EXPECT_FALSE(call("dict_ocr_extract", args));
  EXPECT_TRUE(err("dict_ocr_extract", color(Json{{"imagePath", "/no/such.png"}}, 0, 0, 0, 0)).starts_with("打开图片失败: "));

  // Identification: a missing dictionary answers nothing; a bad hex in the middle fails the whole call.
  Json segs = Json::array();
  // The third segment holds text that is not hex, and each carries an unknown key that must be
  // ignored. The bad hex goes unnoticed as long as the dictionary is missing, so the dictionary is
  // looked for before the segments are decoded.
  for (int i = 0; i < 5; ++i) {
    segs.push_back(Json{{"index", i}, {"x", 0}, {"y", 0}, {"width", 2}, {"height", 2}, {"data_hex", i == 2 ? "zz" : "c0c0"}, {"extra", 1}});
  }
  EXPECT_EQ(ok("dict_ocr_identify_segments", Json{{"dictName", "none"}, {"segments", segs}}), (Json{{"matches", Json::array()}}));
  DictStore store("d", dicts());
  store.add("#", {CharTemplate{"#", 2, 2, {0xC0, 0xC0}, {}}});
  // A second template of a very different size and with no data bytes. The small segments must
  // still be identified as # with this one in the dictionary.
  store.add("big", {CharTemplate{"big", 200, 2, {}, {}}});
  ASSERT_TRUE(store.save());
  EXPECT_TRUE(err("dict_ocr_identify_segments", Json{{"dictName", "d"}, {"segments", segs}}).starts_with("Hex解码失败: "));
  segs[2]["data_hex"] = "c0c0";
  // Now 40 wide, far from both the 2 and the 200 of the templates. The segment keeps its place in
  // the answer with an empty character, so the answers stay in step with the request.
  segs[4]["width"] = 40;  // nothing is near its size
  const Json ids = ok("dict_ocr_identify_segments", Json{{"dictName", "d"}, {"segments", segs}});
  EXPECT_EQ(ids["matches"][0], (Json{{"index", 0}, {"char", "#"}, {"sim", 1.0}}));
  EXPECT_EQ(ids["matches"][4], (Json{{"index", 4}, {"char", ""}, {"sim", 0}}));
  // As written: a likeness is a real number, and nothing alike is the integer 0.
  EXPECT_EQ(dump_compact(ids["matches"][0]), R"({"index":0,"char":"#","sim":1.0})");
  EXPECT_EQ(dump_compact(ids["matches"][4]), R"({"index":4,"char":"","sim":0})");
  // The index is a required key: one segment without it fails the call, though the other four are
  // complete.
  segs[1].erase("index");
  EXPECT_FALSE(call("dict_ocr_identify_segments", Json{{"dictName", "d"}, {"segments", segs}}));

  // Analysis of black text on white.
  const auto text = dir_ / "text.png";
  testing::draw_text(text, "WWWW", "black", "white", 80, 30, 24);
  const Json an = ok("dict_ocr_analyze", Json{{"imagePath", text.string()}});
  EXPECT_EQ(keys_of(an), (Keys{"foreground", "background", "fg_pixels", "bg_pixels"}));
  // The colour string is the same values in hex, colour first and tolerance after the dash: 04 is
  // 4 and 77 is 119. The answered colours are not exactly the drawn ones; black comes back as 4
  // and white as 252.
  EXPECT_EQ(an["foreground"], (Json{{"color", "040404-777777"}, {"r", 4}, {"g", 4}, {"b", 4}, {"dr", 119}, {"dg", 119}, {"db", 119}}));
  EXPECT_EQ(an["background"], (Json{{"color", "FCFCFC-000000"}, {"r", 252}, {"g", 252}, {"b", 252}}));
  const Json flat = ok("dict_ocr_analyze", Json{{"imagePath", blank.string()}});
  // A picture of one colour has no foreground to measure, yet the answer still holds a foreground
  // entry, with a tolerance of 20.
  EXPECT_EQ(flat["fg_pixels"], 0);
  EXPECT_EQ(flat["foreground"]["dr"], 20);

  // Capture: clamping, replacement of a text's templates, and the checks' order.
  auto save = [&](Json extra) {
    Json a = color(Json{{"imagePath", text.string()}, {"dictName", "cap"}, {"char", "W"}, {"x", 2}, {"y", 2},
                        {"width", 0}, {"height", 0}},
                   0, 0, 0, 0);
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  };
  EXPECT_EQ(ok("dict_ocr_save_char", save({})), (Json{{"saved", true}, {"char", "W"}, {"width", 1}, {"height", 1}}));
  // The picture is 80 pixels wide. A start at 1000 is pulled back to the last column, where one
  // pixel is left; a start at 70 with a width of 50 is cut to 80 - 70 = 10.
  EXPECT_EQ(ok("dict_ocr_save_char", save({{"x", 1000}, {"width", 5}}))["width"], 1);
  EXPECT_EQ(ok("dict_ocr_save_char", save({{"x", 70}, {"width", 50}, {"height", 4}}))["width"], 10);
  // Three saves under W leave one template, because a save replaces what the character had before.
  EXPECT_EQ(DictStore::load(dicts() / "cap.dict")->templates().at("W").size(), 1u);
  // An empty character is accepted and kept as an entry of its own beside W.
  ok("dict_ocr_save_char", save({{"char", ""}}));
  EXPECT_EQ(DictStore::load(dicts() / "cap.dict")->templates().size(), 2u);
  // Both the picture and the name are bad here, and the picture's failure is the one reported, so
  // the picture is opened before the name is judged.
  EXPECT_TRUE(err("dict_ocr_save_char", save({{"imagePath", "/no.png"}, {"dictName", "a b"}})).starts_with("打开图片失败: "));
  EXPECT_EQ(err("dict_ocr_save_char", save({{"dictName", "a b"}})), "非法字库名: 'a b'");
  std::ofstream(dicts() / "bad.dict") << "\x05";
  EXPECT_TRUE(err("dict_ocr_save_char", save({{"dictName", "bad"}})).starts_with("加载字库失败: "));
  // Saving into a dictionary that cannot be loaded must fail and leave its bytes alone; starting
  // afresh would destroy whatever the file still held.
  EXPECT_EQ(velkor::testing::read_file(dicts() / "bad.dict"), "\x05");
  // A glyph wider than a template can record is refused, not stored with a wrong size.
  const auto wide = dir_ / "wide.png";
  testing::run_tool(testing::kConvert, {"-size", "300x4", "xc:black", "PNG24:" + wide.string()});
  EXPECT_TRUE(err("dict_ocr_save_char", save({{"imagePath", wide.string()}, {"x", 0}, {"width", 300}, {"height", 4}}))
                  .starts_with("字形过大"));
  // From the same picture 255 columns are accepted in full where 300 were refused, so the refusal
  // concerns the size of the glyph and not the picture.
  EXPECT_EQ(ok("dict_ocr_save_char", save({{"imagePath", wide.string()}, {"x", 0}, {"width", 255}, {"height", 4}}))["width"], 255);
}

TEST_F(DictCommands, PreviewGapsAndRecognitionFailures) {
  const auto text = dir_ / "text.png";
  testing::draw_text(text, "AB", "rgb(200,30,30)", "white", 60, 30);
  const auto args = color(Json{{"imagePath", text.string()}}, 200, 30, 30, 0);
  const Json preview = ok("dict_ocr_binarize_preview", args);
  EXPECT_EQ(keys_of(preview), (Keys{"width", "height", "data", "pixel_count"}));
  // All pixels of the picture are counted, 60 * 30 = 1800, not just those of the text colour.
  EXPECT_EQ(preview["pixel_count"], 60 * 30);
  auto png = session::decode_base64(preview["data"].get<std::string>());
  ASSERT_TRUE(png);
  auto decoded = imaging::decode_image(*png);
  ASSERT_TRUE(decoded);
  auto pic = load_image_rgb(text);
  // The answer is unpacked from Base64 and PNG and compared with the pixels computed directly from
  // the same picture. Equality shows that nothing is lost or changed on the way to the page.
  EXPECT_EQ(decoded->rgba, binarize_preview(pic->rgb, pic->width, pic->height, ColorSpec{200, 30, 30, 0, 0, 0}));

  // No pixel has this colour, so there are no glyphs to measure and the gaps are the values
  // answered in that case.
  EXPECT_EQ(ok("dict_ocr_auto_gaps", color(Json{{"imagePath", text.string()}}, 1, 2, 3, 0)),
            (Json{{"col_gap", 4}, {"row_gap", 4}, {"word_gap", 9}}));
  // dict_ocr_auto_match belongs in this list although no dictionary exists yet: the unreadable
  // picture is reported before the missing dictionaries, which have their own text below.
  // dict_ocr_analyze needs no colour and passes over the extra keys.
  for (const char* command : {"dict_ocr_binarize_preview", "dict_ocr_auto_gaps", "dict_ocr_auto_match", "dict_ocr_analyze"}) {
    EXPECT_TRUE(err(command, color(Json{{"imagePath", (dir_ / "nothing.png").string()}}, 0, 0, 0, 0)).starts_with("打开图片失败: "))
        << command;
  }
  EXPECT_EQ(err("dict_ocr_auto_match", args), "没有找到已保存的字库");

  // One request is taken through the failures in the order in which they are met: illegal name,
  // missing file, file that does not load. It ends with a valid dictionary without templates,
  // which answers an empty text.
  auto rec = color(Json{{"imagePath", text.string()}, {"dictName", "x.y"}}, 200, 30, 30, 0);
  EXPECT_EQ(err("dict_ocr_recognize", rec), "非法字库名: 'x.y'");
  rec["dictName"] = "absent";
  EXPECT_EQ(err("dict_ocr_recognize", rec), "字库 'absent' 不存在");
  // No command so far has created the folder, and an output stream does not create missing
  // directories.
  fs::create_directories(dicts());
  std::ofstream(dicts() / "absent.dict") << "\x01";
  EXPECT_EQ(err("dict_ocr_recognize", rec), "加载字库失败");
  ASSERT_TRUE(DictStore("empty", dicts()).save());
  rec["dictName"] = "empty";
  EXPECT_EQ(ok("dict_ocr_recognize", rec), (Json{{"text", ""}, {"matches", Json::array()}}));
  rec["lineHeight"] = -3;
  EXPECT_FALSE(call("dict_ocr_recognize", rec));
}

// Each command's answer exactly as the page receives it: glyphs of a picture cut, saved, listed, found and
// read again, then removed (the dictionary's time stamp set, so its listing is the same on every run).
TEST_F(DictCommands, AnswersAsThePageReadsThem) {
  testing::draw_text(dir_ / "ab.png", "AB", "rgb(0,0,0)", "white", 40, 30);
  { std::ofstream(dir_ / "three.jpg") << "abc"; }
  const auto& registry = testing::commands();
  // This string hides the helper function of the same name within the test; the requests here are
  // written as raw text, since the exact wording is what is pinned.
  const std::string color = R"("r":0,"g":0,"b":0,"dr":10,"dg":10,"db":10)";
  const std::string picture = R"("imagePath":"{dir}/ab.png",)" + color;
  // The order matters: auto match fails until A and B are saved, and the later answers read those
  // two. Rows of A are 12 wide and take two bytes, so 20 rows make 80 hex digits. The word AB
  // spans from x 2 to 18 + 14 = 32, a width of 30. The file three.txt does not exist, yet its
  // ending is what is reported, so the name is judged before the file is opened.
  const std::vector<velkor::testing::AnswerPin> before = {
      {"dict_list", "{}", R"([])"},
      {"dict_ocr_analyze", R"({"imagePath":"{dir}/ab.png"})", R"({"foreground":{"color":"040404-777777","r":4,"g":4,"b":4,"dr":119,"dg":119,"db":119},"background":{"color":"FCFCFC-000000","r":252,"g":252,"b":252},"fg_pixels":155,"bg_pixels":1045})"},
      {"dict_ocr_extract", "{" + picture + "}", R"({"width":40,"height":30,"segments":[{"x":5,"y":5,"width":10,"height":15,"data_hex":"0c000c001e001e001e003f0033003300330073807f807f806180c0c0c0c0"},{"x":21,"y":5,"width":10,"height":15,"data_hex":"fe00ff00c380c180c180c380ff00ff00c180c0c0c0c0c0c0c1c0ff80ff00"}],"count":2})"},
      {"dict_ocr_binarize_preview", "{" + picture + "}", R"({"width":40,"height":30,"data":"iVBORw0KGgoAAAANSUhEUgAAACgAAAAeCAYAAABe3VzdAAAA1klEQVRYR+2WWQ7DIAxESdVzpPc/Vm+SEgUJIZY3cVv4cCS+Ysz4jVm2EML+Gct+j2WVXcJcoNWh5Qk+YYXvK+4lxtfCaY5z7gyCqVhU6waOmTIhIdAinucief5OEInK0c6wGFmbgkYCa/0i9VChRp5Ld3GyRl2gFY+tHhGU7PhFMCV4d+0aqUg1DkSxR7Bnp2p1XqDULpSgRdBd+tNuEkkwIVj2ipWmNL911Y0eB/R/j5Z5k0hWiMFIXMxJHgvi2t8NX/6gdoFWw52gE7QSsM73HrQSPAD+kBYBNVm0IgAAAABJRU5ErkJggg==","pixel_count":1200})"},
      {"dict_ocr_auto_gaps", "{" + picture + "}", R"({"col_gap":6,"row_gap":5,"word_gap":18})"},
      {"dict_ocr_auto_match", "{" + picture + "}", R"(error: 没有找到已保存的字库)"},
      {"dict_ocr_save_char", R"({"dictName":"mine","char":"A","x":2,"y":2,"width":12,"height":20,)" + picture + "}", R"({"saved":true,"char":"A","width":12,"height":20})"},
      {"dict_ocr_save_char", R"({"dictName":"mine","char":"B","x":18,"y":2,"width":14,"height":20,)" + picture + "}", R"({"saved":true,"char":"B","width":14,"height":20})"},
      {"dict_list", "{}", R"(["mine"])"},
      {"dict_load", R"({"dictName":"mine"})", R"({"name":"mine","entries":[{"char":"A","width":12,"height":20,"data_hex":"0000000000000180018003c003c003c007e00660066006600e700ff00ff00c301810181000000000"},{"char":"B","width":14,"height":20,"data_hex":"0000000000001fc01fe018701830183018701fe01fe0183018181818181818381ff01fe000000000"}],"count":2})"},
      {"dict_ocr_identify_segments",
       R"({"dictName":"mine","segments":[{"index":0,"x":0,"y":0,"width":8,"height":1,"data_hex":"ff"}]})", R"({"matches":[{"index":0,"char":"","sim":0}]})"},
      {"dict_ocr_identify_segments", R"({"dictName":"none","segments":[]})", R"({"matches":[]})"},
      {"dict_ocr_auto_match", "{" + picture + "}", R"({"matched":true,"dict_name":"mine","text":"AB","avg_sim":1.0,"total_dicts":1,"match_count":2})"},
      {"dict_ocr_recognize", R"({"dictName":"mine",)" + picture + "}", R"({"text":"AB","matches":[{"char":"A","sim":1.0,"x":2,"y":2,"width":12,"height":20},{"char":"B","sim":1.0,"x":18,"y":2,"width":14,"height":20}]})"},
      {"dict_ocr_recognize", R"({"dictName":"mine","word":"AB",)" + picture + "}", R"({"text":"AB","word_matches":[{"word":"AB","sim":1.0,"x":2,"y":2,"width":30,"height":20,"char_count":2}],"match_count":1,"is_word_match":true})"},
      {"dict_ocr_recognize", R"({"dictName":"mine","word":"Z",)" + picture + "}", R"({"text":"","matches":[]})"},
      {"read_image_base64", R"({"imagePath":"{dir}/three.jpg"})", R"({"base64":"YWJj","mime":"image/jpeg"})"},
      {"read_image_base64", R"({"imagePath":"{dir}/three.txt"})", R"(error: 仅支持图片文件: {dir}/three.txt)"},
  };
  velkor::testing::expect_pinned_answers(registry, before, dir_.path().string());
  // Set after the last save, which would write a new time, and before the listing that shows it.
  // The conversion from system time is needed because the file clock may count from another
  // starting point.
  fs::last_write_time(dicts() / "mine.dict", fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(
                                                 std::chrono::seconds(1700000000))));
  // Continues with the dictionary left by the first list. Deleting twice answers the same both
  // times, and the listing then shows the folder empty of dictionaries.
  const std::vector<velkor::testing::AnswerPin> after = {
      {"dict_ocr_list_dicts", "{}", R"([{"name":"mine","size":176,"modified":1700000000}])"},
      {"dict_remove_char", R"({"dictName":"mine","char":"A"})", R"({"removed":true,"char":"A"})"},
      {"dict_delete", R"({"dictName":"mine"})", R"({"deleted":true})"},
      {"dict_delete", R"({"dictName":"mine"})", R"({"deleted":true})"},
      {"dict_ocr_list_dicts", "{}", R"([])"},
  };
  velkor::testing::expect_pinned_answers(registry, after, dir_.path().string());

  // A saved picture is named by the time it was saved.
  const auto saved = call("save_temp_image", Json{{"imageB64", "YWJj"}});
  ASSERT_TRUE(saved) << saved.error();
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir_ / "tmp" / "velkor_dict")) files.push_back(entry.path());
  // The name differs on each run and cannot be pinned, so the answer is compared with the one file
  // found in the folder. The count also shows that saving leaves no second file behind.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(saved->dump(), R"({"temp_path":")" + files.front().string() + R"("})");
  // substr counts bytes: "Base64 " is 7 and the four Chinese characters take 3 each in UTF-8, 7 +
  // 12 = 19. Another length could cut a character in half.
  EXPECT_EQ(testing::err("save_temp_image", Json{{"imageB64", "*"}}).substr(0, 19), "Base64 解码失败");
}

}  // namespace
}  // namespace velkor::dict_ocr

namespace velkor::dict_ocr {
namespace {

// The fifteen commands decode exactly the arguments the command list names, and the one that reads any
// file of the user comes only with the main window's registration.
TEST(DictCommandSurface, EveryCommandMatchesTheListAndReadImageIsTheMainWindowsOnly) {
  // Uses the full registry, which includes the command that reads pictures by path. The mismatches
  // are joined into the failure text, so one run shows them all.
  const auto report = check_command_surface(testing::commands());
  EXPECT_TRUE(report.mismatches.empty()) << fmt::format("{}", fmt::join(report.mismatches, "\n"));
  std::vector<std::string_view> ours;
  for (const auto& entry : command_surface()) {
    // The owner number picks this group's entries out of the common list. A command added to the
    // group changes this count and the count of 14 below.
    if (entry.owner == 42) ours.push_back(entry.name);
  }
  ASSERT_EQ(ours.size(), 15u);
  for (auto name : ours) EXPECT_TRUE(testing::commands().contains(std::string(name))) << name;
  CommandRegistry pages;
  // Registered alone, as for pages other than the main window: 15 - 1 = 14 commands, and the
  // missing one must be read_image_base64. Just the names are examined and no command is invoked.
  register_dict_ocr_commands(pages, [] { return fs::path("dicts"); });
  EXPECT_EQ(pages.names().size(), 14u);
  EXPECT_FALSE(pages.contains("read_image_base64"));
}

}  // namespace
}  // namespace velkor::dict_ocr
