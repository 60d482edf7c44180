// The state-dict pickle inside a checkpoint, with every storage served as the same bytes: the reader
// accepts only dictionaries of rebuilt tensors and keeps every tensor inside its storage.

#include <string>

#include "embed/checkpoint.hpp"
#include "fuzz_check.hpp"

namespace {

class FixedStorage final : public velkor::embed::StorageSource {
 public:
  velkor::Result<std::string> storage_bytes(std::string_view) override { return std::string(64, '\x3f'); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FixedStorage storage;
  auto tensors = velkor::embed::read_state_dict_pickle(velkor::fuzz::as_text(data, size), storage);
  if (!tensors) return 0;
  for (const auto& [name, t] : *tensors) {
    FUZZ_CHECK(static_cast<std::int64_t>(t.data.size()) == t.numel(), "tensor data does not match its shape");
  }
  return 0;
}
