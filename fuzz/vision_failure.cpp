// What a vision model's provider answers when it refuses, as vision-model reading sorts it: the message
// (any bytes) with or without a status is given a kind, the failure text built for it is recognised again
// as that kind unless the message itself carries another kind's phrase, and a data URL splits at its
// first comma. Nothing crashes.
//
// Input: a status choice, then the message; the same bytes are also read as a data URL.

#include <string>

#include "fuzz_check.hpp"
#include "llm/vision_ocr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::llm::vision;
  std::string_view input = velkor::fuzz::as_text(data, size);
  if (auto parts = split_data_url(input)) {
    FUZZ_CHECK(parts->media_type.find(';') == std::string::npos, "the media type runs past its parameters");
    FUZZ_CHECK(input.ends_with(parts->payload) && input.size() > parts->payload.size(), "the payload is not what follows the comma");
  }
  constexpr std::optional<std::uint16_t> kStatuses[] = {std::nullopt, 200, 400, 401, 403, 413, 429, 500};
  const auto status = kStatuses[velkor::fuzz::take_choice(input) % std::size(kStatuses)];
  const TransportFailure failure{status, std::string(input)};
  const VisionErrorKind kind = classify_vision_error(failure);
  const std::string text = format_vision_error(kind, VisionCallContext{"m", "p", true}, failure);
  bool carries_phrase = false;
  for (const auto k : {VisionErrorKind::Auth, VisionErrorKind::Quota, VisionErrorKind::RateLimit, VisionErrorKind::ImageTooLarge}) {
    carries_phrase = carries_phrase || input.find(class_phrase(k)) != std::string_view::npos;
  }
  if (!carries_phrase) FUZZ_CHECK(classify_vision_error_text(text) == kind, "a failure text is not recognised as its kind");
  (void)vision_banner_message(classify_vision_error_text(input));
  return 0;
}
