/*
 * Pins down how each workflow event is written as JSON and as debug text, and how the bus hands
 * events to its subscribers. The first tests send events through to_value and hold the result
 * against the payload declared for the "workflow-event" channel, so an event struct, its JSON and
 * its declaration can't drift apart unnoticed. The bus tests share nothing: each makes its own
 * EventBus and subscribes before emitting what it wants to read back. What recv returns tells four
 * outcomes apart: an event, a time-out, a number of missed events, and the end of the bus.
 */
#include <gtest/gtest.h>

#include <future>
#include <stop_token>
#include <thread>
#include <utility>
#include <variant>

#include "core/event_surface.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "workflow/events.hpp"

namespace velkor::workflow {
namespace {

using namespace std::chrono_literals;

TEST(WorkflowEvents, JsonAndDebugTextOfEachVariant) {
  struct Row {
    WorkflowEvent e;
    const char* json;
    const char* text;
  };
  // StepRunCompleted has two rows because a status is written in two shapes: success as the bare
  // string "Success", an error as the object {"Error":"x"}. The output row holds a real line
  // break, which both forms must escape, while the Chinese reason of the pause stays as it is in
  // both.
  const std::vector<Row> rows = {
      {event::RunStarted{"r", "w"}, R"({"event":"run_started","run_id":"r","workflow_id":"w"})",
       R"(RunStarted { run_id: "r", workflow_id: "w" })"},
      {event::StepRunStarted{"s", "n", 2, "tool"},
       R"({"event":"step_run_started","step_id":"s","step_name":"n","depth":2,"kind":"tool"})",
       R"(StepRunStarted { step_id: "s", step_name: "n", depth: 2, kind: "tool" })"},
      {event::StepRunOutput{"s", "a\nb"}, R"({"event":"step_run_output","step_id":"s","text":"a\nb"})",
       R"(StepRunOutput { step_id: "s", text: "a\nb" })"},
      {event::StepRunCompleted{"s", "n", StepRunStatus::error("x"), 1},
       R"({"event":"step_run_completed","step_id":"s","step_name":"n","status":{"Error":"x"},"depth":1})",
       R"(StepRunCompleted { step_id: "s", step_name: "n", status: Error("x"), depth: 1 })"},
      {event::StepRunCompleted{"s", "n", StepRunStatus{StepRunStatus::Kind::Success, {}}, 0},
       R"({"event":"step_run_completed","step_id":"s","step_name":"n","status":"Success","depth":0})",
       R"(StepRunCompleted { step_id: "s", step_name: "n", status: Success, depth: 0 })"},
      {event::StepRunRetry{"s", 3}, R"({"event":"step_run_retry","step_id":"s","attempt":3})",
       R"(StepRunRetry { step_id: "s", attempt: 3 })"},
      {event::StepRunPaused{"s", "n", "用户暂停"}, R"({"event":"step_run_paused","step_id":"s","step_name":"n","reason":"用户暂停"})",
       R"(StepRunPaused { step_id: "s", step_name: "n", reason: "用户暂停" })"},
      {event::RunCompleted{"r", RunStatus::error("boom")}, R"({"event":"run_completed","run_id":"r","status":{"Error":"boom"}})",
       R"(RunCompleted { run_id: "r", status: Error("boom") })"},
      {event::SubWorkflowStarted{"w", "W"}, R"({"event":"sub_workflow_started","workflow_id":"w","workflow_name":"W"})",
       R"(SubWorkflowStarted { workflow_id: "w", workflow_name: "W" })"},
      {event::SubWorkflowCompleted{"w", "W", false},
       R"({"event":"sub_workflow_completed","workflow_id":"w","workflow_name":"W","success":false})",
       R"(SubWorkflowCompleted { workflow_id: "w", workflow_name: "W", success: false })"},
      {event::Error{"e"}, R"({"event":"error","message":"e"})", R"(Error { message: "e" })"},
      {event::StatusChange{"schedule_set"}, R"({"event":"status_change","status":"schedule_set"})",
       R"(StatusChange { status: "schedule_set" })"},
  };
  // The pages' type of the window event is generated from its declaration: every payload fits it.
  const auto* channel = find_event_channel("workflow-event");
  // An assertion that ends the test, since the loop below reads through the pointer.
  ASSERT_NE(channel, nullptr);
  for (const auto& r : rows) {
    EXPECT_EQ(dump_compact(to_value(r.e)), r.json);
    EXPECT_EQ(debug_text(r.e), r.text);
    // check_fields gives one text for each mismatch, so an empty list means the payload fits.
    EXPECT_EQ(check_fields(to_value(r.e), channel->payload), std::vector<std::string>{}) << r.json;
  }
}

// The channel's payload is the family made from the kinds' descriptions: each kind is declared once with the
// fields its JSON has, a payload is checked by the kind its "event" names, and the declared fields follow
// the written order.
TEST(WorkflowEvents, TheChannelDeclaresEachKindFromItsDescription) {
  const auto& family = workflow_event_family();
  EXPECT_EQ(family.tag, "event");
  // A variant alternative added without a description, or a description without an alternative,
  // makes these counts differ.
  EXPECT_EQ(family.kinds.size(), std::variant_size_v<WorkflowEvent>);
  const auto* channel = find_event_channel("workflow-event");
  ASSERT_NE(channel, nullptr);
  const EventFamily families[] = {family};
  // The index pack builds one default event for each alternative of the variant, so a new kind is
  // covered here without a new row.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    for (const WorkflowEvent& e : {WorkflowEvent(std::in_place_index<I>)...}) {
      const Json value = to_value(e);
      ASSERT_NE(family.find(value["event"].get<std::string>()), nullptr) << value.dump();
      EXPECT_EQ(check_fields(value, channel->payload, families), std::vector<std::string>{}) << value.dump();
    }
  }(std::make_index_sequence<std::variant_size_v<WorkflowEvent>>{});

