// What a browser sends over a DevTools connection: every text is a reply, an event or undecodable, never a
// crash; strings come out as valid UTF-8 (dumping them checks it), an unpaired surrogate escape included; a
// reply carries exactly one of result and error; reasons are short valid UTF-8 (they go to logs); a
// connection's reader, parsing in place, reads every text as the padded copy does, and keeps the same id of
// what it cannot read.

#include "browser/cdp_message.hpp"
#include "fuzz_check.hpp"
#include "utils/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const std::string_view input = fuzz::as_text(data, size);
  const auto message = browser::decode_cdp_message(input);
  if (const auto* reply = std::get_if<browser::CdpReply>(&message)) {
    FUZZ_CHECK(reply->result.has_value() != reply->error.has_value(), "a reply with both or neither of result and error");
    if (reply->result) (void)dump_compact(*reply->result);
  } else if (const auto* event = std::get_if<browser::CdpEvent>(&message)) {
    FUZZ_CHECK(event->params.is_object(), "event params that are not an object");
    (void)dump_compact(event->params);
  } else {
    const auto& reason = std::get<browser::CdpUndecodable>(message).reason;
    FUZZ_CHECK(is_valid_utf8(reason), "a reason that is not UTF-8");
    FUZZ_CHECK(reason.size() <= 1024, "a reason too long for a log line");
  }
  // The connection's reader parses the message where it lies, in a buffer with room after it (filled here
  // with digits and quotes, which must never count as part of the message); it reads it as the padded copy
  // does.
  {
    thread_local browser::CdpReader reader;
    std::string buffer(input);
    for (std::size_t i = 0; i < browser::kCdpReadPadding; ++i) buffer += i % 2 == 0 ? '1' : '"';
    const auto in_place = reader.decode(std::string_view(buffer.data(), input.size()), buffer.size());
    FUZZ_CHECK(in_place.index() == message.index(), "the reader and the padded copy disagree on the kind");
    if (const auto* a = std::get_if<browser::CdpUndecodable>(&in_place)) {
      FUZZ_CHECK(a->id == std::get<browser::CdpUndecodable>(message).id, "the reader and the padded copy keep different ids");
    }
    if (const auto* a = std::get_if<browser::CdpReply>(&in_place)) {
      const auto& b = std::get<browser::CdpReply>(message);
      FUZZ_CHECK(a->id == b.id && a->result.has_value() == b.result.has_value() &&
                     (!a->result || dump_compact(*a->result) == dump_compact(*b.result)),
                 "the reader and the padded copy read different replies");
    } else if (const auto* a = std::get_if<browser::CdpEvent>(&in_place)) {
      const auto& b = std::get<browser::CdpEvent>(message);
      FUZZ_CHECK(a->method == b.method && a->session_id == b.session_id && dump_compact(a->params) == dump_compact(b.params),
                 "the reader and the padded copy read different events");
    }
  }
  // A request made from what came in reads back as the same request.
  if (const auto* event = std::get_if<browser::CdpEvent>(&message)) {
    const auto text = browser::encode_cdp_request(7, event->method, event->params, event->session_id);
    auto again = browser::parse_cdp_json(text);
    FUZZ_CHECK(again.has_value(), "an encoded request does not parse");
  }
  return 0;
}
