/*
 * Holds the fast JSON event readers to the full parser, parse_provider_json, which acts as the
 * oracle. The tables feed one text to a fast read and, where it is taken, to the full parser, then
 * compare strings, indexes or whole values. A fast read that returns false has given way, which is
 * no verdict on the JSON: the decoders must then get their answer from the full parser. The
 * remaining tests play whole streams through decode_reply in two spellings that take different
 * readers and require equal event lists. The tables keep one reader object for all their rows, so
 * a result left over from an earlier row would show up as a mismatch.
 */
#include <gtest/gtest.h>

#include <string>

#include "llm/transports/event_fields.hpp"
#include "llm/transports/reply_decoder.hpp"
#include "llm/transports/wire.hpp"

namespace velkor::llm {
namespace {

// The position in this list is the number passed to fields.string, so the order matters: 0 is the
// outer type, 1 is delta.type and 2 is delta.text. An empty inner name means the outer member
// itself is wanted.
constexpr FieldPath kWanted[] = {{"type", {}}, {"delta", "type"}, {"delta", "text"}};

// What the full reader makes of the same text, at the same paths.
std::optional<std::string> full_string(const Json& doc, const FieldPath& path) {
  // A missing outer member, a missing inner one and a value that is not a string all end as
  // nullopt, the same answer the fast reader gives for a path it found nothing at.
  const Json* v = wire::member(doc, path.member);
  if (v != nullptr && !path.inner.empty()) v = wire::member(*v, path.inner);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  // The full parser may hold bytes that are not UTF-8 as carried characters; restore_bytes undoes
  // that, so the comparison is made on the text's own bytes.
  return restore_bytes(v->get_ref<const std::string&>());
}

// Two levels give "[[]]". The object around it in the rows counts as a level too, so
// nested(kJsonMaxDepth - 1) as a member's value lands exactly on the bound and
// nested(kJsonMaxDepth) goes one past it.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The one-pass read never accepts what the full reader refuses, and where it accepts, it reads the same
// strings; it gives way (false) where it cannot match the full reader, and the caller parses in full.
TEST(EventFields, AcceptsOnlyWhatTheFullReaderReadsAndReadsTheSame) {
  struct Case {
    const char* what;
    std::string text;
    // False covers broken JSON and also good JSON that this reader leaves to the full one, such as
    // a number where a string is wanted.
    bool fast;  // the one-pass read takes it
  };
  // In the row with members given twice, type must read "y" and delta.type "t", while delta.text
  // must be absent: the second delta replaces the first whole instead of merging with it. The NUL
  // row passes an explicit length because a string built from the bare literal would end at the
  // NUL, leaving a complete 12-byte object that the reader would rightly take.
  const Case cases[] = {
      {"a text delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi 你好"}})", true},
      {"escapes", R"({"t\u0079pe":"a\"b","delta":{"text":"\u4f60\n\ud83d\ude00"}})", true},
      {"a member given twice: the last counts", R"({"type":"x","type":"y","delta":{"text":"a"},"delta":{"type":"t"}})", true},
      {"members not asked for, of every kind", R"({"a":[1,-2.5e3,true,false,null,{"b":[[]]}],"type":"t"})", true},
      {"no wanted member", R"({"other":1})", true},
      {"nesting at the bound", R"({"x":)" + nested(kJsonMaxDepth - 1) + "}", true},
      {"nesting past the bound", R"({"x":)" + nested(kJsonMaxDepth) + "}", false},
      {"not UTF-8", "{\"type\":\"t\",\"delta\":{\"text\":\"\xE4\xBD\"}}", false},
      {"not UTF-8 where not asked", "{\"type\":\"t\",\"z\":\"\xFF\"}", false},
      {"a character of the carried range", "{\"delta\":{\"text\":\"\xF4\x8F\xBC\x81\"}}", false},
      {"the carried range escaped", R"({"delta":{"text":"\udbff\udf41"}})", false},
      {"a control character", "{\"type\":\"t\",\"z\":\"a\x01\"}", false},
      {"a NUL byte", std::string("{\"type\":\"t\"}\0 junk", 17), false},
      {"a lone high surrogate", R"({"type":"t","z":"\ud800"})", false},
      {"a lone low surrogate", R"({"type":"t","z":"\udc00"})", false},
      {"a bad escape", R"({"type":"t","z":"\x"})", false},
      {"broken where not asked", R"({"type":"t","z":[1,,2]})", false},
      {"a bare word", R"({"type":"t","z":nul})", false},
      {"trailing content", R"({"type":"t"} {})", false},
      {"cut short", R"({"type":"t","delta":{"text":"a")", false},
      {"a wanted member of another kind", R"({"type":3})", false},
      {"an outer member of another kind", R"({"delta":"text"})", false},
      {"not an object", R"(["type"])", false},
      {"empty", "", false},
  };
  // One reader serves all rows, so a row without wanted members must report none even though rows
  // before it filled them in.
  EventFields fields;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool fast = fields.read(c.text, kWanted);
    EXPECT_EQ(fast, c.fast);
    // After a false read the strings mean nothing, so they are not looked at.
    if (!fast) continue;
    auto full = parse_provider_json(c.text, "event");
    ASSERT_TRUE(full.has_value()) << "the one-pass read took what the full reader refuses";
    for (std::size_t i = 0; i < std::size(kWanted); ++i) {
      const auto mine = fields.string(i);
      // Both sides are optionals, so an absent member and an empty string count as different.
      EXPECT_EQ(mine ? std::optional<std::string>(*mine) : std::nullopt, full_string(*full, kWanted[i])) << i;
    }
  }
}

