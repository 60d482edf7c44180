/*
 * Links only if the core library provides library_anchor(), which must return 0.
 */
#include <gtest/gtest.h>

namespace velkor::core_detail {
int library_anchor();
}

TEST(CoreLibrary, Links) { EXPECT_EQ(velkor::core_detail::library_anchor(), 0); }
