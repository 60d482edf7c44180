// The five relay commands' bodies on a real configuration file and a real service: what each saves, what
// it refuses, and when it starts or restarts the loops.

#include <gtest/gtest.h>

#include "mock_relay.hpp"
#include "relay/commands.hpp"
#include "relay/status_fields.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/runtime.hpp"

namespace velkor::relay {
namespace {

using namespace std::chrono_literals;

// Gives each test its own configuration file and a service that is built but not started. Tests
// write the file with save, call a command on host_, then read the file back, so what they compare
// is what was stored and not a copy in memory.
class RelayCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A token set in the environment of the machine would fill in for the stored one, as the reset
    // test shows on purpose, so both variables are cleared first.
    env_.set(std::string(kDeviceTokenVariable), std::nullopt);
    env_.set(std::string(kCallerTokenVariable), std::nullopt);
    ASSERT_TRUE(runtime_.start());
    // The path is only named here and no file is written, so a test that saves nothing begins as a
    // fresh install.
    host_.config_path = dir_ / "velkor/relay_client.json";
    host_.defaults = {.relay_url = "wss://relay.default", .public_url = "https://page.default"};
    // The service gets the same path as the host, since both sides have to work on one file. The
    // empty members leave it without a task handler or a local port, which these tests do not
    // need.
    host_.service = std::make_shared<RelayService>(RelayServiceDeps{.runtime = &runtime_, .pool = pool_,
                                                                    .config_path = host_.config_path,
                                                                    .handle_task = {}, .local_port = {}, .dial = {},
                                                                    .tunnel = {}, .clock = &system_clock()});
  }
  void TearDown() override {
    // The service goes first because its loops use the runtime and the pool; stopping those
    // earlier would take them away from work still under way.
    host_.service->stop();
    runtime_.stop();
    pool_->stop();
  }
  RelayClientConfig config() const { return load_config(host_.config_path); }
  void save(RelayClientConfig c) { ASSERT_TRUE(save_config(c, host_.config_path)); }

  velkor::testing::TempDir dir_;
  velkor::testing::ScopedEnv env_;
  Runtime runtime_{2};
  std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>(2, 8);
  RelayHost host_;
};

TEST_F(RelayCommandsTest, StatusOnAFreshInstallWritesTheDefaults) {
  const Json status = records::write_record<status_fields::kStatusRec>(relay_client_status(host_));
  // Read after the status call, so the id in the expected text is the one that call stored. An id
  // made but not saved would not match.
  const auto stored = config();
  EXPECT_EQ(status.dump(), R"({"enabled":false,"state":{"relay":{"status":"disabled"},"tunnel":{"status":"disabled"}},"public_url":null,"device_id":")" +
                               stored.device_id + R"(","configured":false,"scan_url":null})");
  EXPECT_TRUE(stored.device_id.starts_with("desktop-"));
  EXPECT_EQ(stored.url, "wss://relay.default");
}

TEST_F(RelayCommandsTest, StatusNamesTheDeviceInThePublicAddress) {
  save({.enabled = true, .url = "wss://r", .device_id = " desktop-x ", .token = "", .caller_token = "", .public_url = "https://p.example/"});
  EXPECT_EQ(relay_client_status(host_).public_url, "https://p.example/?device=desktop-x");
  save({.enabled = true, .url = "wss://r", .device_id = "desktop-x", .token = "", .caller_token = "", .public_url = "https://p.example/?a=1"});
  // An address that has a query already is passed on as it is, without the device.
  EXPECT_EQ(relay_client_status(host_).public_url, "https://p.example/?a=1");
}

