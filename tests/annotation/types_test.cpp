/*
 * Pins down the text forms behind the annotation file: RFC 3339 timestamps, one annotation as
 * JSON, the whole store document, and the built-in preset. Values are written and read back, so
 * the writer and the reader have to agree with each other as well as with the literal text. Much
 * of the rest checks refusals, because a record or document that lacks a required key must fail as
 * a whole instead of being filled with guesses.
 */
#include "annotation/types.hpp"

#include <gtest/gtest.h>

#include "annotation/presets.hpp"

namespace velkor::annotation {
namespace {

using namespace std::chrono;

// Adds the time of day to the day's distance from the epoch in nanoseconds, so expected values do
// not depend on the parser under test.
Timestamp at(sys_days day, nanoseconds since_midnight) { return Timestamp{day.time_since_epoch() + since_midnight}; }

TEST(Rfc3339, WritesUtcWithTheShortestExactFraction) {
  const sys_days day = 2024y / May / 6d;
  struct Case {
    nanoseconds t;
    const char* text;
  };
  // The fraction grows in groups of three digits: none for whole seconds, then 3, 6 or 9. So 500
  // ms is written ".500" and 100 µs ".000100", not ".5" or ".0001".
  const Case cases[] = {
      {hours{7} + minutes{8} + seconds{9}, "2024-05-06T07:08:09Z"},
      {seconds{1} + milliseconds{500}, "2024-05-06T00:00:01.500Z"},
      {microseconds{100}, "2024-05-06T00:00:00.000100Z"},
      {nanoseconds{1}, "2024-05-06T00:00:00.000000001Z"},
      {hours{23} + minutes{59} + seconds{59} + nanoseconds{999'999'999}, "2024-05-06T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(at(day, c.t)), c.text);
    EXPECT_EQ(parse_rfc3339(c.text).value(), at(day, c.t)) << c.text;
  }
}

TEST(Rfc3339, ReadsAnyOffsetIntoUtc) {
  // The offset is subtracted to reach UTC: 07:08:09.5 at -02:30 becomes 09:38:09.5, and 00:08:09.5
  // on the 7th at +14:30 falls back to 09:38:09.5 on the 6th. Digits past the ninth are cut, not
  // rounded, so .5000000009 equals .5.
  const Timestamp expected = at(2024y / May / 6d, hours{9} + minutes{38} + seconds{9} + milliseconds{500});
  for (const char* text : {"2024-05-06T07:08:09.5-02:30", "2024-05-06t09:38:09.500z", "2024-05-06 09:38:09.5+00:00",
                           "2024-05-07T00:08:09.5+14:30", "2024-05-06T09:38:09.5000000009Z"}) {
    auto t = parse_rfc3339(text);
    ASSERT_TRUE(t) << text << ": " << t.error().to_string();
    EXPECT_EQ(*t, expected) << text;
  }
  // Each text breaks one rule, such as a missing offset, a day that does not exist, hour 24, a
  // point without digits or a trailing blank. The year 9999 is well formed but lies past 2262,
  // where a 64-bit count of nanoseconds ends.
  for (const char* text : {"", "2024-05-06", "2024-05-06T09:38:09", "2024-02-30T00:00:00Z", "2024-05-06T24:00:00Z",
                           "2024-05-06T09:38:09.Z", "2024-05-06T09:38:09+0200", "2024-05-06T09:38:09Z ",
                           "9999-01-01T00:00:00Z", "24-05-06T09:38:09Z"}) {
    EXPECT_FALSE(parse_rfc3339(text)) << text;
  }
}

TEST(AnnotationRecord, MissingOptionalKeysTakeTheirDefaults) {
  auto a = annotation_from_json(Json::parse(R"({"id":"i","keyword":"k","description":"d",
      "created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z"})"));
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->group, "custom");
  EXPECT_EQ(a->priority, 0);
  EXPECT_FALSE(a->builtin);
  EXPECT_TRUE(a->keywords.empty() && a->paths.empty() && a->tags.empty() && a->relations.empty());
  EXPECT_FALSE(a->memory_entry_id.has_value());

  for (const char* key : {"id", "keyword", "description", "created_at", "updated_at"}) {
    // A fresh full copy in each round, so exactly one required key is missing at a time.
    Json j = Json(*a);
    j.erase(key);
    EXPECT_FALSE(annotation_from_json(j)) << key;
  }
  Json j = Json(*a);
  // One more than the largest 32-bit signed integer; it has to be refused, not wrapped to a
  // negative priority.
  j["priority"] = 2147483648LL;
  EXPECT_FALSE(annotation_from_json(j));
}

// The form annotations.json keeps and the annotation commands answer, key for key.
TEST(AnnotationRecord, WritesEveryKeyInItsOrder) {
  Annotation a;
  a.id = "i";
  a.keyword = "k";
  a.keywords = {"x", "y"};
  a.description = "d";
  a.tags = {"t"};
  a.group = "custom";
  a.priority = -3;
  a.created_at = at(sys_days{2024y / 5 / 6}, 9h + 38min + 9s + 120ms);
  a.updated_at = at(sys_days{2024y / 5 / 6}, 10h);
  // Compared as text because key order is part of the form. Empty lists and an unset memory entry
  // id are still written, as [] and null.
  EXPECT_EQ(dump_compact(Json(a)),
            R"({"id":"i","keyword":"k","keywords":["x","y"],"description":"d","paths":[],"tags":["t"],)"
            R"("group":"custom","builtin":false,"priority":-3,"relations":[],"memory_entry_id":null,)"
            R"("created_at":"2024-05-06T09:38:09.120Z","updated_at":"2024-05-06T10:00:00Z"})");
  a.memory_entry_id = "m";
  a.builtin = true;
  const Json j = Json(a);
  EXPECT_EQ(j["memory_entry_id"], "m");
  EXPECT_EQ(j["builtin"], true);
  auto back = annotation_from_json(j);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, a);
}

TEST(AnnotationRecord, StoreDataNeedsVersionAndMetadataButNotTheList) {
  // The count of 5 beside no list is accepted, so the number is not checked against the
  // annotations.
  auto d = parse_store_data(R"({"version":3,"metadata":{"updated_at":"2024-01-01T00:00:00Z","count":5}})");
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_TRUE(d->annotations.empty());
  EXPECT_EQ(d->version, 3);
  EXPECT_FALSE(parse_store_data(R"({"metadata":{"updated_at":"2024-01-01T00:00:00Z","count":5}})"));
  EXPECT_FALSE(parse_store_data(R"({"version":1})"));
  EXPECT_FALSE(parse_store_data(R"({"version":1,"metadata":{"count":5}})"));
  // Appending to a std::string keeps the zero byte and what follows it. A parser that takes that
  // byte for the end of input would accept the document and ignore the rest.
  EXPECT_FALSE(parse_store_data(std::string(R"({"version":3,"metadata":{"updated_at":"2024-01-01T00:00:00Z","count":5}})") +
                                '\0' + "junk"));
}

TEST(AnnotationPresets, OneBuiltInWithItsKeywords) {
  const auto presets = get_builtins();
  ASSERT_EQ(presets.size(), 1u);
  const Annotation& a = presets[0];
  EXPECT_EQ(a.keyword, "外部 Agent 平台");
  EXPECT_EQ(a.keywords, (std::vector<std::string>{"Claude", "Codex", "Copilot", "Cursor", "Gemini", "Hermes", "OpenClaw",
                                                  "OpenCode", "vibe coding", "Windsurf", "WorkBuddy", "ZCode"}));
  EXPECT_EQ(a.description,
            "外部 Agent ≠ task_dispatch。用 desktop_input（终端类）或 browser（Web 类）交互。外部 Agent 无 Checker，"
            "Leader 自行验证产出。交互协议、窗口识别、并行调度、失败回退详见 skill: agent-orchestration。");
  EXPECT_EQ(a.tags, (std::vector<std::string>{"external-agent", "protocol"}));
  EXPECT_EQ(a.group, "system");
  EXPECT_TRUE(a.builtin);
  EXPECT_EQ(a.priority, 100);
  // Holds with the real clock only if one reading of the time serves both fields.
  EXPECT_EQ(a.created_at, a.updated_at);
  EXPECT_NE(get_builtins()[0].id, a.id);  // made afresh each time
  // Position 1 is right after the opening brace, so "id" is the first key written.
  EXPECT_EQ(dump_compact(Json(a)).find(R"("id")"), 1u);
}

}  // namespace
}  // namespace velkor::annotation
