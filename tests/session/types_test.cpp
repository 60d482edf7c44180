/*
 * Runs the session records through JSON and back, and through copies, moves and edits, checking
 * values against expected text or a plain standard type. Readers give back a result that is either
 * a value or an error, so a test asserts which one it holds before using either. The compact types
 * are driven side by side with the std::optional, std::vector or Json they must behave like, and
 * the two answers are compared at each step. The tests share no state: each builds its own values,
 * and where time matters it passes in a fake clock.
 */
#include "session/types.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "../support/fake_clock.hpp"

namespace velkor::session {
namespace {

// The readers under test take a parsed tree rather than text, so a refusal they report concerns
// the shape of well-formed JSON, not its syntax.
Json parse(std::string_view text) { return Json::parse(text); }

// The reader accepts keys in whatever order the input has them and drops the unknown "extra",
// while the writer uses one fixed order. Reasoning, internal and timestamp are missing from the
// input yet come out as null, false and null. A missing source is different: no key is written for
// it.
TEST(SessionRecords, DefaultsAreWrittenBackExplicitly) {
  // The result for "c" states is_error as false and the one for "d" leaves it out. Both must be
  // written the same way, so a reader of the output cannot tell which form came in.
  auto m = message_from_json(parse(R"({"content":[{"type":"text","text":"hi"},
      {"is_error":false,"type":"tool_result","tool_call_id":"c","content":"x"},
      {"tool_call_id":"d","content":"y","type":"tool_result"}],"role":"user","extra":1})"));
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_FALSE(m->internal);
  EXPECT_FALSE(m->timestamp.has_value());
  EXPECT_EQ(dump_compact(Json(*m)),
            R"({"role":"user","content":[{"type":"text","text":"hi","reasoning":null},)"
            R"({"type":"tool_result","tool_call_id":"c","content":"x","is_error":false},)"
            R"({"type":"tool_result","tool_call_id":"d","content":"y","is_error":false}],)"
            R"("internal":false,"timestamp":null})");
}

TEST(SessionRecords, ToolInputOfAnyJsonTypeRoundTrips) {
  // The object lists "b" before "a", so a writer that sorted keys would fail here. The string "2"
  // beside the number 1 shows that element types survive as well.
  for (const char* input : {"null", R"({"b":[1,{"c":null}],"a":"ü"})", "[1,\"2\",3.5]", "\"text\"", "7", "false"}) {
    // The block is spelled in the writer's own key order and without spaces, which lets the same
    // string serve as input and as expected output.
    const std::string block = std::string(R"({"type":"tool_use","id":"i","name":"n","input":)") + input + "}";
    auto b = content_block_from_json(parse(block));
    ASSERT_TRUE(b) << input;
    EXPECT_EQ(dump_compact(Json(*b)), block) << input;
  }
}

// Each row breaks one rule. The expected text is matched as a substring, so a row fixes the
// wording that matters without fixing the full path in front of it.
TEST(SessionRecords, ReaderRefusesWhatTheFormDoesNotAllow) {
  struct Case {
    const char* name;
    const char* json;
    const char* error_part;
  };
  const Case cases[] = {
      {"content as a string", R"({"role":"user","content":"hi"})", "content: expected an array"},
      {"block kind in other case", R"({"role":"user","content":[{"type":"Text","text":"a"}]})", "unknown block type \"Text\""},
      {"unknown block kind", R"({"role":"user","content":[{"type":"video","url":"u"}]})", "unknown block type"},
      {"role in capitals", R"({"role":"User","content":[]})", "unknown role \"User\""},
      {"missing role", R"({"content":[]})", "missing key \"role\""},
      {"missing content", R"({"role":"tool"})", "missing key \"content\""},
      {"block without type", R"({"role":"user","content":[{"text":"a"}]})", "content[0]: missing key \"type\""},
      {"tool_use without input", R"({"role":"assistant","content":[{"type":"tool_use","id":"i","name":"n"}]})",
       "missing key \"input\""},
      {"tool_result without content", R"({"role":"tool","content":[{"type":"tool_result","tool_call_id":"c"}]})",
       "missing key \"content\""},
      {"image without url", R"({"role":"user","content":[{"type":"image"}]})", "missing key \"url\""},
      {"internal as null", R"({"role":"user","content":[],"internal":null})", "internal: expected a boolean"},
      {"negative timestamp", R"({"role":"user","content":[],"timestamp":-1})", "timestamp: expected an unsigned"},
      {"fractional timestamp", R"({"role":"user","content":[],"timestamp":1.5})", "timestamp: expected an unsigned"},
      {"reasoning as a number", R"({"role":"user","content":[{"type":"text","text":"a","reasoning":3}]})",
       "reasoning: expected a string or null"},
      {"not an object", R"(["user",[],false,null])", "expected an object"},
  };
  for (const auto& c : cases) {
    auto m = message_from_json(parse(c.json));
    // An ASSERT, because the next lines call error(), which has a meaning only when the read
    // failed. One row accepted by mistake therefore ends the whole loop.
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().kind(), VelkorError::Kind::JSON) << c.name;
    EXPECT_NE(m.error().detail().find(c.error_part), std::string::npos) << c.name << ": " << m.error().detail();
  }
}

