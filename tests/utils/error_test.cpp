/*
 * Pins the exact text users see for errors and the way family errors travel inside the common
 * wrapper. A desktop, agent, LLM or store error converts implicitly into the wrapper, which puts
 * the family's prefix before the error's own message. From the wrapper, a kind tells the family
 * and a pointer accessor gives the typed error back, so details such as an HTTP status survive the
 * conversion. The remaining tests cover I/O errors built from exceptions and the ownership of
 * message text.
 */
#include "utils/error.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace velkor {
namespace {

TEST(VelkorErrorText, EveryKindShowsItsPrefixAndPayload) {
  struct Case {
    VelkorError error;
    const char* text;
  };
  // Each row is converted to the wrapper as the table is built, so the implicit conversions are
  // tested along with the texts. For example api(429, "slow down") yields "API error 429: slow
  // down", and the wrapper adds "LLM error: " in front.
  const Case cases[] = {
      {DesktopError{"no display"}, "Desktop error: no display"},
      {AgentError::not_found("workflow", "wf-1"), "Agent error: Not found: workflow 'wf-1'"},
      {AgentError::missing_dependency("ffmpeg"), "Agent error: Missing dependency: ffmpeg"},
      {AgentError::workflow_validation("bad"), "Agent error: Workflow validation failed: bad"},
      {AgentError::workflow_failed("daily", "boom"), "Agent error: Workflow 'daily' failed: boom"},
      {AgentError::safety_halt(3), "Agent error: Safety halt after 3 consecutive failures"},
      {AgentError::ambiguous_id("ab", 2), "Agent error: Ambiguous id 'ab' matches 2 items"},
      {AgentError::cancelled(), "Agent error: Cancelled"},
      {AgentError::model_switch("x"), "Agent error: Model switch failed: x"},
      {AgentError::scheduling_conflict("x"), "Agent error: Scheduling conflict: x"},
      {VelkorError::agent("plain"), "Agent error: plain"},
      {LLMError::cancelled(), "LLM error: Request cancelled by user"},
      {LLMError::api(429, "slow down"), "LLM error: API error 429: slow down"},
      {LLMError::request("r"), "LLM error: Request failed: r"},
      {LLMError::model_not_found("m"), "LLM error: Model not found: 'm'"},
      {LLMError::retry_exhausted("r"), "LLM error: Retry loop exhausted: r"},
      {LLMError::stream("s"), "LLM error: Stream error: s"},
      {LLMError::client_build("c"), "LLM error: Failed to build HTTP client: c"},
      {LLMError::response_body("b"), "LLM error: Failed to read response body: b"},
      {VelkorError::llm("plain"), "LLM error: plain"},
      {VelkorError::memory("m"), "Memory error: m"},
      {VelkorError::tool("t"), "Tool error: t"},
      {VelkorError::config("c"), "Config error: c"},
      {VelkorError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "IO error: No such file or directory"},
      {VelkorError::json("parse error at line 1"), "JSON error: parse error at line 1"},
      {StoreError::connection("c"), "Store error: Database connection failed: c"},
      {StoreError::query("q"), "Store error: Query failed: q"},
      {StoreError::migration("m"), "Store error: Migration failed: m"},
      {StoreError::serialization("s"), "Store error: Serialization error: s"},
      {StoreError::other("disk I/O error"), "Store error: disk I/O error"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(VelkorErrorText, FamiliesReachableFromTheWrapper) {
  VelkorError e = LLMError::api(503, "down");
  ASSERT_EQ(e.kind(), VelkorError::Kind::LLM);
  ASSERT_NE(e.llm_error(), nullptr);
  EXPECT_EQ(e.llm_error()->status(), 503);
  // Asking for a family the wrapper does not hold gives null, so callers must check the pointer or
  // the kind before using it.
  EXPECT_EQ(e.agent_error(), nullptr);
}

TEST(VelkorErrorText, ConversionsIntoTheWrapper) {
  std::filesystem::filesystem_error fs_error("remove", "/tmp/x",
                                             std::make_error_code(std::errc::permission_denied));
  // Just the error code's message is kept: neither the operation "remove" nor the path /tmp/x
  // appears in the text.
  VelkorError io = VelkorError::io(fs_error);
  EXPECT_EQ(io.kind(), VelkorError::Kind::IO);
  EXPECT_EQ(io.to_string(), "IO error: Permission denied");

  VelkorError desktop = DesktopError{"capture failed"};
  EXPECT_EQ(desktop.kind(), VelkorError::Kind::Desktop);
  ASSERT_NE(desktop.desktop_error(), nullptr);

  // The Other kinds keep a copy of the message and show it alone after the prefix.
  std::string message = "x";
  VelkorError agent = VelkorError::agent(message);
  // Changing the source string afterwards would show through if the error merely referred to it.
  message = "changed";
  EXPECT_EQ(agent.to_string(), "Agent error: x");
  EXPECT_EQ(agent.agent_error()->kind(), AgentError::Kind::Other);
}

}  // namespace
}  // namespace velkor
