// Which way the web views draw, and the environment the program and its web processes start with.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "src/window/render_policy.hpp"
#include "support/temp_env.hpp"

namespace velkor::shell::window {
namespace {

// A recognised word decides alone, whatever the machine has: "0" without a render node gives
// Software, not NoGpu. Case and surrounding whitespace do not count, so " ON\n" reads as on. Text
// that is no whole known word, such as "" or "neverever", counts as unset, and the render node
// then picks Gpu or NoGpu.
TEST(RenderPolicy, TheUsersChoiceWinsAndTheMachineDecidesOtherwise) {
  struct Case {
    std::optional<std::string_view> forced;
    bool render_node;
    Rendering want;
  };
  const Case cases[] = {
      {std::nullopt, false, Rendering::NoGpu},   {std::nullopt, true, Rendering::Gpu},
      {"always", false, Rendering::Gpu},         {" ON\n", false, Rendering::Gpu},
      {"1", false, Rendering::Gpu},              {"never", true, Rendering::Software},
      {"Off", true, Rendering::Software},        {"0", false, Rendering::Software},
      {"", true, Rendering::Gpu},                {"sometimes", false, Rendering::NoGpu},
      {"neverever", true, Rendering::Gpu},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_rendering(c.forced, c.render_node), c.want)
        << (c.forced ? std::string(*c.forced) : "<unset>") << " render node " << c.render_node;
  }
}

TEST(RenderPolicy, OnlyARenderNodeCountsAsAGpu) {
  velkor::testing::TempDir dri;
  // A folder that does not exist is an answer of no, not an error.
  EXPECT_FALSE(has_render_node(dri / "missing"));
  dri.write("card0", "");
  EXPECT_FALSE(has_render_node(dri.path()));
  // Added beside card0, so the answer changes through this entry alone.
  dri.write("renderD128", "");
  EXPECT_TRUE(has_render_node(dri.path()));
}

// Keeps unset (nullopt) apart from set but empty, and copies the text because a later change to
// the environment may invalidate getenv's pointer.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// The program's EGL is hidden only until the views are realized; the web processes start after that and
// must see the user's environment again, or they abort for want of an EGL display.
TEST(RenderPolicy, WithoutAGpuEglIsHiddenFromTheProgramOnlyUntilTheViewsExist) {
  for (const Rendering rendering : {Rendering::NoGpu, Rendering::Software}) {
    velkor::testing::ScopedEnv scoped;
    // Both start unset, since a value already there would be kept and hide what the call sets.
    scoped.set("GDK_GL", std::nullopt);
    scoped.set("__EGL_VENDOR_LIBRARY_FILENAMES", std::nullopt);
    prepare_rendering_environment(rendering);
    EXPECT_EQ(env_value("GDK_GL"), "disable");
    EXPECT_EQ(env_value("__EGL_VENDOR_LIBRARY_FILENAMES"), "/dev/null");
    restore_child_environment();
    EXPECT_EQ(env_value("__EGL_VENDOR_LIBRARY_FILENAMES"), std::nullopt);
    // A second restore changes nothing: the variable stays unset and the hiding value does not
    // come back.
    restore_child_environment();
    EXPECT_EQ(env_value("__EGL_VENDOR_LIBRARY_FILENAMES"), std::nullopt);
  }
}

TEST(RenderPolicy, TheUsersOwnSettingsAreKept) {
  velkor::testing::ScopedEnv scoped;
  scoped.set("GDK_GL", "always");
  scoped.set("__EGL_VENDOR_LIBRARY_FILENAMES", "/etc/my_vendor.json");
  // The values are read only after both calls, so this pins the end state, not what EGL's variable
  // holds in between.
  prepare_rendering_environment(Rendering::NoGpu);
  restore_child_environment();
  EXPECT_EQ(env_value("GDK_GL"), "always");
  EXPECT_EQ(env_value("__EGL_VENDOR_LIBRARY_FILENAMES"), "/etc/my_vendor.json");

  scoped.set("GDK_GL", std::nullopt);
  scoped.set("__EGL_VENDOR_LIBRARY_FILENAMES", std::nullopt);
  // With a GPU nothing is set in the first place; no restore runs before the checks.
  prepare_rendering_environment(Rendering::Gpu);
  EXPECT_EQ(env_value("GDK_GL"), std::nullopt);
  EXPECT_EQ(env_value("__EGL_VENDOR_LIBRARY_FILENAMES"), std::nullopt);
}

}  // namespace
}  // namespace velkor::shell::window