// The first message and the first block of the second are valid, yet the caller gets no partial
// list, only the error.
TEST(SessionRecords, OneBadBlockFailsTheWholeList) {
  auto list = messages_from_json(parse(R"([{"role":"user","content":[]},
      {"role":"user","content":[{"type":"text","text":"ok"},{"type":"image","url":5}]}])"));
  ASSERT_FALSE(list);
  // The path counts from zero at both levels: the bad url is in the second block of the second
  // message, hence messages[1].content[1].url.
  EXPECT_NE(list.error().detail().find("messages[1].content[1].url"), std::string::npos) << list.error().detail();
}

// Reading and writing share one spelling, that of the enumerators. A bare null is refused here, so
// a caller with an optional strategy has to handle null before calling this reader.
TEST(SessionRecords, RefineStrategyNamesAreCaseSensitive) {
  EXPECT_EQ(refine_strategy_from_json(Json("None")).value(), RefineStrategy::None);
  EXPECT_EQ(refine_strategy_from_json(Json("SemanticSummary")).value(), RefineStrategy::SemanticSummary);
  EXPECT_FALSE(refine_strategy_from_json(Json("none")));
  EXPECT_FALSE(refine_strategy_from_json(Json("semanticsummary")));
  EXPECT_FALSE(refine_strategy_from_json(Json(nullptr)));  // null means "absent" only where optional
  EXPECT_EQ(Json(RefineStrategy::None), Json("None"));
}

TEST(SessionRecords, AccessorsPickTheirBlocksInOrder) {
  // Blocks of three kinds are interleaved, so each accessor has to skip the others and keep the
  // order of its own. The reasoning of the first text must not leak into the joined text.
  Message m{MessageRole::Assistant,
            {ContentBlock::text("a", "hidden reasoning"), ContentBlock::image("data:image/png;base64,AA=="),
             ContentBlock::audio("data:audio/wav;base64,BB=="), ContentBlock::text("b"),
             ContentBlock::image("data:image/png;base64,CC==")},
            false,
            std::nullopt};
  // The two texts are joined by a single newline, with no trace of the blocks that lay between
  // them.
  EXPECT_EQ(m.text_content(), "a\nb");
  EXPECT_EQ(m.image_urls(), (std::vector<std::string>{"data:image/png;base64,AA==", "data:image/png;base64,CC=="}));
  EXPECT_EQ(m.audio_urls(), (std::vector<std::string>{"data:audio/wav;base64,BB=="}));

  // With no text block the joined text is an empty string, not an error, and the url list is
  // empty.
  Message only_call{MessageRole::Assistant, {ContentBlock::tool_use("i", "n", Json::object())}, false, std::nullopt};
  EXPECT_EQ(only_call.text_content(), "");
  EXPECT_TRUE(only_call.image_urls().empty());
}

