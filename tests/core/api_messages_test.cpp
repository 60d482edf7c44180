#include "core/api_messages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>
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


// Messages read from a block are the messages that went in, their texts handed out as one span per chunk
// joined as a body joins them; a message the block cannot hold by its text alone is refused and stays a
// message of its own. A list made before the block grew reads as it did; a cut, in place or into a copy,
// reads as the messages before it.
TEST(MessageBlock, ReadsAsTheMessagesThatWentIn) {
  std::vector<Json> forms;
  for (int i = 0; i < 120; ++i) {
    const std::string big(i % 10 == 0 ? 5000 : 40, static_cast<char>('a' + i % 26));
    if (i % 3 == 1) {
      forms.push_back(Json{{"role", "assistant"}, {"content", nullptr},
                           {"tool_calls", Json::array({Json{{"id", "c" + std::to_string(i)}, {"type", "function"},
                                                            {"function", Json{{"name", "t" + std::to_string(i)}, {"arguments", "{}"}}}}})}});
    } else {
      // Every role the block notes in its few bits, with and without reasoning.
      static constexpr const char* kRoles[] = {"user", "assistant", "tool", "system"};
      Json m{{"role", kRoles[(i / 3 + i % 3) % 4]}, {"content", big}};
      if (i % 4 == 2) m["reasoning_content"] = "r";
      forms.push_back(std::move(m));
    }
  }
  const Json own{{"role", "user"}, {"content", "after"}};
  const auto expect_reads_as = [](const ApiMessages& list, const std::vector<Json>& want) {
    ASSERT_EQ(list.size(), want.size());
    std::string joined;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(list[i], want[i]) << i;
      const ApiMessage made(want[i]);
      const auto note = list.note(i);
      EXPECT_EQ(note.text, made.text()) << i;
      EXPECT_EQ(note.role, made.role()) << i;
      EXPECT_EQ(note.has_reasoning, made.has_reasoning()) << i;
      std::vector<std::string_view> names;
      note.any_name([&](std::string_view n) { names.push_back(n); return false; });
      EXPECT_EQ(names, made.call_names()) << i;
      joined += (i == 0 ? "" : ",") + made.text();
    }
    // The block's tally is what its messages hold, and the notes read from a position on are those notes.
    MessageTally counted;
    for (std::size_t i = 0; i < list.tallied(); ++i) {
      const ApiMessage made(want[i]);
      if (made.role() == "assistant") ++(made.has_reasoning() ? counted.assistants_with_reasoning : counted.assistants_without_reasoning);
      for (const std::string_view n : made.call_names()) counted.call_names.emplace_back(n);
    }
    std::sort(counted.call_names.begin(), counted.call_names.end());
    counted.call_names.erase(std::unique(counted.call_names.begin(), counted.call_names.end()), counted.call_names.end());
    EXPECT_EQ(list.tally().assistants_with_reasoning, counted.assistants_with_reasoning);
    EXPECT_EQ(list.tally().assistants_without_reasoning, counted.assistants_without_reasoning);
    EXPECT_EQ(list.tally().call_names, counted.call_names);
    for (const std::size_t from : {std::size_t{0}, want.size() / 3, list.tallied(), want.size()}) {
      std::size_t next = from;
      list.for_each_note([&](std::size_t i, const ApiMessages::Note& n) {
        EXPECT_EQ(i, next++);
        EXPECT_EQ(n.text, list.note(i).text) << i;
      }, from);
      EXPECT_EQ(next, want.size()) << "from " << from;
    }
    std::vector<std::string_view> spans;
    list.append_texts(0, list.size(), spans);
    std::string sent;
    for (std::size_t i = 0; i < spans.size(); ++i) sent.append(i == 0 ? "" : ",").append(spans[i]);
    EXPECT_EQ(sent, joined);
    EXPECT_LT(spans.size(), want.size() / 4);  // the block's messages go as a few spans
  };
  auto block = std::make_shared<MessageBlock>();
  {
    for (std::size_t i = 0; i < 60; ++i) ASSERT_TRUE(block->append(ApiMessage(forms[i])));
    const ApiMessages early(block, {});
    for (std::size_t i = 60; i < forms.size(); ++i) ASSERT_TRUE(block->append(ApiMessage(forms[i])));
    // A list made before the block grew reads the messages it held then.
    expect_reads_as(early, std::vector<Json>(forms.begin(), forms.begin() + 60));
  }
  std::vector<Json> with_own = forms;
  with_own.push_back(own);
  expect_reads_as(ApiMessages(block, {std::make_shared<const ApiMessage>(own)}), with_own);

  struct Refused {
    const char* name;
    Json form;
  };
  const Refused refused[] = {
      {"text that is not UTF-8", Json{{"role", "user"}, {"content", std::string("bad \xff bytes")}}},
      {"a role of another spelling", Json{{"role", "developer"}, {"content", "x"}}},
      {"a call name with a line feed",
       Json{{"role", "assistant"}, {"tool_calls", Json::array({Json{{"function", Json{{"name", "a\nb"}}}}})}}},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(block->append(ApiMessage(r.form)));
    EXPECT_EQ(block->size(), forms.size());
  }

  const auto copy = block->copy_first(50);
  block->truncate(70);
  expect_reads_as(ApiMessages(copy, {}), std::vector<Json>(forms.begin(), forms.begin() + 50));
  expect_reads_as(ApiMessages(block, {}), std::vector<Json>(forms.begin(), forms.begin() + 70));
  ASSERT_TRUE(block->append(ApiMessage(own)));
  std::vector<Json> cut = std::vector<Json>(forms.begin(), forms.begin() + 70);
  cut.push_back(own);
  expect_reads_as(ApiMessages(block, {}), cut);
}

}  // namespace
}  // namespace velkor
