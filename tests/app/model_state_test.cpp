// The owner of the model connection: what each change does to the connection it holds, the connection
// found in the configuration never replacing one held meanwhile, the discoveries' bookkeeping, and the
// answers once a holder has failed inside its lock.
#include "app/model_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/model_state_seam.hpp"

namespace velkor::app::model_state_test {
namespace {

// The two connections differ in each field set here, so comparing the whole configuration is
// enough to tell which one a model holds.
const LlamaConfig kA{.provider = "a", .model = "m1", .api_key = "key-a", .base_url = "http://127.0.0.1:9/a"};
const LlamaConfig kB{.provider = "b", .model = "m2", .api_key = "key-b", .base_url = "http://127.0.0.1:9/b"};

// Unwraps the result, so call it only while the model can answer. The failed-holder test reads
// current().error() directly and comes back to this helper after heal().
ModelConnection held(const ModelState& model) { return model.current().value(); }

TEST(ModelState, TheConnectionFoundInTheConfigurationNeverReplacesOneHeld) {
  ModelState model(0.5);
  EXPECT_EQ(model.take_up(kA, 1000), true);
  EXPECT_EQ(held(model).llama_config, kA);
  EXPECT_EQ(held(model).context_limit, 1000U);
  // The first activation below answers 1, so a counter of 0 marks a connection that was taken up
  // and never activated.
  EXPECT_EQ(held(model).activation_counter, 0U) << "taking up is no activation";

  // A configure or switch that ran while a status check read the configuration keeps its connection.
  EXPECT_EQ(model.activate(kB, 2000, 1500), 1U);
  EXPECT_EQ(model.take_up(kA, 1000), false);
  // The returned false alone would not show a partial write, so the limit, window and counter are
  // compared too: 2000, 1500 and 1 must survive the refused 1000.
  const ModelConnection now = held(model);
  EXPECT_EQ(now.llama_config, kB);
  EXPECT_EQ(now.context_limit, 2000U);
  EXPECT_EQ(now.context_window, 1500U);
  EXPECT_EQ(now.activation_counter, 1U);
}

// The settings page's and the sign-out's changes reach the active connection only when it is the one
// they name.
TEST(ModelState, ChangesNamingAModelOrProviderTouchOnlyThatActiveConnection) {
  // One row of the table: make runs the change and checks its answer, and expected_on_a describes
  // the effect on a held connection a/m1. An empty expected_on_a means that nothing may move.
  struct Case {
    const char* change;
    std::function<void(ModelState&)> make;
    // Configuration changes belong in the first argument. The loop assigns it over llama_config
    // afterwards, so an edit made to the second argument's llama_config would be lost.
    std::function<void(LlamaConfig&, ModelConnection&)> expected_on_a;
  };
  const std::vector<Case> cases = {
      {"the window of a's model",
       [](ModelState& m) { EXPECT_EQ(m.set_context_window("a", "m1", 7000), true); },
       [](LlamaConfig&, ModelConnection& rc) {
         // The activation gave a limit of 3000 and no window. Setting the window must move both
         // values to 7000, not the window alone.
         rc.context_window = 7000;
         rc.context_limit = 7000;
       }},
      {"the window of another model of a", [](ModelState& m) { EXPECT_EQ(m.set_context_window("a", "m9", 7000), false); },
       [](LlamaConfig&, ModelConnection&) {}},
      {"the window of b's model", [](ModelState& m) { EXPECT_EQ(m.set_context_window("b", "m1", 7000), false); },
       [](LlamaConfig&, ModelConnection&) {}},
      {"a's reasoning effort", [](ModelState& m) { EXPECT_TRUE(m.set_reasoning_effort("a", "high")); },
       [](LlamaConfig& s, ModelConnection&) { s.reasoning_effort = "high"; }},
      {"b's reasoning effort", [](ModelState& m) { EXPECT_TRUE(m.set_reasoning_effort("b", "high")); },
       [](LlamaConfig&, ModelConnection&) {}},
      {"a sign-out from a", [](ModelState& m) { EXPECT_TRUE(m.forget_sign_in("a")); },
       [](LlamaConfig& s, ModelConnection&) {
         // Only the model and the key go; the provider and base address must stay, because the
         // whole configuration is compared.
         s.model.clear();
         s.api_key.clear();
       }},
      {"a sign-out from b", [](ModelState& m) { EXPECT_TRUE(m.forget_sign_in("b")); },
       [](LlamaConfig&, ModelConnection&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    ModelState model(0.5);
    ASSERT_EQ(model.activate(kA, 3000, std::nullopt), 1U);
    // The snapshot is taken before the change, so whatever a row leaves alone is compared with the
    // value that was really held.
    ModelConnection want = held(model);
    c.make(model);
    LlamaConfig settings = kA;
    c.expected_on_a(settings, want);
    want.llama_config = settings;
    const ModelConnection now = held(model);
    EXPECT_EQ(now.llama_config, want.llama_config);
    EXPECT_EQ(now.context_limit, want.context_limit);
    EXPECT_EQ(now.context_window, want.context_window);
    // Editing a held connection is not an activation. If the counter moved, discoveries filed
    // under activation 1 would count as out of date.
    EXPECT_EQ(now.activation_counter, 1U);
  }
}

TEST(ModelState, ADiscoveryBelongsToItsActivationAndKeepsTheUsersWindow) {
  ModelState model(0.5);
  const MetadataJobKey key{.provider = "a", .model = "m1", .connection = 7};
  // No window and a limit of 0 leave room for a discovered limit; the second activation below
  // gives a window and so shows the opposite case.
  const auto first = model.activate(kA, 0, std::nullopt);
  ASSERT_EQ(first, 1U);
  EXPECT_EQ(model.file_discovery(key, kA, 0, false), std::nullopt) << "an activation no longer current starts nothing";
  // An answer with a value lets the caller start a job. The result inside is empty because nothing
  // has been found for this key yet.
  EXPECT_EQ(model.file_discovery(key, kA, *first, false), MetadataDiscoveryResult{});
  EXPECT_EQ(model.file_discovery(key, kA, *first, true), std::nullopt) << "the waiting job takes it";
  EXPECT_TRUE(model.discovery_wanted(key, kA));
  // The first filing passed false and the second true. The second started no job, yet its request
  // has to be carried by the one already waiting.
  EXPECT_TRUE(model.vision_check_wanted(key, kA)) << "either filing asked for the vision check";
  const MetadataDiscoveryResult found{.context_window = 64000};
  // Finishing hands back the job with the activation it was filed under and the merged vision
  // flag, and stores the result for the next filing of the same key.
  const auto finished = model.finish_discovery(key, found);
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(*finished, (MetadataJob{.generation = 1, .check_vision = true}));
  EXPECT_EQ(model.take_discovered_limit(kA, *first, 64000), true);
  EXPECT_EQ(model.context_limit(), 64000U);
  // The answer reports whether the limit moved, not whether the discovery was accepted: 64000 over
  // 64000 is false.
  EXPECT_EQ(model.take_discovered_limit(kA, *first, 64000), false) << "the limit did not move";

  // The next discovery of the same connection starts from what this one found; once another activation
  // replaced it, its job is dropped and its window is not taken.
  EXPECT_EQ(model.file_discovery(key, kA, *first, false), found);
  // The configuration is the same kA as before, so only the activation number, now 2, can make the
  // job filed under 1 unwanted.
  ASSERT_EQ(model.activate(kA, 5000, 5000), 2U);
  EXPECT_FALSE(model.discovery_wanted(key, kA));
  EXPECT_EQ(model.discoveries_waiting(), 0U);
  EXPECT_EQ(model.take_discovered_limit(kA, *first, 64000), false);
  EXPECT_EQ(model.context_limit(), 5000U);
  // Under the current activation the window the user gave stays the limit.
  EXPECT_EQ(model.take_discovered_limit(kA, 2, 64000), false);
  EXPECT_EQ(model.context_limit(), 5000U);
}

TEST(ModelState, AFailedHolderFailsEveryOperationAndChangesNothing) {
  ModelState model(0.6);
  const MetadataJobKey key{.provider = "a", .model = "m1", .connection = 7};
  ASSERT_EQ(model.activate(kA, 3000, std::nullopt), 1U);
  // A job is filed before the failure so that there is one to lose: finish_discovery below must
  // not take it away.
  ASSERT_TRUE(model.file_discovery(key, kA, 1, true).has_value());
  const ModelConnection before = held(model);

  ModelStateSeam::fail_a_holder(model);
  const VelkorError poisoned = poisoned_lock_error();
  EXPECT_EQ(model.current().error().to_string(), poisoned.to_string());
  EXPECT_FALSE(model.active_settings());
  EXPECT_FALSE(model.context_limit());
  EXPECT_FALSE(model.refine_threshold());
  // The changing calls carry values unlike the held ones, such as kB, a window of 1 and a
  // threshold of 0.8, so that a write slipping through would show in the comparisons after heal().
  EXPECT_FALSE(model.activate(kB, 1, 1));
  EXPECT_FALSE(model.take_up(kB, 1));
  EXPECT_FALSE(model.set_context_window("a", "m1", 1));
  EXPECT_FALSE(model.set_reasoning_effort("a", "high"));
  EXPECT_FALSE(model.forget_sign_in("a"));
  EXPECT_FALSE(model.set_refine_threshold(0.8));
  EXPECT_FALSE(model.discovery_wanted(key, kA));
  EXPECT_FALSE(model.vision_check_wanted(key, kA));
  EXPECT_FALSE(model.finish_discovery(key, {}));
  EXPECT_FALSE(model.take_discovered_limit(kA, 1, 9));
  EXPECT_FALSE(model.discoveries_waiting());

  // The state can be read again only from here on; the comparisons need both the snapshot from
  // before the failure and a working model.
  ModelStateSeam::heal(model);
  const ModelConnection after = held(model);
  EXPECT_EQ(after.llama_config, before.llama_config);
  EXPECT_EQ(after.context_limit, before.context_limit);
  EXPECT_EQ(after.activation_counter, before.activation_counter);
  EXPECT_EQ(after.refine_force_threshold, 0.6);
  EXPECT_EQ(model.discoveries_waiting(), 1U) << "the filed job is still there";
}

}  // namespace
}  // namespace velkor::app::model_state_test
