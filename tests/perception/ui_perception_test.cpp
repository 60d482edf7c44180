// The perception merge: which line takes which detector box, the kinds and confidences of the elements, and
// their numbering.

#include <gtest/gtest.h>

#include "perception/ui_perception.hpp"

namespace velkor::perception {
namespace {

Element icon(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, float c) {
  return {x, y, w, h, c, ElementKind::Icon};
}

TEST(TextConfidence, ByTrimmedByteLength) {
  const std::pair<const char*, float> cases[] = {
      {"", 0.0F}, {" \t\u3000", 0.0F}, {"OK", 0.95F}, {" a ", 0.95F}, {"确", 0.85F}, {"abc", 0.85F}, {"确定", 0.85F}};
  for (const auto& [text, c] : cases) EXPECT_FLOAT_EQ(text_confidence(text), c) << text;
}

TEST(Merge, KindAndConfidenceOfAMatchedPair) {
  struct Case {
    const char* text;
    Element box;
    ElementKind kind;
    float confidence;
  };
  const Element square = icon(10, 10, 40, 40, 0.6F);
  const Case cases[] = {
      {"确定", square, ElementKind::Button, (0.85F + 0.6F) * 0.5F},
      {"确定。", square, ElementKind::Text, (0.85F + 0.6F) * 0.5F},       // punctuation
      {"输入密码", square, ElementKind::Input, (0.85F + 0.6F) * 0.5F},  // keyword
      {"PassWord", square, ElementKind::Input, (0.85F + 0.6F) * 0.5F},  // lower-cased before the keywords
      {"Email:", square, ElementKind::Input, (0.85F + 0.6F) * 0.5F},    // keyword before punctuation
      {"OK", square, ElementKind::Button, (0.95F + 0.6F) * 0.5F},
      {"a b", square, ElementKind::Button, (0.85F + 0.6F) * 0.5F},      // a space is no punctuation
      {"确定取消保存", square, ElementKind::Text, (0.85F + 0.6F) * 0.5F},  // over 4 characters
      {"  ", square, ElementKind::Text, 0.3F},                          // blank: half the detector's
      {"(1)", square, ElementKind::Text, (0.85F + 0.6F) * 0.5F},
      {"《书》", square, ElementKind::Text, (0.85F + 0.6F) * 0.5F},
      {"好！", square, ElementKind::Text, (0.85F + 0.6F) * 0.5F},
      {"第1", square, ElementKind::Button, (0.85F + 0.6F) * 0.5F},
      {"确定", icon(10, 10, 400, 40, 0.6F), ElementKind::Input, (0.85F + 0.6F) * 0.5F},  // aspect 10
      {"确定", icon(10, 10, 120, 40, 0.6F), ElementKind::Button, (0.85F + 0.6F) * 0.5F},  // aspect exactly 3
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const OcrBlock block{c.text, c.box.x, c.box.y, static_cast<std::int32_t>(c.box.w), static_cast<std::int32_t>(c.box.h)};
    const auto out = merge({block}, {c.box});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].source, ElementSource::Both);
    EXPECT_EQ(element_kind_name(out[0].kind), element_kind_name(c.kind));
    EXPECT_FLOAT_EQ(out[0].confidence, c.confidence);
    EXPECT_EQ(out[0].text, std::optional<std::string>(c.text));
    EXPECT_EQ(out[0].rect, (UiRect{c.box.x, c.box.y, c.box.w, c.box.h}));
  }
}

TEST(Merge, LinesTakeTheBestUnusedBoxAndLeftoversBecomeIcons) {
  // The block (0, 0, 100, 10) against boxes 0..k wide: IoU 0.3 exactly at 30 of 100 (no match), more beyond.
  const OcrBlock wide{"确定", 0, 0, 100, 10};
  {
    const auto out = merge({wide}, {icon(0, 0, 30, 10, 0.9F)});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].source, ElementSource::Ocr);
    EXPECT_EQ(out[0].kind, ElementKind::Text);
    EXPECT_EQ(out[0].rect, (UiRect{0, 0, 100, 10}));
    EXPECT_FLOAT_EQ(out[0].confidence, 0.85F);
    EXPECT_EQ(out[1].source, ElementSource::Yolo);
    EXPECT_EQ(out[1].kind, ElementKind::Icon);
    EXPECT_EQ(out[1].text, std::nullopt);
    EXPECT_FLOAT_EQ(out[1].confidence, 0.9F);
  }
  {
    // Best IoU wins; of two equal ones the earlier; the first block takes it and the second gets the rest.
    const std::vector<Element> boxes = {icon(0, 0, 40, 10, 0.1F), icon(0, 0, 80, 10, 0.2F), icon(20, 0, 80, 10, 0.3F),
                                        icon(500, 500, 10, 10, 0.4F)};
    const auto out = merge({wide, {"取消", 0, 0, 100, 10}, {"x", 900, 900, 5, 5}}, boxes);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0].rect, (UiRect{0, 0, 80, 10}));   // 0.8 against 0.8: the earlier
    EXPECT_EQ(out[1].rect, (UiRect{20, 0, 80, 10}));  // the second block takes the other 0.8
    EXPECT_EQ(out[2].source, ElementSource::Ocr);
    EXPECT_EQ(out[3].rect, (UiRect{0, 0, 40, 10}));   // unused boxes in detector order
    EXPECT_EQ(out[4].rect, (UiRect{500, 500, 10, 10}));
    for (std::uint32_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].id, i);
  }
}

TEST(Merge, OneSideEmpty) {
  const auto texts = merge({{"", 0, 0, 10, 10}, {"OK", 5, 5, -3, 10}, {"确定", 1, 1, 1, 1}}, {});
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_FLOAT_EQ(texts[0].confidence, 0.0F);
  EXPECT_FLOAT_EQ(texts[1].confidence, 0.95F);
  EXPECT_EQ(texts[1].rect, (UiRect{5, 5, 0, 10}));  // a negative width is raised to 0
  EXPECT_FLOAT_EQ(texts[2].confidence, 0.85F);
  for (const auto& e : texts) {
    EXPECT_EQ(e.source, ElementSource::Ocr);
    EXPECT_EQ(e.kind, ElementKind::Text);
  }

  const auto icons = merge({}, {icon(1, 2, 3, 4, 0.5F), icon(9, 9, 9, 9, 0.7F)});
  ASSERT_EQ(icons.size(), 2u);
  EXPECT_EQ(icons[0], (UiElement{0, ElementKind::Icon, std::nullopt, {1, 2, 3, 4}, 0.5F, ElementSource::Yolo}));
  EXPECT_EQ(icons[1], (UiElement{1, ElementKind::Icon, std::nullopt, {9, 9, 9, 9}, 0.7F, ElementSource::Yolo}));
  EXPECT_TRUE(merge({}, {}).empty());
  EXPECT_EQ(element_source_name(ElementSource::Both), "Both");
}

TEST(Merge, HugeBoxesDoNotOverflowTheOverlap) {
  const std::uint32_t big = 4'000'000'000U;
  const auto out = merge({{"确定", 2'000'000'000, 0, 2'000'000'000, 10}}, {icon(2'000'000'000, 0, big, 10, 0.5F)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].source, ElementSource::Both);  // IoU 0.5
}

}  // namespace
}  // namespace velkor::perception
