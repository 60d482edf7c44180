// The dictionary file format, the store's whole-file replacement under concurrent and killed writers, the
// name and directory rules, and the bit packing of glyphs.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "dict_ocr/commands.hpp"
#include "dict_ocr/store.hpp"
#include "fixtures.hpp"
#include "../support/temp_env.hpp"
#include "utils/data_folder.hpp"

namespace velkor::dict_ocr {
namespace {

namespace fs = std::filesystem;
using velkor::testing::ScopedEnv;
using velkor::testing::TempDir;

std::string bytes_of(std::initializer_list<int> v) {
  std::string out;
  for (int b : v) out += static_cast<char>(b);
  return out;
}

CharTemplate glyph(std::string ch, std::uint8_t w, std::uint8_t h, std::vector<std::uint8_t> data) {
  return CharTemplate{std::move(ch), w, h, std::move(data), {}};
}

std::string read_all(const fs::path& p) { return velkor::testing::read_file(p); }

TEST(DictFile, TheOneTemplateExampleIsFiftyFourBytesAndReadsBack) {
  TempDir dir;
  DictStore store("menu", dir.path());
  store.add("A", {glyph("A", 3, 2, {0xA0, 0x40})});
  ASSERT_TRUE(store.save());
  const std::string expected = bytes_of({1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x41, 1, 0, 0, 0, 0, 0, 0,
                                         0, 1, 0, 0, 0, 0, 0, 0, 0, 0x41, 3, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0xA0, 0x40,
                                         0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(expected.size(), 54u);
  EXPECT_EQ(read_all(dir / "menu.dict"), expected);
  auto loaded = DictStore::load(dir / "menu.dict");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->name(), "menu");
  EXPECT_EQ(loaded->templates(), store.templates());

  DictStore empty("empty", dir.path());
  ASSERT_TRUE(empty.save());
  EXPECT_EQ(read_all(dir / "empty.dict"), std::string(8, '\0'));
  auto back = DictStore::load(dir / "empty.dict");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->templates().empty());
}

TEST(DictFile, EveryTruncationIsInvalidDataAndTrailingBytesAreIgnored) {
  std::unordered_map<std::string, std::vector<CharTemplate>> map;
  map["中"] = {glyph("中", 9, 3, {1, 2, 3, 4, 5, 6}), glyph("中", 2, 2, {0xC0, 0xC0})};
  map["ab"] = {CharTemplate{"ab", 4, 1, {0xF0}, {7, 7, 7}}};
  const std::string file = encode_dict(map);
  auto whole = decode_dict(file);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, map);
  for (std::size_t cut = 0; cut < file.size(); ++cut) {
    auto r = decode_dict(std::string_view(file).substr(0, cut));
    EXPECT_FALSE(r) << "a file cut to " << cut << " bytes was read";
  }
  auto longer = decode_dict(file + "garbage after the last entry");
  ASSERT_TRUE(longer);
  EXPECT_EQ(*longer, map);

  TempDir dir;
  const auto path = dir.write("cut.dict", file.substr(0, file.size() - 3));
  auto refused = DictStore::load(path);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().detail().find("invalid data"), std::string::npos) << refused.error().detail();
}

TEST(DictFile, HostileCountsAndTextsAreRefusedWithoutReservingTheirClaims) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"a huge entry count", bytes_of({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f})},
      {"a huge text length", bytes_of({1, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {"a huge template count", bytes_of({1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x41, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0x0f})},
      {"a text that is not UTF-8", bytes_of({1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xff, 0, 0, 0, 0, 0, 0, 0,
                                             0})},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_dict(c.bytes)) << c.what;
  // A text written twice: the later entry wins.
  std::string twice = bytes_of({2, 0, 0, 0, 0, 0, 0, 0});
  for (int w : {3, 5}) {
    twice += bytes_of({1, 0, 0, 0, 0, 0, 0, 0, 'A', 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'A', w, 1, 0, 0,
                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  }
  auto read = decode_dict(twice);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->at("A").size(), 1u);
  EXPECT_EQ(read->at("A").front().width, 5);
}

TEST(DictStoreTest, NamesAddRemoveAndListing) {
  TempDir dir;
  DictStore store("x", dir.path());
  store.add("A", {glyph("A", 2, 2, {0xC0, 0xC0}), glyph("A", 2, 2, {0x40, 0x40}), glyph("A", 2, 2, {0x80, 0x80})});
  store.add("A", {glyph("A", 3, 3, {0xE0, 0xE0, 0xE0})});
  ASSERT_EQ(store.templates().at("A").size(), 1u);
  const auto before = store.templates();
  store.remove("absent");
  EXPECT_EQ(store.templates(), before);

  EXPECT_TRUE(list_dicts(dir / "missing")->empty());
  EXPECT_TRUE(list_all_dicts(dir / "missing").empty());
  for (const char* name : {"a.dict", "b.DICT", ".dict", "notes.txt", "a b.dict"}) dir.write(name, std::string(8, '\0'));
  fs::create_directory(dir / "x.dict");
  auto names = list_dicts(dir.path());
  ASSERT_TRUE(names);
  std::ranges::sort(*names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "a b", "x"}));
  EXPECT_EQ(list_all_dicts(dir.path()).size(), 3u);

  dir.write("menu.dict", std::string(8, '\0'));
  EXPECT_EQ(DictStore::load(dir / "menu.dict")->name(), "menu");
  dir.write("sub/.dict", std::string(8, '\0'));
  EXPECT_EQ(DictStore::load(dir / "sub/.dict")->name(), ".dict");
  auto missing = DictStore::load(dir / "nothing.dict");
  ASSERT_FALSE(missing);
}

