// A JavaScript dialog a page opens (its type, its words and a prompt's default text), answered under the
// consent of the action running: a confirm or a prompt is accepted only when that action said so, anything
// else a page can name is accepted, and the words reach the note cut to their bound.

#include <string>

#include "browser/page_watch.hpp"
#include "fuzz_check.hpp"
#include "utils/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  auto input = fuzz::as_text(data, size);
  const unsigned char choice = fuzz::take_choice(input);
  static constexpr std::string_view kTypes[] = {"alert", "confirm", "prompt", "beforeunload"};
  const auto cut = input.find('\0');
  const std::string_view head = input.substr(0, cut);
  const std::string_view message = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  // The type is one the browser names, or the page's own text in its place.
  const std::string_view type = choice % 5 < 4 ? kTypes[choice % 5] : head;
  std::optional<browser::DialogConsent> consent;
  if (choice & 8) consent = browser::DialogConsent{.accept = (choice & 16) != 0, .offered = (choice & 32) != 0};
  if (consent && (choice & 64)) consent->prompt_text = std::string(head);

  const std::string shown(take_chars(message, 300));
  const browser::DialogAnswer answer = browser::dialog_answer(type, shown, head, consent);
  const bool asks = type == "confirm" || type == "prompt";
  if (asks) {
    FUZZ_CHECK(answer.accept == (consent && consent->accept), "a confirm or prompt answered against the consent");
  } else {
    FUZZ_CHECK(answer.accept, "an alert or beforeunload left unanswered");
  }
  FUZZ_CHECK(!answer.prompt_text || (type == "prompt" && answer.accept), "a prompt text for another dialog");
  FUZZ_CHECK(answer.note.find(shown) != std::string::npos, "the dialog's words missing from its note");
  return 0;
}
