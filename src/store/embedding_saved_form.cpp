/*
 * Reads the two files of a saved index and refuses them unless their contents agree with each
 * other. read_index_file turns the index file into offsets into its own bytes, and its dimension
 * and point count then go into read_graph_header, which holds the graph file's header against
 * them. Both answer a failure that names the file instead of a partly filled result. search_ef
 * stands apart and turns a point count into a search breadth.
 */
#include "store/embedding_saved_form.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "utils/saved_bytes.hpp"
#include "utils/fs.hpp"

namespace velkor::store::saved_embedding {
namespace {

// More than any embedding model has; a larger value means a damaged file.
constexpr std::uint64_t kMaxDimension = 1u << 16;
// hnswlib's link (tableint), list header (linklistsizeint) and label (labeltype) sizes.
constexpr std::size_t kLinkBytes = 4;
constexpr std::size_t kListHeaderBytes = 4;
constexpr std::size_t kLabelBytes = 8;

}  // namespace

// At 200,000 points the factor is 2 to the power 0.6, about 1.516, so 64 grows to 97.006 and
// rounds up to 98. The cap of 512 is reached at 3,200,000 points.
std::size_t search_ef(std::size_t points) {
  if (points <= kSearchEfPoints) return kSearchEf;
  const double grown =
      static_cast<double>(kSearchEf) * std::pow(static_cast<double>(points) / kSearchEfPoints, kSearchEfGrowth);
  return std::min(kMaxSearchEf, static_cast<std::size_t>(std::ceil(grown)));
}

Result<IndexFile> read_index_file(const std::filesystem::path& file) {
  auto bytes = read_file_bytes(file);
  if (!bytes) return fail(bytes.error());
  auto bad = [&](std::string_view why) {
    return fail(VelkorError::memory(fmt::format("saved embedding index {}: {}", file.string(), why)));
  };
  // Id positions are kept as 32-bit offsets, so a larger file could not be addressed by them.
  if (bytes->size() > std::numeric_limits<std::uint32_t>::max()) return bad("too large");
  IndexFile out;
  SavedReader in(*bytes);
  std::uint64_t dim = 0, count = 0;
  std::string graph_name;
  if (!in.literal(kMagic) || !in.pod(out.log_seq) || !in.text(out.log_id) || !in.pod(dim) || !in.pod(count) ||
      !in.text(graph_name)) {
    return bad("damaged header");
  }
  // The room test comes before the resizes below: each id takes at least its 4-byte length, so a
  // damaged count cannot ask for more entries than the file could hold. The name tests keep the
  // graph file in the index file's own directory.
  if (dim == 0 || dim > kMaxDimension || count == 0 || !in.room(count, sizeof(std::uint32_t)) ||
      graph_name.find('/') != std::string::npos || graph_name == ".." ||
      !graph_name.starts_with(file.filename().string())) {
    return bad("damaged header");
  }
  out.dimension = static_cast<std::size_t>(dim);
  out.id_begin.resize(count);
  out.id_size.resize(count);
  for (std::uint64_t label = 0; label < count; ++label) {
    std::string_view id;
    if (!in.text(id)) return bad("damaged id list");
    // An offset rather than a pointer, since the bytes move into the result at the end and a view
    // of them might not survive that.
    out.id_begin[label] = static_cast<std::uint32_t>(id.data() - bytes->data());
    out.id_size[label] = static_cast<std::uint32_t>(id.size());
  }
  if (!in.done()) return bad("trailing bytes");
  out.graph_file = file.parent_path() / graph_name;
  out.bytes = std::move(*bytes);
  return out;
}

Result<GraphHeader> read_graph_header(std::string_view bytes, std::uint64_t file_size,
                                      const std::filesystem::path& graph_file, std::size_t dim, std::size_t count) {
  auto bad = [&](std::string_view why) {
    return fail(VelkorError::memory(fmt::format("saved embedding graph {}: {}", graph_file.string(), why)));
  };
  GraphHeader h{};
  SavedReader in(bytes);
  if (!(in.pod(h.offset_level0) && in.pod(h.max_elements) && in.pod(h.count) && in.pod(h.size_per_element) &&
        in.pod(h.label_offset) && in.pod(h.offset_data) && in.pod(h.max_level) && in.pod(h.enter_point) &&
        in.pod(h.max_m) && in.pod(h.max_m0) && in.pod(h.m) && in.pod(h.mult) && in.pod(h.ef_construction))) {
    return bad("short header");
  }
  // With max_m0 = 32 and 384 dimensions the list takes 132 bytes, the label starts at 132 + 1536 =
  // 1668 and a record is 1676 bytes long.
  const std::size_t links0 = h.max_m0 * kLinkBytes + kListHeaderBytes;
  if (h.count != count || h.offset_level0 != 0 || h.max_m == 0 || h.max_m > 10'000 || h.max_m0 > 20'000 ||
      h.offset_data != links0 || h.label_offset != links0 + dim * sizeof(float) ||
      h.size_per_element != h.label_offset + kLabelBytes || h.max_level < 0 || h.max_level > 64 ||
      (count > 0 && h.enter_point >= count)) {
    return bad("header does not match the index");
  }
  // Every point's record and the size of its upper lists, at the least.
  if (file_size < kGraphHeaderBytes || (file_size - kGraphHeaderBytes) / (h.size_per_element + sizeof(unsigned)) < count) {
    // The size is compared with the header first so that the subtraction cannot wrap, and dividing
    // avoids a product of count and record size that could overflow.
    return bad("shorter than its points");
  }
  return h;
}

}  // namespace velkor::store::saved_embedding
