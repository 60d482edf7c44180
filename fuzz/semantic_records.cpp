// The strict readers of the semantic records, desktop expectations and the decision answers. A record read from text writes back
// to text that reads as the same record; the strict answer reader accepts only what the lenient one accepts,
// with the same value; the tree reader accepts exactly the JSON the bounded reader accepts.

#include "core/bounded_json.hpp"
#include "core/json_tree.hpp"
#include "desktop_automation/outcome.hpp"
#include "desktop_automation/record_json.hpp"
#include "desktop_automation/record_readers.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace da = velkor::desktop_automation;
  const std::string_view text = velkor::fuzz::as_text(data, size);

  const auto tree = velkor::parse_json_tree(text);
  const auto value = velkor::parse_json(text);
  FUZZ_CHECK(tree.has_value() == value.has_value(), "the tree reader and the bounded reader disagree");

  if (auto e = da::read_desktop_action_error(text)) {
    auto again = da::DesktopActionError::decode(e->text());
    FUZZ_CHECK(again.has_value() && *again == *e, "a desktop action error does not read back");
    auto decoded = da::DesktopActionError::decode(std::string(da::kDesktopActionPrefix) + std::string(text));
    FUZZ_CHECK(decoded.has_value() && *decoded == *e, "decode disagrees with the reader");
  }
  (void)da::read_choice_answer(text);
  if (auto strict = da::read_tarnpath_response(text)) {
    auto lenient = da::read_sovel_response(text);
    FUZZ_CHECK(lenient.has_value() && *lenient == *strict, "the lenient reader refused a strict answer");
  }
  if (value) {
    if (auto locator = da::read_semantic_locator(*value)) {
      auto again = da::read_semantic_locator(da::to_json_value(*locator));
      FUZZ_CHECK(again.has_value() && *again == *locator, "a locator does not read back");
    }
    if (auto expectation = da::read_desktop_expectation(*value)) {
      // Judging never fails, whatever was read; the reader does not check ranges, validate does.
      (void)da::validate(*expectation);
      const da::Observation read{.app = {.id = expectation->locator.app_id}};
      const da::UiNode node{.supported_actions = {da::NativeAction::SetRangeValue}, .value = da::value_fingerprint("5")};
      const da::UiNode* matched[] = {&node};
      (void)da::evaluate(*expectation, read, matched);
      if (expectation->value) (void)da::canonical_number_text(*expectation->value);
    }
    (void)da::read_enum_value<da::NativeAction>(*value);
    (void)da::read_locator_argument(*value);
  }
  return 0;
}
