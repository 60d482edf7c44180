#include "core/event_surface.hpp"

#include <gtest/gtest.h>

namespace velkor {
namespace {

// What the emitters are checked with: undeclared keys, absent required keys and values of another kind
// are each named; optional and nullable fields may be left out or null.
TEST(EventSurface, FieldsAreCheckedByKeyPresenceAndKind) {
  constexpr std::string_view kFields = "id: text, count: u32, [note: text], score: f64 or null, items: list of text";
  struct Case {
    const char* json;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {R"({"id":"a","count":1,"score":null,"items":[]})", {}},
      {R"({"id":"a","count":1,"note":"n","score":0.5,"items":["x"]})", {}},
      {R"({"id":"a","count":1,"score":1,"items":[],"extra":true})", {"extra: not declared"}},
      {R"({"count":1,"score":1,"items":[]})", {"id: declared but absent"}},
      {R"({"id":5,"count":-1,"score":"x","items":[1]})",
       {"id: 5 is not text", "count: -1 is not u32", "score: \"x\" is not f64", "items: 1 is not text"}},
  };
  for (const auto& c : cases) EXPECT_EQ(check_fields(Json::parse(c.json), kFields), c.lines) << c.json;
  EXPECT_TRUE(check_fields(Json(nullptr), "null").empty());
  EXPECT_EQ(check_fields(Json::object(), "null").size(), 1u);
}

// A field whose type names a family is checked by the kind its "type" names; without the family it is
// only a record.
TEST(EventSurface, AFamilyFieldIsCheckedByItsKind) {
  constexpr EventKindEntry kKinds[] = {{"moved", "to: u32"}, {"stopped", ""}};
  const EventFamily families[] = {{"Motion", kKinds}};
  constexpr std::string_view kPayload = "seq: u64, event: Motion";
  EXPECT_TRUE(check_fields(Json::parse(R"({"seq":1,"event":{"type":"moved","to":3}})"), kPayload, families).empty());
  EXPECT_TRUE(check_fields(Json::parse(R"({"seq":1,"event":{"type":"stopped"}})"), kPayload, families).empty());
  EXPECT_EQ(check_fields(Json::parse(R"({"seq":1,"event":{"type":"moved"}})"), kPayload, families),
            (std::vector<std::string>{"event: Motion moved: to: declared but absent"}));
  EXPECT_EQ(check_fields(Json::parse(R"({"seq":1,"event":{"type":"no_such_kind"}})"), kPayload, families),
            (std::vector<std::string>{"event: Motion kind \"no_such_kind\" is not declared"}));
  EXPECT_EQ(check_fields(Json::parse(R"({"seq":1,"event":{"to":3}})"), kPayload, families),
            (std::vector<std::string>{"event: a Motion without a text type"}));
  EXPECT_TRUE(check_fields(Json::parse(R"({"seq":1,"event":{"type":"moved"}})"), kPayload).empty());
  EXPECT_EQ(check_value(Json::parse(R"([{"type":"moved","to":"x"}])"), "list of Motion", families),
            "Motion moved: to: \"x\" is not u32");
}

}  // namespace
}  // namespace velkor