  struct Case {
    Json payload;
    std::vector<std::string> wrong;
  };
  // Each payload breaks one rule: a declared field is missing, an undeclared one is present, a
  // number is outside its type (-1 for a u32), the kind is unknown, or the "event" tag itself is
  // absent. The complaint starts with the kind once that is known.
  const Case cases[] = {
      {{{"event", "step_run_retry"}, {"step_id", "s"}},
       {"WorkflowEvent step_run_retry: attempt: declared but absent"}},
      {{{"event", "error"}, {"message", "m"}, {"step_id", "s"}}, {"WorkflowEvent error: step_id: not declared"}},
      {{{"event", "step_run_started"}, {"step_id", "s"}, {"step_name", "n"}, {"depth", -1}, {"kind", "tool"}},
       {"WorkflowEvent step_run_started: depth: -1 is not u32"}},
      {{{"event", "run_paused"}}, {"WorkflowEvent kind \"run_paused\" is not declared"}},
      {{{"type", "error"}, {"message", "m"}}, {"a WorkflowEvent without a text event"}},
  };
  for (const auto& c : cases) EXPECT_EQ(check_fields(c.payload, channel->payload, families), c.wrong) << c.payload;

  // The fields are compared as one string, so their order and type names count as well. The status
  // of a completed step is declared as json because it can be a string or an object.
  const std::pair<std::string_view, std::string_view> declared[] = {
      {"step_run_completed", "step_id: text, step_name: text, status: json, depth: u32"},
      {"sub_workflow_completed", "workflow_id: text, workflow_name: text, success: bool"},
      {"status_change", "status: text"},
  };
  for (const auto& [kind, fields] : declared) {
    const auto* entry = family.find(kind);
    ASSERT_NE(entry, nullptr) << kind;
    EXPECT_EQ(entry->fields, fields) << kind;
  }
}

TEST(EventBus, NobodySubscribedDropsWithAWarning) {
  testing::FakeClock clock;
  testing::LogCapture logs(&clock);
  EventBus bus;
  bus.emit(event::Error{"lost"});
  EXPECT_EQ(logs.matching("EventBus::emit failed (no active receivers)").size(), 1u);
  auto sub = bus.subscribe();
  // With a bound of 0 ms recv only polls, so an event kept from before the subscription would show
  // up at once.
  EXPECT_TRUE(sub.recv(0ms).timed_out) << "a subscription sees nothing emitted before it";
}

TEST(EventBus, EverySubscriberGetsEveryEventInOrder) {
  EventBus bus;
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  // Both subscriptions exist before the producer starts, so neither can miss the first event.
  // Fifty events stay far below the capacity of 256: the queue for b can hold them all while a is
  // read to its end.
  std::thread producer([&] {
    for (std::uint32_t i = 0; i < 50; ++i) bus.emit(event::StepRunRetry{"s", i});
  });
  for (auto* sub : {&a, &b}) {
    for (std::uint32_t i = 0; i < 50; ++i) {
      auto got = sub->recv(10s);
      ASSERT_TRUE(got.event) << "event " << i;
      EXPECT_EQ(std::get<event::StepRunRetry>(*got.event).attempt, i);
    }
  }
  producer.join();
}

