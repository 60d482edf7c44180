// What a transcription service answers: the body of a 2xx reply read for its text, and the body of a
// failed one read for its message. The message of a failure is valid UTF-8 and a non-JSON excerpt holds
// at most 200 characters; nothing crashes.

#include "cloud_media/cloud_stt.hpp"
#include "fuzz_check.hpp"
#include "utils/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const std::string_view body = fuzz::as_text(data, size);
  (void)speech::cloud::read_transcription_reply(body);
  const std::string message = speech::cloud::transcription_error_message(body);
  FUZZ_CHECK(is_valid_utf8(message), "the failure message is not UTF-8");
  if (message.size() > body.size() * 3 + 3) FUZZ_CHECK(false, "the message is longer than the body allows");
  return 0;
}
