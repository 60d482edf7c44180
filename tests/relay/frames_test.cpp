// The relay's messages as read and written: tasks and their answers, TunnelFrames with strict base64, and
// the answer a task gets for each outcome of its submission.

#include <gtest/gtest.h>

#include "relay_wire/frames.hpp"
#include "relay/task_channel.hpp"
#include "relay/tunnel.hpp"
#include "session/media.hpp"

namespace velkor::relay {
namespace {

TEST(RelayFrames, ServerMessages) {
  struct Case {
    const char* text;
    std::optional<TaskMsg> expected;
  };
  const std::vector<Case> cases = {
      {R"({"type":"task","task_id":"t1","content":"hi"})", TaskMsg{"t1", "hi"}},
      {R"( {"content":"","extra":[1],"task_id":"t2","type":"task"} )", TaskMsg{"t2", ""}},
      {R"({"type":"ping"})", std::nullopt},
      {R"({"type":"task","content":"no id"})", std::nullopt},
      {R"({"type":"task","task_id":1,"content":"x"})", std::nullopt},
      {R"({"type":"task","task_id":"a","task_id":"b","content":"x"})", std::nullopt},
      {R"({"type":"task","task_id":"a","content":"x"} x)", std::nullopt},
      {"hello", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_server_msg(c.text), c.expected) << c.text;
  EXPECT_EQ(device_result("t1", "a\"b"), R"({"type":"result","task_id":"t1","content":"a\"b"})");
  EXPECT_EQ(device_error("t1", "busy"), R"({"type":"error","task_id":"t1","message":"busy"})");
}

TEST(RelayFrames, TunnelFrames) {
  using T = TunnelFrame::Type;
  struct Case {
    const char* text;
    std::optional<TunnelFrame> expected;
  };
  const std::vector<Case> cases = {
      {R"({"tunnel_id":"t1","type":"open"})", TunnelFrame{T::Open, "t1", ""}},
      {R"({"type":"data","tunnel_id":"t1","data":"YWJj","more":1})", TunnelFrame{T::Data, "t1", "YWJj"}},
      {R"({"type":"error","tunnel_id":"t1","message":"m"})", TunnelFrame{T::Error, "t1", "m"}},
      {R"({"type":"data","tunnel_id":"t1"})", std::nullopt},
      {R"({"type":"close","tunnel_id":"t1","tunnel_id":"t2"})", std::nullopt},
      {R"({"type":"ping"})", std::nullopt},
      {R"({"type":"open","tunnel_id":7})", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tunnel_frame(c.text), c.expected) << c.text;
  EXPECT_EQ(render_tunnel_frame({T::Ready, "t1", ""}), R"({"type":"ready","tunnel_id":"t1"})");
  EXPECT_EQ(data_frame("t1", "abc"), R"({"type":"data","tunnel_id":"t1","data":"YWJj"})");
  // Only canonical base64 is data: padding required, no stray bits.
  for (const char* bad : {"!!!!", "YWJ", "YWJ=", "YQ", "YR=="}) EXPECT_FALSE(session::decode_base64(bad)) << bad;
  EXPECT_EQ(session::decode_base64("").value_or("x"), "");
}

TEST(RelayFrames, TaskAnswerForEachSubmissionOutcome) {
  struct Case {
    std::expected<SubmissionView, std::string> outcome;
    TaskOutcome expected;
  };
  const std::vector<Case> cases = {
      {std::unexpected(std::string("Message cannot be empty")), std::unexpected(std::string("Message cannot be empty"))},
      {SubmissionView{.success = true, .message = "x", .rejected = true}, std::unexpected(std::string("busy"))},
      {SubmissionView{.success = false, .message = "x", .rejected = false}, std::unexpected(std::string("task failed"))},
      {SubmissionView{.success = true, .message = " \n", .rejected = false}, std::string("done")},
      {SubmissionView{.success = true, .message = "  hi ", .rejected = false}, std::string("  hi ")},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_for(c.outcome), c.expected);
}

TEST(RelayFrames, ChannelUrls) {
  EXPECT_EQ(task_url("wss://r.example//", "desktop-a&b c"), "wss://r.example/ws/device?device_id=desktop-a&b c");
  EXPECT_EQ(tunnel_url("wss://r.example/", "d", std::nullopt, 18800), "wss://r.example/ws/tunnel?device_id=d");
  EXPECT_EQ(tunnel_url("wss://r.example", "d", std::string("192.168.1.9"), std::nullopt), "wss://r.example/ws/tunnel?device_id=d");
  EXPECT_EQ(tunnel_url("wss://r.example", "d", std::string("192.168.1.9"), 18800),
            "wss://r.example/ws/tunnel?device_id=d&lan_url=http://192.168.1.9:18800");
}

}  // namespace
}  // namespace velkor::relay
