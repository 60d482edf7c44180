#include "core/api_messages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velkor {
namespace {

// A message keeps only its text; the JSON form read back from it must be the value it was made from, and a
// form whose text cannot give that value back is kept as given.
TEST(ApiMessage, TheJsonFormIsTheValueItWasMadeFrom) {
  const Json calls = Json::array({Json{{"id", "c1"}, {"type", "function"},
                                       {"function", Json{{"name", "fs::read"}, {"arguments", "{\"p\":1}"}}}},
                                  Json{{"id", "c2"}, {"type", "function"}, {"function", Json{{"name", "x"}, {"arguments", "{}"}}}}});
  struct Case {
    const char* name;
    Json form;
  };
  const Case cases[] = {
      {"assistant with calls", Json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}, {"reasoning_content", "r"}}},
      {"numbers of each kind", Json{{"role", "user"}, {"content", Json::array({1, -2, 2.5, 1e300, true})}}},
      {"text that is not UTF-8", Json{{"role", "user"}, {"content", std::string("bad \xff\xfe bytes")}}},
      {"a non-finite number", Json{{"role", "user"}, {"content", std::numeric_limits<double>::quiet_NaN()}}},
      {"not an object", Json::array({"a", 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ApiMessage m(c.form);
    EXPECT_EQ(m.text(), dump_compact(c.form));
    EXPECT_EQ(dump_compact(m.json()), dump_compact(c.form));
    if (c.form.is_object() && c.form["content"].is_number_float() && std::isnan(c.form["content"].get<double>())) {
      EXPECT_TRUE(std::isnan(m.json()["content"].get<double>()));
    } else {
      EXPECT_EQ(m.json(), c.form);
    }
  }
  const ApiMessage with_calls(cases[0].form);
  EXPECT_EQ(with_calls.role(), "assistant");
  EXPECT_TRUE(with_calls.has_reasoning());
  EXPECT_EQ(with_calls.call_names(), (std::vector<std::string_view>{"fs::read", "x"}));
  EXPECT_EQ(ApiMessage(cases[4].form).role(), "");
}

}  // namespace
}  // namespace velkor
