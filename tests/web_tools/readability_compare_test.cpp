// The readable-content extractor against Mozilla's Readability (tests/npm/readability) over saved pages: the
// two should agree on the text a reader came for, and the figures are printed for each page.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>

#include <fmt/format.h>

#include "support/temp_env.hpp"
#include "utils/json.hpp"
#include "utils/process.hpp"
#include "web_tools/readable.hpp"
#include "web_tools/search_text.hpp"

namespace velkor::web {
namespace {

using namespace std::chrono_literals;

// The text as a bag of the ranking's words (ASCII words lower-cased, other letters one by one).
std::map<std::string, int> word_bag(std::string_view text) {
  // Counts are kept, not just the set of words, so a paragraph that is missing or taken twice
  // moves the figures even when its words occur elsewhere on the page.
  std::map<std::string, int> bag;
  for (auto& word : tokenize(text)) ++bag[std::move(word)];
  return bag;
}

// The size of the overlap of two bags: a word counts as often as the bag that has fewer of it.
// {a:3, b:1} and {a:2, c:5} share 2. The result never exceeds either total, which keeps recall and
// precision at 1 or below.
int shared(const std::map<std::string, int>& a, const std::map<std::string, int>& b) {
  int n = 0;
  for (const auto& [w, count] : a) {
    if (auto it = b.find(w); it != b.end()) n += std::min(count, it->second);
  }
  return n;
}

int total(const std::map<std::string, int>& bag) {
  int n = 0;
  for (const auto& [w, count] : bag) n += count;
  return n;
}

TEST(ReadabilityComparison, TheExtractedTextOverlapsReadabilitysOnSavedPages) {
  const auto peer = velkor::testing::source_dir() / "tests/npm/readability";
  ASSERT_TRUE(std::filesystem::exists(peer / "node_modules/@mozilla/readability"))
      << "run scripts/install-deps.sh: the npm packages of " << peer << " are missing";
  const auto pages = velkor::testing::fixture("web/pages");
  std::vector<std::string> args = {(peer / "readable.mjs").string()};
  for (const auto& entry : std::filesystem::directory_iterator(pages)) args.push_back(entry.path().string());
  // The script itself is the first argument, so more than 3 means at least three saved pages were
  // found.
  ASSERT_GT(args.size(), 3u);
  auto run = run_capture("node", args, 120s);
  ASSERT_TRUE(run) << run.error().to_string();
  ASSERT_TRUE(run->status.success()) << run->err;
  const Json reference = Json::parse(run->out);

  for (const auto& [file, text] : reference.items()) {
    const std::string ours = extract_readable(velkor::testing::read_file(pages / file), 30000);
    const auto ours_bag = word_bag(ours);
    const auto their_bag = word_bag(text.get<std::string>());
    const int common = shared(ours_bag, their_bag);
    // The 1 avoids a division by zero. An empty text shares no words, so its share is 0 and the
    // page fails the limits below.
    const double recall = static_cast<double>(common) / std::max(1, total(their_bag));
    const double precision = static_cast<double>(common) / std::max(1, total(ours_bag));
    std::cout << fmt::format("[readability] {}: {} of Readability's {} words found ({:.1f}%), {:.1f}% of ours in "
                             "theirs ({} words)\n",
                             file, common, total(their_bag), recall * 100, precision * 100, total(ours_bag));
    // The two limits bound the length from both sides: of 1000 reference words at least 900 must
    // be found, and with just those 900 the extracted text may have at most 1058 words before
    // precision drops under 0.85.
    EXPECT_GE(recall, 0.9) << file << "\nours:\n" << ours << "\nreadability:\n" << text.get<std::string>();
    EXPECT_GE(precision, 0.85) << file << "\nours:\n" << ours << "\nreadability:\n" << text.get<std::string>();
  }
}

}  // namespace
}  // namespace velkor::web
