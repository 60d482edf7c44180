// What the generation service answers: the first byte picks the status, the rest is the body. A reply is
// checked (status, JSON, base_resp), then read as an image answer, a task poll and a file link. Messages
// quote at most 500 characters of the body and are valid UTF-8; nothing crashes.

#include "cloud_media/generation.hpp"
#include "cloud_media/generation_tools.hpp"
#include "fuzz_check.hpp"
#include "utils/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::tools::builtin::generation;
  std::string_view body = velkor::fuzz::as_text(data, size);
  constexpr int kStatuses[] = {200, 201, 204, 299, 302, 400, 401, 404, 429, 500, 502, 0};
  const int status = kStatuses[velkor::fuzz::take_choice(body) % std::size(kStatuses)];
  auto reply = parse_response(status, body, "https://api.example/v1/x");
  if (!reply) {
    FUZZ_CHECK(velkor::is_valid_utf8(reply.error()), "the message is not UTF-8");
    // The frame, the address and the parser's error around an excerpt of at most 500 characters.
    FUZZ_CHECK(velkor::char_count(reply.error()) <= 1500, "the message quotes more than its excerpt");
    return 0;
  }
  if (auto images = collect_images(*reply)) {
    for (const ImageItem& item : *images) FUZZ_CHECK(!item.text.empty(), "an empty image was collected");
  }
  (void)poll_status(*reply);
  (void)finished_file_id(*reply);
  if (const auto link = download_url_of(*reply)) FUZZ_CHECK(!link->empty(), "an empty link was taken");
  return 0;
}