// The third argument of read names an outer member to be read as an unsigned 64-bit number. A
// missing member is a successful read without an index; a member that is there but is no such
// number makes the whole read give way, so a caller cannot mistake "index":-1 for a missing index.
TEST(EventFields, ReadsANonNegativeIndexAndGivesWayOnAnyOther) {
  struct Case {
    const char* text;
    bool fast;
    std::optional<std::uint64_t> index;
  };
  // The second row is 2^64 - 1, the largest value the index can hold. The row without an index
  // comes right after it, so it also shows that the earlier number is cleared.
  const Case cases[] = {
      {R"({"index":3})", true, 3},
      {R"({"index":18446744073709551615})", true, 18446744073709551615ull},
      {R"({"other":1})", true, std::nullopt},
      {R"({"index":-1})", false, std::nullopt},
      {R"({"index":1.5})", false, std::nullopt},
      {R"({"index":"1"})", false, std::nullopt},
  };
  EventFields fields;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fields.read(c.text, kWanted, "index"), c.fast);
    if (c.fast) {
      EXPECT_EQ(fields.index(), c.index);
    }
  }
}

// The flat pass takes the shape most events have and reads it as the full reader does; on anything else it
// gives way, and read (which parses in full then) still decides as the full reader does.
TEST(EventFields, FlatPassReadsWhatItTakesAsTheFullReaderAndGivesWayOnTheRest) {
  // Outer names and outer-inner pairs are mixed here so that equal names at different depths can
  // be told apart: in the row with content.type "y" and the outer type "z", string(0) must be "z"
  // and content.type must match no path.
  static constexpr FieldPath kPaths[] = {
      {"type", {}}, {"delta", {}}, {"item_id", {}}, {"item", "type"}, {"content", "text"}};
  struct Case {
    const char* what;
    std::string text;
    bool flat;                  // the flat pass takes it
    // True means that read still takes the text after the flat pass gave way; false means that it
    // gives way too and only the full parser is left.
    std::optional<bool> whole;  // what read decides where the flat pass gives way (nothing: not checked)
  };
  // For example, "logprobs":[1] stops the flat pass, which takes only empty lists, but read takes
  // it; half a character stops both. With item given twice, item.type must come out absent and not
  // "a", because the last item has no type.
  const Case cases[] = {
      {"a text delta as services write it",
       R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":"hi 你好","sequence_number":7})",
       true, {}},
      {"the same with spaces and line ends", "{ \"type\" : \"t\" ,\n\t\"delta\" :\r\n\"x\" }", true, {}},
      {"escapes in a key and in a value", R"({"t\u0079pe":"a\"b\\c\/\b\f\n\r\t","delta":"\u4f60\u00e9"})", true, {}},
      {"a surrogate pair", R"({"delta":"\ud83d\ude00!"})", true, {}},
      {"an escaped NUL", R"({"delta":"a\u0000b"})", true, {}},
      {"members not asked for, of every flat kind",
       R"({"a":true,"b":false,"c":null,"d":[],"e":{},"f":0,"g":18446744073709551615,"h":"\u0041","type":"t","i":[ ],"j":{ }})",
       true, {}},
      {"a member given twice: the last counts", R"({"delta":"a","type":"x","delta":"b"})", true, {}},
      {"an outer member given twice: the last counts", R"({"item":{"type":"a"},"item":{"other":1}})", true, {}},
      {"inner members, asked for and not", R"({"item":{"id":"i","type":"function_call","status":"in_progress","content":[]}})", true, {}},
      {"a string under an outer name that is not inner", R"({"content":{"text":"x","type":"y"},"type":"z"})", true, {}},
      {"no wanted member", R"({"other":1})", true, {}},
      {"empty object", "{}", true, {}},
      {"a list with elements", R"({"type":"t","logprobs":[1]})", false, true},
      {"an object not asked for", R"({"type":"t","usage":{"n":1}})", false, true},
      {"an object under an inner member", R"({"item":{"type":"t","content":{"a":1}}})", false, true},
      {"a negative number", R"({"type":"t","n":-1})", false, true},
      {"a fraction", R"({"type":"t","n":0.5})", false, true},
      {"a number past 64 bits", R"({"type":"t","n":18446744073709551616})", false, {}},
      {"half a character", "{\"type\":\"t\",\"delta\":\"a\xE4\xBD\"}", false, false},
      {"the carried range", "{\"delta\":\"\xF4\x8F\xBC\x81\"}", false, false},
      {"the carried range escaped", R"({"delta":"\udbff\udf41"})", false, false},
      {"a wanted member of another kind", R"({"delta":1})", false, false},
      {"an outer member of another kind", R"({"item":"function_call"})", false, false},
      {"a trailing comma", R"({"type":"t",})", false, false},
      {"no colon", R"({"type" "t"})", false, false},
      {"a bare word", R"({"type":"t","n":nul})", false, false},
      {"a leading zero", R"({"type":"t","n":01})", false, false},
      {"a control character", "{\"type\":\"t\",\"z\":\"a\x01\"}", false, false},
      {"a lone surrogate", R"({"type":"t","z":"\ud800"})", false, false},
      {"a bad escape", R"({"type":"t","z":"\q"})", false, false},
      {"cut short", R"({"type":"t","delta":"a")", false, false},
      {"trailing content", R"({"type":"t"}x)", false, false},
      {"a NUL after the object", std::string("{\"type\":\"t\"}\0", 13), false, false},
      {"not an object", R"(["type"])", false, false},
      {"empty", "", false, false},
  };
  EventFields fields;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The flat pass is called directly here, since a true result from read would not tell which
    // pass took the text.
    const bool flat = fields.read_flat(c.text, kPaths, "output_index");
    EXPECT_EQ(flat, c.flat);
    if (!flat) {
      if (c.whole) {
        // The same reader is used straight after the failed flat pass, so whatever that pass had
        // already stored must not leak into this read.
        EXPECT_EQ(fields.read(c.text, kPaths, "output_index"), *c.whole);
      }
      continue;
    }
    auto full = parse_provider_json(c.text, "event");
    ASSERT_TRUE(full.has_value()) << "the flat pass took what the full reader refuses";
    for (std::size_t i = 0; i < std::size(kPaths); ++i) {
      const auto mine = fields.string(i);
      EXPECT_EQ(mine ? std::optional<std::string>(*mine) : std::nullopt, full_string(*full, kPaths[i])) << i;
    }
    const Json* index = wire::member(*full, "output_index");
    // The value is converted without a look at its kind, which suits the one row that has
    // output_index, where it is 0. A new row with another kind of number or a string there should
    // be one the flat pass gives way on.
    EXPECT_EQ(fields.index(), index != nullptr ? std::optional<std::uint64_t>(index->get<std::uint64_t>()) : std::nullopt);
  }
}