TEST_F(RelayCommandsTest, TheScanLinkCarriesTheCallerToken) {
  struct Case {
    const char* name;
    std::string public_url;
    std::string caller_token;
    bool enabled;
    std::optional<std::string> scan;
  };
  // The token is joined with "&" when the address has a query and is percent-encoded: in "a b&c"
  // the space becomes %20 and the ampersand %26, which would otherwise start a new parameter. A
  // missing token, a disabled relay or a fragment in the address gives no link at all.
  const Case cases[] = {
      {"the page with the device and the token", "https://p.example", "0123abcd", true,
       "https://p.example/?device=desktop-x&caller_token=0123abcd"},
      {"a token set by hand is escaped", "https://p.example", "a b&c", true,
       "https://p.example/?device=desktop-x&caller_token=a%20b%26c"},
      {"an address with its own query", "https://p.example/?a=1", "0123abcd", true, "https://p.example/?a=1&caller_token=0123abcd"},
      {"no caller token yet", "https://p.example", "", true, std::nullopt},
      {"the relay switched off", "https://p.example", "0123abcd", false, std::nullopt},
      {"an address with a fragment", "https://p.example/#x", "0123abcd", true, std::nullopt},
  };
  for (const auto& c : cases) {
    save({.enabled = c.enabled, .url = "wss://r", .device_id = "desktop-x", .token = "", .caller_token = c.caller_token,
          .public_url = c.public_url});
    EXPECT_EQ(relay_client_status(host_).scan_url, c.scan) << c.name;
  }
}

TEST_F(RelayCommandsTest, SwitchingOnNeedsACompleteConfiguration) {
  // The empty token is the one gap here, and it is enough to refuse switching on.
  save({.enabled = false, .url = "wss://r", .device_id = "desktop-x", .token = "", .caller_token = "", .public_url = ""});
  auto on = relay_client_set_enabled(host_, true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().code, TextCode::RelayIncompleteToEnable);
  EXPECT_EQ(on.error().text(), "中继配置不完整（url/device_id/token），请先完成 relay_client.json 配置");
  // The refusal comes before anything is saved or started, so the file still says off and no loop
  // runs.
  EXPECT_FALSE(config().enabled);
  EXPECT_FALSE(host_.service->running());
  // Switching off asks for no complete configuration, so a user can always leave a half-filled
  // relay disabled.
  EXPECT_EQ(relay_client_set_enabled(host_, false), CommandAnswer("中继已停用"));
  // The status says so beforehand, so the window need not try and fail to learn it.
  EXPECT_FALSE(relay_client_status(host_).configured);
  save({.enabled = false, .url = "wss://r", .device_id = "desktop-x", .token = "t", .caller_token = "", .public_url = ""});
  EXPECT_TRUE(relay_client_status(host_).configured);
}

TEST_F(RelayCommandsTest, UpdateNodeRules) {
  save({.enabled = false, .url = "wss://old", .device_id = "desktop-x", .token = "kept", .caller_token = "c", .public_url = "https://kept"});
  // A blank address is refused rather than read as "keep the old one", unlike the token and the
  // public page below.
  EXPECT_EQ(relay_client_update_node(host_, "   ", "t", "p"), CommandAnswer(std::unexpected(coded(TextCode::RelayUrlEmpty))));
  // The device token would cross the network in clear.
  EXPECT_EQ(relay_client_update_node(host_, "ws://relay.example", "t", ""), CommandAnswer(std::unexpected(coded(TextCode::RelayUnsafeNode))));
  // Neither refusal has touched the file.
  EXPECT_EQ(config().url, "wss://old");
  // The blanks around the address go but its closing slash stays. The empty token and the blank
  // public page mean "no change", so the stored values survive.
  EXPECT_EQ(relay_client_update_node(host_, " wss://new.example/ ", "", "  "), CommandAnswer("中继节点已更新"));
  const auto updated = config();
  EXPECT_EQ(updated.url, "wss://new.example/");
  EXPECT_EQ(updated.token, "kept");
  EXPECT_EQ(updated.public_url, "https://kept");
  EXPECT_FALSE(host_.service->running());
}

