// Templating of step fields: any text, as a JSON string field and as a text field, against fixed run
// variables. Resolution never fails; a text without "{{" and "{params." comes back unchanged; the result of
// a text field is valid UTF-8 whenever the text and the variables are.

#include "fuzz_check.hpp"
#include "utils/utf8.hpp"
#include "workflow/template.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::workflow;
  static const velkor::Json vars = velkor::Json::parse(R"({
    "s": "text", "n": "42", "nul": null, "o": {"a": [1, {"b": "x"}], "c": 1.5}, "l": ["x", "y"],
    "inputs": {"topic": "t", "deep": {"k": true}}, "params": {"window": {"url": "u"}}, "doc": "{\"k\": 2}"
  })");
  const std::string_view text = velkor::fuzz::as_text(data, size);
  velkor::workflow::RunSecrets secrets;
  const TemplateScope scope{vars, &secrets};
  const std::string field = resolve_vars_str(text, scope);
  if (velkor::is_valid_utf8(text)) FUZZ_CHECK(velkor::is_valid_utf8(field), "a text field became invalid UTF-8");
  if (text.find("{{") == std::string_view::npos && text.find("{params.") == std::string_view::npos)
    FUZZ_CHECK(field == text, "a text without placeholders changed");
  if (velkor::is_valid_utf8(text)) {
    const velkor::Json value = resolve_vars(velkor::Json(std::string(text)), scope);
    (void)compact_json_text(value);
    (void)resolve_var_by_path(text, vars);
  }
  return 0;
}