TEST(SessionRecords, ConstructorsStampTheClockAndClampBeforeTheEpoch) {
  // The wall time lies 999 microseconds past a whole millisecond. Truncation gives ...123, where
  // rounding would give ...124.
  velkor::testing::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123) +
                                                                 std::chrono::microseconds(999)));
  auto u = Message::user_text("hello", clock);
  EXPECT_EQ(u.role, MessageRole::User);
  EXPECT_EQ(u.timestamp, 1'700'000'000'123u);  // truncated, not rounded
  EXPECT_EQ(u.content, std::vector<ContentBlock>{ContentBlock::text("hello")});

  // A year before the epoch is -31,536,000,000 milliseconds. Timestamps are unsigned, so an
  // unclamped conversion would wrap to a huge value far in the future; the constructor must store
  // 0 instead.
  clock.set_wall(std::chrono::system_clock::time_point(-std::chrono::hours(24 * 365)));
  auto r = Message::tool_result("call", "out", true, clock);
  EXPECT_EQ(r.role, MessageRole::Tool);
  // Clamping still leaves a timestamp: 0 is a present value, distinct from a message that has
  // none.
  ASSERT_TRUE(r.timestamp.has_value());
  EXPECT_EQ(*r.timestamp, 0u);
  EXPECT_EQ(r.content, std::vector<ContentBlock>{ContentBlock::tool_result("call", "out", true)});
}

// The compact optionals answer as the std::optional they stand for, over values that sit at the edges of
// their representation (an empty text is present; a count of milliseconds is split in two halves).
TEST(SessionRecords, CompactOptionalsCompareAndConvertAsTheOptionals) {
  // Absent, empty, short, and 300 characters, which is too long for the usual small-string
  // storage. Absent and empty must stay apart in each comparison below.
  const std::optional<std::string> texts[] = {std::nullopt, std::string(), std::string("mobile"), std::string(300, 'x')};
  for (const auto& a : texts) {
    const RareText rare(a);
    EXPECT_EQ(rare.has_value(), a.has_value());
    EXPECT_EQ(static_cast<std::optional<std::string>>(rare), a);
    EXPECT_EQ(rare == std::nullopt, !a.has_value());
    if (a) {
      EXPECT_TRUE(rare == *a);
    }
    // Every pair is compared, both as two compact values and as compact against std::optional, so
    // the two forms of equality cannot drift apart.
    for (const auto& b : texts) {
      EXPECT_EQ(rare == RareText(b), a == b);
      EXPECT_EQ(rare == b, a == b);
    }
  }
  RareText copied("first");
  // The write below goes through the copy's own text; if the two shared storage, the original
  // would read "changed" as well.
  RareText copy = copied;
  *copy = "changed";
  EXPECT_EQ(copied, std::optional<std::string>("first")) << "copies share nothing";

  // The counts sit around the 32-bit split. 0x1'0000'0001 has the same low half as 1, and
  // 0x1'0000'0000 the same low half as 0, so comparing one half alone would call them equal. The
  // largest value shows that absence is not encoded as all bits set.
  const std::optional<std::uint64_t> counts[] = {std::nullopt,          0u,          1u, 0xFFFF'FFFFu, 0x1'0000'0000u,
                                                 0x1'0000'0001u, 1'767'081'600'000u, std::numeric_limits<std::uint64_t>::max()};
  for (const auto& a : counts) {
    const OptionalMillis ms(a);
    EXPECT_EQ(static_cast<std::optional<std::uint64_t>>(ms), a);
    EXPECT_EQ(ms.value_or(7), a.value_or(7));
    for (const auto& b : counts) EXPECT_EQ(ms == OptionalMillis(b), a == b);
  }
  // Zero is a count like the others and must not be taken for absent.
  EXPECT_FALSE(OptionalMillis(0u) == std::nullopt);
  // Reading an absent count throws the same exception type that std::optional does, so code that
  // catches it works with either.
  EXPECT_THROW((void)OptionalMillis().value(), std::bad_optional_access);
}

