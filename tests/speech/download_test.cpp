// The speech model download against a loopback server standing in for the hub, its mirror and the code
// host: files already there, short files fetched again, retries and their pauses, pinned digests, one
// error event, nothing partial left behind, and sources that are not https.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <openssl/evp.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>

#include "core/event_surface.hpp"
#include "speech/download.hpp"
#include "support/fake_clock.hpp"
#include "support/http_server.hpp"
#include "support/refusing_port.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"

namespace velkor::speech {
namespace {

namespace fs = std::filesystem;
using velkor::testing::HttpServer;
using velkor::testing::wait_until;

// Two lower-case hex digits per byte, so 64 characters for SHA-256, the form in which the tests
// set their pins. EVP_Digest writes the real digest length to n; the buffer is sized for the
// largest digest OpenSSL has.
std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The path of a model file below both the mirror and the hub; "pub" is the publisher set in the
// fixture's sources.
const std::string kRepo = "/pub/" + std::string(kSttRepository) + "/resolve/main/";
const std::string kVadPath = "/code/k2-fsa/sherpa-onnx/releases/download/asr-models/silero_vad.onnx";

// One server plays the three sources under different path prefixes, so the recorded request paths
// tell which source was asked. Tests put files in place or script replies first, then call run()
// for a blocking download or build an SttDownloads for a background one.
class Download : public ::testing::Test {
 protected:
  Download() {
    options.sources = {.hub_mirror = server.url("/mirror"),
                       .hub = server.url("/hub"),
                       .code_host = server.url("/code"),
                       .publisher = "pub"};
    // With no digest pinned, bodies made of one repeated letter are accepted by size alone. A test
    // that checks digests sets its own pins.
    options.pins = {};
    options.dir = dir.path() / "stt";
    // Retry pauses go to the fake clock, which adds them up, so tests can check them without
    // waiting.
    options.clock = &clock;
  }
  // A file of `size` bytes that takes no room on disk.
  void present(const char* name, std::uintmax_t size) {
    fs::create_directories(*options.dir);
    std::ofstream(*options.dir / name).close();
    fs::resize_file(*options.dir / name, size);
  }
  std::expected<void, std::string> run() {
    return run_stt_download([this](const Json& e) {
      // check_fields returns its complaints as a list; an empty one means the event fits the
      // payload declared for the channel.
      EXPECT_EQ(check_fields(e, find_event_channel("stt:download")->payload), std::vector<std::string>{}) << e.dump();
      std::lock_guard lock(mutex);
      events.push_back(e);
    }, options);
  }
  // The folder has to exist already, since directory_iterator throws on a missing one.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(*options.dir)) {
      if (entry.path().extension() == ".part") out.push_back(entry.path().filename().string());
    }
    return out;
  }
  std::size_t hits(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  HttpServer server;
  velkor::testing::TempDir dir;
  velkor::testing::FakeClock clock;
  SttDownloadOptions options;
  // Guards events: with SttDownloads the callback runs while the test thread is waiting and
  // reading.
  std::mutex mutex;
  std::vector<Json> events;
};

TEST_F(Download, FilesInPlaceAreNotFetched) {
  // A size exactly at the minimum already counts as complete.
  present("model.int8.onnx", kModelMinBytes);
  present("tokens.txt", kSmallFileMinBytes);
  present("silero_vad.onnx", kSmallFileMinBytes + 5);
  ASSERT_TRUE(run());
  ASSERT_EQ(events.size(), 3U);
  // The reported sizes are those on disk, not the minimums: the third file is 5 bytes over its
  // minimum and has to show up that way.
  const std::uint64_t sizes[] = {kModelMinBytes, kSmallFileMinBytes, kSmallFileMinBytes + 5};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i]["kind"], "progress");
    EXPECT_EQ(events[i]["downloaded"], sizes[i]);
    EXPECT_EQ(events[i]["total"], sizes[i]);
    EXPECT_EQ(events[i]["index"], i + 1);
    EXPECT_EQ(events[i]["count"], 3);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Download, ShortFilesAreFetchedAgainIntoPlace) {
  const std::string tokens(kSmallFileMinBytes + 10, 't');
  const std::string vad(kSmallFileMinBytes, 'v');
  server.reply("GET", "/mirror" + kRepo + "tokens.txt", 200, tokens);
  server.reply("GET", kVadPath, 200, vad);
  present("model.int8.onnx", kModelMinBytes);
  // Below the minimum size, so this file is fetched again and replaced, while the model above is
  // left alone.
  present("tokens.txt", 50'000);
  options.pins.tokens = sha256_hex(tokens);
  options.pins.vad = sha256_hex(vad);
  ASSERT_TRUE(run());
  EXPECT_EQ(velkor::testing::read_file(*options.dir / "tokens.txt"), tokens);
  EXPECT_EQ(velkor::testing::read_file(*options.dir / "silero_vad.onnx"), vad);
  EXPECT_TRUE(leftovers().empty());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (Json{{"kind", "progress"}, {"file", "silero_vad.onnx"}, {"downloaded", vad.size()},
                                 {"total", vad.size()}, {"index", 3}, {"count", 3}}));
}

