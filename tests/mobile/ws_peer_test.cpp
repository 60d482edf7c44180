// The live stream as npm's ws client sees it: the handshake's sub-protocol echo that a browser-grade client
// checks, and the frames in order.

#include <gtest/gtest.h>

#include "mobile/server.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "utils/process.hpp"
#include "utils/runtime.hpp"

namespace velkor::mobile {
namespace {

// Starts a real MobileServer on loopback and runs a Node script against it as a child process,
// then compares the lines the script prints. The fixture and the server share one event channel,
// so what a test sends on events_ should come out as frames at the client. Refused connections are
// checked the same way, by the one status line printed.
const std::filesystem::path kPeerNpm = std::filesystem::path(VELKOR_SOURCE_DIR) / "tests/npm/ws-peer";
const std::string kClient = (std::filesystem::path(VELKOR_SOURCE_DIR) / "tests/mobile/ws_client.mjs").string();
constexpr const char* kPeerToken = "0123456789abcdef0123456789abcdef";

class WsPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kPeerNpm / "node_modules/ws")) << "run npm ci in tests/npm/ws-peer";
    ASSERT_TRUE(runtime_.start());
    ctx_.token = std::make_shared<RwLocked<std::string>>(kPeerToken);
    ctx_.events = events_;
    ctx_.pair_throttle = std::make_shared<PairThrottle>();
    ctx_.pair_codes = std::make_shared<PairCodes>();
    ctx_.config_path = dir_.path() / "mobile_server.json";
    ctx_.history_count = []() -> std::expected<std::size_t, std::string> { return 0; };
    MobileServerOptions options;
    options.bind_address = "127.0.0.1";
    // Port 0 lets the system pick a free port; url() reads the real one back from server_.
    options.port = 0;
    auto started = MobileServer::start(runtime_, std::move(options), ctx_);
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }
  void TearDown() override {
    // The server goes before the runtime it was started on. GoogleTest also calls this when an
    // ASSERT in SetUp failed; resetting a null server_ does nothing.
    server_.reset();
    runtime_.stop();
  }
  std::string url(const std::string& query) const {
    return "ws://127.0.0.1:" + std::to_string(server_->port()) + "/ws" + query;
  }
  // The client's output lines.
  std::vector<std::string> client(std::vector<std::string> args) {
    // node takes the script first, then the package directory; the caller's arguments follow in
    // their order.
    args.insert(args.begin(), {kClient, kPeerNpm.string()});
    auto run = run_capture("node", args, std::chrono::seconds(60));
    EXPECT_TRUE(run) << run.error().to_string();
    std::vector<std::string> lines;
    // EXPECT_TRUE doesn't leave the function, so a failed run must return before run-> is used.
    if (!run) return lines;
    std::string_view out = run->out;
    while (!out.empty()) {
      const auto nl = out.find('\n');
      lines.emplace_back(out.substr(0, nl));
      // "a\nb\n" gives "a" and "b" with no empty line after them; a last line without a newline is
      // kept too.
      out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    }
    return lines;
  }

  testing::TempDir dir_;
  Runtime runtime_{2};
  std::shared_ptr<EventChannel> events_ = std::make_shared<EventChannel>(kEventChannelSlots);
  MobileCtx ctx_;
  std::unique_ptr<MobileServer> server_;
};

TEST_F(WsPeerTest, SubprotocolEchoAndFrameOrder) {
  // The token only in an auth. sub-protocol, as a browser page sends it; an ordinary name offered first.
  std::thread feeder([&] {
    // Sending waits for the server side to subscribe. A timeout here leaves only the lambda, so
    // the join below still returns.
    ASSERT_TRUE(testing::wait_until([&] { return events_->receiver_count() == 1; }, std::chrono::seconds(30)));
    for (int i = 0; i < 3; ++i) events_->send(R"({"type":"n","i":)" + std::to_string(i) + "}");
  });
  // 5 matches the two opening frames plus the feeder's three.
  const auto lines = client({url(""), "5", "chat", std::string("auth.") + kPeerToken});
  feeder.join();
  const std::vector<std::string> expected = {
      std::string("protocol auth.") + kPeerToken,
      R"({"type":"ws_connected"})",
      R"({"type":"session_snapshot","welcome":true,"running":false,"stage":"idle","message_count":0})",
      R"({"type":"n","i":0})",
      R"({"type":"n","i":1})",
      R"({"type":"n","i":2})",
      "closed",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(WsPeerTest, NoTokenIsRefusedBeforeTheUpgrade) {
  EXPECT_EQ(client({url(""), "1"}), std::vector<std::string>{"status 401"});
  EXPECT_EQ(client({url("?token=nope"), "1", "auth.nope"}), std::vector<std::string>{"status 401"});
}

}  // namespace
}  // namespace velkor::mobile
