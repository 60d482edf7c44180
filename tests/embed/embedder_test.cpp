/*
 * Compares a tiny BERT, loaded from the test programs' directory, with stored references: tokens
 * worked out by hand and vectors computed by torch. The tests load a fresh embedder through tiny()
 * and go from tokenizing to finished vectors. Cutting and normalising are tested as plain
 * functions, without a model.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "embed/embedder.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"
#include "support/temp_env.hpp"

namespace velkor::embed {
namespace {

const std::filesystem::path kTinyDir = velkor::testing::test_program_dir() / "tiny_bert";

// An unreadable file fails the test but still returns a JSON null, so the caller goes on without
// an exception from the parser.
Json load_json(const std::filesystem::path& p) {
  auto text = read_file_bytes(p);
  EXPECT_TRUE(text.has_value()) << p;
  return Json::parse(text.value_or("null"));
}

// Null after a failed load, hence the ASSERT_TRUE(e) that follows each call.
std::shared_ptr<Embedder> tiny() {
  auto e = Embedder::load_from_dir(kTinyDir);
  // The streamed part is evaluated only when the check fails, so error() is not asked of a
  // successful result.
  EXPECT_TRUE(e.has_value()) << e.error();
  return e ? *e : nullptr;
}

TEST(Tokenizer, MatchesTheHandWorkedBertTokenisation) {
  auto e = tiny();
  ASSERT_TRUE(e);
  const Json cases = load_json(velkor::testing::fixture("embed/tokenizer_cases.json"))["cases"];
  for (const auto& c : cases) {
    const std::string text = c["text"];
    const Encoding bare = e->tokenizer().encode(text, false);
    EXPECT_EQ(Json(bare.tokens), c["tokens"]) << text;
    const Encoding wrapped = e->tokenizer().encode(text, true);
    // Exactly two tokens more, [CLS] in front and [SEP] at the end.
    ASSERT_EQ(wrapped.ids.size(), bare.ids.size() + 2);
    EXPECT_EQ(wrapped.tokens.front(), "[CLS]");
    EXPECT_EQ(wrapped.tokens.back(), "[SEP]");
    EXPECT_EQ(wrapped.attention_mask, std::vector<std::uint32_t>(wrapped.ids.size(), 1));
  }
}

// The whole path (tokenizer, checkpoint reader, encoder, [CLS] pooling, normalisation) against torch.
TEST(Embedder, VectorsMatchTorchToOneTenThousandth) {
  auto e = tiny();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->dim(), 32u);
  const Json reference = load_json(kTinyDir / "reference.json");
  // An empty reference would let the loop pass without comparing anything.
  ASSERT_GT(reference.size(), 10u);
  for (const auto& r : reference) {
    for (const char* form : {"document", "query"}) {
      // Through string_view the characters are compared; two const char* would compare addresses.
      auto v = e->embed_inner(r["text"].get<std::string>(), std::string_view(form) == "query");
      ASSERT_TRUE(v.has_value()) << v.error();
      const auto want = r[form].get<std::vector<float>>();
      ASSERT_EQ(v->size(), want.size());
      float worst = 0;
      for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs((*v)[i] - want[i]));
      EXPECT_LT(worst, 1e-4f) << form << ": " << r["text"];
    }
  }
}

TEST(Embedder, QueryAndDocumentDifferAndEmptyTextFails) {
  auto e = tiny();
  ASSERT_TRUE(e);
  auto doc = e->embed_inner("hello world", false);
  auto query = e->embed_inner("hello world", true);
  ASSERT_TRUE(doc && query);
  EXPECT_NE(*doc, *query);
  EXPECT_FALSE(e->embed_inner("", false).has_value());
  // Blanks yield no tokens either, so this fails like the empty text.
  EXPECT_FALSE(e->embed_inner(" \t ", false).has_value());
  EXPECT_TRUE(e->embed_inner("", true).has_value());  // the instruction alone still has tokens
}

// From 300 ids, 0 to 127 stay and the last 128 begin at 300 - 128 = 172, so 128 to 171 drop out.
// The second half checks the edge: exactly 256 ids come back unchanged.
TEST(Embedder, CutKeepsFirstAndLast128) {
  Encoding e;
  for (std::uint32_t i = 0; i < 300; ++i) e.ids.push_back(i);
  e.attention_mask.assign(300, 1);
  auto cut = cut_to_limit(e);
  ASSERT_EQ(cut.ids.size(), 256u);
  EXPECT_EQ(cut.ids[127], 127u);
  EXPECT_EQ(cut.ids[128], 172u);
  EXPECT_EQ(cut.ids.back(), 299u);
  e.ids.resize(256);
  e.attention_mask.resize(256);
  EXPECT_EQ(cut_to_limit(e).ids, e.ids);
}

TEST(L2Normalize, UnitLengthZeroStaysZero) {
  const std::vector<float> v{3, 4};
  // The length is 5, and the comparison is exact: both quotients must be the floats nearest 0.6
  // and 0.8.
  EXPECT_EQ(l2_normalize(v), (std::vector<float>{0.6f, 0.8f}));
  const std::vector<float> zero{0, 0, 0};
  // Dividing by a length of 0 would give NaN, which equals nothing, not even itself.
  EXPECT_EQ(l2_normalize(zero), zero);
  EXPECT_TRUE(l2_normalize(std::vector<float>{}).empty());
}

TEST(Embedder, LoadFailuresNameTheFile) {
  auto missing = Embedder::load_from_dir(kTinyDir / "nowhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("pytorch_model.bin not found in"), std::string::npos);
}

}  // namespace
}  // namespace velkor::embed
