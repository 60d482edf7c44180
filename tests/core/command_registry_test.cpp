#include "core/command_registry.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velkor {
namespace {

TEST(CommandRegistry, DispatchesByNameAndTurnsFailuresIntoErrors) {
  CommandRegistry r;
  ASSERT_TRUE(r.add("echo", [](const Json& a) -> CommandResult { return a.value("text", std::string{}); }));
  ASSERT_TRUE(r.add("refuse", [](const Json&) -> CommandResult { return std::unexpected("不可以"); }));
  ASSERT_TRUE(r.add("throws", [](const Json& a) -> CommandResult { return a.at("missing"); }));
  EXPECT_FALSE(r.add("echo", [](const Json&) -> CommandResult { return nullptr; }));

  EXPECT_EQ(r.invoke("echo", Json{{"text", "hi"}}).value(), "hi");
  EXPECT_EQ(r.invoke("refuse", Json::object()).error(), "不可以");
  auto thrown = r.invoke("throws", Json::object());
  ASSERT_FALSE(thrown);
  EXPECT_NE(thrown.error().find("command 'throws' failed"), std::string::npos);
  EXPECT_EQ(r.invoke("nope", Json::object()).error(), "unknown command: nope");
  EXPECT_EQ(r.names(), (std::vector<std::string>{"echo", "refuse", "throws"}));
}

}  // namespace
}  // namespace velkor
