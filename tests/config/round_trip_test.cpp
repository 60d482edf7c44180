// Whatever the tree writer produces reads again as the same registry: over every valid fixture, and
// through the edit path that rewrites a real file.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/temp_env.hpp"
#include "config/config_tree.hpp"
#include "config/model_registry.hpp"
#include "config/model_transport.hpp"

namespace velkor::config {
namespace {

namespace fs = std::filesystem;
using velkor::testing::fixture;
using velkor::testing::read_file;
using velkor::testing::TempDir;

std::vector<fs::path> valid_fixtures() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(fixture("config/valid"))) {
    if (e.path().extension() == ".toml") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

ModelRegistry without_path(ModelRegistry r) {
  r.config_path.reset();
  return r;
}

TEST(RoundTrip, EncodedTreeReadsAsTheSameRegistry) {
  TempDir dir;
  const auto files = valid_fixtures();
  ASSERT_GE(files.size(), 5u);
  for (const auto& file : files) {
    auto original = ModelRegistry::from_toml(file.string());
    ASSERT_TRUE(original) << file.filename() << ": " << original.error().to_string();

    auto tree = parse_config_text(read_file(file));
    ASSERT_TRUE(tree) << file.filename();
    const std::string encoded = encode_config_tree(*tree);
    const fs::path copy = dir.write(file.filename(), encoded);
    auto reread = ModelRegistry::from_toml(copy.string());
    ASSERT_TRUE(reread) << file.filename() << ": " << reread.error().to_string() << "\n" << encoded;
    EXPECT_EQ(without_path(*reread), without_path(*original)) << file.filename() << "\n" << encoded;

    // Writing is stable: a second pass gives the same text.
    auto again = parse_config_text(encoded);
    ASSERT_TRUE(again);
    EXPECT_EQ(encode_config_tree(*again), encoded) << file.filename();
  }
}

// What the reader takes, the writer can write back: a dotted key 255 parts deep inside an inline table
// read fine but was written as inline tables deeper than the reader takes, so no editor could save the
// file. The reader refuses trees nested past the limit; at the limit they go round.
TEST(RoundTrip, TheReaderRefusesNestingTheWriterCannotWrite) {
  const auto dotted = [](std::size_t parts) {
    std::string key = "k";
    for (std::size_t i = 1; i < parts; ++i) key += ".k";
    return key;
  };
  constexpr const char* kTooDeep = "more than the 128 the file can be written back with";
  struct Case {
    const char* name;
    std::string text;
    const char* refusal;  // nullptr: read, and written back
  };
  const Case cases[] = {
      {"inline at the limit", "a = { " + dotted(126) + " = 1 }\n", nullptr},
      {"inline 255 parts deep", "a = { " + dotted(255) + " = 1 }\n", kTooDeep},
      {"dotted at the limit", dotted(128) + " = 1\n", nullptr},
      {"dotted past the limit", dotted(129) + " = 1\n", kTooDeep},
      {"dotted in a header", "[" + dotted(200) + "]\nx = 1\n", kTooDeep},
      {"floats and strings hold no level", "x = [" + [] {
         std::string items;
         for (int i = 0; i < 300; ++i) items += "1.5, \"a.b.c\", ";
         return items;
       }() + "]\n# a.b.c.d\n", nullptr},
      // toml++ overflows its stack on this one: the text is refused before it is handed over.
      {"a key of 100,000 parts", dotted(100'000) + " = 1\n", "more than 256 levels deep"},
      {"deep inside nested inline tables", "a = { b = { c = { " + dotted(300) + " = 1 } } }\n", "more than 256 levels deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = parse_config_text(c.text);
    ASSERT_EQ(tree.has_value(), c.refusal == nullptr) << (tree ? "" : tree.error().to_string());
    if (c.refusal != nullptr) {
      EXPECT_NE(tree.error().to_string().find(c.refusal), std::string::npos) << tree.error().to_string();
      continue;
    }
    auto encoded = encode_config_tree_checked(*tree);
    ASSERT_TRUE(encoded) << encoded.error().to_string();
  }
}

TEST(RoundTrip, TransportEditChangesOnlyThatModel) {
  const ConfigLocation where;
  TempDir dir;
  for (const auto& file : valid_fixtures()) {
    auto original = ModelRegistry::from_toml(file.string());
    ASSERT_TRUE(original);
    if (original->providers.empty()) continue;
    const fs::path copy = dir.write(file.filename(), read_file(file));
    // The last segment: in inline_arrays.toml the first one is written as an array, which edits pass over.
    const ProviderConfig& target = original->providers.back();
    if (target.models.empty()) continue;
    auto set = set_model_transport(where, copy, target.name, target.models[0].id, TransportKind::Anthropic);
    ASSERT_TRUE(set) << file.filename() << ": " << set.error();

    auto edited = ModelRegistry::from_toml(copy.string());
    ASSERT_TRUE(edited) << file.filename() << ": " << edited.error().to_string();
    ModelRegistry expected = without_path(*original);
    expected.providers.back().models[0].transport = TransportKind::Anthropic;
    EXPECT_EQ(without_path(*edited), expected) << file.filename();
  }
}

}  // namespace
}  // namespace velkor::config
