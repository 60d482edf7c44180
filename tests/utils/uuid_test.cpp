/*
 * Draws 200 identifiers from new_uuid_v4 and checks the length, hyphen places, lower-case
 * hexadecimal digits, version and variant of each, then that no two are equal.
 */
#include "utils/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace velkor {
namespace {

TEST(NewUuidV4, LowerCaseHyphenatedVersion4AndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-') << id;
      } else {
        ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    // The variant's top bits are 10, which leaves 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace velkor