// Responses deltas read by the flat pass, by the one-pass reader and by the full reader give the same events,
// a character split between two deltas included.
TEST(EventFields, ResponsesDeltasDecodeTheSameWhicheverReaderTakesThem) {
  // The tail goes in after the delta's closing quote, as further members of the same event. It
  // changes nothing in the text and only decides which reader can take the event: with an empty
  // tail the event has the flat shape, and a non-empty list or object takes it out of that shape.
  auto decode = [](std::string_view tail) {
    auto delta = [&](std::string_view text) {
      return "data: {\"type\":\"response.output_text.delta\",\"item_id\":\"m\",\"output_index\":0,\"delta\":\"" +
             std::string(text) + "\"" + std::string(tail) + "}\n\n";
    };
    // The pieces are JSON escapes, a surrogate pair and the three bytes of 你 split as E4 BD and
    // A0. Half a character is not UTF-8, so those two deltas leave the fast readers even with an
    // empty tail. The letter after \xA0 must not be a hex digit, or C++ would read it as part of
    // the escape.
    const std::string body = delta("a\\n\\\"b\\\"") + delta("\\ud83d\\ude00") + delta("\xE4\xBD") + delta("\xA0z") +
                             "data: {\"type\":\"response.completed\",\"response\":{\"status\":\"completed\"}}\n\n";
    return decode_reply(TransportKind::Responses, body, true);
  };
  auto flat = decode("");
  ASSERT_TRUE(flat.has_value()) << flat.error().to_string();
  std::string text;
  // The texts are joined before the check because the split character is whole only across two
  // deltas.
  for (const auto& e : *flat) {
    if (const auto* t = std::get_if<stream::TextDelta>(&e)) text += t->text;
  }
  EXPECT_EQ(text, "a\n\"b\"\xF0\x9F\x98\x80你z");
  for (const std::string_view tail : {R"(, "logprobs": [1])", R"(,"obfuscation":{"k":[1.5,-2]})"}) {
    SCOPED_TRACE(tail);
    auto other = decode(tail);
    ASSERT_TRUE(other.has_value()) << other.error().to_string();
    // Whole event lists are compared, so the text must also be cut into events at the same places,
    // not just add up to the same string.
    EXPECT_EQ(*other, *flat);
  }
}

