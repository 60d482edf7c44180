#include "core/command_registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/test_commands.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/cancel.hpp"
#include "utils/channel.hpp"
#include "utils/runtime.hpp"

namespace velkor {
namespace {

using testing::test_command;

TEST(CommandRegistry, DispatchesByNameAndTurnsFailuresIntoErrors) {
  CommandRegistry r;
  ASSERT_TRUE(
      r.add(test_command("echo"), [](const Json& a) -> CommandResult { return a.value("text", std::string{}); }));
  ASSERT_TRUE(r.add(test_command("refuse"), [](const Json&) -> CommandResult { return std::unexpected("不可以"); }));
  ASSERT_TRUE(r.add(test_command("throws"), [](const Json& a) -> CommandResult { return a.at("missing"); }));
  EXPECT_FALSE(r.add(test_command("echo"), [](const Json&) -> CommandResult { return nullptr; }));

  EXPECT_EQ(r.invoke("echo", Json{{"text", "hi"}}).value(), "hi");
  EXPECT_EQ(r.invoke("refuse", Json::object()).error(), "不可以");
  auto thrown = r.invoke("throws", Json::object());
  ASSERT_FALSE(thrown);
  EXPECT_NE(thrown.error().find("command 'throws' failed"), std::string::npos);
  EXPECT_EQ(r.invoke("nope", Json::object()).error(), "unknown command: nope");
  EXPECT_EQ(r.names(), (std::vector<std::string>{"echo", "refuse", "throws"}));
}

struct EditArgs {
  std::string workflow_id;
  std::uint8_t depth = 0;
  std::optional<std::string> send_id;
  std::vector<std::string> tags;
  static constexpr auto kArgs =
      std::tuple{command_arg("workflowId", &EditArgs::workflow_id), command_arg("depth", &EditArgs::depth),
                 command_arg("sendId", &EditArgs::send_id), command_arg("tags", &EditArgs::tags)};
};

struct EditAnswer {
  std::string summary;
  std::optional<std::string> send_id;
};
void to_json(Json& j, const EditAnswer& a) {
  j = Json{{"summary", a.summary}, {"sendId", a.send_id ? Json(*a.send_id) : Json(nullptr)}};
}

std::expected<EditAnswer, std::string> edit(EditArgs a) {
  if (a.workflow_id == "refused") return std::unexpected("工作流不存在");
  std::string tags;
  for (const auto& t : a.tags) tags += t + ";";
  return EditAnswer{a.workflow_id + "/" + std::to_string(a.depth) + "/" + tags, a.send_id};
}

CommandRegistry typed_registry() {
  CommandRegistry r;
  EXPECT_TRUE(r.add_typed<EditArgs>(test_command<EditArgs>("wf_edit"), &edit));
  EXPECT_TRUE(r.add_typed<NoArgs>(test_command<NoArgs>("ping_app"), [](NoArgs) { return std::string("pong"); }));
  EXPECT_FALSE(r.add_typed<NoArgs>(test_command<NoArgs>("wf_edit"), [](NoArgs) {})) << "a name registers once";
  return r;
}

TEST(TypedCommands, DecodesCamelCaseArgumentsInOrderAndAnswersFixedTexts) {
  const CommandRegistry r = typed_registry();
  auto invalid = [](std::string key, std::string reason) {
    return "invalid args `" + key + "` for command `wf_edit`: " + reason;
  };
  struct Case {
    const char* name;
    CommandPayload payload;
    CommandResult answer;
  };
  const Case cases[] = {
      {"all present, extra keys ignored",
       Json{{"workflowId", "w1"}, {"depth", 3}, {"sendId", "s9"}, {"tags", {"a", "b"}}, {"unknown", 1}},
       Json{{"summary", "w1/3/a;b;"}, {"sendId", "s9"}}},
      {"optional absent", Json{{"workflowId", "w"}, {"depth", 0}, {"tags", Json::array()}},
       Json{{"summary", "w/0/"}, {"sendId", nullptr}}},
      {"optional null is absent", Json{{"workflowId", "w"}, {"depth", 255}, {"sendId", nullptr}, {"tags", Json::array()}},
       Json{{"summary", "w/255/"}, {"sendId", nullptr}}},
      {"empty object: the first key in order", Json::object(),
       std::unexpected(invalid("workflowId", "command wf_edit missing required key workflowId"))},
      {"a later key missing", Json{{"workflowId", "w"}, {"tags", Json::array()}},
       std::unexpected(invalid("depth", "command wf_edit missing required key depth"))},
      {"snake_case is not the key", Json{{"workflow_id", "w"}, {"depth", 1}, {"tags", Json::array()}},
       std::unexpected(invalid("workflowId", "command wf_edit missing required key workflowId"))},
      {"the first failure wins", Json{{"depth", "deep"}},
       std::unexpected(invalid("workflowId", "command wf_edit missing required key workflowId"))},
      {"not an object", Json::array({"w"}),
       std::unexpected(invalid("workflowId", "command wf_edit missing required key workflowId"))},
      {"wrong type", Json{{"workflowId", 5}},
       std::unexpected(invalid("workflowId", "invalid type: integer `5`, expected a string"))},
      {"required null", Json{{"workflowId", nullptr}},
       std::unexpected(invalid("workflowId", "invalid type: null, expected a string"))},
      {"number out of range", Json{{"workflowId", "w"}, {"depth", 256}},
       std::unexpected(invalid("depth", "invalid value: integer `256`, expected u8"))},
      {"negative into unsigned", Json{{"workflowId", "w"}, {"depth", -1}},
       std::unexpected(invalid("depth", "invalid value: integer `-1`, expected u8"))},
      {"fraction into integer", Json{{"workflowId", "w"}, {"depth", 1.5}},
       std::unexpected(invalid("depth", "invalid type: floating point `1.5`, expected u8"))},
      {"text into integer", Json{{"workflowId", "w"}, {"depth", "7"}},
       std::unexpected(invalid("depth", "invalid type: string \"7\", expected u8"))},
      {"optional of the wrong type", Json{{"workflowId", "w"}, {"depth", 1}, {"sendId", true}},
       std::unexpected(invalid("sendId", "invalid type: boolean `true`, expected a string"))},
      {"element of the wrong type", Json{{"workflowId", "w"}, {"depth", 1}, {"tags", {"a", 2}}},
       std::unexpected(invalid("tags", "invalid type: integer `2`, expected a string"))},
      {"byte body", RawPayload{{1, 2, 3}},
       std::unexpected(invalid("workflowId",
                               "command wf_edit expected a value for key workflowId but the IPC call used a bytes payload"))},
      {"the handler's own error unchanged", Json{{"workflowId", "refused"}, {"depth", 1}, {"tags", Json::array()}},
       std::unexpected("工作流不存在")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.invoke("wf_edit", c.payload), c.answer) << c.name;
  }
  // A command without arguments never reads the payload, whatever it is.
  EXPECT_EQ(r.invoke("ping_app", CommandPayload(RawPayload{{0xff}})), CommandResult(Json("pong")));
  EXPECT_EQ(r.invoke("ping_app", CommandPayload(Json("not an object"))), CommandResult(Json("pong")));
}

// The user-interface thread of a test: tasks posted to it run when the test thread drains the queue.
struct UiQueue {
  std::shared_ptr<Channel<std::function<void()>>> tasks = std::make_shared<Channel<std::function<void()>>>();
  UiPoster poster() {
    return [tasks = tasks](std::function<void()> fn) { (void)tasks->send(std::move(fn)); };
  }
  // Runs posted tasks on this thread until `done` holds; false when nothing more arrives in time.
  bool run_until(const std::function<bool()>& done) {
    while (!done()) {
      auto task = tasks->recv_for(std::chrono::seconds(30));
      if (!task) return false;
      (*task)();
    }
    return true;
  }
};

struct Answer {
  std::optional<CommandResult> result;
  std::thread::id thread;
};

struct AsyncFixture {
  Runtime runtime{2};
  BlockingPool pool{2, 8};
  UiQueue ui;
  std::shared_ptr<CommandRegistry> registry = std::make_shared<CommandRegistry>();

