/*
 * Checks how an application event travels from an emitter to the program's windows and to a
 * connected phone. A CompoundEmitter delivers to its window shell directly and to whoever is
 * joined to the application's event hub at that moment. Windows get the event framed with a number
 * from one counter that the application's emitters share, while the phone gets the bare event. The
 * tests read the two ends, the fake shell's record and the phone's receiver, so both delivery and
 * numbering are checked on literal text. A phone must be subscribed and its channel joined to the
 * hub before an event is sent, or it does not receive it.
 */
#include "app/emitter.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "shell/fake_window_shell.hpp"
#include "app/application.hpp"
#include "app/shelf/shelf.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"

namespace velkor::app {
using namespace velkor::shell;
namespace {

namespace ev = agent::events;
using velkor::shell::testing::FakeWindowShell;
using velkor::testing::TempHome;

// The text a phone received, or "" when nothing came.
std::string text_of(const std::expected<SharedText, RecvError>& got) { return got && *got ? **got : std::string(); }

// Each test gets a fresh fixture, which is why expected numbers can start at 0. Members are built
// in the order they stand and destroyed in reverse, so home_ exists before state_ and outlives it,
// and phone_joined_ goes before the channel and the application it ties together.
class EmitterTest : public ::testing::Test {
 protected:
  TempHome home_;
  Application state_;
  std::shared_ptr<FakeWindowShell> shell_ = std::make_shared<FakeWindowShell>();

  // Returns the framed events in the order the shell recorded them. It also fails the test on any
  // other event name, so a test that makes the shell hear "shelf-changed" has to read emits()
  // itself.
  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : shell_->emits()) {
      EXPECT_EQ(name, "velkor-event");
      out.push_back(payload);
    }
    return out;
  }
  // Starts a phone server: its channel joins the application's events, with one connected phone.
  MobileChannel::Receiver start_phone_server() {
    // The receiver is taken before the channel joins the hub, so an event that reaches the channel
    // finds a phone already listening. The channel and the hub place stay in members because tests
    // close, leave and replace them separately.
    phone_channel_ = make_mobile_channel();
    auto receiver = phone_channel_->subscribe();
    phone_joined_ = state_.events().subscribe(std::make_shared<MobileWsEmitter>(phone_channel_));
    return receiver;
  }
  MobileSender phone_channel_;
  EventHub::Subscription phone_joined_;
};

// The windows hear "shelf-changed" for each change of the conversation list, from the shelf the program
// keeps; a shell that is gone hears nothing and the shelf goes on.
TEST_F(EmitterTest, TheWindowsHearEachChangeOfTheConversationList) {
  auto& shelf = *state_.conversations().shelf();
  announce_shelf_changes(shelf, shell_);
  // Two changes, a new chat and a session's birth, must give exactly two announcements.
  ASSERT_TRUE(shelf.new_chat(std::nullopt));
  shelf.register_session_birth(session::Session::create());
  std::vector<std::pair<std::string, std::string>> shelf_changes;
  for (const auto& [name, payload] : shell_->emits()) {
    // Selecting by the constant but comparing with the literal below also pins the name the
    // windows listen for.
    if (name == kShelfChangedEvent) shelf_changes.emplace_back(name, payload);
  }
  EXPECT_EQ(shelf_changes, (std::vector<std::pair<std::string, std::string>>{{"shelf-changed", "null"},
                                                                             {"shelf-changed", "null"}}));

  // Watches the shell without owning it. If the announcement kept an owning pointer, the shell
  // would outlive the block and the expiry check would fail.
  std::weak_ptr<FakeWindowShell> gone;
  {
    auto short_lived = std::make_shared<FakeWindowShell>();
    gone = short_lived;
    announce_shelf_changes(shelf, short_lived);
  }
  ASSERT_TRUE(gone.expired());
  EXPECT_TRUE(shelf.new_chat(std::nullopt));
}

TEST_F(EmitterTest, NumbersFromTheSharedCounterAcrossRunsAndFramesTheEvent) {
  auto first_run = CompoundEmitter::create(shell_, state_.event_sources());
  first_run.emit(ev::ModeChanged{.mode = "workflow"});
  first_run.emit(ev::ShelfUpdated{});
  auto second_run = CompoundEmitter::create(shell_, state_.event_sources());
  // Takes only the counter, not the hub, yet continues the same numbering: the two runs use 0, 1
  // and 2, so its event is 3.
  WindowEventEmitter window_only(shell_, state_.event_sources().event_seq);
  second_run.emit(ev::RefineSkipped{});
  window_only.emit(ev::DirectResponse{.message = "hi"});

  EXPECT_EQ(payloads(), (std::vector<std::string>{
                            R"({"seq":0,"event":{"type":"mode_changed","mode":"workflow"}})",
                            R"({"seq":1,"event":{"type":"shelf_updated"}})",
                            R"({"seq":2,"event":{"type":"refine_skipped"}})",
                            R"({"seq":3,"event":{"type":"direct_response","message":"hi"}})",
                        }));
  EXPECT_TRUE(shell_->calls().empty()) << "these events touch no window";
}

