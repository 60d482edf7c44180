/*
 * Pins how text in double braces is found, parsed and resolved, and how a step is checked before
 * it runs. Spans are cut from raw text first; a span's inner text can then be parsed as a root
 * name with bracketed segments, which is looked up in a JSON object of variables. The step checks
 * report a problem as one message holding a code, the JSON path of the field and the reference
 * text. The tests share no state, only the helper that builds a step from its action.
 */
#include <gtest/gtest.h>

#include "workflow/json_read.hpp"
#include "workflow/references.hpp"

namespace velkor::workflow {
namespace {

TEST(TemplateSpans, FoundInOrderAndOnlyWhenClosed) {
  const auto two = template_spans("a {{x}} b {{ y }}");
  ASSERT_EQ(two.size(), 2u);
  // The end offset is exclusive: the braces open at 2, the name sits at 4 and the closing pair
  // fills 5 and 6, giving 7.
  EXPECT_EQ(two[0], (TemplateSpan{2, 7, "x"}));
  EXPECT_EQ(two[1].inner, " y ");
  EXPECT_TRUE(template_spans("only {{ open").empty());
  // Closing braces inside a quoted key do not end the span, so an unclosed quote, as in the next
  // case, swallows them and yields no span.
  EXPECT_EQ(template_spans(R"({{ a["}}"] }})").at(0).inner, R"( a["}}"] )");
  EXPECT_TRUE(template_spans(R"({{ "never closed }})").empty());
  EXPECT_EQ(template_spans("{{{x}}}").at(0).inner, "{x");
  EXPECT_TRUE(template_spans("{{x}").empty());
}

TEST(FieldReferences, ParseTable) {
  using Seg = FieldReference::Segment;
  const auto items0 = parse_field_reference("items[0]");
  ASSERT_TRUE(items0);
  // The explicit integer type makes the segment an array index; a string segment is an object key.
  EXPECT_EQ(*items0, (FieldReference{"items", {Seg{std::uint64_t{0}}}}));
  const auto keyed = parse_field_reference(R"( items [ "a b" ] [ 2 ] )");
  ASSERT_TRUE(keyed);
  EXPECT_EQ(*keyed, (FieldReference{"items", {Seg{std::string("a b")}, Seg{std::uint64_t{2}}}}));
  EXPECT_EQ(parse_field_reference(R"(a.b["x]\"y"])")->segments.at(0), Seg{std::string("x]\"y")});
  // A name without brackets is not a field reference. Indexes must be plain decimal integers
  // without sign, fraction or leading zero, and stop at 2^53 - 1: the value rejected here is 2^53,
  // and the one accepted below is one less.
  for (const char* no : {"items", "items[-1]", "items[1.5]", "items[true]", "items[0]x", "1a[0]", "[0]",
                         "items[9007199254740992]", "items[01]", "a b[0]", "items[0", "items[null]"})
    EXPECT_FALSE(parse_field_reference(no)) << no;
  EXPECT_TRUE(parse_field_reference("items[9007199254740991]"));
}

TEST(FieldReferences, ResolveThroughInputsAndDottedRoots) {
  // The key "a.b" contains a dot itself, while inputs.x is a walk through two objects; a dotted
  // root has to resolve both ways.
  const Json vars = Json::parse(R"({"inputs":{"x":[10,20]},"a.b":{"k":1},"list":[1]})");
  EXPECT_EQ(*resolve_field_reference(*parse_field_reference("inputs.x[1]"), vars), 20);
  EXPECT_EQ(*resolve_field_reference(*parse_field_reference(R"(a.b["k"])"), vars), 1);
  // The list has one element, so index 1 is past its end; that gives a null pointer, just as an
  // unknown root does.
  EXPECT_EQ(resolve_field_reference(*parse_field_reference("list[1]"), vars), nullptr);
  EXPECT_EQ(resolve_field_reference(*parse_field_reference("nope[0]"), vars), nullptr);
}

// The argument is spliced in as the value of "do", so it must be one complete JSON value.
Step step_of(const char* do_json) {
  return read_step(Json::parse(std::string(R"({"id":"s","name":"n","do":)") + do_json + "}")).value();
}

