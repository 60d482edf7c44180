#pragma once
// Reader of PyTorch checkpoints (`torch.save` of a state dict: a zip archive holding `data.pkl` and one
// entry per tensor storage). The pickle is read by a small machine that knows only what a state dict is made
// of: dictionaries, tuples, numbers, texts, the tensor-rebuild call and the storage types. Any other global
// (the way a crafted pickle runs code) is refused, and every shape, stride and offset is checked against
// the bytes of its storage.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace velkor::embed {

struct FloatTensor {
  std::vector<std::int64_t> shape;
  // Row-major values: left in place in the mapped checkpoint file (`in_file`, kept mapped by `mapping`),
  // or converted into `data` where the file holds them in another type or layout.
  std::vector<float> data;
  std::span<const float> in_file;
  std::shared_ptr<const void> mapping;
  std::span<const float> values() const { return in_file.data() != nullptr ? in_file : std::span<const float>(data); }
  std::int64_t numel() const;
};

using TensorMap = std::map<std::string, FloatTensor, std::less<>>;

// The state dict's floating-point tensors by name; integer tensors (position-id buffers) are left out.
// The file is mapped, and float tensors stored whole and uncompressed stay in place in it: nothing is read
// before it is used, and what is read stays page cache the system can take back. The mapping lives as long
// as any tensor that points into it (a file replaced by rename meanwhile is no harm; one cut short in place
// would be).
[[nodiscard]] Result<TensorMap> read_checkpoint(const std::filesystem::path& path);
// The same from the bytes of a checkpoint file.
[[nodiscard]] Result<TensorMap> read_checkpoint_bytes(std::string_view bytes);

// The pickle alone, with storages looked up by key through `storage` (the raw little-endian bytes, or an
// error). Exposed for the fuzz target.
struct StorageSource {
  virtual ~StorageSource() = default;
  [[nodiscard]] virtual Result<std::string> storage_bytes(std::string_view key) = 0;
  // The storage's first `count` floats (little-endian) into `out`, which is sized only once the storage is
  // known to hold them (an error when it is shorter). The default copies from storage_bytes; a source that
  // can read in place overrides it.
  [[nodiscard]] virtual Status read_floats(std::string_view key, std::size_t count, std::vector<float>& out);
  // The storage's bytes where they already lie in memory that `owner` keeps alive; none by default.
  struct InPlace {
    std::span<const char> bytes;
    std::shared_ptr<const void> owner;
  };
  [[nodiscard]] virtual std::optional<InPlace> in_place(std::string_view /*key*/) { return std::nullopt; }
};
[[nodiscard]] Result<TensorMap> read_state_dict_pickle(std::string_view pickle, StorageSource& storage);

}  // namespace velkor::embed
