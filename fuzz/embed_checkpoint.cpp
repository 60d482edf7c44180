// pytorch_model.bin of a downloaded model, as a whole zip archive: tensors or an error, never a read
// outside the archive's bytes. Read both from memory and as a mapped file (where tensors stay in place).

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "embed/checkpoint.hpp"
#include "fuzz_check.hpp"

namespace {

void check(const velkor::Result<velkor::embed::TensorMap>& tensors) {
  if (!tensors) return;
  for (const auto& [name, t] : *tensors) {
    FUZZ_CHECK(static_cast<std::int64_t>(t.values().size()) == t.numel(), "tensor data does not match its shape");
    volatile float sink = 0;
    for (float v : t.values()) sink = sink + v;  // every value must be readable
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(velkor::embed::read_checkpoint_bytes(velkor::fuzz::as_text(data, size)));
  const int fd = ::memfd_create("checkpoint", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) == static_cast<ssize_t>(size)) {
    check(velkor::embed::read_checkpoint("/proc/self/fd/" + std::to_string(fd)));
  }
  ::close(fd);
  return 0;
}