// A delta that the one-pass read gives way on decodes as the full reader reads it, beside one it takes.
TEST(EventFields, DecodersGiveTheSameEventsEitherWay) {
  // The second event carries a 30-digit number that no 64-bit integer holds, and the last two
  // deltas each carry a part of 你. The readers therefore change in the middle of one stream, and
  // the decoder has to keep the half character from one event to the next.
  const std::string messages =
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"b\"},\"n\":123456789012345678901234567890}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"\xE4\xBD\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"\xA0\"}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  auto events = decode_reply(TransportKind::Anthropic, messages, true);
  ASSERT_TRUE(events.has_value()) << events.error().to_string();
  std::string text;
  for (const auto& e : *events) {
    if (const auto* t = std::get_if<stream::TextDelta>(&e)) text += t->text;
  }
  EXPECT_EQ(text, "ab你");

  // The second delta is valid JSON that the fast read gives way on, and the third is broken in a
  // member nobody asks for. A fast read that gives way must not fail the stream by itself, but the
  // full parse after it must, even though good deltas came before.
  const std::string responses =
      "data: {\"type\":\"response.output_text.delta\",\"delta\":\"x\"}\n\n"
      "data: {\"type\":\"response.output_text.delta\",\"delta\":\"\\udbff\\udf41\"}\n\n"
      "data: {\"type\":\"response.output_text.delta\",\"delta\":\"y\",\"bad\":[1,]}\n\n";
  auto broken = decode_reply(TransportKind::Responses, responses, true);
  ASSERT_FALSE(broken.has_value()) << "an event that is not JSON fails the stream";
  EXPECT_NE(broken.error().to_string().find("not valid JSON"), std::string::npos) << broken.error().to_string();
}