TEST_F(Download, RetriesAMirrorThenTakesTheHub) {
  // Connections to this port are refused, so the mirror fails without sending any reply.
  const velkor::testing::RefusingPort refusing;
  options.sources.hub_mirror = "http://127.0.0.1:" + std::to_string(refusing.port());
  const std::string tokens(kSmallFileMinBytes, 't');
  server.reply("GET", "/hub" + kRepo + "tokens.txt", 200, tokens);
  server.reply("GET", kVadPath, 200, std::string(kSmallFileMinBytes, 'v'));
  // With the model in place, tokens.txt is the one file that goes through the failing mirror, and
  // the pauses counted below are its own.
  present("model.int8.onnx", kModelMinBytes);
  ASSERT_TRUE(run());
  // Three attempts on the mirror, 1 s then 2 s apart; the hub's first attempt at once.
  EXPECT_EQ(clock.total_slept(), std::chrono::seconds(3));
  EXPECT_EQ(hits("/hub" + kRepo + "tokens.txt"), 1U);
  EXPECT_EQ(velkor::testing::read_file(*options.dir / "tokens.txt"), tokens);
}

TEST_F(Download, AShortOrWrongFileMovesOnToTheNextSource) {
  const std::string good(kSmallFileMinBytes, 'g');
  struct Case {
    const char* name;
    // The first body is refused for its size. The second has the full length, so the pinned digest
    // alone can tell it from the good one.
    std::string mirror_body;
  } cases[] = {{"short", std::string(50'000, 's')}, {"wrong digest", std::string(kSmallFileMinBytes, 'w')}};
  for (const Case& c : cases) {
    // A fresh server per case keeps replies and request counts apart. The fixture's hits() reads
    // the other server, so the mirror's requests are counted by hand below.
    HttpServer local;
    options.sources = {.hub_mirror = local.url("/mirror"), .hub = local.url("/hub"), .code_host = local.url("/code"),
                       .publisher = "pub"};
    local.reply("GET", "/mirror" + kRepo + "tokens.txt", 200, c.mirror_body);
    local.reply("GET", "/hub" + kRepo + "tokens.txt", 200, good);
    local.reply("GET", kVadPath, 200, std::string(kSmallFileMinBytes, 'v'));
    options.pins.tokens = sha256_hex(good);
    // Removes the good tokens.txt of the previous case, which would otherwise be taken as already
    // in place and never fetched.
    fs::remove_all(*options.dir);
    present("model.int8.onnx", kModelMinBytes);
    ASSERT_TRUE(run()) << c.name;
    std::size_t mirror_hits = 0;
    for (const auto& r : local.requests()) mirror_hits += r.path == "/mirror" + kRepo + "tokens.txt" ? 1 : 0;
    EXPECT_EQ(mirror_hits, 1U) << c.name;  // no further attempts on a source that sent a bad file
    EXPECT_EQ(velkor::testing::read_file(*options.dir / "tokens.txt"), good) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

// A transfer broken off and begun again: the window's progress goes back to the restart at its first block,
// instead of showing what the broken one had reached until the new one has passed another MiB.
TEST_F(Download, ARestartedTransferIsReportedAtOnce) {
  constexpr std::size_t kMiB = 1 << 20;
  const std::string tokens(3 * kMiB, 't');
  // Shared between the server's copy of the handler and the test, which reads the count after the
  // run; atomic because the handler does not run on the test's thread.
  auto calls = std::make_shared<std::atomic<int>>(0);
  server.route("GET", "/mirror" + kRepo + "tokens.txt",
               [calls, tokens](const velkor::testing::ReceivedRequest&, velkor::testing::HttpResponder& out) {
                 // fetch_add returns the count before this call: 0 for the first request, which is
                 // broken off below, and 1 for the second, which gets the whole file.
                 if (calls->fetch_add(1) > 0) {
                   out.respond(200, {}, tokens);
                   return;
                 }
                 out.raw(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", tokens.size()));
                 // 2.75 MiB of the 3 MiB promised in Content-Length: enough to pass the marks at 1
                 // and 2 MiB, yet short of the end, so the drop is seen as a broken transfer.
                 out.raw(tokens.substr(0, 2 * kMiB + 3 * kMiB / 4));
                 out.drop();
               });
  server.reply("GET", kVadPath, 200, std::string(kSmallFileMinBytes, 'v'));
  present("model.int8.onnx", kModelMinBytes);
  ASSERT_TRUE(run());
  ASSERT_EQ(calls->load(), 2);
  std::vector<std::uint64_t> seen;
  for (const Json& e : events) {
    if (e["kind"] == "progress" && e["file"] == "tokens.txt") seen.push_back(e["downloaded"].get<std::uint64_t>());
  }
  // The broken transfer reported 1 and 2 MiB; the restart's first report is its first block.
  ASSERT_GE(seen.size(), 4U);
  // At least, not exactly: a report comes with the block that crosses a mark, which may reach
  // beyond it.
  EXPECT_GE(seen[1], 2 * kMiB);
  EXPECT_LT(seen[2], seen[1]);
  EXPECT_LT(seen[2], kMiB) << fmt::format("{}", fmt::join(seen, " "));
  EXPECT_EQ(seen.back(), tokens.size());
}

// The speech model folder cannot be made (a file stands where a folder of its path should be): the one
// error event says so in the speech download's own words, and nothing is asked of the network.
TEST_F(Download, AFolderThatCannotBeMadeEndsInOneError) {
  // A regular file named "taken" makes creating "taken/stt" below it fail with not_a_directory.
  std::ofstream(dir.path() / "taken").close();
  options.dir = dir.path() / "taken" / "stt";
  SttDownloads downloads(options, [this](const Json& e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
  });
  ASSERT_TRUE(downloads.start());
  // start() returns before the work is done, so the outcome can be seen only through the events.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return !events.empty();
  }));
  // Declared after downloads and so released before it is destroyed; its callback takes the same
  // mutex.
  std::lock_guard lock(mutex);
  ASSERT_EQ(events.size(), 1U) << events.back().dump();
  EXPECT_EQ(events[0], (Json{{"kind", "error"},
                             {"message", "创建模型目录失败: " + std::make_error_code(std::errc::not_a_directory).message()}}));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Download, RefusesSourcesThatAreNotHttps) {
  // https is accepted for a public host, plain http here just for the loopback address, and
  // another scheme not even there.
  EXPECT_TRUE(allowed_source("https://huggingface.co/x"));
  EXPECT_TRUE(allowed_source("http://127.0.0.1:8080/x"));
  EXPECT_FALSE(allowed_source("http://hf-mirror.com/x"));
  EXPECT_FALSE(allowed_source("ftp://127.0.0.1/x"));
  // The mirror is still a permitted loopback address, yet it gets no request either: one bad
  // source ends the run before anything is fetched. The error names the first file, as the folder
  // is empty.
  options.sources.hub = "http://models.example/hub";
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("model.int8.onnx 下载失败: http://models.example/hub/")) << outcome.error();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Download, ARedirectMayNotLeaveHttps) {
  present("model.int8.onnx", kModelMinBytes);
  // A loopback http address passes as a configured source, but not as the target of a redirect.
  const std::string plain = server.url("/plain/tokens.txt");
  for (const char* base : {"/mirror", "/hub"}) {
    server.reply("GET", base + kRepo + "tokens.txt", 302, "", {{"Location", plain}});
  }
  // The target would serve an acceptable file, so a followed redirect would make the run succeed.
  // Both sources redirect, and the error names the hub, the last one tried.
  server.reply("GET", "/plain/tokens.txt", 200, std::string(kSmallFileMinBytes, 't'));
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("tokens.txt 下载失败: " + server.url("/hub"))) << outcome.error();
  EXPECT_EQ(hits("/plain/tokens.txt"), 0U);
  EXPECT_FALSE(fs::exists(*options.dir / "tokens.txt"));
}

TEST_F(Download, OneRunAtATimeEndingInOneEvent) {
  present("model.int8.onnx", kModelMinBytes);
  present("tokens.txt", kSmallFileMinBytes);
  std::promise<void> release;
  // Shared because the handler waits on it once per attempt; after set_value the later attempts
  // pass straight through.
  std::shared_future<void> released = release.get_future().share();
  server.route("GET", kVadPath, [released](const velkor::testing::ReceivedRequest&, velkor::testing::HttpResponder& out) {
    // The limit keeps a test that stops before the release from blocking the handler for good.
    released.wait_for(std::chrono::seconds(20));
    out.respond(404, {}, "no such asset");
  });
  SttDownloads downloads(options, [this](const Json& e) {
    EXPECT_EQ(check_fields(e, find_event_channel("stt:download")->payload), std::vector<std::string>{}) << e.dump();
    std::lock_guard lock(mutex);
    events.push_back(e);
  });
  ASSERT_TRUE(downloads.start());
  // The first run cannot end while its last file is held back by the server, so this call is sure
  // to meet it.
  EXPECT_EQ(downloads.start().error(), "stt_download_busy");
  release.set_value();
  // Progress events for the two files in place arrive first, so the wait is for a last event of
  // another kind.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return !events.empty() && events.back()["kind"] != "progress";
  }));
  std::lock_guard lock(mutex);
  const Json last = events.back();
  EXPECT_EQ(last["kind"], "error");
  const std::string message = last["message"];
  EXPECT_TRUE(message.starts_with("silero_vad.onnx 下载失败: ")) << message;
  // code_host already ends in "/code", so those five characters are cut from the path before the
  // two are joined.
  EXPECT_TRUE(message.ends_with(options.sources.code_host + kVadPath.substr(5) + ": HTTP 404 Not Found")) << message;
  // A 404 is retried like a refused connection, three attempts in all, and this file has no second
  // source to turn to.
  EXPECT_EQ(hits(kVadPath), 3U);
  EXPECT_FALSE(fs::exists(*options.dir / "silero_vad.onnx"));
  EXPECT_TRUE(leftovers().empty());
  std::size_t errors = 0;
  for (const Json& e : events) errors += e["kind"] == "error" ? 1 : 0;
  EXPECT_EQ(errors, 1U);
  // Holds only if the running state is cleared before the error event goes out; a listener that
  // starts again on that event would otherwise be told the download is busy.
  EXPECT_FALSE(downloads.running());
  events.clear();
  ASSERT_TRUE(downloads.start());
}

}  // namespace
}  // namespace velkor::speech
