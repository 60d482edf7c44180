// A program whose whole run is split into shards reads its shard from the environment before its first test.
// Children its tests start of the program itself (a test run again where no other test ran before it) inherit
// that environment, and would run only the shard's share of what their own filter names, often nothing. Once
// the shard is chosen, the variables go.

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

class ShardChosen final : public ::testing::Environment {
 public:
  void SetUp() override {
    ::unsetenv("GTEST_TOTAL_SHARDS");
    ::unsetenv("GTEST_SHARD_INDEX");
  }
};

[[maybe_unused]] ::testing::Environment* const kShardChosen = ::testing::AddGlobalTestEnvironment(new ShardChosen);

}  // namespace
