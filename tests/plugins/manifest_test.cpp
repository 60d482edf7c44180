/*
 * Checks the plugin manifest rules from single fields up to the whole document. The first tables
 * try ids, entry paths and version pairs one by one. The reader tests then pass JSON text to
 * parse_manifest and look at the error text and its position, and the last test changes one parsed
 * manifest per case and compares the message of validate_manifest word for word. Reading and
 * validating are separate steps: a manifest without an icon is read without error and is refused
 * only by validation.
 */
#include "plugins/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velkor::plugins {
namespace {

// The members are pasted in just before the closing brace, so a caller starts them with a comma;
// an empty string gives the four base fields alone.
std::string doc(std::string_view members) {
  return std::string("{\"id\":\"com.example.demo\",\"name\":\"Demo\",\"version\":\"1.0.0\",\"entry\":\"index.html\"") +
         std::string(members) + "}";
}

// The icon is added because validation refuses a manifest without one, so each case below starts
// from an accepted manifest.
PluginManifest valid() {
  auto m = parse_manifest(doc(",\"icon\":\"icon.svg\""));
  EXPECT_TRUE(m.has_value());
  return *m;
}

TEST(PluginIdRule, Table) {
  // A later label may begin with a digit or a hyphen and may end with a hyphen.
  for (const char* id : {"com.example", "a.b", "com.1example", "com.-x", "com.example-"}) {
    EXPECT_TRUE(valid_plugin_id(id)) << id;
  }
  // At least two labels are needed, the first one starts with a lower-case letter, and no label
  // may be empty.
  for (const char* id : {"example", "Com.example", "1com.example", "-com.example", "com..example", "com.example.",
                         "com.my_plugin", ""}) {
    EXPECT_FALSE(valid_plugin_id(id)) << id;
  }
}

TEST(PluginEntryPath, Table) {
  for (const char* p : {"index.html", "./index.html", "pages/index.html", "pages\\index.html"}) {
    EXPECT_TRUE(valid_entry_path(p)) << p;
  }
  for (const char* p : {"", "/index.html", "\\index.html", "a//b.html", "pages/", "a/../b.html"}) {
    EXPECT_FALSE(valid_entry_path(p)) << p;
  }
}

TEST(PluginVersions, Comparison) {
  // Parts compare as numbers, not text: 10 is above 9, and 02 equals 2.
  EXPECT_EQ(compare_versions("1.10.0", "1.9.9"), std::strong_ordering::greater);
  EXPECT_EQ(compare_versions("1.02.0", "1.2.0"), std::strong_ordering::equal);
  EXPECT_EQ(compare_versions("+1.0.0", "1.0.0"), std::strong_ordering::equal);
  EXPECT_EQ(compare_versions("0.9.9", "1.0.0"), std::strong_ordering::less);
  EXPECT_FALSE(compare_versions("1.0", "1.0.0"));
  // A part too large to be held as a number gives no ordering instead of a wrapped value.
  EXPECT_FALSE(compare_versions("99999999999999999999.0.0", "1.0.0"));
  EXPECT_FALSE(compare_versions("1.x.0", "1.0.0"));
}

TEST(PluginManifestReader, MissingDuplicateAndMistypedMembersNameTheirPlace) {
  auto missing = parse_manifest("{\"id\":\"com.a.b\",\n\"version\":\"1.0.0\"}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `name` at line 2 column 18");

  auto twice = parse_manifest(doc(",\"version\":\"1.0.0\""));
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().starts_with("duplicate field `version` at line 1 column ")) << twice.error();

