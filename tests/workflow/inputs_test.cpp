/*
 * Checks input declarations and the values supplied for them, mostly by the exact text of the
 * messages. validate_specs looks at declarations alone and returns a list with every problem
 * found, whereas the two resolve functions match given values to the declarations and return
 * either one object or one error.
 */
#include <gtest/gtest.h>

#include "workflow/inputs.hpp"

namespace velkor::workflow {
namespace {

InputSpec spec(std::string name, InputKind kind = InputKind::String) {
  InputSpec s;
  s.name = std::move(name);
  s.type = kind;
  return s;
}

TEST(InputSpecs, EveryProblemOfTheDeclarationsInOrder) {
  auto number_with_text = spec("n", InputKind::Number);
  number_with_text.default_value = Json("5");
  auto string_with_options = spec("s");
  // The list is present but empty, and that alone is enough for the message about options on a
  // type other than enum.
  string_with_options.options = std::vector<std::string>{};
  auto enum_blank = spec("e", InputKind::Enum);
  // A list holding just blanks counts as no options. The default zz then adds no second message,
  // as there is no usable list to check it against.
  enum_blank.options = std::vector<std::string>{"  "};
  enum_blank.default_value = Json("zz");
  auto enum_bad_default = spec("lvl", InputKind::Enum);
  enum_bad_default.options = std::vector<std::string>{"low", "high"};
  // A number as the default of an enum breaks two rules, so this one declaration yields two
  // messages: wrong type and not among the options.
  enum_bad_default.default_value = Json(3);
  auto json_any = spec("j", InputKind::Json);
  json_any.default_value = Json::parse("[1]");
  // The name d occurs three times and gives two messages, one for each repeat after the first. The
  // last entry, j, gives none, since its type takes an array as default.
  const std::vector<InputSpec> specs = {spec("1x"), spec("a-b"), spec(""), spec("params"), spec("d"), spec("d"),
                                        spec("d"), number_with_text, string_with_options, enum_blank,
                                        enum_bad_default, json_any};
  EXPECT_EQ(validate_specs(specs), (std::vector<std::string>{
                                       "输入声明名称 '1x' 非法（必须匹配 [A-Za-z_][A-Za-z0-9_]*）",
                                       "输入声明名称 'a-b' 非法（必须匹配 [A-Za-z_][A-Za-z0-9_]*）",
                                       "输入声明名称 '' 非法（必须匹配 [A-Za-z_][A-Za-z0-9_]*）",
                                       "输入声明名称 'params' 是保留名",
                                       "重复的输入声明名称: 'd'",
                                       "重复的输入声明名称: 'd'",
                                       "输入 'n': 默认值类型必须是 number",
                                       "输入 's': 仅 type=enum 支持 options 字段",
                                       "输入 'e': type=enum 必须提供非空 options 档位列表",
                                       "输入 'lvl': 默认值类型必须是 enum",
                                       "输入 'lvl': 默认值不在 options 档位列表内",
                                   }));
}

TEST(InputSpecs, ASensitiveInputCannotCarryADefault) {
  auto token = spec("token");
  token.sensitive = true;
  token.default_value = Json("s3cr3t");
  EXPECT_EQ(validate_specs({token}),
            std::vector<std::string>{"输入 'token': 敏感输入不能设置默认值（默认值会以明文写入 workflow.json）"});
  token.default_value.reset();
  EXPECT_TRUE(validate_specs({token}).empty());
}

TEST(InputResolution, ValuesDefaultsAndRefusals) {
  auto city = spec("city");
  city.required = true;
  auto level = spec("level", InputKind::Enum);
  level.options = std::vector<std::string>{"low", "high"};
  auto count = spec("count", InputKind::Number);
  count.default_value = Json("wrong");  // only refused when used
  auto blob = spec("blob", InputKind::Json);
  auto optional = spec("opt");
  const std::vector<InputSpec> specs = {city, level, count, blob, optional};

  struct Row {
    const char* given;
    const char* result;  // JSON, or "!" + message
  };
  // In the first row extra is dropped without an error, the explicit null for blob is kept as a
  // value, and level and opt, neither given nor defaulted, are left out. The result follows the
  // order of the declarations, not that of the given object.
  const std::vector<Row> rows = {
      {R"({"blob":null,"count":2,"city":"x","extra":1})", R"({"city":"x","count":2,"blob":null})"},
      {R"({"count":2})", "!Agent error: 缺少必填输入：city"},
      {R"({"city":"x"})", "!Agent error: 输入 'count': 值类型必须是 number"},
      {R"({"city":1,"count":1})", "!Agent error: 输入 'city': 值类型必须是 string"},
      {R"({"city":"x","count":1,"level":" low"})", "!Agent error: 输入 'level': 值 ' low' 不在档位列表 [low, high]"},
      {R"({"city":"x","count":1,"level":"high"})", R"({"city":"x","level":"high","count":1})"},
  };
  for (const auto& r : rows) {
    auto got = resolve_declared_inputs(specs, Json::parse(r.given));
    if (r.result[0] == '!') {
      ASSERT_FALSE(got) << r.given;
      EXPECT_EQ(got.error().to_string(), std::string(r.result + 1));
    } else {
      ASSERT_TRUE(got) << r.given << ": " << got.error().to_string();
      EXPECT_EQ(got->dump(), Json::parse(r.result).dump()) << r.given;
    }
  }
  // The stricter variant turns the undeclared name, which resolve_declared_inputs drops, into an
  // error.
  auto only = resolve_declared_only(specs, Json::parse(R"({"city":"x","count":1,"extra":1})"));
  ASSERT_FALSE(only);
  EXPECT_EQ(only.error().to_string(), "Agent error: 输入 'extra' 未在目标工作流中声明");
  EXPECT_EQ(resolve_declared_inputs({}, Json::parse(R"({"a":1})"))->dump(), "{}");
}

}  // namespace
}  // namespace velkor::workflow