TEST(DictNames, TheNameRuleAndTheDirectory) {
  ScopedEnv env;
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {{"", false},           {std::string(65, 'a'), false}, {std::string(64, 'a'), true},
                        {"字库名称", true},      {"my-dict_2", true},           {"a.b", false},
                        {"a b", false},        {"../x", false},               {"x/y", false},
                        {"Ünïcode٣", true},     {"\xff", false},               {"tab\t", false}};
  for (const auto& c : cases) {
    auto r = resolve_dict_path("/d", c.name);
    EXPECT_EQ(r.has_value(), c.valid) << c.name;
    if (r) {
      EXPECT_EQ(*r, fs::path("/d") / (c.name + ".dict"));
    } else {
      EXPECT_EQ(r.error(), "非法字库名: '" + c.name + "'");
    }
  }
  env.set("VELKOR_DICT_DIR", "/d");
  env.set("VELKOR_DATA_DIR", "/data");
  EXPECT_EQ(DataFolder::from_environment()->dicts(), fs::path("/d"));
  env.set("VELKOR_DICT_DIR", std::nullopt);
  EXPECT_EQ(DataFolder::from_environment()->dicts(), fs::path("/data/dicts"));
  env.set("VELKOR_DATA_DIR", std::nullopt);
  env.set("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(DataFolder::from_environment()->dicts(), fs::path("/xdg/velkor/dicts"));
  env.set("VELKOR_DICT_DIR", "\xff\xfe");
  EXPECT_EQ(DataFolder::from_environment()->dicts(), fs::path("/xdg/velkor/dicts"));
}

TEST(BitPacking, PackAndUnpackAgreeWithXxd) {
  EXPECT_EQ(pack_bits(std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 10), (std::vector<std::uint8_t>{0x80, 0x40}));
  std::vector<std::uint8_t> rows(25, 0);
  rows[0] = rows[19] = rows[24] = 7;
  EXPECT_EQ(pack_bits(rows, 10), (std::vector<std::uint8_t>{0x80, 0x00, 0x00, 0x40}));
  EXPECT_EQ(*unpack_packed_hex("ff", 3, 2), (std::vector<std::uint8_t>{1, 1, 1, 0, 0, 0}));
  EXPECT_EQ(*unpack_packed_hex("FF", 3, 2), (std::vector<std::uint8_t>{1, 1, 1, 0, 0, 0}));
  for (const char* bad : {"f", "zz", "0g", "é0"}) {
    auto r = unpack_packed_hex(bad, 3, 2);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("Hex解码失败: ")) << r.error();
  }

  // A 13 × 5 glyph with a diagonal and a frame: its packed bytes as xxd prints them, and xxd's reading of
  // the hex back into bytes.
  const std::uint32_t w = 13, h = 5;
  std::vector<std::uint8_t> pixels(w * h, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) pixels[y * w + x] = (x == y * 3 || y == 0 || x == w - 1) ? 1 : 0;
  }
  const auto packed = pack_bits(pixels, w);
  TempDir dir;
  const auto bin = dir.write("glyph.bin", std::string(packed.begin(), packed.end()));
  std::string hex = testing::run_tool("xxd", {"-p", "-c", "256", bin.string()});
  hex.erase(std::remove(hex.begin(), hex.end(), '\n'), hex.end());
  EXPECT_EQ(*unpack_packed_hex(hex, w, h), pixels);
  const auto hex_file = dir.write("glyph.hex", hex);
  EXPECT_EQ(testing::run_tool("xxd", {"-r", "-p", hex_file.string()}), std::string(packed.begin(), packed.end()));
}

// Two dictionaries of different sizes, each recognisable whole.
DictStore version(const fs::path& dir, int n) {
  DictStore store("big", dir);
  for (int i = 0; i < n; ++i) {
    store.add(std::to_string(i), {glyph(std::to_string(i), 200, 200, std::vector<std::uint8_t>(5000, std::uint8_t(n)))});
  }
  return store;
}

TEST(DictStoreTest, AWriterKilledMidwayLeavesTheOldFileWhole) {
  TempDir dir;
  ASSERT_TRUE(version(dir.path(), 3).save());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    const auto large = version(dir.path(), 2000);  // about 10 MB a save
    const auto small = version(dir.path(), 3);
    for (int round = 0;; ++round) {
      if (round == 1) (void)!::write(ready[1], "x", 1);
      (void)(round % 2 == 0 ? large : small).save();
    }
  }
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1) << "the writer never finished a save";
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  auto loaded = DictStore::load(dir / "big.dict");
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  const auto n = loaded->templates().size();
  EXPECT_TRUE(n == 3 || n == 2000) << n;
}

TEST(DictStoreTest, EightThreadsSavingGlyphsIntoOneDictionaryLoseNone) {
  TempDir dir;
  testing::use_dict_folder(dir.path());
  const auto picture = dir / "glyphs.png";
  testing::draw_text(picture, "AB", "rgb(0,0,0)", "white", 40, 30);
  std::vector<std::thread> threads;
  constexpr int kThreads = 8, kEach = 6;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        (void)testing::ok("dict_ocr_save_char", Json{{"imagePath", picture.string()}, {"dictName", "shared"},
                                                     {"char", fmt::format("t{}k{}", t, k)}, {"x", 2}, {"y", 2},
                                                     {"width", 12}, {"height", 20}, {"r", 0}, {"g", 0}, {"b", 0},
                                                     {"dr", 10}, {"dg", 10}, {"db", 10}});
      }
    });
  }
  for (auto& th : threads) th.join();
  auto store = DictStore::load(dir / "shared.dict");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->templates().size(), std::size_t{kThreads * kEach});
}

}  // namespace
}  // namespace velkor::dict_ocr