// Each message is written back byte for byte as it was read, whichever of its rare fields it has, and
// equals what it was copied or moved from.
TEST(SessionRecords, EveryFieldRoundTripsWithTheRareOnesPresentOrAbsent) {
  // Each form is already exactly what the writer produces, so reading and writing it must change
  // nothing. A source key appears only where there is a source, and an empty one counts.
  // 4294967295 and 4294967296 lie on either side of the 32-bit split, and 18446744073709551615 is
  // the largest timestamp that fits.
  const char* const forms[] = {
      R"({"role":"user","content":[{"type":"text","text":"hi","reasoning":null}],"internal":false,"timestamp":null})",
      R"({"role":"assistant","content":[{"type":"text","text":"","reasoning":""}],"internal":true,"timestamp":0})",
      R"({"role":"assistant","content":[{"type":"text","text":"答","reasoning":"想了一下"}],"internal":false,)"
      R"("timestamp":18446744073709551615})",
      R"({"role":"user","content":[{"type":"text","text":"从手机","reasoning":null}],"internal":false,)"
      R"("timestamp":1767081600000,"source":"mobile"})",
      R"({"role":"user","content":[],"internal":false,"timestamp":4294967296,"source":""})",
      R"({"role":"system","content":[{"type":"text","text":"a","reasoning":null},)"
      R"({"type":"tool_use","id":"c1","name":"files::read","input":{"p":[1,"2",null]}},)"
      R"({"type":"tool_result","tool_call_id":"c1","content":"out","is_error":true},)"
      R"({"type":"image","url":"data:image/png;base64,AA=="},{"type":"audio","url":"data:audio/wav;base64,BB=="}],)"
      R"("internal":true,"timestamp":4294967295,"source":"plugin:日历"})",
      R"({"role":"tool","content":[{"type":"tool_result","tool_call_id":"c1","content":"","is_error":false}],)"
      R"("internal":false,"timestamp":1})",
  };
  std::vector<Message> read;
  for (const char* form : forms) {
    auto m = message_from_json(Json::parse(form));
    ASSERT_TRUE(m) << form << ": " << m.error().to_string();
    EXPECT_EQ(dump_compact(Json(*m)), form);
    // The copy is made before the move, because afterwards *m can no longer serve as the value to
    // compare with.
    const Message copy = *m;
    EXPECT_EQ(copy, *m) << form;
    Message moved = std::move(*m);
    EXPECT_EQ(moved, copy) << form;
    EXPECT_EQ(dump_compact(Json(moved)), form);
    read.push_back(std::move(moved));
  }
  // The forms differ pairwise, so equality must hold on the diagonal and nowhere else. The
  // messages have also been moved into a vector by now, and may have been moved again as it grew.
  for (std::size_t i = 0; i < read.size(); ++i) {
    for (std::size_t j = 0; j < read.size(); ++j) EXPECT_EQ(read[i] == read[j], i == j) << i << " against " << j;
  }
}

// A message differing from another in any one field, however small, is unequal to it.
TEST(SessionRecords, MessagesDifferingInOneFieldAreUnequal) {
  // Each optional part is filled in and three kinds of block are present, so that the changes
  // below have something to remove, empty or swap.
  const Message base{MessageRole::Assistant,
                     {ContentBlock::text("a", std::string("r")), ContentBlock::tool_use("c", "n", Json{{"k", 1}}),
                      ContentBlock::tool_result("c", "x", false)},
                     false,
                     5u,
                     std::string("mobile")};
  // Each change touches one thing. The upper-half timestamp is 2^32 + 5, whose low 32 bits are
  // still the base's 5, so an equality that looked only at the low half would miss it. Absent and
  // empty are separate rows for both source and reasoning, since neither may pass for the base.
  const struct {
    const char* what;
    std::function<void(Message&)> change;
  } changes[] = {
      {"role", [](Message& m) { m.role = MessageRole::User; }},
      {"internal", [](Message& m) { m.internal = true; }},
      {"timestamp absent", [](Message& m) { m.timestamp.reset(); }},
      {"timestamp in its upper half", [](Message& m) { m.timestamp = (std::uint64_t{1} << 32) + 5; }},
      {"source absent", [](Message& m) { m.set_source(std::nullopt); }},
      {"source empty", [](Message& m) { m.set_source(""); }},
      {"reasoning absent", [](Message& m) { m.content[0].get_if<ContentBlock::Text>()->reasoning = std::nullopt; }},
      {"reasoning empty", [](Message& m) { *m.content[0].get_if<ContentBlock::Text>()->reasoning = ""; }},
      {"a block's kind", [](Message& m) { m.content[0] = ContentBlock::image("a"); }},
      {"an input", [](Message& m) { m.content[1].get_if<ContentBlock::ToolUse>()->input = Json{{"k", 2}}; }},
      {"an error flag", [](Message& m) { m.content[2].get_if<ContentBlock::ToolResult>()->is_error = true; }},
      {"one block fewer", [](Message& m) { m.content.pop_back(); }},
      {"blocks in another order", [](Message& m) { std::swap(m.content[1], m.content[2]); }},
  };
  for (const auto& c : changes) {
    // Starting from a new copy of the base keeps the changes from piling up, and shows that
    // editing a copy leaves the base alone.
    Message changed = base;
    c.change(changed);
    EXPECT_NE(changed, base) << c.what;
    EXPECT_EQ(Message(changed), changed) << c.what;
    // The difference has to survive the JSON form too: an empty source or reasoning that came back
    // as absent would fail here.
    auto back = message_from_json(Json(changed));
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(*back, changed) << c.what << ": read back";
  }
}

