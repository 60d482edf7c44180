#include "text/chinese_segmenter.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace velkor::text {
namespace {

std::vector<std::string> owned(const std::vector<std::string_view>& pieces) {
  return {pieces.begin(), pieces.end()};
}

// Every line of the corpus, the corpus as one text and generated mixtures must be cut exactly as the
// reference implementation cuts them with the same dictionary, with and without the unknown-word model.
TEST(ChineseSegmenter, MatchesReferenceCuts) {
  std::ifstream in(VELKOR_TEXT_SEGMENTER_GOLDEN);
  ASSERT_TRUE(in) << "missing " << VELKOR_TEXT_SEGMENTER_GOLDEN;
  const ChineseSegmenter& seg = ChineseSegmenter::built_in();
  std::size_t cases = 0, failures = 0;
  for (std::string line; std::getline(in, line);) {
    const auto row = nlohmann::json::parse(line);
    const auto text = row.at("text").get<std::string>();
    ++cases;
    for (const bool hmm : {true, false}) {
      const auto expected = row.at(hmm ? "hmm" : "no_hmm").get<std::vector<std::string>>();
      const auto got = owned(seg.cut(text, hmm));
      if (got != expected && ++failures <= 5) {
        ADD_FAILURE() << (hmm ? "HMM" : "no HMM") << " cut differs for " << nlohmann::json(text).dump()
                      << "\n  expected " << nlohmann::json(expected).dump() << "\n  got      "
                      << nlohmann::json(got).dump();
      }
    }
  }
  EXPECT_GT(cases, 1000u);
  EXPECT_EQ(failures, 0u);
}

TEST(ChineseSegmenter, PiecesCoverInvalidUtf8Exactly) {
  const ChineseSegmenter& seg = ChineseSegmenter::built_in();
  for (const std::string& text : {std::string("中\xff国人民\xe4\xb8"), std::string("\xe4\xb8\xad\xe5\x9b"),
                                 std::string("abc\x80\x80 def"), std::string("\xf0\x9f\x98\x80\xf0\x9f")}) {
    for (const bool hmm : {true, false}) {
      std::string joined;
      for (const auto piece : seg.cut(text, hmm)) {
        EXPECT_FALSE(piece.empty());
        joined.append(piece);
      }
      EXPECT_EQ(joined, text);
    }
  }
  // An ill-formed byte is a piece of its own, like any character outside the word runs.
  EXPECT_EQ(owned(seg.cut("中国\xff人民")), (std::vector<std::string>{"中国", "\xff", "人民"}));
  EXPECT_TRUE(seg.cut("").empty());
}

TEST(ChineseSegmenter, BuiltInIsCreatedOnceForConcurrentUsers) {
  std::vector<const ChineseSegmenter*> seen(4, nullptr);
  std::vector<std::size_t> pieces(4, 0);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] {
        seen[i] = &ChineseSegmenter::built_in();
        pieces[i] = seen[i]->cut("我们在北京大学学习中文").size();
      });
    }
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(pieces[i], pieces[0]);
  }
  EXPECT_GT(seen[0]->node_count(), 300000u);
}

std::vector<unsigned char> compress(const std::string& raw) {
  std::vector<unsigned char> out(ZSTD_compressBound(raw.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 1));
  return out;
}

// A table blob with one root and the given child count (a valid one has 0 for a lone root).
std::string tables(std::uint16_t root_children, bool truncate) {
  std::string raw = "VKSEGD01";
  const auto put = [&](const auto& v) { raw.append(reinterpret_cast<const char*>(&v), sizeof(v)); };
  put(std::uint32_t{1});       // nodes
  put(std::uint32_t{0x4E00});  // emission table start
  put(std::uint32_t{0});       // emission entries
  put(std::uint32_t{0});
  put(std::uint64_t{100});  // total frequency
  for (int i = 0; i < 20; ++i) put(-1.0);
  put(std::uint32_t{0});  // root frequency
  put(root_children);
  put(std::uint16_t{0});  // root label
  if (truncate) raw.resize(raw.size() - 3);
  return raw;
}

TEST(ChineseSegmenter, RejectsBrokenTables) {
  const std::string random = "this is not a compressed table";
  const struct {
    const char* name;
    std::vector<unsigned char> blob;
  } cases[] = {
      {"empty", {}},
      {"not zstd", std::vector<unsigned char>(random.begin(), random.end())},
      {"wrong magic", compress("VKSEGD00" + std::string(64, '\0'))},
      {"short header", compress("VKSEGD01")},
      {"truncated arrays", compress(tables(0, true))},
      {"child counts off", compress(tables(1, false))},
  };
  for (const auto& c : cases) {
    const auto loaded = ChineseSegmenter::from_compressed(c.blob);
    EXPECT_FALSE(loaded.has_value()) << c.name;
    if (!loaded) {
      EXPECT_NE(loaded.error().to_string().find("segmenter tables"), std::string::npos) << c.name;
    }
  }
  // The smallest well-formed table: no words, every character stands alone.
  const auto lone_root = ChineseSegmenter::from_compressed(compress(tables(0, false)));
  ASSERT_TRUE(lone_root.has_value()) << lone_root.error().to_string();
  EXPECT_EQ(owned(lone_root->cut("中国 ok")), (std::vector<std::string>{"中", "国", " ", "ok"}));
}

}  // namespace
}  // namespace velkor::text
