// A window that can call commands keeps its own pages: links and forms never take it elsewhere.

#include <gtest/gtest.h>

#include "src/window/app_protocol.hpp"

namespace velkor::shell::window {
namespace {

TEST(NavigationPolicy, LinksAndFormsStayOnTheAppOrigin) {
  struct Case {
    const char* uri;
    NavigationCause cause;
    bool allowed;
  };
  const Case cases[] = {
      {"velkor://app/index.html", NavigationCause::LinkClicked, true},
      {"velkor://app/hud.html", NavigationCause::FormSubmitted, true},
      {"https://example.com/", NavigationCause::LinkClicked, false},
      {"javascript:alert(1)", NavigationCause::LinkClicked, false},
      {"file:///etc/passwd", NavigationCause::LinkClicked, false},
      {"velkor://app.evil/index.html", NavigationCause::LinkClicked, false},
      {"velkor://appx/index.html", NavigationCause::FormSubmitted, false},
      {"http://127.0.0.1:9/", NavigationCause::FormSubmitted, false},
      // The program itself (and a test driver acting for it) may load any page.
      {"http://127.0.0.1:9/", NavigationCause::Program, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allows_navigation(c.uri, c.cause), c.allowed) << c.uri;
  }
}

}  // namespace
}  // namespace velkor::shell::window