// A message's blocks change as a vector of them would, across the move from the one block held in place
// to an array of their own and back.
TEST(SessionRecords, BlockListsChangeAsVectorsDo) {
  // The list and the vector get the same edits in the same order and are compared after each one,
  // so a failure names the first step where they part.
  BlockList list;
  std::vector<ContentBlock> model;
  // The change is a generic callable because it runs once on each type. The ASSERT returns only
  // from this lambda, not from the test; it keeps the comparisons below from running on lists of
  // different length.
  auto step = [&](const char* what, auto&& change) {
    change(list);
    change(model);
    ASSERT_EQ(list.size(), model.size()) << what;
    EXPECT_TRUE(list == model) << what;
    EXPECT_EQ(list.empty(), model.empty()) << what;
    // Calling back() on an empty vector is undefined, and the "cleared" step leaves both empty.
    if (!model.empty()) {
      EXPECT_EQ(list.back(), model.back()) << what;
    }
  };
  step("the first", [&](auto& l) { l.push_back(ContentBlock::text("one")); });
  step("a second", [&](auto& l) { l.push_back(ContentBlock::tool_use("c", "n", Json::object())); });
  // From here the order is image, text, tool use; the next two steps make it image, audio, text,
  // tool use, tool result. Insertion is thus tried at the front, in the middle and at the end.
  step("inserted first", [&](auto& l) { l.insert(l.begin(), ContentBlock::image("i")); });
  step("inserted in the middle", [&](auto& l) { l.insert(l.begin() + 1, ContentBlock::audio("a")); });
  step("inserted at the end", [&](auto& l) { l.insert(l.end(), ContentBlock::tool_result("c", "r", true)); });
  step("many more", [&](auto& l) {
    for (int i = 0; i < 20; ++i) l.emplace_back(ContentBlock::text("m" + std::to_string(i)));
  });
  // Of 25 blocks this removes the first text, leaving 24. The range erase then takes six, the tool
  // result and m0 to m4, leaving 18, and removing the texts leaves the image, the audio and the
  // tool use.
  step("one erased", [&](auto& l) { l.erase(l.begin() + 2); });
  step("a range erased", [&](auto& l) { l.erase(l.begin() + 3, l.begin() + 9); });
  step("the texts removed", [&](auto& l) {
    using std::erase_if;
    // The unqualified call lets argument-dependent lookup find the overload that belongs to each
    // container.
    erase_if(l, [](const ContentBlock& b) { return b.is<ContentBlock::Text>(); });
  });
  step("down to one", [&](auto& l) {
    while (l.size() > 1) l.pop_back();
  });
  step("edited in place", [&](auto& l) { l[0] = ContentBlock::text("edited"); });
  step("cleared", [&](auto& l) { l.clear(); });
  step("filled again", [&](auto& l) {
    l.reserve(8);
    l.push_back(ContentBlock::text("again"));
    // The argument refers to an element of the very list being extended, so the append must not
    // lose it while making room.
    l.push_back(l.front());
  });

  BlockList copy = list;
  EXPECT_EQ(copy, list);
  BlockList moved = std::move(copy);
  EXPECT_EQ(moved, list);
  EXPECT_TRUE(copy.empty()) << "a list moved from is empty";  // NOLINT(bugprone-use-after-move)
  copy.push_back(ContentBlock::text("usable"));
  EXPECT_EQ(copy.size(), 1u);
  // None, one and two blocks cover the empty list, the single block held in place and the separate
  // array. Each is moved over a list that already holds three, whose old blocks must be gone
  // afterwards.
  for (const std::size_t size : {0u, 1u, 2u}) {
    BlockList from;
    for (std::size_t i = 0; i < size; ++i) from.push_back(ContentBlock::text(std::to_string(i)));
    const BlockList expected = from;
    BlockList to{ContentBlock::text("x"), ContentBlock::text("y"), ContentBlock::text("z")};
    to = std::move(from);
    EXPECT_EQ(to, expected) << size;
    // Assigning a list to itself, here through a second name, must not release the blocks before
    // they are copied.
    const BlockList& same = to;
    to = same;
    EXPECT_EQ(to, expected) << size;
  }
}

