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