  AsyncFixture() { EXPECT_TRUE(runtime.start()); }

  CommandReply into(Answer& answer) {
    return [&answer](CommandResult r) {
      answer.result = std::move(r);
      answer.thread = std::this_thread::get_id();
    };
  }
};

TEST(TypedCommands, InvokeAsyncRunsOnThePoolAndAnswersOnThePostersThread) {
  AsyncFixture f;
  std::optional<std::thread::id> handler_thread;
  f.registry->add_typed<EditArgs>(test_command<EditArgs>("wf_edit"), [&](EditArgs a) {
    handler_thread = std::this_thread::get_id();
    return edit(std::move(a));
  });
  f.registry->add_typed<NoArgs>(test_command<NoArgs>("boom_cmd"),
                                [](NoArgs) -> int { throw std::runtime_error("disk gone"); });
  CommandDispatcher dispatcher(f.registry, f.runtime, f.pool, f.ui.poster());

  Answer edited, thrown, bad_args;
  ASSERT_TRUE(dispatcher.invoke_async("wf_edit", Json{{"workflowId", "w"}, {"depth", 2}, {"tags", {"x"}}},
                                      f.into(edited)));
  ASSERT_TRUE(dispatcher.invoke_async("boom_cmd", Json::object(), f.into(thrown)));
  ASSERT_TRUE(dispatcher.invoke_async("wf_edit", Json::object(), f.into(bad_args)));
  Answer never;
  EXPECT_FALSE(dispatcher.invoke_async("WF_EDIT", Json::object(), f.into(never))) << "names match exactly";

  ASSERT_TRUE(f.ui.run_until([&] { return edited.result && thrown.result && bad_args.result; }));
  const auto ui_thread = std::this_thread::get_id();
  EXPECT_EQ(*edited.result, CommandResult(Json{{"summary", "w/2/x;"}, {"sendId", nullptr}}));
  EXPECT_EQ(edited.thread, ui_thread);
  ASSERT_TRUE(handler_thread.has_value());
  EXPECT_NE(*handler_thread, ui_thread);
  EXPECT_EQ(*thrown.result, CommandResult(std::unexpected("command 'boom_cmd' failed: disk gone")));
  EXPECT_EQ(thrown.thread, ui_thread);
  EXPECT_EQ(*bad_args.result,
            CommandResult(std::unexpected("invalid args `workflowId` for command `wf_edit`: command wf_edit missing "
                                          "required key workflowId")));
  EXPECT_FALSE(never.result.has_value());
  EXPECT_EQ(command_not_found_text("WF_EDIT"), "Command WF_EDIT not found");
}

TEST(TypedCommands, AHandlerPastTheBoundIsAnsweredWithAnErrorAndItsLateAnswerDropped) {
  AsyncFixture f;
  CancelFlag release;
  CancelFlag finished;
  f.registry->add_typed<NoArgs>(test_command<NoArgs>("slow_cmd"), [release, finished](NoArgs) {
    (void)release.wait_for(std::chrono::seconds(30));
    finished.cancel();
    return 1;
  });
  CommandDispatcher dispatcher(f.registry, f.runtime, f.pool, f.ui.poster(), std::chrono::milliseconds(30));
  Answer answer;
  int answers = 0;
  ASSERT_TRUE(dispatcher.invoke_async("slow_cmd", Json::object(), [&](CommandResult r) {
    ++answers;
    answer.result = std::move(r);
  }));
  ASSERT_TRUE(f.ui.run_until([&] { return answer.result.has_value(); }));
  EXPECT_EQ(*answer.result, CommandResult(std::unexpected(command_timed_out_text("slow_cmd", std::chrono::milliseconds(30)))));
  release.cancel();
  ASSERT_TRUE(finished.wait_for(std::chrono::seconds(30)));
  f.pool.stop();  // the late answer, if any, would have been posted by now
  while (auto late = f.ui.tasks->try_recv()) (*late)();
  EXPECT_EQ(answers, 1);

  // With the runtime stopped the call is still answered, at once and on the UI thread.
  f.runtime.stop();
  Answer refused;
  ASSERT_TRUE(dispatcher.invoke_async("slow_cmd", Json::object(), f.into(refused)));
  ASSERT_TRUE(f.ui.run_until([&] { return refused.result.has_value(); }));
  ASSERT_FALSE(*refused.result);
  EXPECT_NE(refused.result->error().find("not running"), std::string::npos);
}

// A long handler takes the call's stop token: the token is stopped when the call's bound passes (the call
// is answered with the time-out, the handler ends at once instead of running on) and when the program's
// shutdown switch is raised (the handler's own answer says what it saw). A switch raised for an earlier
// program run, and lowered again, stops nothing.
TEST(TypedCommands, ALongHandlerIsStoppedWhenItsBoundPassesOrTheProgramCloses) {
  struct Case {
    const char* what;
    std::chrono::milliseconds bound;
    bool close;
  };
  for (const Case& c : {Case{"bound passed", std::chrono::milliseconds(30), false},
                        Case{"program closing", kCommandAnswerBound, true}}) {
    SCOPED_TRACE(c.what);
    AsyncFixture f;
    CancelFlag closing;
    closing.cancel();
    closing.reset();
    CancelFlag started;
    CancelFlag finished;
    f.registry->add_typed<NoArgs>(test_command<NoArgs>("long_cmd"), [started, finished](NoArgs, std::stop_token stop) {
      started.cancel();
      const bool stopped = wait_for_stop(stop, std::chrono::seconds(30));
      finished.cancel();
      return stopped ? std::string("stopped") : std::string("ran to its end");
    });
    CommandDispatcher dispatcher(f.registry, f.runtime, f.pool, f.ui.poster(), c.bound, closing);
    Answer answer;
    ASSERT_TRUE(dispatcher.invoke_async("long_cmd", Json::object(), f.into(answer)));
    ASSERT_TRUE(started.wait_for(std::chrono::seconds(30)));
    if (c.close) closing.cancel();
    ASSERT_TRUE(f.ui.run_until([&] { return answer.result.has_value(); }));
    EXPECT_TRUE(finished.wait_for(std::chrono::seconds(30)));
    if (c.close) {
      EXPECT_EQ(*answer.result, CommandResult(Json("stopped")));
    } else {
      EXPECT_EQ(*answer.result, CommandResult(std::unexpected(command_timed_out_text("long_cmd", c.bound))));
    }
  }
}

}  // namespace
}  // namespace velkor
