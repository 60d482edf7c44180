// Line recognition: the line's input tensor, greedy CTC decoding, and runs through small models.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model_fixtures.hpp"
#include "perception/text_recognition.hpp"

namespace velkor::perception {
namespace {

desktop::RgbaImage line(std::uint32_t w, std::uint32_t h, std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> dark) {
  desktop::RgbaImage p(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t v = 255;
      for (auto [from, to] : dark) {
        if (x >= from && x < to && y >= h / 8 && y < h - h / 8) v = 0;
      }
      std::uint8_t* px = p.at(x, y);
      px[0] = px[1] = px[2] = v;
      px[3] = 255;
    }
  }
  return p;
}

TEST(LineInput, KeepsTheAspectUpTo1600ColumnsInATensorOfAtLeast320) {
  struct Case {
    std::uint32_t w, h, tw;
  };
  const Case cases[] = {{100, 10, 480}, {40, 48, 40}, {96, 24, 192}, {1, 200, 0}, {0, 5, 0}, {5, 0, 0},
                        {2000, 48, 1600}, {400, 10, 1600}};
  for (const auto& c : cases) EXPECT_EQ(line_input_width(c.w, c.h), c.tw) << c.w << "x" << c.h;

  // A long line keeps its aspect in a wider tensor, rounded up to 8 columns: 101 x 10 is 484 wide.
  const Tensor wide = line_input(line(101, 10, {}));
  EXPECT_EQ(wide.dims, (Dims{1, 3, 48, 488}));
  EXPECT_FLOAT_EQ(wide.data[483], 1.0F);
  EXPECT_EQ(wide.data[484], 0.0F);

  const Tensor t = line_input(line(40, 48, {}));
  EXPECT_EQ(t.dims, (Dims{1, 3, 48, 320}));
  const std::size_t plane = 48 * 320;
  EXPECT_FLOAT_EQ(t.data[39], 1.0F);  // white is 1
  EXPECT_EQ(t.data[40], 0.0F);        // 280 zero columns to its right
  EXPECT_FLOAT_EQ(t.data[2 * plane + 47 * 320 + 39], 1.0F);

  const Tensor black = line_input(line(40, 48, {{0, 40}}));
  EXPECT_FLOAT_EQ(black.data[24 * 320 + 10], -1.0F);

  const Tensor narrow = line_input(line(1, 200, {{0, 1}}));  // tw = 0: nothing reaches the tensor
  EXPECT_TRUE(std::all_of(narrow.data.begin(), narrow.data.end(), [](float v) { return v == 0.0F; }));
}

// Scores [1, T, C] with one winning class per step (-1: a step of NaN).
Tensor steps(std::initializer_list<int> classes, std::int64_t c) {
  Tensor t = Tensor::zeros({1, static_cast<std::int64_t>(classes.size()), c});
  std::size_t i = 0;
  for (int k : classes) {
    for (std::int64_t j = 0; j < c; ++j) {
      t.data[i * c + j] = k < 0 ? std::numeric_limits<float>::quiet_NaN() : (j == k ? 0.9F : 0.01F);
    }
    ++i;
  }
  return t;
}

TEST(CtcDecode, DropsBlanksAndRepeatsAndMapsClassesToKeys) {
  const std::vector<std::string> keys = {"a", "b", "c", "d", "e", "中", "f"};
  struct Case {
    const char* what;
    Tensor scores;
    std::string text;
  };
  const Case cases[] = {
      {"a blank between two runs repeats the key", steps({0, 5, 5, 0, 5}, 10), "ee"},
      {"one run is one key", steps({5, 5, 5}, 10), "e"},
      {"class k is key k - 1", steps({1, 6, 2}, 10), "a中b"},
      {"the last class is a space", steps({1, 7, 2}, 8), "a b"},  // key 6 ("f") exists, still a space
      {"classes beyond the keys give nothing", steps({1, 8, 2}, 10), "ab"},
      {"all blanks", steps({0, 0, 0}, 10), ""},
      {"a step of NaN is the blank", steps({3, -1, 3}, 10), "cc"},
      {"no steps", Tensor::zeros({1, 0, 10}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ctc_greedy_decode(c.scores, keys), c.text) << c.what;

  Tensor tie = Tensor::zeros({1, 1, 4});
  tie.data = {0.1F, 0.5F, 0.5F, 0.2F};  // the lower index wins a tie
  EXPECT_EQ(ctc_greedy_decode(tie, keys), "a");
}

// Scores [1, T, C] with, per step, a winning class at 0.9 and a runner-up at a lower score (the rest 0).
struct Scored {
  int best;
  int runner_up = -1;  // -1: none above 0
  float score = 0.0F;
};
Tensor scored(std::initializer_list<Scored> steps_of_line, std::int64_t c) {
  Tensor t = Tensor::zeros({1, static_cast<std::int64_t>(steps_of_line.size()), c});
  std::size_t i = 0;
  for (const Scored& s : steps_of_line) {
    t.data[i * c + static_cast<std::size_t>(s.best)] = 0.9F;
    if (s.runner_up >= 0) t.data[i * c + static_cast<std::size_t>(s.runner_up)] = s.score;
    ++i;
  }
  return t;
}

TEST(CtcDecode, TheDoubtIsTheStrongestRunnerUpThatWouldChangeTheText) {
  const std::vector<std::string> keys = {"a", "b", "c", "d"};
  constexpr int blank = 0, a = 1, b = 2, c = 3, d = 4;
  struct Case {
    const char* what;
    Tensor scores;
    std::string text;
    float doubt;
  };
  const Case cases[] = {
      {"no runner-up", scored({{a}, {blank}, {b}}, 6), "ab", 0.0F},
      {"another letter", scored({{a, b, 0.4F}}, 6), "a", 0.4F},
      {"the letter lost", scored({{a, blank, 0.3F}, {blank}}, 6), "a", 0.3F},
      {"a letter gained", scored({{a}, {blank, b, 0.25F}, {c}}, 6), "ac", 0.25F},
      {"two runs of a letter joined", scored({{a}, {blank, a, 0.35F}, {a}}, 6), "aa", 0.35F},
      {"one run split in two", scored({{a}, {a, blank, 0.2F}, {a}}, 6), "a", 0.2F},
      {"a letter over two steps, either of them blank, is no doubt",
       scored({{a, blank, 0.3F}, {a, blank, 0.45F}, {blank}}, 6), "a", 0.0F},
      {"a blank beside a run whose runner-up is the run's letter is no doubt",
       scored({{blank, a, 0.4F}, {a}, {blank, a, 0.4F}}, 6), "a", 0.0F},
      {"the strongest one counts", scored({{a, b, 0.1F}, {blank}, {c, d, 0.3F}}, 6), "ac", 0.3F},
      {"a space lost between two words", scored({{a}, {blank, 5, 0.36F}, {b}}, 6), "ab", 0.36F},
      {"spaces at the ends are trimmed: no doubt",
       scored({{blank, 5, 0.4F}, {5, blank, 0.3F}, {a}, {blank, 5, 0.45F}, {5, b, 0.2F}}, 6), " a ", 0.2F},
  };
  for (const auto& k : cases) {
    const LineReading reading = ctc_greedy_reading(k.scores, keys);
    EXPECT_EQ(reading.text, k.text) << k.what;
    EXPECT_FLOAT_EQ(reading.doubt, k.doubt) << k.what;
    EXPECT_EQ(ctc_greedy_decode(k.scores, keys), k.text) << k.what;
  }
}

TEST(RecognizeLine, ReadsDarkRunsThroughTheModelAndRefusesOtherRanks) {
  auto session = OnnxSession::load(testing::model("rec_dark"));
  ASSERT_TRUE(session) << session.error();
  const std::vector<std::string> keys = {"x", "y"};
  // 160 x 48: 8-column slots, dark over slots 2-5 and 12-15.
  auto text = recognize_line(*session, line(160, 48, {{16, 48}, {96, 128}}), keys);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "xx");
  text = recognize_line(*session, line(160, 48, {}), keys);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "");
  text = recognize_line(*session, desktop::RgbaImage(0, 48), keys);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "");

  auto bad = OnnxSession::load(testing::model("rec_bad"));
  ASSERT_TRUE(bad) << bad.error();
  text = recognize_line(*bad, line(160, 48, {}), keys);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "不支持的识别输出维度: [8, 40]");
}

}  // namespace
}  // namespace velkor::perception