TEST(RunTimeReferenceChecks, MessagesByModeAndPlace) {
  const Json vars = Json::parse(R"({"page":{"title":"t"},"list":[1]})");
  struct Row {
    const char* action;
    bool debug;
    const char* message;  // empty: passes
  };
  // A plain undefined name is reported only in debug mode, while a bracketed reference that is
  // missing or malformed fails without it too. Paths use JSON Pointer escaping, so the key a/b
  // appears as a~1b. Steps nested in a seq are not checked with their parent, and a loop's until
  // condition is passed over here.
  const std::vector<Row> rows = {
      {R"({"tool":"t","with":{"q":"{{ undefined }}"}})", false, ""},
      {R"({"tool":"t","with":{"q":"{{ undefined }}"}})", true,
       "missing_test_variable: /do/with/q: undefined; supply a value or choose execution data"},
      {R"({"tool":"t","with":{"q":"{{ undefined | default x }}"}})", true, ""},
      {R"({"tool":"t","with":{"q":"{{ ENV:HOME }}"}})", true, ""},
      {R"({"tool":"t","with":{"q":"{{ page.title }}"}})", true, ""},
      {R"({"tool":"t","with":{"q":"{{ page.missing }}"}})", true,
       "missing_test_variable: /do/with/q: page.missing; supply a value or choose execution data"},
      {R"({"tool":"t","with":{"a/b":["{{ list[3] }}"]}})", false,
       "missing_field_reference: /do/with/a~1b/0: list[3]; refresh the source or supply a test value"},
      {R"({"tool":"t","with":{"q":"{{ list[0] | upper }}"}})", false, "invalid_field_reference: /do/with/q: list[0] | upper"},
      {R"({"if":{"condition":{"equals":[{"var":"nope"},"x"]},"then":[{"id":"c","name":"c","do":{"tool":"{{ child }}"}}]}})",
       true, "missing_test_variable: /do/if/condition/equals/0/var: nope; supply a value or choose execution data"},
      {R"({"if":{"condition":{"equals":["nope","{{ lit }}"]},"then":[]}})", true,
       "missing_test_variable: /do/if/condition/equals/1: lit; supply a value or choose execution data"},
      {R"({"seq":[{"id":"c","name":"c","do":{"tool":"t","with":{"q":"{{ list[9] }}"}}}]})", true, ""},
      {R"({"loop":{"until":{"empty":{"var":"nope"}},"do":[]}})", true, ""},
      {R"({"loop":{"for_each":{"items":{"var":"nope"},"as":"i"},"do":[]}})", true,
       "missing_test_variable: /do/loop/for_each/items/var: nope; supply a value or choose execution data"},
      // A script's code runs as written; its working directory is filled in.
      {R"J({"script":{"runtime":"python","code":"print('{{ undefined }} {{ list[3] }}')"}})J", true, ""},
      {R"J({"script":{"runtime":"python","code":"print(1)","cwd":"{{ undefined }}"}})J", true,
       "missing_test_variable: /do/script/cwd: undefined; supply a value or choose execution data"},
  };
  for (const auto& r : rows) {
    const auto m = validate_step_fields(step_of(r.action), vars, r.debug);
    EXPECT_EQ(m.value_or(""), r.message) << r.action << (r.debug ? " (debug)" : "");
  }
  // The until condition has its own check, whose path starts at /do/loop/until although only the
  // bare condition is passed in.
  const auto until = read_condition(Json::parse(R"({"empty":{"var":"nope"}})")).value();
  EXPECT_EQ(validate_until(until, vars, true).value_or(""),
            "missing_test_variable: /do/loop/until/empty/var: nope; supply a value or choose execution data");
}

TEST(RunTimeReferenceChecks, UsesInput) {
  EXPECT_TRUE(uses_input(step_of(R"({"assert":{"condition":{"not_empty":{"var":"x"}}}})"), "x"));
  EXPECT_TRUE(uses_input(step_of(R"({"assert":{"condition":{"not_empty":{"var":"inputs.x"}}}})"), "x"));
  EXPECT_TRUE(uses_input(step_of(R"({"tool":"t","with":{"q":"{{ inputs.x.name }}"}})"), "x"));
  // The backslashes are JSON escapes within the raw literal; the parsed template reads
  // inputs["x"].
  EXPECT_TRUE(uses_input(step_of(R"({"tool":"t","with":{"q":"{{ inputs[\"x\"] }}"}})"), "x"));
  // A bare x counts as the input when it is a condition's var, but a dotted path starting at x
  // does not.
  EXPECT_FALSE(uses_input(step_of(R"({"tool":"t","with":{"q":"{{ x.name }}"}})"), "x"));
  EXPECT_FALSE(uses_input(step_of(R"({"tool":"t","with":{"q":"{{ inputs.x.list[0] }}"}})"), "x"));
}

}  // namespace
}  // namespace velkor::workflow
