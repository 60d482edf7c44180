// The account token store's file: any text reads as a store or a refusal, never a crash, and a store
// that reads comes back the same after it is written out again.

#include "config/oauth_accounts.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::config::oauth_accounts;
  const auto store = decode_store(velkor::fuzz::as_text(data, size));
  if (store) {
    const auto again = decode_store(encode_store(*store));
    FUZZ_CHECK(again.has_value(), "a written store does not read back");
    FUZZ_CHECK(encode_store(*again) == encode_store(*store), "a store changes when written and read");
  }
  return 0;
}
