// A described record read from the list of its values: each value read at its field's key, a list that ends
// early only where the fields past its end may be missing, and one longer than the record refused.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/json_fields.hpp"

namespace velkor::json_fields {
namespace {

struct Probe {
  std::string name;
  std::uint32_t count = 0;
  std::optional<double> weight;
  std::optional<std::string> note;
};

inline constexpr auto kProbeRec = records::record<Probe>(
    "Probe", "struct Probe", records::field<Text>("name", &Probe::name),
    records::field<U32>("count", &Probe::count, Presence::Option),
    records::field<Opt<F64>>("weight", &Probe::weight, Presence::Default),
    records::field<Opt<Text>>("note", &Probe::note, Presence::Default));

TEST(ReadRecordSeq, ReadsInFieldOrderAndRefusesWhatTheDescriptionDoesNotAllow) {
  struct Case {
    const char* json;
    const char* error;  // nullptr where the read succeeds
    Probe read;
  };
  const Case cases[] = {
      {R"(["a",2])", nullptr, {.name = "a", .count = 2}},
      {R"(["a",2,1,"n"])", nullptr, {.name = "a", .count = 2, .weight = 1.0, .note = "n"}},
      {R"(["a",0,null,null])", nullptr, {.name = "a"}},
      {R"(["a"])", "missing field `count` at `probe`", {}},
      {R"([])", "missing field `name` at `probe`", {}},
      {R"(["a",-1])", "invalid value: integer `-1`, expected u32 at `probe.count`", {}},
      {R"(["a",1,"heavy"])", "invalid type: string, expected f64 at `probe.weight`", {}},
      {R"(["a",1,null,null,5])", "invalid length 5, expected at most 4 elements at `probe`", {}},
      {R"({"name":"a"})", "invalid type: map, expected a sequence at `probe`", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Probe out;
    const auto r = read_record_seq<kProbeRec>(Json::parse(c.json), "probe", out);
    if (c.error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(out.name, c.read.name);
    EXPECT_EQ(out.count, c.read.count);
    EXPECT_EQ(out.weight, c.read.weight);
    EXPECT_EQ(out.note, c.read.note);
  }
}

// A whole number reads the same whether it is held unsigned (parsed text) or signed (built in code).
TEST(ReadRecordSeq, CountersReadFromBuiltValuesAsFromParsedOnes) {
  Probe out;
  ASSERT_TRUE(read_record_seq<kProbeRec>(Json::array({"a", 7}), "", out));
  EXPECT_EQ(out.count, 7u);
  const auto negative = read_record_seq<kProbeRec>(Json::array({"a", -7}), "", out);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error(), "invalid value: integer `-7`, expected u32 at `count`");
}

}  // namespace
}  // namespace velkor::json_fields
