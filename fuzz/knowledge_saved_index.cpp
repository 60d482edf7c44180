// knowledge_index.bin: whatever the file holds, the reader answers an index or an error, never a crash or a
// read outside the input; an index it accepts answers searches, and is written back as bytes that read as
// the same documents and answer alike. The bodies' sum is made to match what the input holds where the
// bodies would be, as a hostile file would, so that bodies of any bytes reach the searches.

#include <xxhash.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "knowledge/word_index.hpp"

namespace {

using namespace velkor::knowledge;

const std::vector<QueryRequest> kQueries = {
    {"a", {}, 10}, {"alpha", {}, 3}, {"知识", {}, 10}, {"alpha beta", {}, 10}, {" ", {}, 5}, {"", {"t"}, 10}, {"-", {}, 2}};

std::vector<std::string> answers(const WordIndex& index) {
  std::vector<std::string> out;
  for (const auto& q : kQueries) {
    for (const auto& hit : index.search(q)) out.push_back(hit.rel_path + "=" + std::to_string(hit.score));
    out.push_back("|");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(velkor::fuzz::as_text(data, size));
  constexpr std::size_t kBodiesAt = 28, kSumAt = 36;  // in the header
  if (bytes.size() >= kSumAt + 8) {
    std::uint64_t bodies_at = 0;
    std::memcpy(&bodies_at, bytes.data() + kBodiesAt, sizeof bodies_at);
    if (bodies_at <= bytes.size()) {
      const std::uint64_t sum = XXH3_64bits(bytes.data() + bodies_at, bytes.size() - bodies_at);
      std::memcpy(bytes.data() + kSumAt, &sum, sizeof sum);
    }
  }
  auto saved = WordIndex::decode(std::move(bytes));
  if (!saved) return 0;
  FileMap files = std::move(saved->files);
  saved->index.bind(files);
  const auto first = answers(saved->index);
  auto again = WordIndex::decode(saved->index.encode(saved->indexed_at));
  FUZZ_CHECK(again.has_value(), "a written index does not read back");
  FUZZ_CHECK(again->files == files, "the documents changed on the way back");
  FileMap kept = std::move(again->files);
  again->index.bind(kept);
  FUZZ_CHECK(answers(again->index) == first, "the answers changed on the way back");
  return 0;
}
