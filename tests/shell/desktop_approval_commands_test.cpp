// The frontend's answer commands reach a waiting critical desktop action through the command registry.

#include <gtest/gtest.h>

#include <future>

#include "agent/desktop_approval.hpp"
#include "agent/pending_requests.hpp"
#include "agent/recording_emitter.hpp"
#include "core/command_registry.hpp"
#include "src/interaction/commands.hpp"
#include "src/interaction/interaction.hpp"
#include "support/fake_clock.hpp"

namespace velkor::shell::interaction {
namespace {

namespace approval = agent::desktop_approval;

// The test plays the user through the emitter: authorize runs on another thread and publishes a
// SecurityCheck, and the emitter's callback invokes the command under test with that check's
// action id.
TEST(DesktopApprovalCommands, EachAnswerCommandResolvesTheWaitingAction) {
  const struct {
    const char* command;
    Json extra;
    // What authorize returns, kept apart from the command's own reply in `answer`. A reject
    // command itself succeeds with "rejected", while the waiting action ends in the kRejected
    // error.
    std::expected<void, std::string> ends;
    Json answer;
  } cases[] = {
      {"approve_once_security", Json::object(), {}, "approved"},
      {"approve_session_security", {{"tool", "desktop_action_approval"}}, {}, "approved"},
      {"reject_security", Json::object(), std::unexpected(std::string(approval::kRejected)), "rejected"},
      {"approve_pending", Json::object(), {}, "approved"},
      {"reject_pending", Json::object(), std::unexpected(std::string(approval::kRejected)), "rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Signals, approvals and registry are new in each round, so a session-wide approval from one
    // case cannot decide a later one.
    velkor::testing::FakeClock clock;
    SharedSignals signals;
    const app::Approvals approvals(signals, {}, clock);
    CommandRegistry registry;
    register_interaction_commands(registry, std::make_shared<Interaction>(approvals, InteractionDeps{}));

    // Starts as null, so if no check is ever published the comparison with "approved" or
    // "rejected" fails.
    CommandResult answered = Json(nullptr);
    auto emitter = std::make_shared<velkor::testing::RecordingEmitter>([&](const agent::VelkorEvent& e) {
      const auto* check = std::get_if<agent::events::SecurityCheck>(&e);
      if (check == nullptr) return;
      // The case table is const and the id exists only once the check is published, so the
      // arguments are completed on a copy.
      Json args = c.extra;
      args["actionId"] = check->action_id;
      answered = registry.invoke(c.command, args);
    });
    approval::install_host(signals, emitter, CancelFlag());
    const auto binding = approval::ApprovalBinding::create("run-1", Json::object(), Json::object());
    auto ends = std::async(std::launch::async, [&] {
      return approval::authorize(binding, signals, "d",
                                 {.current_owner = [] { return std::optional<std::string>("run-1"); }, .stop = {},
                                  .clock = &clock});
    });
    // get() waits for authorize to return, so the checks below look at a finished request.
    EXPECT_EQ(ends.get(), c.ends);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(*answered, c.answer);
    EXPECT_EQ(agent::approval::get(signals, emitter->of<agent::events::SecurityCheck>().front().action_id, clock),
              std::nullopt);
    EXPECT_TRUE(emitter->of<agent::events::PromptTimeout>().empty());
  }
}

}  // namespace
}  // namespace velkor::shell::interaction