// A message's timestamp, role and flag lie in the bytes its block list leaves, and its source with the
// blocks: neither is touched by the list's changes, the source goes with the message's copies and moves,
// and a message is equal to another only with the same source.
TEST(SessionRecords, AMessagesOwnFieldsOutliveEveryChangeOfItsBlocks) {
  // 2^40 + 7 has something in both 32-bit halves, 256 above and 7 below, so damage to either half
  // shows.
  Message m{MessageRole::Tool, {}, true, (std::uint64_t{1} << 40) + 7, std::string("plugin:日历")};
  // The message is captured by reference, so each call looks at its state at that moment.
  const auto fields_kept = [&m](const char* what) {
    EXPECT_EQ(m.role, MessageRole::Tool) << what;
    EXPECT_TRUE(m.internal) << what;
    EXPECT_EQ(m.timestamp, (std::uint64_t{1} << 40) + 7) << what;
    EXPECT_EQ(m.source(), "plugin:日历") << what;
  };
  fields_kept("no blocks");
  m.content.push_back(ContentBlock::text("one"));
  fields_kept("one block");
  for (int i = 0; i < 9; ++i) m.content.push_back(ContentBlock::tool_result("c", std::to_string(i), false));
  fields_kept("grown to ten");
  // Nine of the ten blocks go first, which leaves a list of one before the clear empties it. The
  // fields are checked again after both steps.
  m.content.erase(m.content.begin(), m.content.begin() + 9);
  m.content.clear();
  fields_kept("cleared");

  const std::vector<std::vector<ContentBlock>> lists = {{}, {ContentBlock::text("a")},
                                                        {ContentBlock::text("a"), ContentBlock::image("i"), ContentBlock::text("b")}};
  for (const auto& blocks : lists) {
    Message other{MessageRole::User, blocks};
    BlockList assigned = other.content;
    // Assigning the block list replaces the source along with the blocks, and this list came from
    // a message without one. Code that swaps a message's content and wants to keep its source has
    // to set it again, as is done a few lines below.
    m.content = std::move(assigned);
    EXPECT_EQ(m.role, MessageRole::Tool) << blocks.size();
    EXPECT_TRUE(m.internal) << blocks.size();
    EXPECT_EQ(m.timestamp, (std::uint64_t{1} << 40) + 7) << blocks.size();
    EXPECT_EQ(m.content, blocks) << blocks.size();
    EXPECT_EQ(m.source(), std::nullopt) << "the source is the list's assigned: " << blocks.size();
    m.set_source("mobile");
    const Message copy = m;
    EXPECT_EQ(copy, m) << blocks.size();
    EXPECT_EQ(copy.source(), "mobile") << blocks.size();
    Message moved = std::move(Message(copy));
    EXPECT_EQ(moved, m) << blocks.size();
    Message without = m;
    without.set_source(std::nullopt);
    EXPECT_NE(without, m) << blocks.size();
    // Removing the source leaves the blocks as they were, although the two are stored together.
    EXPECT_EQ(without.content, m.content) << blocks.size();
    Message empty_source = m;
    empty_source.set_source("");
    EXPECT_NE(empty_source, without) << "an empty source is a source: " << blocks.size();
    EXPECT_EQ(*message_from_json(Json(empty_source)), empty_source) << blocks.size();
    // The target starts with different values throughout, its source included. It first takes over
    // m with its source, then a message without one, so a stale "mobile" left behind would show.
    Message assigned_over{MessageRole::Assistant, {ContentBlock::text("z")}, false, 1u, std::string("phone")};
    assigned_over = m;
    EXPECT_EQ(assigned_over, m) << blocks.size();
    assigned_over = without;
    EXPECT_EQ(assigned_over.source(), std::nullopt) << blocks.size();
  }
}

