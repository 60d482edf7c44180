// Clipboard text stays pasteable after the writer returned, read back by xclip as another client would.

#include <gtest/gtest.h>

#include "desktop/clipboard.hpp"
#include "support/x_display.hpp"

namespace velkor::desktop {
namespace {

using testing::run_tool;

std::string paste(const char* target = "UTF8_STRING") {
  return run_tool("xclip", {"-o", "-selection", "clipboard", "-t", target});
}

TEST(Clipboard, TextStaysPasteableAfterTheWriterReturned) {
  testing::shared_x_display();
  ASSERT_TRUE(write_text("粘贴 paste ✓"));
  EXPECT_EQ(paste(), "粘贴 paste ✓");
  EXPECT_EQ(paste("STRING"), "粘贴 paste ✓");
  const std::string targets = paste("TARGETS");
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;

  // A megabyte travels in increments.
  std::string big;
  big.reserve(1 << 20);
  for (std::size_t i = 0; big.size() < (1u << 20); ++i) big += "line " + std::to_string(i) + " 文本\n";
  ASSERT_TRUE(write_text(big));
  EXPECT_EQ(paste(), big);

  // Writing the empty text leaves the clipboard holding empty text.
  ASSERT_TRUE(write_text(""));
  EXPECT_EQ(paste(), "");
  ASSERT_TRUE(write_text("again"));
  EXPECT_EQ(paste(), "again");
}

TEST(Clipboard, UnreachableDisplayFails) {
  testing::ScopedEnv env;
  env.set("DISPLAY", ":32767");
  auto r = write_text("x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("输入发送失败: clipboard: cannot connect to the X server")) << r.error().display();
}

}  // namespace
}  // namespace velkor::desktop
