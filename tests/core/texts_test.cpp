#include "core/texts.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core/command_registry.hpp"
#include "support/test_commands.hpp"

namespace velkor {
namespace {

TEST(Texts, EveryCodeHasItsOwnWords) {
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < static_cast<std::size_t>(TextCode::kCount); ++i) {
    const auto code = static_cast<TextCode>(i);
    const std::string_view pattern = text_pattern(code);
    EXPECT_FALSE(pattern.empty()) << "code " << i << " has no text";
    seen.emplace_back(pattern);
  }
  EXPECT_TRUE(text_pattern(TextCode::kCount).empty());
}

// Each case: a code, its parameters, the words the user reads (as the program has always written them).
struct Case {
  TextCode code;
  std::vector<std::string> params;
  std::string expected;
};

TEST(Texts, ParametersGoWhereTheirSlotsAreInOrder) {
  const std::vector<Case> cases = {
      {TextCode::PoisonedLock, {}, "poisoned lock: another task failed inside"},
      {TextCode::Detail, {"disk full"}, "disk full"},
      {TextCode::RelationNoConfigFolder, {}, "配置目录解析失败"},
      {TextCode::RelationWriteFailed, {"No such file or directory"}, "写入 relation.json 失败: No such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_arity(c.code), c.params.size()) << c.expected;
    EXPECT_EQ(render(c.code, c.params), c.expected);
    EXPECT_EQ((CodedError{c.code, c.params}.text()), c.expected);
  }
}

TEST(Texts, AParameterIsPutInAsItStandsAndAMissingOneIsLeftEmpty) {
  // A parameter holding slot marks or braces is not read as a pattern.
  EXPECT_EQ(render(TextCode::RelationWriteFailed, {"{} {0} }{"}), "写入 relation.json 失败: {} {0} }{");
  EXPECT_EQ(render(TextCode::RelationWriteFailed, std::vector<std::string>{}), "写入 relation.json 失败: ");
  EXPECT_EQ(render(TextCode::RelationNoConfigFolder, {"extra"}), "配置目录解析失败");
}


TEST(Texts, ACommandAnsweringACodedErrorAnswersItsWords) {
  CommandRegistry registry;
  ASSERT_TRUE(registry.add_typed<NoArgs>(testing::test_command<NoArgs>("refuse_coded"),
                                         [](NoArgs) -> std::expected<int, CodedError> {
                                           return std::unexpected(coded(TextCode::RelationWriteFailed, "disk full"));
                                         }));
  EXPECT_EQ(registry.invoke("refuse_coded", Json::object()).error(), "写入 relation.json 失败: disk full");
}

}  // namespace
}  // namespace velkor
