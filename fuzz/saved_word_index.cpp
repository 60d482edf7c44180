// The word index saved beside the database, read back at start-up: whatever the file holds, the reader that
// searches it in place (with its matches, scores and ids) and the loader that makes a copy in memory of it
// answer an index or an error, never a crash or a read outside the file.
//
// Input: the file.

#include <fstream>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "store/fts_index.hpp"
#include "temp_folder.hpp"

namespace {

// Prefixes of both scripts, one that begins every word, and one no word begins.
const std::vector<std::vector<std::string>> kQueries = {{"a"}, {"data"}, {"数"}, {""}, {"data", "数"}, {"\xff"}};

template <typename Index>
void search(const Index& index) {
  for (const auto& q : kQueries) {
    const auto matches = index.match(q);
    const auto scores = index.scores(q);
    FUZZ_CHECK(scores.size() == matches.size(), "matches and scores disagree");
    const auto ids = scores.ids();
    FUZZ_CHECK(ids.size() == scores.size(), "ids and scores disagree");
    for (const auto id : ids) (void)scores.of_id(id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const auto file = fuzz::temp_folder() / "velkor.db.words";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(static_cast<bool>(out), "cannot write the input's file");
  }
  auto saved = store::SavedFtsIndex::open(file);
  if (saved) search(**saved);
  auto loaded = store::FtsIndex::load(file);
  FUZZ_CHECK(saved.has_value() == loaded.has_value(), "the two readers disagree on the file");
  if (loaded) search(*loaded->index);
  return 0;
}