// A tool call's arguments are held as their compact text. What the text stands for is read back as the
// very value; a value the text cannot stand for (a string that is not UTF-8, a number that is not finite)
// is read back as it was given, while every JSON form still writes the text.
TEST(SessionRecords, ToolInputsReadBackAsTheValuesGiven) {
  Json nan_member = Json::object();
  nan_member["x"] = std::numeric_limits<double>::quiet_NaN();
  // The flag says whether parsing the compact text gives the original value again. It selects the
  // checks: equality with the given value, or proof that the original was kept beside the text.
  struct Case {
    const char* what;
    Json value;
    bool text_stands_for_it;
  };
  const Case cases[] = {
      {"an object in its order", Json::parse(R"({"b":[1,{"c":null}],"a":"ü","n":-3,"f":2.5})"), true},
      {"null", Json(nullptr), true},
      {"an empty object", Json::object(), true},
      {"a string with a quote", Json("say \"hi\"\n"), true},
      {"the largest unsigned", Json(std::numeric_limits<std::uint64_t>::max()), true},
      {"a string not UTF-8", Json{{"p", std::string("a\xff\xfe")}}, false},
      {"a number not finite", nan_member, false},
  };
  for (const auto& c : cases) {
    const ContentBlock block = ContentBlock::tool_use("c", "n", c.value);
    const JsonText& input = block.get_if<ContentBlock::ToolUse>()->input;
    EXPECT_EQ(input.text(), dump_compact(c.value)) << c.what;
    EXPECT_EQ(input.is_null(), c.value.is_null()) << c.what;
    // Written as the tree was before: the text in place of the value.
    EXPECT_EQ(dump_compact(Json(block)), R"({"type":"tool_use","id":"c","name":"n","input":)" + dump_compact(c.value) + "}")
        << c.what;
    const Json back = input.value();
    // Holds for both kinds of row: whatever value() gives back, writing it yields the same text as
    // writing the original.
    EXPECT_EQ(dump_compact(back), dump_compact(c.value)) << c.what;
    if (c.text_stands_for_it) {
      EXPECT_EQ(back, c.value) << c.what;
      EXPECT_EQ(input, c.value) << c.what;
    } else {
      // If value() had merely parsed the text again, the two would be equal. The difference shows
      // that the given value itself was kept.
      EXPECT_NE(back, Json::parse(input.text())) << c.what << ": kept as given";
      if (c.value.contains("p")) {
        EXPECT_EQ(back["p"].get<std::string>(), c.value["p"].get<std::string>()) << c.what;
      }
      if (c.value.contains("x")) {
        // NaN is unequal even to itself, so only isnan can tell that it came back.
        EXPECT_TRUE(std::isnan(back["x"].get<double>())) << c.what;
      }
    }
    // The copy must carry the kept value as well as the text; with the text alone, value() would
    // have nothing else to go by.
    const ContentBlock copy = block;
    EXPECT_EQ(copy.get_if<ContentBlock::ToolUse>()->input.text(), input.text()) << c.what;
    EXPECT_EQ(dump_compact(copy.get_if<ContentBlock::ToolUse>()->input.value()), dump_compact(back)) << c.what;
  }
}

TEST(SessionRecords, ToolInputsCompareAsTheirValues) {
  const auto input = [](const char* text) { return JsonText(Json::parse(text)); };
  EXPECT_EQ(input(R"({"p":1})"), input(R"({"p":1})"));
  // The texts 1 and 1.0 differ while the values are equal, so comparing the stored texts would not
  // be enough.
  EXPECT_EQ(input(R"({"p":1})"), input(R"({"p":1.0})")) << "as two trees compare";
  EXPECT_NE(input(R"({"p":1})"), input(R"({"p":2})"));
  EXPECT_NE(input(R"({"a":1,"b":2})"), input(R"({"b":2,"a":1})")) << "members keep their order";
  // A JSON text made without a value stands for null, not for an empty text.
  EXPECT_EQ(JsonText(), Json(nullptr));
  EXPECT_TRUE(JsonText().is_null());
  JsonText assigned;
  assigned = Json{{"k", "v"}};
  EXPECT_EQ(assigned.text(), R"({"k":"v"})");
}