// A value taken out of a fully read event is the full reader's value at the same path; where the tree would
// differ from it (a float, a carried character) or the read was not a full one, it gives way.
TEST(EventFields, TreeIsTheFullReadersValueOrGivesWay) {
  // Only type is named when the event is read; usage is asked for afterwards through tree, with
  // the path running from the outermost member inwards.
  static constexpr FieldPath kType[] = {{"type", {}}};
  static constexpr std::string_view kUsage[] = {"response", "usage"};
  struct Case {
    const char* what;
    std::string text;
    // This is what tree returns. True with nothing in the result means that the path does not
    // exist in the event; false means that the caller must parse in full to know.
    bool taken;
  };
  const std::string long_output = R"("output":[{"type":"message","content":[{"text":"你好 \"x\""}]}])";
  // Every row except the last needs something the flat pass gives way on, since tree works only
  // after a full one-pass read. That is why the row without a response has "x":[1]: with an empty
  // list the flat pass would take it and tree would return false. In the row with usage given
  // twice the result must be {"a":3}, the last a of the last usage.
  const Case cases[] = {
      {"usage beside a long output", R"({"type":"response.completed","response":{)" + long_output +
                                         R"(,"usage":{"input_tokens":12,"output_tokens":0,"input_tokens_details":{"cached_tokens":3}}}})",
       true},
      {"negative, null, booleans, arrays, escapes", R"({"type":"t","response":{"x":[1],"usage":{"a":-4,"b":null,"c":true,"d":[false,"\u00e9"],"\u0065":"k"}}})", true},
      {"a member given twice: the last counts", R"({"type":"t","response":{"usage":{"a":1},"x":[],"usage":{"a":2,"a":3}}})", true},
      {"an integer past 63 bits", R"({"type":"t","response":{"x":[],"usage":{"a":18446744073709551615}}})", true},
      {"no usage", R"({"type":"t","response":{"status":"completed","x":[1]}})", true},
      {"no response", R"({"type":"t","x":[1]})", true},
      {"a float in the value", R"({"type":"t","response":{"x":[],"usage":{"a":1.5}}})", false},
      {"a carried character in a string", R"({"type":"t","response":{"x":[],"usage":{"a":"\udbff\udf41"}}})", false},
      {"a carried character in a key", "{\"type\":\"t\",\"response\":{\"x\":[],\"usage\":{\"\xF4\x8F\xBC\x81\":1}}}", false},
      {"a member on the way that is not an object", R"({"type":"t","response":[{"usage":{}}]})", false},
      {"read by the flat pass alone", R"({"type":"t","response":{}})", false},
  };
  EventFields fields;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The read succeeds on all rows, including those where tree gives way: a float or a carried
    // character outside the wanted paths does not stop the reading of type, only the building of
    // the value that contains it.
    ASSERT_TRUE(fields.read(c.text, kType));
    std::optional<Json> mine;
    ASSERT_EQ(fields.tree(kUsage, mine), c.taken);
    if (!c.taken) continue;
    auto full = parse_provider_json(c.text, "event");
    ASSERT_TRUE(full.has_value());
    const Json* v = wire::member(*full, "response");
    if (v != nullptr) v = wire::member(*v, "usage");
    // Absence has to agree too: for a path that does not exist, tree reports success and leaves
    // the result empty.
    ASSERT_EQ(mine.has_value(), v != nullptr);
    if (v == nullptr) continue;
    EXPECT_EQ(*mine, *v);
    EXPECT_EQ(mine->dump(), v->dump()) << "the same kinds of number and the same order of keys";
  }
  // A text that is not JSON leaves nothing to take from, even after a full read of another.
  ASSERT_TRUE(fields.read(cases[0].text, kType));
  // The text breaks off after a complete usage object. The read fails, so neither that object nor
  // the usage of the previous text may be handed out.
  EXPECT_FALSE(fields.read(R"({"type":"t","response":{"usage":{"a":1},)", kType));
  std::optional<Json> none;
  EXPECT_FALSE(fields.tree(kUsage, none));
}

