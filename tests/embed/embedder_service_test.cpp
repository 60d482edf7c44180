/*
 * Runs EmbedderService against a loopback model hub that can be told to fail, send wrong bodies or
 * hold its answers. Each test takes the fixture's options, which point at two sources of that hub
 * and cut the waits to milliseconds, then builds a service and waits for it with a bound. The
 * hub's request counts per source are the main evidence: they show which source was asked, how
 * often, and when no request went out. The last test covers the error log alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "../support/http_server.hpp"
#include "../support/temp_env.hpp"
#include "../support/tiny_proxy.hpp"
#include "embed/embedder_service.hpp"
#include "utils/fs.hpp"

namespace velkor::embed {
namespace {

using namespace std::chrono_literals;
using velkor::testing::HttpResponder;
using velkor::testing::HttpServer;
using velkor::testing::ReceivedRequest;

const std::filesystem::path kServedModel = velkor::testing::test_program_dir() / "tiny_bert";
// One upper bound for waiting on the service and for holding an answer, so that a hang ends as a
// failed test.
constexpr std::chrono::milliseconds kBound = 60s;

// A model hub on loopback: "/mirror/..." and "/hub/..." serve the tiny model unless told otherwise.
class ModelHub {
 public:
  // Reads the model once and registers a route for each pair of source and file. The handlers own
  // copies of both names, since the loop variables are gone when a request arrives.
  ModelHub() {
    for (const auto& f : kModelFiles) files_[std::string(f.name)] = read_file_bytes(kServedModel / f.name).value();
    for (const char* source : {"mirror", "hub"}) {
      for (const auto& f : kModelFiles) {
        const std::string path = fmt::format("/{}/{}/resolve/main/{}", source, kModelRepo, f.name);
        server_.route("GET", path, [this, source = std::string(source), file = std::string(f.name)](
                                       const ReceivedRequest&, HttpResponder& out) { serve(source, file, out); });
      }
    }
  }

  std::string base(const char* source) { return server_.url("/") + source; }

  // What a source answers instead of the file: a status, or a body.
  void answer_status(const std::string& source, int status) {
    std::lock_guard lock(mutex_);
    status_[source] = status;
  }
  void answer_body(const std::string& source, const std::string& file, std::string body) {
    std::lock_guard lock(mutex_);
    bodies_[source + "/" + file] = std::move(body);
  }
  // Applies to requests that arrive after this call; each of them waits until the future is ready
  // or kBound has passed.
  void hold(std::shared_future<void> release) {
    std::lock_guard lock(mutex_);
    hold_ = std::move(release);
  }
  std::vector<ReceivedRequest> received() const { return server_.requests(); }
  int requests(const std::string& source) {
    std::lock_guard lock(mutex_);
    // A source that was never asked answers 0, because operator[] creates the entry.
    return requests_[source];
  }

 private:
  // Copies what it needs under the lock and answers outside it. Were the lock kept during the
  // wait, a held download would block requests() and the answer_ methods as well. The request is
  // counted on arrival, so failed and held ones count too.
  void serve(const std::string& source, const std::string& file, HttpResponder& out) {
    std::shared_future<void> hold;
    std::string body;
    int status = 200;
    {
      std::lock_guard lock(mutex_);
      ++requests_[source];
      hold = hold_;
      if (auto it = status_.find(source); it != status_.end()) status = it->second;
      auto b = bodies_.find(source + "/" + file);
      body = b != bodies_.end() ? b->second : files_[file];
    }
    // Without hold() the future has no shared state, and waiting on it would be undefined.
    if (hold.valid()) hold.wait_for(kBound);
    out.respond(status, {{"Content-Type", "application/octet-stream"}}, status == 200 ? body : "not here");
  }

  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> status_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, int> requests_;
  std::shared_future<void> hold_;
  // Declared last, so it is destroyed first, while the mutex and maps its handlers use still
  // exist.
  HttpServer server_;
};

class EmbedderServiceTest : public ::testing::Test {
 protected:
  // Builds the same options at each call, so a test may call it again just to learn model_dir. The
  // sources are listed mirror first, the order in which they are tried. Two waits stand between
  // three attempts, the number MirrorFailuresFallBackToTheHub counts.
  EmbedderServiceOptions options() {
    EmbedderServiceOptions o;
    o.model_dir = dir.path() / "models" / "bge-small-zh";
    o.sources = {hub.base("mirror"), hub.base("hub")};
    o.min_sizes = {1000, 1000, 100};
    o.attempt_waits = {0ms, 0ms};
    o.retry_first = 1ms;
    o.retry_cap = 5ms;
    o.allow_loopback_http = true;
    return o;
  }

  velkor::testing::TempDir dir;
  // A service made in a test body is destroyed before the fixture's members, so the hub and the
  // directory outlive it.
  ModelHub hub;
};

TEST_F(EmbedderServiceTest, GetNeverWaitsForTheLoadAndServesTheModelOnceReady) {
  std::promise<void> release;
  // Must come before the service exists, or the download could finish before get() is checked.
  hub.hold(release.get_future().share());
  EmbedderService service(options());
  EXPECT_FALSE(service.files_ready());
  EXPECT_EQ(service.get(), nullptr);  // the download is held: a memory insert goes on without a vector
  auto hook = service.store_hook();
  EXPECT_EQ(hook(), nullptr);
  release.set_value();
  ASSERT_TRUE(service.wait_ready(kBound));
  auto e = service.get();
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->embed_inner("hello", false).has_value());
  EXPECT_TRUE(service.files_ready());
  // The hook was taken before the model was there: it looks up the embedder at each call and gives
  // the very object get() gives.
  EXPECT_EQ(hook(), e);
  // The mirror answered everything, so the second source was left alone.
  EXPECT_EQ(hub.requests("hub"), 0);
}

TEST_F(EmbedderServiceTest, MirrorFailuresFallBackToTheHub) {
  hub.answer_status("mirror", 404);
  EmbedderService service(options());
  ASSERT_TRUE(service.wait_ready(kBound));
  EXPECT_EQ(hub.requests("mirror"), 9);  // three attempts for each of the three files
  // The hub answers at the first attempt, once for each file.
  EXPECT_EQ(hub.requests("hub"), 3);
}

// An error page or a cut file is not taken for the model: the next source is asked at once.
TEST_F(EmbedderServiceTest, DownloadsAreCheckedBeforeTheyTakeTheirNames) {
  // This body has 6 + 5000 + 7 = 5013 bytes, above each number in min_sizes, so its size alone
  // does not give it away.
  hub.answer_body("mirror", "pytorch_model.bin", "<html>" + std::string(5000, 'x') + "</html>");
  hub.answer_body("mirror", "config.json", "{\"vocab_size\": 3}" + std::string(200, ' '));
  EmbedderService service(options());
  ASSERT_TRUE(service.wait_ready(kBound));
  // One request per file: a wrong body is not asked for again at the same source, unlike an error
  // status. The hub then supplies just the two files that were bad.
  EXPECT_EQ(hub.requests("mirror"), 3);
  EXPECT_EQ(hub.requests("hub"), 2);
  // Only the finished names may remain, so a leftover partial download under another extension
  // fails here. The error log lies one level up and is not seen by this loop.
  for (const auto& entry : std::filesystem::directory_iterator(options().model_dir)) {
    EXPECT_EQ(entry.path().extension(), entry.path().filename() == "pytorch_model.bin" ? ".bin" : ".json");
  }
}

// On a network that reaches out only through a proxy, the model comes the way the proxy variables say
// (tinyproxy names itself in the Via header it adds); a host NO_PROXY lists is still reached direct.
TEST_F(EmbedderServiceTest, DownloadsFollowTheProxyVariables) {
  ASSERT_TRUE(velkor::testing::TinyProxy::program()) << "tinyproxy is not installed: run scripts/install-deps.sh";
  velkor::testing::TempDir proxy_dir;
  velkor::testing::TinyProxy proxy(proxy_dir);
  ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start listening on " << proxy.url();
  for (const auto& c : velkor::testing::proxied_and_loopback_excluded()) {
    velkor::testing::ScopedEnv env;
    velkor::testing::set_only_proxy_variable(env, "http_proxy", proxy.url(), c.no_proxy);
    auto o = options();
    // A directory of its own for each case; files left by the case before would make the download
    // unnecessary.
    o.model_dir = dir.path() / c.name;
    // The hub's record grows over all cases, so the ones of this case start at this index.
    const std::size_t before = hub.received().size();
    {
      // The inner block destroys the service before the requests are counted.
      EmbedderService service(o);
      ASSERT_TRUE(service.wait_ready(kBound)) << c.name;
    }
    const auto requests = hub.received();
    ASSERT_EQ(requests.size() - before, std::size(kModelFiles)) << c.name;
    velkor::testing::expect_routes(requests, before, c);
  }
}

TEST_F(EmbedderServiceTest, PlainHttpSourcesAreRefused) {
  auto o = options();
  o.allow_loopback_http = false;
  EmbedderService service(o);
  auto r = service.download_model({});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("not https"), std::string::npos) << r.error();
  // The refusal comes before any connection: the hub saw nothing.
  EXPECT_EQ(hub.requests("mirror") + hub.requests("hub"), 0);
}

TEST_F(EmbedderServiceTest, APoisonedModelIsFetchedAgainOnce) {
  auto o = options();
  std::filesystem::create_directories(o.model_dir);
  for (const auto& f : kModelFiles) std::filesystem::copy_file(kServedModel / f.name, o.model_dir / f.name);
  // Replaces good weights with 5000 bytes that are no checkpoint. files_ready() still says yes
  // below, as it does not load the model; only init() finds out.
  ASSERT_TRUE(write_file_atomic(o.model_dir / "pytorch_model.bin", std::string(5000, 'z')));
  EmbedderService service(o);
  ASSERT_TRUE(service.files_ready());
  auto healed = service.init({});
  ASSERT_TRUE(healed.has_value()) << healed.error();
  // Only the damaged file was fetched, not all three.
  EXPECT_EQ(hub.requests("mirror"), 1);

  // Damages the file a second time under the same service. The one repair is used up, so init()
  // must fail, send no request and write the reason to the error log.
  ASSERT_TRUE(write_file_atomic(o.model_dir / "pytorch_model.bin", std::string(5000, 'z')));
  auto again = service.init({});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().starts_with("模型加载失败且毒化自愈已尝试过，不再重下: ")) << again.error();
  EXPECT_EQ(hub.requests("mirror"), 1);
  EXPECT_NE(read_file_bytes(error_log_path(o.model_dir)).value_or("").find("不再重下"), std::string::npos);
}

TEST_F(EmbedderServiceTest, FailedAttemptsAreRetriedAfterABackOffAndReportedOnce) {
  hub.answer_status("mirror", 503);
  hub.answer_status("hub", 503);
  EmbedderService service(options());
  service.start();
  // wait_ready serves as a 10 ms pause that would end early on success; 6000 rounds make 60 s, the
  // same bound as kBound.
  for (int i = 0; i < 6000 && service.attempts() < 2; ++i) service.wait_ready(10ms);
  ASSERT_GE(service.attempts(), 2);
  EXPECT_EQ(service.get(), nullptr);
  const std::string log = read_file_bytes(error_log_path(options().model_dir)).value_or("");
  // Two or more failed attempts, yet one line in the log: repeating the same failure adds nothing.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  // The same service recovers by itself at a later attempt, without being started again.
  hub.answer_status("mirror", 200);
  hub.answer_status("hub", 200);
  EXPECT_TRUE(service.wait_ready(kBound));
}

TEST(EmbedErrorLog, StartsAfreshPastOneMebibyte) {
  velkor::testing::TempDir dir;
  const auto model = dir.path() / "models" / "m";
  std::filesystem::create_directories(model);
  const auto log = error_log_path(model);
  EXPECT_EQ(log, dir.path() / "models" / "embed_error.log");
  // Filled exactly to the limit, which is not yet past it: "x" and its newline are appended,
  // giving the limit plus 2. Only the next write finds the file too long and starts it anew,
  // leaving "y\n" alone.
  ASSERT_TRUE(write_file_atomic(log, std::string(kErrorLogLimit, 'a')));
  write_embed_error(model, "x");
  EXPECT_EQ(std::filesystem::file_size(log), kErrorLogLimit + 2);
  write_embed_error(model, "y");
  EXPECT_EQ(read_file_bytes(log).value_or(""), "y\n");
}

}  // namespace
}  // namespace velkor::embed
