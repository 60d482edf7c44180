// A process that used the shared browser (the process-wide slot on the browser runtime) and returns from
// main ends cleanly: the client's sockets and timers go while the runtime they were made on still exists.
// The child is this test program run again on its one disabled case, under the same sanitizers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "browser/shared.hpp"
#include "net/http_client.hpp"
#include "support/chromium.hpp"
#include "support/temp_env.hpp"
#include "utils/asio_runtime.hpp"
#include "utils/process.hpp"

namespace velkor::browser {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildFlag = "VELKOR_EXIT_TEST_CHILD";

boost::asio::awaitable<std::string> use_the_browser(std::shared_ptr<shared::SharedClient> slot) {
  auto get = shared::get_or_launch(std::move(slot), true);
  auto lease = co_await std::move(get);
  if (!lease) co_return "launch: " + lease.error();
  BrowserClient* client = lease->client();
  auto go = client->navigate("about:blank");
  if (auto went = co_await std::move(go); !went) co_return "navigate: " + went.error().to_string();
  auto read = client->evaluate("6 * 7");
  auto value = co_await std::move(read);
  if (!value) co_return "evaluate: " + value.error().to_string();
  co_return value->dump();
}

// The child's body: it runs only when the parent below starts it, and leaves the browser connected.
TEST(ProcessExit, DISABLED_UsesTheSharedBrowserThenReturnsFromMain) {
  ASSERT_NE(std::getenv(kChildFlag), nullptr) << "run by ProcessExit.AProcessThatUsedTheBrowserReturnsFromMainCleanly";
  // As the program starts: its services make their HTTP client (and so load the TLS library) on the main
  // thread, then the browser tools take the slot, before the browser runtime is first used.
  const net::HttpClient http;
  auto slot = shared::shared_client();
  auto answered = shared::runtime().block_on(use_the_browser(std::move(slot)), 60s);
  ASSERT_TRUE(answered.has_value()) << answered.error().to_string();
  EXPECT_EQ(*answered, "42");
}

TEST(ProcessExit, AProcessThatUsedTheBrowserReturnsFromMainCleanly) {
  testing::TempHome home;
  testing::HeadlessChromium chromium;
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  ASSERT_GT(n, 0);
  self.resize(static_cast<std::size_t>(n));
  SpawnOptions options{.program = self,
                       .args = {"--gtest_also_run_disabled_tests",
                                "--gtest_filter=ProcessExit.DISABLED_UsesTheSharedBrowserThenReturnsFromMain"},
                       .env = {{kChildFlag, "1"},
                               {"VELKOR_MCP_BROWSER_CDP_URL", fmt::format("http://127.0.0.1:{}", chromium.port())},
                               {"VELKOR_BROWSER_EXE_PATH", std::nullopt}},
                       .out = Stdio::Pipe,
                       .err = Stdio::Pipe};
  auto captured = run_capture(std::move(options), 120s);
  ASSERT_TRUE(captured.has_value()) << captured.error().to_string();
  EXPECT_FALSE(captured->timed_out);
  EXPECT_EQ(captured->status.code, 0) << "signal " << captured->status.signal.value_or(0) << "\n"
                                      << captured->out << "\n" << captured->err;
  EXPECT_NE(captured->out.find("[  PASSED  ] 1 test"), std::string::npos) << captured->out;
}

}  // namespace
}  // namespace velkor::browser