  for (const char* member : {",\"sample\":null", ",\"permissions\":null", ",\"permissions\":[1]"}) {
    auto wrong = parse_manifest(doc(member));
    ASSERT_FALSE(wrong) << member;
    EXPECT_TRUE(wrong.error().starts_with("invalid type: ")) << wrong.error();
    EXPECT_NE(wrong.error().find(" at line 1 column "), std::string::npos) << wrong.error();
  }
  auto syntax = parse_manifest("{\"id\": }");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().find(" at line 1 column "), std::string::npos) << syntax.error();
  // Text after the closing brace is refused even though the object before it is complete.
  EXPECT_FALSE(parse_manifest(doc("") + " x"));

  // Unknown members are skipped whatever their shape, and null for icon or sidecar reads as
  // absent, while null for permissions is a type error above.
  auto extra = parse_manifest(doc(",\"unknown\":{\"a\":[1,2]},\"icon\":null,\"sidecar\":null"));
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_FALSE(extra->icon);
  EXPECT_FALSE(extra->sidecar);
}

TEST(PluginManifestReader, JsonFormWithoutOptionalMembers) {
  auto m = parse_manifest(doc(""));
  ASSERT_TRUE(m);
  // An absent icon is left out of the output, but permissions and sidecar are written even when
  // empty.
  EXPECT_EQ(manifest_to_json(*m).dump(),
            R"({"id":"com.example.demo","name":"Demo","version":"1.0.0","entry":"index.html","permissions":[],"sidecar":null})");
}

TEST(PluginManifestValidation, StepsInOrder) {
  struct Case {
    std::function<void(PluginManifest&)> change;
    std::string message;  // empty: accepted
  };
  // The first case breaks both id and version and expects the id's message, which pins the order
  // of the steps. In the permissions case the repeated kv passes and network is the name reported.
  const std::vector<Case> cases = {
      {[](auto& m) { m.id = "bad"; m.version = "x"; }, "插件 id 非法（需 reverse-dns 格式，如 com.author.my-plugin）: bad"},
      {[](auto& m) { m.version = "1.2"; }, "插件版本非法（需 x.y.z 三段数字）: 1.2"},
      {[](auto& m) { m.version = "+1.2.3"; }, "插件版本非法（需 x.y.z 三段数字）: +1.2.3"},
      {[](auto& m) { m.version = "01.002.3"; }, ""},
      {[](auto& m) { m.entry = "a/../b.html"; }, "插件入口路径非法（禁止 .. 逃逸）: a/../b.html"},
      {[](auto& m) { m.icon.reset(); }, "插件缺少图标：manifest 必须声明 icon（SVG，如 icon.svg）"},
      {[](auto& m) { m.icon = ""; }, "插件图标路径非法: "},
      {[](auto& m) { m.icon = "icon.svgz"; }, "插件图标必须为 SVG 格式（市场准入基础要求，如 icon.svg）: icon.svgz"},
      {[](auto& m) { m.icon = "img\\LOGO.SVG"; }, ""},
      {[](auto& m) { m.permissions = {"kv", "kv", "network", "KV"}; },
       "插件权限非法: network（v1 仅允许 kv/notify/theme.get/agent.chat/workflow.run）"},
      {[](auto& m) { m.sidecar = Json::object(); }, "v1 暂不支持 sidecar（MCP sidecar 声明 v1.1 开放）"},
      {[](auto& m) { m.sidecar = false; }, "v1 暂不支持 sidecar（MCP sidecar 声明 v1.1 开放）"},
      {[](auto& m) { m.min_host = "1.0.1"; }, "插件要求宿主最低版本 1.0.1，当前宿主 1.0.0"},
      {[](auto& m) { m.min_host = "latest"; }, "插件 minHost 版本非法: latest"},
      {[](auto& m) { m.min_host = "1.0.0"; }, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A fresh manifest per case keeps one change from leaking into the next.
    PluginManifest m = valid();
    cases[i].change(m);
    auto checked = validate_manifest(m);
    if (cases[i].message.empty()) {
      EXPECT_TRUE(checked) << i << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << i;
      EXPECT_EQ(checked.error(), cases[i].message) << i;
    }
  }
}

}  // namespace
}  // namespace velkor::plugins