TEST(EventBus, NearCapacityWarningAndLagReport) {
  testing::FakeClock clock;  // never advanced: the first of a line is logged, the rest fold
  testing::LogCapture logs(&clock);
  EventBus bus;
  auto slow = bus.subscribe();
  // Emits attempts 0 to 199. The warning looks at what is queued before an emit, so the 200th sees
  // 199 and stays quiet, and the next one sees 200 and warns.
  for (std::uint32_t i = 0; i < 200; ++i) bus.emit(event::StepRunRetry{"s", i});
  EXPECT_TRUE(logs.matching("near capacity").empty()) << "199 were queued before the 200th";
  bus.emit(event::StepRunRetry{"s", 200});
  EXPECT_EQ(logs.matching("near capacity"), std::vector<std::string>{"WARN EventBus channel near capacity: 200/256 events queued"});
  for (std::uint32_t i = 201; i < 300; ++i) bus.emit(event::StepRunRetry{"s", i});
  // 300 events were emitted and 256 fit, so the oldest 44 (attempts 0 to 43) were dropped for the
  // slow reader.
  EXPECT_EQ(bus.queued(), kEventBusCapacity);
  auto lag = slow.recv(1s);
  // The gap is reported by a read of its own that uses up no event: missed is 44, and the next
  // read gives attempt 44, the oldest one still queued.
  EXPECT_EQ(lag.missed, 300u - kEventBusCapacity);
  auto next = slow.recv(1s);
  ASSERT_TRUE(next.event);
  EXPECT_EQ(std::get<event::StepRunRetry>(*next.event).attempt, 300u - kEventBusCapacity);
}

// The wait without a time-out ends on an event, on a stop request made while it waits or before it
// starts, and on the end of the bus; each is checked with a bound, so a wait that never ends fails.
TEST(EventBus, AWaitWithoutTimeOutEndsOnAnEventAStopOrTheEnd) {
  const auto within_bound = [](std::future<EventBus::Received>& f) { return f.wait_for(10s) == std::future_status::ready; };
  auto bus = std::make_unique<EventBus>();
  auto sub = bus->subscribe();
  std::stop_source never;
  // The emit below may come before or after this thread starts to wait. Both orders must work,
  // because the subscription already exists and queues the event.
  auto waiting = std::async(std::launch::async, [&] { return sub.recv(never.get_token()); });
  bus->emit(event::Error{"one"});
  ASSERT_TRUE(within_bound(waiting));
  const auto got = waiting.get();
  ASSERT_TRUE(got.event);
  EXPECT_EQ(std::get<event::Error>(*got.event).message, "one");

  // A stop source can't be reset once stop is requested, so this part has its own and "never"
  // stays usable for the last wait.
  std::stop_source stop;
  waiting = std::async(std::launch::async, [&] { return sub.recv(stop.get_token()); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "nothing to read: it waits";
  stop.request_stop();
  ASSERT_TRUE(within_bound(waiting));
  // A stop is reported by the same flag as an elapsed bound, not as the end of the bus.
  EXPECT_TRUE(waiting.get().timed_out);
  EXPECT_TRUE(sub.recv(stop.get_token()).timed_out) << "a stop requested before the wait";

  waiting = std::async(std::launch::async, [&] { return sub.recv(never.get_token()); });
  // Destroys the bus while another thread waits on the subscription, which therefore has to stay
  // usable without it.
  bus.reset();
  ASSERT_TRUE(within_bound(waiting));
  EXPECT_TRUE(waiting.get().closed);
}

TEST(EventBus, ASubscriptionSeesTheEndOnceTheBusIsGone) {
  auto bus = std::make_unique<EventBus>();
  auto sub = bus->subscribe();
  bus->emit(event::Error{"last"});
  bus.reset();
  // What was queued before the bus went away is still delivered; the end is reported after it.
  EXPECT_TRUE(sub.recv(1s).event);
  EXPECT_TRUE(sub.recv(1s).closed);
}

}  // namespace
}  // namespace velkor::workflow