// Copies of a block are its own; the block a move left holds no alternative and takes a new one.
TEST(SessionRecords, BlocksCopyDeeplyAndOneMovedFromHoldsNothing) {
  ContentBlock original = ContentBlock::tool_use("c", "n", Json{{"k", "v"}});
  ContentBlock copy = original;
  // The edit goes through the copy's own tool use; a shared one would change the original too.
  copy.get_if<ContentBlock::ToolUse>()->input = Json{{"k", "changed"}};
  EXPECT_EQ(original.get_if<ContentBlock::ToolUse>()->input, (Json{{"k", "v"}}));
  EXPECT_NE(copy, original);

  ContentBlock taken = std::move(copy);
  EXPECT_EQ(taken.get_if<ContentBlock::ToolUse>()->input, (Json{{"k", "changed"}}));
  // NOLINTBEGIN(bugprone-use-after-move)
  EXPECT_FALSE(copy.is<ContentBlock::Text>());
  // get_if answers with a null pointer when the block does not hold the type asked for, so a block
  // that was moved from can still be queried.
  EXPECT_EQ(copy.get_if<ContentBlock::ToolUse>(), nullptr);
  ContentBlock another = std::move(taken);
  EXPECT_EQ(copy, taken) << "two blocks holding nothing are equal";
  // A block left empty by a move is not the same as a default one, which holds an empty text.
  EXPECT_NE(copy, ContentBlock());
  copy = ContentBlock::text("again");
  EXPECT_EQ(copy, ContentBlock::text("again"));
  // NOLINTEND(bugprone-use-after-move)

  EXPECT_EQ(ContentBlock(), ContentBlock::text("")) << "a block made without a value is an empty text";
}

// What a reply was assembled in has room to spare; the conversation keeps each block for as long as it
// lasts, so the blocks keep their texts without it.
TEST(SessionRecords, BlocksKeepTheirTextsWithoutSpareRoom) {
  // Assigning fewer characters does not give back what was reserved, and returning a local string
  // hands its buffer over, so the factories below receive strings with room for at least 4096
  // characters.
  auto roomy = [](std::size_t size) {
    std::string s;
    s.reserve(4096);
    s.assign(size, 'x');
    return s;
  };
  for (const std::size_t size : {0u, 10u, 100u, 1000u}) {
    const auto text = ContentBlock::text(roomy(size), roomy(size));
    // The bound allows less than 16 characters of slack. It cannot demand an exact fit, since an
    // empty string may report its built-in small buffer, 15 characters in libstdc++. At 1000
    // characters the capacity must stay under 1016, far below the 4096 reserved.
    EXPECT_LT(text.get_if<ContentBlock::Text>()->text.capacity(), size + 16) << size;
    EXPECT_LT(text.get_if<ContentBlock::Text>()->reasoning->capacity(), size + 16) << size;
    const auto use = ContentBlock::tool_use(roomy(size), roomy(size), Json::object());
    EXPECT_LT(use.get_if<ContentBlock::ToolUse>()->id.capacity(), size + 16) << size;
    EXPECT_LT(use.get_if<ContentBlock::ToolUse>()->name.capacity(), size + 16) << size;
    const auto result = ContentBlock::tool_result(roomy(size), roomy(size), false);
    EXPECT_LT(result.get_if<ContentBlock::ToolResult>()->tool_call_id.capacity(), size + 16) << size;
    EXPECT_LT(result.get_if<ContentBlock::ToolResult>()->content.capacity(), size + 16) << size;
    EXPECT_LT(ContentBlock::image(roomy(size)).get_if<ContentBlock::Image>()->url.capacity(), size + 16) << size;
    EXPECT_LT(ContentBlock::audio(roomy(size)).get_if<ContentBlock::Audio>()->url.capacity(), size + 16) << size;
    // Trimming the room must not touch the characters themselves.
    EXPECT_EQ(text.get_if<ContentBlock::Text>()->text, std::string(size, 'x'));
  }
}

}  // namespace
}  // namespace velkor::session
