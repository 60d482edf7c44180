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

// A data frame's bytes decoded where they lie are the reader's: a frame the one pass cannot take (escapes,
// more members, data that is no base64) gives nothing there and is the reader's to read or refuse.
TEST(RelayFrames, CompactDataDecodedWhereItLiesIsWhatTheReaderReads) {
  std::string download;
  for (int i = 0; i < 20000; ++i) download += static_cast<char>((i * 131 + 7) & 0xff);
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // taken in one pass
  };
  const std::vector<Case> cases = {
      {R"({"type":"data","tunnel_id":"t1","data":"YWJj"})", "abc"},
      {R"({"type":"data","tunnel_id":"t1","data":""})", ""},
      {data_frame("t9", download), download},
      {R"({"type":"data","tunnel_id":"t1","data":"YW\u004aj"})", std::nullopt},
      {R"({"type":"data","tunnel_id":"t1","data":"YWJj","x":"YWJj"})", std::nullopt},
      {R"({"type":"data","tunnel_id":"t\"1","data":"YWJj"})", std::nullopt},
      {R"({"type":"data","tunnel_id":"t1","data":"YWJ"})", std::nullopt},
      {R"({"type":"data","tunnel_id":"t1","data":"YW"J"})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto fused = decode_compact_data(c.text);
    ASSERT_EQ(fused.has_value(), c.bytes.has_value()) << c.text.substr(0, 80);
    const auto frame = parse_tunnel_frame(c.text);
    if (!fused) continue;
    EXPECT_EQ(fused->bytes, *c.bytes);
    ASSERT_TRUE(frame && frame->type == TunnelFrame::Type::Data);
    EXPECT_EQ(fused->tunnel_id, frame->tunnel_id);
    EXPECT_EQ(session::decode_base64(frame->payload).value_or("?"), fused->bytes);
  }
  // What the one pass leaves, the reader reads as before: the escaped data and the extra member are data.
  EXPECT_EQ(parse_tunnel_frame(cases[3].text), (TunnelFrame{TunnelFrame::Type::Data, "t1", "YWJj"}));
  EXPECT_EQ(parse_tunnel_frame(cases[4].text), (TunnelFrame{TunnelFrame::Type::Data, "t1", "YWJj"}));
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
