/*
 * Pins down how placeholders in workflow fields are replaced, mostly through tables of input and
 * expected result. `resolve_vars` works on JSON values: a string that is one lone placeholder can
 * become any type, and a longer string keeps what it cannot find. `resolve_vars_str` produces text
 * and drops what is missing. The remaining tests cover environment references and the helpers for
 * coercion, number text and path lookup.
 */
#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "workflow/template.hpp"

namespace velkor::workflow {
namespace {

// The text "42" stands both under a plain name and inside `inputs`, to show that the first is
// coerced to a number and the second is not. The key "a.b" contains a dot, to tell a literal name
// from a path.
Json template_vars() {
  return Json::parse(R"({
    "n": "42", "t": " true ", "nul": null, "obj": {"a": 1}, "num": 3, "s": "hi",
    "list": ["x", "y"], "zh": "中文", "a.b": "dotted", "empty": "",
    "inputs": {"topic": "42", "deep": {"k": "v"}},
    "params": {"window": {"url": "http://h", "w": 800}, "name": "p"},
    "doc": "{\"k\": [1, 2], \"s\": \"v\"}"
  })");
}

Json resolve_lone_field(const std::string& field) {
  const Json v = template_vars();
  return resolve_vars(Json(field), {v});
}

std::string resolve_text_field(const std::string& field) {
  const Json v = template_vars();
  return resolve_vars_str(field, {v});
}

TEST(ResolveVars, LonePlaceholderKeepsOrCoercesTheType) {
  // `len` of a string counts UTF-8 bytes: the two characters of `zh` take three each, hence 6.
  // `get` reads object keys, so "get 0" on a list gives null.
  const std::pair<const char*, Json> cases[] = {
      {"{{n}}", 42},
      {"{{ n }}", 42},
      {"{{t}}", true},
      {"{{nul}}", ""},
      {"{{obj}}", Json::parse(R"({"a":1})")},
      {"{{inputs.topic}}", "42"},          // only plain names are coerced
      {"{{list[1]}}", "y"},
      {"{{inputs[\"topic\"]}}", "42"},     // a bracket on the base "inputs" reads the declared input
      {"{{missing}}", "{{missing}}"},      // stays its own text, as a string
      {"{{missing | default \"7\"}}", "7"},  // a pipe is never coerced
      {"{{missing | default7}}", "7"},
      {"{{zh | len}}", 6},
      {"{{nul | len}}", 0},
      {"{{missing | len}}", nullptr},
      {"{{empty | default x}}", ""},
      {"{{obj | get a}}", 1},
      {"{{list | get 0}}", nullptr},
      {"{{doc | json k}}", Json::parse("[1,2]")},
      {"{{s | json k}}", nullptr},
      {"{{s | upper}}", "hi"},             // an unknown pipe passes the value through
      {"{{s | default a | b}}", "hi"},     // only the first pipe applies
      {"{params.window.w}", 800},
      {"{params.window}", Json::parse(R"({"url":"http://h","w":800})")},
      {"{params.}", "{params.}"},
      {"{params.a b}", "{params.a b}"},
  };
  for (const auto& [field, want] : cases) EXPECT_EQ(resolve_lone_field(field), want) << field;
}

TEST(ResolveVars, LongerStringsExpandOnlyWhatTheyFind) {
  const std::pair<const char*, const char*> cases[] = {
      {"n={{num}}", "n=3"},
      {"v={{nul}}", "v=null"},
      {"{{s}} and {{missing}}", "hi and {{missing}}"},
      {"x {{s | len}}", "x {{s | len}}"},    // no pipes inside longer strings
      {"x {{ENV:HOME}}", "x {{ENV:HOME}}"},
      {"u={params.window.url}/{params.nope}", "u=http://h/{params.nope}"},
      {"o={{obj}}", "o={\"a\":1}"},
      {"{{ a.b }}!", "dotted!"},
      {"open {{ s", "open {{ s"},
  };
  for (const auto& [field, want] : cases) EXPECT_EQ(resolve_lone_field(field), Json(want)) << field;
}

TEST(ResolveVars, ObjectsKeepOrderAndKeys) {
  const Json in = Json::parse(R"({"z": "{{num}}", "{{s}}": ["{{s}}", 1, null]})");
  const Json out = resolve_vars(in, {template_vars()});
  // As a lone placeholder `{{num}}` becomes the number 3, not "3". Placeholders in keys are left
  // alone, and values that are not strings pass through.
  EXPECT_EQ(out.dump(), R"({"z":3,"{{s}}":["hi",1,null]})");
}

TEST(ResolveVarsStr, TextFieldsDropWhatIsMissing) {
  // Pipes do work inside longer text here, unlike in `resolve_vars`. Braces within a quoted
  // default do not close the placeholder, so that row yields "}}".
  const std::pair<const char*, const char*> cases[] = {
      {"a{{missing}}b", "ab"},
      {"a{{nul}}b", "ab"},
      {"a{{list[5]}}b", "ab"},
      {"[{{ list [ 0 ] }}]", "[x]"},
      {"{{num}}/{{obj}}", "3/{\"a\":1}"},
      {"{{inputs.deep.k}}", "v"},
      {"{{ missing | default \"}}\" }}", "}}"},
      {"{{ s | len }}", "2"},
      {"{{ a.b }}", ""},  // a text field's plain name has no dots
      {"p={params.name}", "p=p"},
  };
  for (const auto& [field, want] : cases) EXPECT_EQ(resolve_text_field(field), want) << field;
  // A null reached through a bracket path prints as "null", while one under a plain name, as in
  // the table, gives an empty string.
  const Json with_null = Json::parse(R"({"o": {"k": null}})");
  EXPECT_EQ(resolve_vars_str("{{ o[\"k\"] }}", {with_null}), "null");
}

TEST(ResolveVarsStr, NoParamsVariableLeavesTextByteForByte) {
  const Json none = Json::object();
  // The byte 0xff is not valid UTF-8 and must come through unchanged.
  EXPECT_EQ(replace_params_refs("{params.a} \xff", none), "{params.a} \xff");
}

TEST(EnvReferences, ReadRegisterAndRefuseCredentials) {
  testing::ScopedEnv env;
  env.set("VELKOR_TPL_DIR", "/srv/data");
  env.set("VELKOR_TPL_API_KEY", "sk-123456");
  const Json v = Json::object();
  RunSecrets secrets;
  const TemplateScope scope{v, &secrets};
  EXPECT_EQ(resolve_vars_str("{{ENV:VELKOR_TPL_DIR}}/x", scope), "/srv/data/x");
  EXPECT_EQ(resolve_vars(Json("{{ENV:VELKOR_TPL_DIR}}"), scope), Json("/srv/data"));
  // The variable was read twice, by both functions, but its value is registered once.
  EXPECT_EQ(secrets.values(), std::vector<std::string>{"/srv/data"});
  // A credential's name reads as unset: its value reaches neither the field nor the run.
  EXPECT_EQ(resolve_vars_str("k={{ENV:VELKOR_TPL_API_KEY}}", scope), "k=");
  EXPECT_EQ(resolve_vars(Json("{{ENV:VELKOR_TPL_API_KEY | default none}}"), scope), Json("none"));
  // A lone reference to an unset variable keeps its own text, whereas the text field above turned
  // into nothing.
  EXPECT_EQ(resolve_vars(Json("{{ENV:VELKOR_TPL_UNSET_X}}"), scope), Json("{{ENV:VELKOR_TPL_UNSET_X}}"));
  EXPECT_EQ(secrets.values().size(), 1u);
}

TEST(CoerceValue, Table) {
  const std::pair<Json, Json> cases[] = {
      {" -5 ", -5},         {"+7", 7},          {"1.5", 1.5},      {".5", 0.5},
      {"5.", 5.0},          {"1e3", 1000.0},    {"TRUE", true},    {"inf", "inf"},
      {"12 a", "12 a"},     {"99999999999999999999", 1e20},         {nullptr, ""},
      {Json::array(), Json::array()},
  };
  for (const auto& [in, want] : cases) {
    const Json got = coerce_value(in);
    EXPECT_EQ(got, want) << in.dump();
    // JSON numbers compare by value, so 5 equals 5.0. This second check tells "5.", which must
    // become a float, from " -5 ", which must stay an integer. Twenty nines do not fit 64 bits and
    // become the float 1e20.
    EXPECT_EQ(got.is_number_float(), want.is_number_float()) << in.dump();
  }
  EXPECT_TRUE(coerce_value(Json("3")).is_number_unsigned());
}

TEST(CompactJsonText, DoublesAndNesting) {
  // Plain notation is used at 1e15 and at 0.00001, exponents from 1e16 up and at 1e-6. Whole
  // floats keep ".0", so they still read as floats.
  const std::pair<Json, const char*> cases[] = {
      {0.0, "0.0"},        {2.0, "2.0"},   {1.5, "1.5"},   {1e15, "1000000000000000.0"},
      {1e16, "1e16"},      {1e-6, "1e-6"}, {0.00001, "0.00001"}, {-2.5e-7, "-2.5e-7"},
      {Json::parse(R"({"a":[1,-2,"é\n"],"b":null})"), R"({"a":[1,-2,"é\n"],"b":null})"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(compact_json_text(in), want) << want;
}

TEST(ResolveVarByPath, Forms) {
  const Json v = Json::parse(R"({"a": {"b": {"c": [1]}}, "a.b": 5, "l": [[7]]})");
  // The walk goes through the nested objects and is not caught by the literal key "a.b". A path
  // that is absent or malformed gives a null pointer.
  EXPECT_EQ(*resolve_var_by_path("a.b.c", v), Json::parse("[1]"));
  EXPECT_EQ(resolve_var_by_path("a.x", v), nullptr);
  EXPECT_EQ(*resolve_var_by_path("l[0][0]", v), 7);
  EXPECT_EQ(resolve_var_by_path("l[", v), nullptr);
  EXPECT_EQ(resolve_var_by_path("nope", v), nullptr);
}

TEST(LookupInputsRef, NonObjectInputsMakesEveryPathAbsent) {
  const Json v = Json::parse(R"({"inputs": "text"})");
  EXPECT_FALSE(lookup_inputs_ref("inputs.a", v));
  // An empty name after the dot counts as absent even though the object has an empty key.
  EXPECT_FALSE(lookup_inputs_ref("inputs.", Json::parse(R"({"inputs": {"": 1}})")));
}

}  // namespace
}  // namespace velkor::workflow