// A caller token is the node's that made it, for the device token it knows: after a move to another node,
// or to another device token, the stored one was kept and the scan code handed it to phones the new node
// refuses, until the user rotated it. The same node under the same device token keeps it.
TEST_F(RelayCommandsTest, ANodeChangeDropsTheCallerTokenOfTheNodeLeftBehind) {
  struct Case {
    const char* name;
    const char* url;
    const char* token;
    const char* public_url;
    const char* caller_after;
  };
  // The first case leaves the device token out, which keeps the stored one, so the address alone
  // drops the caller token. In the third case the address differs by blanks and a closing slash
  // and still counts as the same node, so "c" stays although the public page changes.
  const Case cases[] = {
      {"another node", "wss://new.example", "", "", ""},
      {"another device token", "wss://old.example", "other", "", ""},
      {"the same node written otherwise, another public page", " wss://old.example/ ", "kept", "https://new-page", "c"},
  };
  for (const auto& c : cases) {
    // Written again for each case, because the update before it has changed the address or the
    // tokens.
    save({.enabled = false, .url = "wss://old.example", .device_id = "desktop-x", .token = "kept", .caller_token = "c",
          .public_url = "https://p"});
    EXPECT_EQ(relay_client_update_node(host_, c.url, c.token, c.public_url), CommandAnswer("中继节点已更新")) << c.name;
    EXPECT_EQ(config().caller_token, c.caller_after) << c.name;
    EXPECT_EQ(relay_client_status(host_).scan_url, std::nullopt) << c.name << ": the relay is off";
  }
  save({.enabled = false, .url = "wss://mine", .device_id = "desktop-x", .token = "mine", .caller_token = "c", .public_url = ""});
  EXPECT_EQ(relay_client_reset_official(host_), CommandAnswer("已恢复官方中继节点"));
  EXPECT_EQ(config().caller_token, "");
  EXPECT_EQ(relay_client_reset_official(host_), CommandAnswer("已恢复官方中继节点"));
  EXPECT_FALSE(host_.service->running());
}

// On an enabled relay the new node makes the caller token at once, and the scan code carries that one.
TEST_F(RelayCommandsTest, AnEnabledRelayMovedToAnotherNodeGetsItsCallerTokenThere) {
  testing::MockRelay relay;
  // Names under .invalid are reserved and do not resolve, so the loops started below cannot
  // connect until the node is changed.
  save({.enabled = true, .url = "wss://unreachable.invalid", .device_id = "desktop-x", .token = relay.token(),
        .caller_token = "old-node-caller", .public_url = "https://p.example"});
  host_.service->spawn();
  EXPECT_EQ(relay_client_update_node(host_, relay.url(), "", ""), CommandAnswer("中继节点已更新"));
  // Read right after the command returns: the new token must be in the file by then, or the scan
  // link would be built without it.
  const std::string made = config().caller_token;
  EXPECT_TRUE(made.starts_with("caller-")) << made;
  // One rotate request reached the relay; a second would mean that the command and the restarted
  // loops had each asked for a token.
  EXPECT_EQ(relay.count(testing::of_type("rotate")), 1u);
  EXPECT_EQ(relay_client_status(host_).scan_url, "https://p.example/?device=desktop-x&caller_token=" + made);
  ASSERT_EQ(relay.wait_for(testing::of_type("device_connected")).size(), 1u);
  // The same node again makes none.
  EXPECT_EQ(relay_client_update_node(host_, relay.url(), "", "https://p2.example"), CommandAnswer("中继节点已更新"));
  EXPECT_EQ(config().caller_token, made);
  EXPECT_EQ(relay.count(testing::of_type("rotate")), 1u);
}

TEST_F(RelayCommandsTest, UpdateNodeRestartsRunningLoopsOnTheNewNode) {
  testing::MockRelay relay;
  save({.enabled = true, .url = "wss://unreachable.invalid", .device_id = "desktop-x", .token = relay.token(), .caller_token = "", .public_url = ""});
  host_.service->spawn();
  // Makes sure the loops are running beforehand, so that the connection below comes from a
  // restart.
  ASSERT_TRUE(host_.service->running());
  EXPECT_EQ(relay_client_update_node(host_, relay.url(), "", ""), CommandAnswer("中继节点已更新"));
  // The loops connect in the background after the command has returned, hence the wait. The device
  // can only show up here if they took the new address.
  ASSERT_EQ(relay.wait_for(testing::of_type("device_connected")).size(), 1u);
}

