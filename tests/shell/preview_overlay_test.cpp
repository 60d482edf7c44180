#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "src/preview_protocol.hpp"
#include "support/temp_env.hpp"
#include "utils/process.hpp"

namespace velkor::shell::preview {
namespace {

using namespace std::chrono_literals;

// A previewed page in a frame of a parent page, the overlay put in as the scheme puts it.
constexpr std::string_view kChild = R"(<!doctype html><html><head><title>child</title></head>
<body style="margin:0;min-height:100vh">
<a id="link" href="#jumped" style="display:block;width:300px" onclick="window.clicked=(window.clicked||0)+1">link</a>
<div id="main" style="width:300px;height:100px;background:#eee">main</div>
<div id="1st" class="a b c" style="width:300px;height:60px">first</div>
<p id="p1" style="width:300px">one</p><p id="p2" style="width:300px">two</p><p id="p3" style="width:300px">three</p>
</body></html>)";

constexpr std::string_view kParent = R"(<!doctype html><html><body style="margin:0">
<iframe id="f" src="child.html" style="width:800px;height:600px;border:0"></iframe>
<script>
window.got = [];
addEventListener("message", function (e) {
  if (e.source === document.getElementById("f").contentWindow) window.got.push(e.data);
});
</script></body></html>)";

// The overlay in a real browser: marking, regions, selectors, renumbering, the commands and who may send
// them (the script prints one line per check).
TEST(PreviewOverlay, MarksRegionsAndCommandsBehaveInARealBrowser) {
  const std::filesystem::path source(VELKOR_SOURCE_DIR);
  const auto peer = source / "tests/npm/playwright-peer";
  ASSERT_TRUE(std::filesystem::exists(peer / "node_modules/playwright-core")) << "run npm ci in " << peer;
  velkor::testing::TempDir dir;
  dir.write("child.html", inject_annotation_overlay(kChild));
  const auto parent = dir.write("parent.html", kParent);
  auto ran = run_capture("node", {(source / "tests/shell/preview_overlay_page.mjs").string(), peer.string(), parent.string()},
                         180s);
  ASSERT_TRUE(ran.has_value()) << ran.error().to_string();
  std::istringstream lines(ran->out);
  int passed = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("ok ")) ++passed;
    else ADD_FAILURE() << line;
  }
  EXPECT_TRUE(ran->status.success()) << ran->err;
  EXPECT_EQ(passed, 14) << ran->out;
}

}  // namespace
}  // namespace velkor::shell::preview