TEST_F(EmitterTest, FourVariantsActOnWindowsAndAreStillEmitted) {
  // The window calls expected for one event, with and without a main window. The near misses show
  // that matching is exact: a tool name with a trailing space moves no window, and the phase
  // "Hide" shows the HUD where "hide" hides it.
  struct Case {
    agent::VelkorEvent event;
    std::vector<std::string> with_main;
    std::vector<std::string> without_main;
  };
  const Case cases[] = {
      {ev::SecurityCheck{.tool = "desktop_action_approval", .risk = RiskLevel::High},
       {"main.show", "main.unminimize"}, {}},
      {ev::SecurityCheck{.tool = "desktop_action_approval ", .risk = RiskLevel::High}, {}, {}},
      {ev::SecurityCheck{.tool = "Bash", .risk = RiskLevel::Critical}, {}, {}},
      {ev::UserInputRequest{.action_id = "a", .input_type = "text"}, {"main.show", "main.set_focus"}, {}},
      {ev::HudUpdate{.text = "t", .phase = "hide"}, {"hud.hide"}, {"hud.hide"}},
      {ev::HudUpdate{.text = "t", .phase = "hidden"}, {"hud.hide"}, {"hud.hide"}},
      {ev::HudUpdate{.text = "t", .phase = "Hide"}, {"hud.show:t|Hide"}, {"hud.show:t|Hide"}},
      {ev::HudUpdate{.text = "截图中", .phase = ""}, {"hud.show:截图中|"}, {"hud.show:截图中|"}},
      {ev::LeaderDone{.message = "m"}, {"main.show", "main.unminimize"}, {}},
      {ev::LlmTextDelta{.text = "x"}, {}, {}},
  };
  for (bool main_exists : {true, false}) {
    auto shell = std::make_shared<FakeWindowShell>(main_exists ? std::set<std::string>{"main", "hud"}
                                                               : std::set<std::string>{"hud"});
    // Both rounds number from the same application, so the loop compares event types and leaves
    // the numbers alone.
    auto emitter = CompoundEmitter::create(shell, state_.event_sources());
    for (const auto& c : cases) {
      shell->clear();
      emitter.emit(c.event);
      const std::string type(agent::event_type(c.event));
      EXPECT_EQ(shell->calls(), main_exists ? c.with_main : c.without_main) << type << " main=" << main_exists;
      // Holds without a main window too: a window action that finds nothing to act on must not
      // cost the event.
      ASSERT_EQ(shell->emits().size(), 1u) << type;
      EXPECT_EQ(Json::parse(shell->emits()[0].second)["event"]["type"], type);
    }
  }
}

// A run's emitter made before the phone server started reaches it all the same: the hub is asked at each
// event, not when the emitter was made. The windows the emitter delivers to hear each event once, though
// they listen on the hub too.
TEST_F(EmitterTest, AnEmitterMadeBeforeThePhoneServerStartedReachesIt) {
  // The shell's address marks this listener as the same windows the emitter below serves directly.
  // Without that match each event would arrive twice and the payload counts below would be too
  // high.
  const auto windows = state_.events().subscribe(std::make_shared<WindowEventEmitter>(shell_, state_.event_sources().event_seq),
                                                       shell_.get());
  auto before_server = CompoundEmitter::create(shell_, state_.event_sources());
  before_server.emit(ev::ModeChanged{.mode = "leader"});
  auto phone = start_phone_server();
  before_server.emit(ev::SessionChanged{.session_id = "s-9"});

  EXPECT_EQ(text_of(phone.try_recv()), R"({"type":"session_changed","session_id":"s-9"})");
  EXPECT_FALSE(phone.try_recv().has_value()) << "what was sent before the server started is not replayed";
  EXPECT_EQ(payloads(), (std::vector<std::string>{R"({"seq":0,"event":{"type":"mode_changed","mode":"leader"}})",
                                                  R"({"seq":1,"event":{"type":"session_changed","session_id":"s-9"}})"}));

  // A copy sends on the same channel and shares the numbering; the hub itself reaches windows and phone.
  CompoundEmitter copy = before_server;
  copy.emit(ev::ShelfUpdated{});
  EXPECT_EQ(text_of(phone.try_recv()), R"({"type":"shelf_updated"})");
  // Numbers 0 and 1 went to the original emitter, so the copy's first event is 2.
  EXPECT_EQ(Json::parse(shell_->emits().back().second)["seq"], 2);
  EventHub hub = state_.events();
  hub.emit(ev::RefineSkipped{});
  EXPECT_EQ(text_of(phone.try_recv()), R"({"type":"refine_skipped"})");
  EXPECT_EQ(payloads().back(), R"({"seq":3,"event":{"type":"refine_skipped"}})");
  EXPECT_EQ(payloads().size(), 4u);
}

