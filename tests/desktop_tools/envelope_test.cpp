// The executor's readers, its dispatch by exact name and the envelope every call ends in, as tables.

#include <gtest/gtest.h>

#include <limits>

#include "desktop_automation/outcome.hpp"
#include "desktop_tools/arguments.hpp"
#include "desktop_tools/envelope.hpp"
#include "desktop_tools/executor.hpp"
#include "tools/registry.hpp"

namespace velkor::desktop_tools {
namespace {

using desktop_automation::DesktopActionError;
using desktop_automation::DispatchState;

// The one message for every refused value: it starts with the key that was asked for, here x, and
// does not depend on what was wrong with the value.
const Json kError = "x 必须为有效的 32 位整数";

// The reader has three outcomes: a number, an empty optional for an absent key, and an error for a
// key whose value does not fit. The fails flag keeps the last two apart, since both rows have no
// value.
TEST(DesktopArguments, OptionalI32AcceptsOnlyIntegersOfThirtyTwoBits) {
  struct Case {
    Json arguments;
    std::optional<std::int32_t> value;
    bool fails;
  };
  // The rows sit on both sides of each limit: 2147483647 is read and 2147483648 refused,
  // -2147483648 is read and -2147483649 refused. The largest unsigned 64-bit number must not wrap
  // to -1. A float is refused even when whole, as 7.0 is, and an explicit null is an error
  // although a missing key is not.
  const std::vector<Case> cases = {
      {{{"x", 7}}, 7, false},
      {{{"x", -3}}, -3, false},
      {{{"x", 2147483647}}, 2147483647, false},
      {{{"x", -2147483648LL}}, std::numeric_limits<std::int32_t>::min(), false},
      {Json::object(), std::nullopt, false},
      {Json(nullptr), std::nullopt, false},   // arguments that are no object: every key absent
      {Json::array({1}), std::nullopt, false},
      {{{"x", 2147483648LL}}, std::nullopt, true},
      {{{"x", -2147483649LL}}, std::nullopt, true},
      {{{"x", std::numeric_limits<std::uint64_t>::max()}}, std::nullopt, true},
      {{{"x", 7.0}}, std::nullopt, true},
      {{{"x", "7"}}, std::nullopt, true},
      {{{"x", true}}, std::nullopt, true},
      {{{"x", nullptr}}, std::nullopt, true},
      {{{"x", Json::array()}}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    const auto read = optional_i32(c.arguments, "x");
    if (c.fails) {
      ASSERT_FALSE(read) << c.arguments.dump();
      EXPECT_EQ(read.error(), kError.get<std::string>());
    } else {
      // Success alone does not mean there is a number: *read is itself an optional, empty when the
      // key was absent.
      ASSERT_TRUE(read) << c.arguments.dump();
      EXPECT_EQ(*read, c.value) << c.arguments.dump();
    }
  }
}

TEST(DesktopArguments, WindowIdIsAThirtyTwoBitIdAndNothingWider) {
  struct Case {
    Json hwnd;
    std::optional<std::int32_t> id;
  };
  // Numbers up to 4294967295 are taken as a 32-bit pattern: 4294967295 has all bits set and
  // becomes -1, and 2147483648 becomes the smallest signed value. The low 32 bits of 4294967297
  // and of -4294967295 are both 1, so cutting either would address window 1.
  const std::vector<Case> cases = {
      {12, 12},
      {12.0, std::nullopt},
      {"12", std::nullopt},
      {nullptr, std::nullopt},
      // Wider than 32 bits: refused, never cut to its low bits (4294967297 is not window 1).
      {4294967297LL, std::nullopt},
      {std::numeric_limits<std::uint64_t>::max(), std::nullopt},
      {-4294967295LL, std::nullopt},
      // Both readings of one 32-bit pattern: as X11 reports it and signed.
      {4294967295LL, -1},
      {-1, -1},
      {2147483648LL, std::numeric_limits<std::int32_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(window_id(Json{{"hwnd", c.hwnd}}), c.id) << c.hwnd.dump();
  // A missing hwnd and an unusable one give the same empty answer, so a caller cannot tell them
  // apart.
  EXPECT_EQ(window_id(Json::object()), std::nullopt);
}

TEST(DesktopEnvelope, AnswersRenderByTheirShape) {
  struct Case {
    Json answer;
    std::string output;
  };
  // The rows show the order of choice for an object. A string under message, text or output is the
  // whole output, however many keys there are; a message of 3 is no string, so text is used.
  // Otherwise up to three keys become "key: value" lines, and four or more are printed as indented
  // JSON. Array elements get a line each, with null written out, and empty containers give empty
  // text.
  const std::vector<Case> cases = {
      {nullptr, ""},
      {true, "true"},
      {42, "42"},
      {1.5, "1.5"},
      {"abc", "abc"},
      {Json::array(), ""},
      {Json::array({1, "a", nullptr}), "1\na\nnull"},
      {Json::object(), ""},
      {Json{{"success", true}, {"result", {{"width", 1920}, {"height", 1080}}}},
       "success: true\nresult: {\"width\":1920,\"height\":1080}"},
      {Json{{"success", true}, {"result", "abc"}}, "success: true\nresult: abc"},
      // Only the top level is searched for a message.
      {Json{{"success", true}, {"result", {{"message", "hi"}}}}, "success: true\nresult: {\"message\":\"hi\"}"},
      {Json{{"message", 3}, {"text", "hi"}}, "hi"},
      {Json{{"output", "o"}, {"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}, "o"},
      {Json{{"a", 1}, {"b", "two"}, {"c", Json::array({3})}}, "a: 1\nb: two\nc: [3]"},
      {Json{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}, "{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3,\n  \"d\": 4\n}"},
      // "success" that is not the boolean false is no failure.
      {Json{{"success", "false"}}, "success: false"},
  };
  for (const auto& c : cases) {
    // The wrapper takes a Result, so the plain Json of each row arrives as a successful outcome.
    const auto wrapped = wrap_desktop_result(c.answer);
    ASSERT_TRUE(wrapped) << c.answer.dump();
    EXPECT_TRUE(wrapped->success);
    EXPECT_EQ(wrapped->output, c.output) << c.answer.dump();
    EXPECT_EQ(wrapped->error, std::nullopt);
    EXPECT_EQ(wrapped->exit_code, 0);
  }
}

TEST(DesktopEnvelope, FailuresBecomeErrorTexts) {
  struct Case {
    Result<Json> outcome;
    std::string error;
  };
  // A missing error or one that is no string, like 5, gives the default text, while an empty
  // string counts as given and leaves just the prefix. A reported failure and a Tool error share
  // one prefix; a DesktopError has its own.
  const std::vector<Case> cases = {
      {Json{{"success", false}}, "Tool error: 桌面操作失败"},
      {Json{{"success", false}, {"error", 5}}, "Tool error: 桌面操作失败"},
      {Json{{"success", false}, {"error", ""}}, "Tool error: "},
      {Json{{"success", false}, {"error", "窗口大小无效"}}, "Tool error: 窗口大小无效"},
      {fail(VelkorError::tool("no monitor found")), "Tool error: no monitor found"},
      {fail(VelkorError(DesktopError{"截图失败: no primary monitor"})), "Desktop error: 截图失败: no primary monitor"},
  };
  for (const auto& c : cases) {
    const auto wrapped = wrap_desktop_result(c.outcome);
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error(), c.error);
  }
}

TEST(DesktopEnvelope, EncodedErrorsAreNeverWrappedTwice) {
  const std::string unknown = R"(desktop_action_result:{"dispatch_state":"unknown","effect":"unverifiable","message":"m"})";
  const std::string partial = R"(desktop_action_result:{"dispatch_state":"partial","effect":"partial","message":"m"})";
  // The state passed in is ignored for a text that already holds a record: even with Sent, the
  // partial record comes back unchanged. Wrapping again would replace the state that was first
  // recorded.
  for (const auto state : {DispatchState::NotSent, DispatchState::Unknown, DispatchState::Partial, DispatchState::Sent}) {
    EXPECT_EQ(action_error(state, unknown), unknown);
    EXPECT_EQ(action_error(state, partial), partial);
  }
  // The other two paths that encode errors must recognise a finished record as well.
  EXPECT_EQ(native_action_error(VelkorError::tool(partial)), partial);
  EXPECT_EQ(ensure_dispatch_response(Json{{"success", false}, {"error", partial}}).error(), partial);

  struct Case {
    DispatchState state;
    std::string effect;
  };
  // The effect follows from the state alone. Sent maps to unverifiable, the same as Unknown, so a
  // reader who needs to tell them apart must look at dispatch_state.
  for (const auto& c : std::vector<Case>{{DispatchState::NotSent, "refused"},
                                         {DispatchState::Partial, "partial"},
                                         {DispatchState::Unknown, "unverifiable"},
                                         {DispatchState::Sent, "unverifiable"}}) {
    const auto record = DesktopActionError::decode(action_error(c.state, "plain"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->dispatch_state, c.state);
    EXPECT_EQ(desktop_automation::enum_name(record->effect), c.effect);
    EXPECT_EQ(record->message, "plain");
  }
  // A prefix followed by no record is a plain text and is encoded whole.
  const auto bad = DesktopActionError::decode(action_error(DispatchState::NotSent, "desktop_action_result:{oops"));
  // The beginning alone does not make a record: what follows it must decode, or the text is
  // treated as a message like any other.
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->message, "desktop_action_result:{oops");

  // A failure that gives no reason is encoded as unknown, not as not sent, with a default message.
  EXPECT_EQ(ensure_dispatch_response(Json{{"success", false}}).error(),
            R"(desktop_action_result:{"dispatch_state":"unknown","effect":"unverifiable","message":"桌面动作发送结果不明"})");
  // A successful answer passes through unchanged, without a record around it.
  EXPECT_EQ(ensure_dispatch_response(Json{{"success", true}}).value(), (Json{{"success", true}}));
  // Other kinds keep their prefix inside the record; a Tool error gives its inner text.
  EXPECT_EQ(DesktopActionError::decode(native_action_error(VelkorError::tool("t")))->message, "t");
  EXPECT_EQ(DesktopActionError::decode(native_action_error(VelkorError::io("disk")))->message, "IO error: disk");

  // Typed text whose following key failed: a second encoding carrying the first whole.
  const auto typed = after_typed_text(Json{{"success", false}, {"error", "enter"}});
  const auto outer = DesktopActionError::decode(typed.error());
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->dispatch_state, DispatchState::Partial);
  EXPECT_EQ(outer->message,
            R"(文本已输入: desktop_action_result:{"dispatch_state":"unknown","effect":"unverifiable","message":"enter"})");
  // An outcome that is already an error, unlike an answer reporting a failure, comes back
  // untouched and gets no record.
  EXPECT_EQ(after_typed_text(std::unexpected(std::string("e"))).error(), "e");
}

TEST(DesktopDispatch, NamesMatchExactlyAndInputToolsFailEncoded) {
  // An empty registry and a null client are enough, because the calls below are all refused for
  // their name or their arguments.
  const tools::ToolRegistry registry;
  const desktop::DesktopClient client(nullptr);
  // Near misses of a real name: a capital letter, a trailing space, the empty string, and names
  // from the browser and semantic tools. The message repeats the name exactly as it was given.
  for (const std::string name : {"Desktop_screenshot", "desktop_screenshot ", "", "browser_click", "desktop_targets_list"}) {
    const auto outcome = execute_desktop_tool(registry, client, name, Json::object());
    ASSERT_FALSE(outcome) << name;
    EXPECT_EQ(outcome.error(), "Unknown desktop tool: " + name);
  }
  // A non-input tool's argument error is plain; the window is read before anything else runs.
  for (const std::string name : {"desktop_window_resize", "desktop_window_move", "desktop_window_info", "desktop_window_activate"}) {
    // A wrong type, a value that is too wide and arguments that are no object all read as a
    // missing window. The same message for the move and resize tools, which also lack their other
    // arguments here, shows that hwnd is checked first.
    for (const Json& arguments : {Json::object(), Json{{"hwnd", 12.0}}, Json{{"hwnd", "12"}}, Json{{"hwnd", 4294967297LL}},
                                  Json(nullptr), Json("hwnd")}) {
      const auto outcome = execute_desktop_tool(registry, client, name, arguments);
      ASSERT_FALSE(outcome) << name << arguments.dump();
      EXPECT_EQ(outcome.error(), "hwnd is required");
    }
  }
  // Every tool of the family is built.
  for (const std::string name : {"desktop_perceive", "desktop_vision", "desktop_find_image", "desktop_find_color",
                                 "desktop_find_multi_color", "desktop_find_text", "desktop_wait_for", "desktop_mouse", "desktop_mouse_drag", "desktop_input"}) {
    EXPECT_TRUE(is_available(name)) << name;
  }
  // An input tool's refusal leaves encoded as not sent; a non-input tool's stays plain.
  const auto refused = execute_desktop_tool(registry, client, "desktop_mouse", Json{{"action", "Click"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            R"(desktop_action_result:{"dispatch_state":"not_sent","effect":"refused","message":"unknown mouse action: Click"})");
  // These answers match the errors above: desktop_mouse is an input tool and its refusal is
  // encoded, while desktop_window_resize is not and its error stayed plain.
  EXPECT_TRUE(is_input_tool("desktop_mouse"));
  EXPECT_TRUE(is_input_tool("desktop_input"));
  EXPECT_TRUE(is_input_tool("desktop_mouse_drag"));
  EXPECT_FALSE(is_input_tool("desktop_window_resize"));
}

}  // namespace
}  // namespace velkor::desktop_tools
