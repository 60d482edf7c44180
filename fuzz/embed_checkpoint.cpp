// pytorch_model.bin of a downloaded model, as a whole zip archive: tensors or an error, never a read
// outside the archive's bytes.

#include "embed/checkpoint.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto tensors = velkor::embed::read_checkpoint_bytes(velkor::fuzz::as_text(data, size));
  if (!tensors) return 0;
  for (const auto& [name, t] : *tensors) {
    FUZZ_CHECK(static_cast<std::int64_t>(t.data.size()) == t.numel(), "tensor data does not match its shape");
  }
  return 0;
}