// The end of a responses stream read without the full reader gives the events the full reader's read gives:
// the same event with a member the one-pass read gives way on (a float) goes through the full reader.
TEST(EventFields, ResponsesEndReadsTheSameEitherWay) {
  // The extra text is put inside response, right after usage, and brings its own leading comma.
  // The status follows the event type, while incomplete_details is present for both types, so both
  // readers must treat it alike on a completed reply as well.
  auto decode = [](std::string_view end_type, std::string_view extra) {
    const std::string body =
        "data: {\"type\":\"response.output_text.delta\",\"delta\":\"hi\"}\n\n"
        "data: {\"type\":\"" + std::string(end_type) + "\",\"response\":{\"output\":[{\"type\":\"message\"}],\"status\":\"" +
        (end_type == "response.incomplete" ? "incomplete" : "completed") +
        "\",\"incomplete_details\":{\"reason\":\"max_output_tokens\"},\"usage\":{\"input_tokens\":7,\"output_tokens\":2,"
        "\"input_tokens_details\":{\"cached_tokens\":5}}" + std::string(extra) + "}}\n\n";
    return decode_reply(TransportKind::Responses, body, true);
  };
  for (const std::string_view type : {"response.completed", "response.incomplete"}) {
    SCOPED_TRACE(type);
    auto fast = decode(type, "");
    // The extra repeats usage, and the last one counts, so it has to carry the same three numbers
    // again. Its "f":0.5 is the float that makes tree give way, and it leaves no trace in the
    // events.
    auto full = decode(type, R"(,"usage":{"input_tokens":7,"output_tokens":2,"input_tokens_details":{"cached_tokens":5},"f":0.5})");
    ASSERT_TRUE(fast.has_value()) << fast.error().to_string();
    ASSERT_TRUE(full.has_value()) << full.error().to_string();
    EXPECT_EQ(*fast, *full);
    // Without this flag a stream that gave no Usage event would skip the checks in the loop and
    // pass.
    bool usage = false;
    for (const auto& e : *fast) {
      if (const auto* u = std::get_if<stream::Usage>(&e)) {
        usage = true;
        // The prompt count is input_tokens as sent: the 5 cached tokens are neither taken off nor
        // added.
        EXPECT_EQ(u->prompt_tokens, 7u);
        EXPECT_EQ(u->completion_tokens, 2u);
        EXPECT_EQ(u->cached_tokens, 5u);
      }
    }
    EXPECT_TRUE(usage);
  }
}

// The compact reader's strings and integers against the full reader of the same JSON value: where it takes
// one, the full reader reads the same; where the full reader refuses, or the byte carrying would change the
// text, it gives way.
TEST(CompactEvent, TakesOnlyWhatTheFullReaderReadsTheSameWay) {
  struct Case {
    const char* what;
    std::string text;
    bool taken;
  };
  const Case strings[] = {
      {"plain", R"("token5 ")", true},
      {"empty", R"("")", true},
      {"UTF-8", "\"你好，世界 \"", true},
      {"every short escape", R"("\"\\\/\b\f\n\r\t")", true},
      {"escapes beside text", R"("a\u4f60b\u00e9\ud83d\ude00c")", true},
      {"an escaped NUL", R"("a\u0000b")", true},
      {"a quote at the end", R"("say \"error\"")", true},
      {"not UTF-8", "\"\xE4\xBD\"", false},
      {"not UTF-8 beside an escape", "\"\xE4\\u00bd\"", false},
      {"the carried range", "\"\xF4\x8F\xBC\x81\"", false},
      {"the carried range escaped", R"("\udbff\udf41")", false},
      {"a control character", "\"a\x01\"", false},
      {"a raw line feed", "\"a\nb\"", false},
      {"a lone high surrogate", R"("\ud800x")", false},
      {"a high surrogate at the end", R"("\ud800")", false},
      {"a lone low surrogate", R"("\udc00")", false},
      {"two high surrogates", R"("\ud800\ud800")", false},
      {"a short unicode escape", R"("\u12")", false},
      {"an unknown escape", R"("\x41")", false},
      {"unclosed", R"("abc)", false},
      {"unclosed after an escape", R"("a\n)", false},
      {"a backslash at the end", R"("a\)", false},
      {"no quote", "abc", false},
  };
  CompactEvent r;
  for (const auto& c : strings) {
    SCOPED_TRACE(c.what);
    std::string_view got;
    // Starting succeeds on every text, even one without a quote or an empty one, so the refusal
    // has to come from the reads that follow.
    ASSERT_TRUE(r.start(c.text));
    // Reading a value does not show that the text ends there, so a row counts as taken only when
    // nothing is left over.
    const bool taken = r.string(got) && r.at_end();
    EXPECT_EQ(taken, c.taken);
    if (!taken) continue;
    auto full = parse_provider_json(c.text, "value");
    ASSERT_TRUE(full.has_value() && full->is_string()) << "taken where the full reader refuses";
    EXPECT_EQ(got, restore_bytes(full->get_ref<const std::string&>()));
  }

  // Some refused rows are valid JSON: -1, 1.0, 1e2 and 0E1 are numbers, but not ones written as an
  // unsigned integer. 18446744073709551616 is one more than 64 bits can hold and must be refused
  // rather than wrap to 0.
  const Case integers[] = {
      {"zero", "0", true},
      {"a few digits", "42", true},
      {"the largest", "18446744073709551615", true},
      {"past 64 bits", "18446744073709551616", false},
      {"a leading zero", "01", false},
      {"negative", "-1", false},
      {"a fraction", "1.0", false},
      {"an exponent", "1e2", false},
      {"zero with an exponent", "0E1", false},
      {"empty", "", false},
  };
  for (const auto& c : integers) {
    SCOPED_TRACE(c.what);
    std::uint64_t got = 0;
    ASSERT_TRUE(r.start(c.text));
    // Either half may refuse: for "01" it makes no difference whether index rejects the leading
    // zero or reads 0 and leaves the 1 for at_end to find.
    const bool taken = r.index(got) && r.at_end();
    EXPECT_EQ(taken, c.taken);
    if (!taken) continue;
    auto full = parse_provider_json(c.text, "value");
    ASSERT_TRUE(full.has_value() && full->is_number_unsigned()) << "taken where the full reader reads no index";
    EXPECT_EQ(got, full->get<std::uint64_t>());
  }
}