TEST_F(RelayCommandsTest, ResetOfficialKeepsTheDeviceId) {
  // The address and the public page come from the defaults, while the device token and the id
  // stay, since neither default holds them.
  save({.enabled = false, .url = "wss://mine", .device_id = "desktop-x", .token = "mine", .caller_token = "c", .public_url = "https://mine"});
  EXPECT_EQ(relay_client_reset_official(host_), CommandAnswer("已恢复官方中继节点"));
  auto c = config();
  EXPECT_EQ(c.url, "wss://relay.default");
  EXPECT_EQ(c.public_url, "https://page.default");
  EXPECT_EQ(c.token, "mine");
  EXPECT_EQ(c.device_id, "desktop-x");
  // A device token in the environment takes the place of the stored one at a reset, and it is
  // written to the file.
  env_.set(std::string(kDeviceTokenVariable), "from-env");
  EXPECT_EQ(relay_client_reset_official(host_), CommandAnswer("已恢复官方中继节点"));
  EXPECT_EQ(config().token, "from-env");
  // The reset does not make up a device id: without one the configuration would be incomplete, so
  // it is refused.
  save({.enabled = false, .url = "wss://mine", .device_id = "", .token = "mine", .caller_token = "", .public_url = ""});
  EXPECT_EQ(relay_client_reset_official(host_),
            CommandAnswer(std::unexpected(coded(TextCode::RelayOfficialIncomplete))));
}

TEST_F(RelayCommandsTest, FirstStartRegistersACallerTokenOfItsOwn) {
  testing::MockRelay relay;
  // An empty caller token is what makes the start ask the relay for one.
  save({.enabled = true, .url = relay.url(), .device_id = "desktop-x", .token = relay.token(), .caller_token = "", .public_url = "https://p"});
  start_relay(host_);
  EXPECT_TRUE(config().caller_token.starts_with("caller-")) << config().caller_token;
  EXPECT_EQ(relay.count(testing::of_type("rotate")), 1u);
  ASSERT_EQ(relay.wait_for(testing::of_type("device_connected")).size(), 1u);
  // A later start keeps it.
  host_.service->stop();
  const auto kept = config().caller_token;
  start_relay(host_);
  EXPECT_EQ(config().caller_token, kept);
  // Still 1 after two starts. A new token each time would turn away phones that hold the link with
  // the earlier one.
  EXPECT_EQ(relay.count(testing::of_type("rotate")), 1u);
}

TEST_F(RelayCommandsTest, SwitchingOnRegistersACallerTokenOnce) {
  testing::MockRelay relay;
  save({.enabled = false, .url = relay.url(), .device_id = "desktop-x", .token = relay.token(), .caller_token = "", .public_url = ""});
  EXPECT_EQ(relay_client_set_enabled(host_, true), CommandAnswer("中继已启用"));
  // Saved by the time the command answers, so the first status after it can already show a link.
  const auto registered = config().caller_token;
  EXPECT_TRUE(registered.starts_with("caller-")) << registered;
  EXPECT_TRUE(config().enabled);
  ASSERT_EQ(relay.wait_for(testing::of_type("device_connected")).size(), 1u);
  // Switching off leaves the caller token in the file, so switching on again finds it and sends no
  // second rotate.
  EXPECT_EQ(relay_client_set_enabled(host_, false), CommandAnswer("中继已停用"));
  EXPECT_EQ(relay_client_set_enabled(host_, true), CommandAnswer("中继已启用"));
  EXPECT_EQ(config().caller_token, registered);
  EXPECT_EQ(relay.count(testing::of_type("rotate")), 1u);
}

}  // namespace
}  // namespace velkor::relay
