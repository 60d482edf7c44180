#pragma once
// Reader of PyTorch checkpoints (`torch.save` of a state dict: a zip archive holding `data.pkl` and one
// entry per tensor storage). The pickle is read by a small machine that knows only what a state dict is made
// of: dictionaries, tuples, numbers, texts, the tensor-rebuild call and the storage types. Any other global
// (the way a crafted pickle runs code) is refused, and every shape, stride and offset is checked against
// the bytes of its storage.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace velkor::embed {

struct FloatTensor {
  std::vector<std::int64_t> shape;
  std::vector<float> data;  // row-major

  std::int64_t numel() const;
};

using TensorMap = std::map<std::string, FloatTensor, std::less<>>;

// The state dict's floating-point tensors by name; integer tensors (position-id buffers) are left out.
[[nodiscard]] Result<TensorMap> read_checkpoint(const std::filesystem::path& path);
// The same from the bytes of a checkpoint file.
[[nodiscard]] Result<TensorMap> read_checkpoint_bytes(std::string_view bytes);

// The pickle alone, with storages looked up by key through `storage` (the raw little-endian bytes, or an
// error). Exposed for the fuzz target.
struct StorageSource {
  virtual ~StorageSource() = default;
  [[nodiscard]] virtual Result<std::string> storage_bytes(std::string_view key) = 0;
};
[[nodiscard]] Result<TensorMap> read_state_dict_pickle(std::string_view pickle, StorageSource& storage);

}  // namespace velkor::embed