// Each delta as the service writes it (the compact form) and the same delta written otherwise (read by the
// one-pass reader or the full one) give the same events.
TEST(CompactEvent, MessagesDeltasDecodeTheSameInTheCompactFormAndOtherwise) {
  // This opens block 3 as a tool call, so the arguments row with index 3 has a call to belong to,
  // while index 9 was never opened.
  const std::string start_tool =
      R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"t","name":"n","input":{}}})";
  struct Case {
    const char* what;
    std::string compact;  // in the service's own form
    // The spaces alone take the event out of the compact form; names, values and their order must
    // stay the same as in compact, or the comparison would mean nothing.
    std::string spaced;   // the same, with spaces between the tokens
  };
  const Case cases[] = {
      {"text", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi 你好"}})",
       R"({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "hi 你好"}})"},
      {"text with escapes", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a\n\"b\"\u00e9"}})",
       R"({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "a\n\"b\"\u00e9"}})"},
      {"half a character", "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"a\xE4\xBD\"}}",
       "{\"type\": \"content_block_delta\", \"index\": 0, \"delta\": {\"type\": \"text_delta\", \"text\": \"a\xE4\xBD\"}}"},
      {"thinking", R"({"type":"content_block_delta","index":1,"delta":{"type":"thinking_delta","thinking":"hm"}})",
       R"({"type": "content_block_delta", "index": 1, "delta": {"type": "thinking_delta", "thinking": "hm"}})"},
      {"arguments", R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{\"p\":1}"}})",
       R"({"type": "content_block_delta", "index": 3, "delta": {"type": "input_json_delta", "partial_json": "{\"p\":1}"}})"},
      {"arguments of a block not open", R"({"type":"content_block_delta","index":9,"delta":{"type":"input_json_delta","partial_json":"x"}})",
       R"({"type": "content_block_delta", "index": 9, "delta": {"type": "input_json_delta", "partial_json": "x"}})"},
      {"another delta type", R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s"}})",
       R"({"type": "content_block_delta", "index": 0, "delta": {"type": "signature_delta", "signature": "s"}})"},
  };
  // The delta under test sits between the start and the stop of the tool block, so what it does to
  // the open call shows in the events that follow as well.
  auto decode = [&](const std::string& delta) {
    std::string body = "event: content_block_start\ndata: " + start_tool + "\n\n";
    body += "event: content_block_delta\ndata: " + delta + "\n\n";
    // This delta begins with the byte A0. After the row ending in E4 BD it completes 你, which
    // shows that the compact read passes the half character on; after the other rows it is a stray
    // byte that both forms must treat alike.
    body += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"\xA0z\"}}\n\n";
    body += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":3}\n\n";
    body += "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    return decode_reply(TransportKind::Anthropic, body, true);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto compact = decode(c.compact);
    auto spaced = decode(c.spaced);
    ASSERT_TRUE(compact.has_value()) << compact.error().to_string();
    ASSERT_TRUE(spaced.has_value()) << spaced.error().to_string();
    // The two forms are compared with each other, so rows such as the unopened block or the
    // signature delta need no expected events written out.
    EXPECT_EQ(*compact, *spaced);
  }
}

}  // namespace
}  // namespace velkor::llm