TEST_F(EmitterTest, AfterThePhoneServerLeavesTheRunsEmitterStillEmitsToTheWindows) {
  auto phone = start_phone_server();
  auto emitter = CompoundEmitter::create(shell_, state_.event_sources());
  emitter.emit(ev::ModeChanged{.mode = "leader"});
  EXPECT_EQ(text_of(phone.try_recv()), R"({"type":"mode_changed","mode":"leader"})");
  // The server stops: it leaves the hub, closes its channel and its sockets drop their receivers.
  phone_joined_.leave();
  // No windows subscribed in this test, so the phone was the only listener. What the shell
  // receives from here on comes from the emitter's direct delivery.
  EXPECT_EQ(state_.events().listeners(), 0u);
  phone_channel_->close();
  { auto gone = std::move(phone); }

  emitter.emit(ev::ShelfUpdated{});
  emitter.emit(ev::RefineSkipped{});
  EXPECT_EQ(payloads(), (std::vector<std::string>{R"({"seq":0,"event":{"type":"mode_changed","mode":"leader"}})",
                                                  R"({"seq":1,"event":{"type":"shelf_updated"}})",
                                                  R"({"seq":2,"event":{"type":"refine_skipped"}})"}));
  EXPECT_EQ(phone_channel_->receiver_count(), 0u);

  // A running server nobody is connected to takes the events and drops them.
  phone_channel_ = make_mobile_channel();
  phone_joined_ = state_.events().subscribe(std::make_shared<MobileWsEmitter>(phone_channel_));
  emitter.emit(ev::ShelfUpdated{});
  // One event before the server left, two after, and one with the unattended server make four.
  EXPECT_EQ(shell_->emits().size(), 4u);
  // A place moved to another handle is still one place; the moved-from handle leaves nothing.
  EventHub::Subscription moved = std::move(phone_joined_);
  // phone_joined_ was moved from, so this must do nothing; the count stays 1 until the new handle
  // leaves.
  phone_joined_.leave();
  EXPECT_EQ(state_.events().listeners(), 1u);
  moved.leave();
  EXPECT_EQ(state_.events().listeners(), 0u);
}

TEST_F(EmitterTest, AnEventThatCannotBeSerialisedIsDroppedButKeepsItsNumber) {
  velkor::testing::LogCapture logs;
  auto phone = start_phone_server();
  auto emitter = CompoundEmitter::create(shell_, state_.event_sources());
  // The binary value is what fails to serialise. The event takes number 0 first, so the next one
  // is framed as 1 and the windows see a gap.
  emitter.emit(ev::ToolCallStart{.call_id = "c", .tool_name = "t", .params = Json::binary({0xde, 0xad})});
  emitter.emit(ev::ShelfUpdated{});

  EXPECT_EQ(payloads(), (std::vector<std::string>{R"({"seq":1,"event":{"type":"shelf_updated"}})"}));
  EXPECT_EQ(text_of(phone.try_recv()), R"({"type":"shelf_updated"})");
  EXPECT_FALSE(phone.try_recv().has_value());
  const auto phone_errors = logs.matching("[MobileWsEmitter] serialize error: ");
  ASSERT_EQ(phone_errors.size(), 1u);
  EXPECT_TRUE(phone_errors[0].starts_with("ERROR [MobileWsEmitter] serialize error: JSON error: ")) << phone_errors[0];
}

TEST_F(EmitterTest, ConcurrentEmittersNeverShareANumber) {
  auto phone = start_phone_server();
  // The phone is read only after the threads are joined, so all events must fit in the channel at
  // once. With 43 events each, the total of 258 would exceed its room.
  constexpr int kThreads = 6;
  constexpr int kEach = 40;  // 240 events: within the phone channel's room of 256
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. Each thread makes its
    // own emitter, so only the shared counter can keep the numbers apart.
    threads.emplace_back([this, t] {
      auto emitter = CompoundEmitter::create(shell_, state_.event_sources());
      for (int i = 0; i < kEach; ++i) emitter.emit(ev::ModeChanged{.mode = std::to_string(t)});
    });
  }
  for (auto& th : threads) th.join();

  // The set drops duplicates and ignores arrival order. 240 distinct numbers with 239 as the
  // highest can only be 0 to 239, so nothing is repeated or skipped.
  std::set<std::uint64_t> seqs;
  for (const auto& payload : payloads()) seqs.insert(Json::parse(payload)["seq"].get<std::uint64_t>());
  ASSERT_EQ(seqs.size(), static_cast<std::size_t>(kThreads * kEach)) << "every number is used once";
  EXPECT_EQ(*seqs.rbegin(), static_cast<std::uint64_t>(kThreads * kEach - 1));
  EXPECT_EQ(state_.events_numbered(), static_cast<std::uint64_t>(kThreads * kEach));
  int phone_events = 0;
  while (phone.try_recv().has_value()) ++phone_events;
  EXPECT_EQ(phone_events, kThreads * kEach);
}

}  // namespace
}  // namespace velkor::app
