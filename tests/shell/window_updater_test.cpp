// The updater against a feed and a download served on loopback, with minisign signatures made here from a
// fresh key pair.

#include <gtest/gtest.h>

#include <vector>
#include <sodium.h>

#include <cstring>

#include "core/command_registry.hpp"
#include "net/http_client.hpp"
#include "src/window/updater.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"
#include "utils/process.hpp"

namespace velkor::shell {
namespace {

// ENCODED_LEN counts the closing NUL as well as the text, so 3 bytes reserve 5 characters and
// produce 4. Cutting at strlen drops that NUL, which would otherwise end up inside the key and
// signature lines built from the result.
std::string b64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A minisign key pair and signatures in minisign's own format.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // Each Signer carries the same eight-byte id, so two of them differ only in their key pair. A
  // signature from another Signer therefore passes a comparison of ids and has to fail on the
  // cryptography itself. No byte is zero, because the string is built from a C literal and would
  // stop there.
  std::string key_id = "\x01\x02\x03\x04\x05\x06\x07\x08";

  // sodium_init must come before the key pair is made. It returns 0 the first time, 1 when the
  // library is already initialised and a negative number on failure, so a second Signer in the
  // same process passes the check too.
  Signer() {
    EXPECT_EQ(sodium_init() >= 0, true);
    crypto_sign_keypair(pk, sk);
  }
  // The second line encodes 2 tag bytes, 8 id bytes and the 32-byte key: 42 bytes, or 56 Base64
  // characters.
  std::string public_key() const {
    return "untrusted comment: minisign public key\n" +
           b64("Ed" + key_id + std::string(reinterpret_cast<const char*>(pk), sizeof pk)) + "\n";
  }
  // Builds the four-line signature text: a comment, the signature of the data, the trusted
  // comment, and a second signature that protects that comment. With `prehash` the 64-byte BLAKE2b
  // digest is signed and the tag is "ED"; without it the data itself is signed and the tag is
  // "Ed". Tag and signed message must change together, since the tag tells the verifier which of
  // the two to check.
  std::string sign(const std::string& data, bool prehash = true, const std::string& trusted = "timestamp:1") const {
    std::string message = data;
    if (prehash) {
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    const std::string sig_text(reinterpret_cast<const char*>(sig), sizeof sig);
    // The second signature covers the raw 64 bytes of the first followed by the trusted comment
    // without its label or line break, so neither part can be exchanged alone.
    const std::string global_input = sig_text + trusted;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), sk);
    return "untrusted comment: signature from minisign secret key\n" + b64((prehash ? "ED" : "Ed") + key_id + sig_text) +
           "\ntrusted comment: " + trusted + "\n" + b64(std::string(reinterpret_cast<const char*>(global), sizeof global)) +
           "\n";
  }
};

TEST(Minisign, AcceptsOnlyTheConfiguredKeysSignatureOverTheseBytes) {
  const Signer signer;
  const Signer other;
  const auto key = parse_minisign_public_key(signer.public_key()).value();
  const std::string data = "the new program";
  EXPECT_TRUE(verify_minisign(data, signer.sign(data), key).has_value());
  EXPECT_TRUE(verify_minisign(data, signer.sign(data, /*prehash=*/false), key).has_value());
  EXPECT_FALSE(verify_minisign(data + "!", signer.sign(data), key).has_value());
  EXPECT_FALSE(verify_minisign(data, other.sign(data), key).has_value());  // same key id, another key
  // The replacement has the same length and leaves the data and its own signature valid. Only the
  // second signature, which covers the trusted comment, can expose the change.
  auto tampered = signer.sign(data);
  tampered.replace(tampered.find("timestamp:1"), 11, "timestamp:2");
  EXPECT_FALSE(verify_minisign(data, tampered, key).has_value());
  // The last text has four lines as a real signature does, but its second and fourth lines are not
  // decodable, so counting lines is not enough to accept it.
  for (const char* bad : {"", "untrusted comment: x\n", "a\nb\nc\nd\n"}) EXPECT_FALSE(verify_minisign(data, bad, key).has_value());
  EXPECT_FALSE(parse_minisign_public_key("not a key").has_value());
}

// The result is 1, 0 or -1, and nullopt when a text is not a full version. Parts compare as
// numbers: 1.10.0 is above 1.9.9 because 10 > 9, where a comparison of text would say the
// opposite. A leading "v" is accepted and a pre-release ranks below its release, but a missing
// third part or trailing letters give no answer.
TEST(Versions, SemanticOrder) {
  EXPECT_EQ(compare_versions("1.0.1", "1.0.0"), 1);
  EXPECT_EQ(compare_versions("v1.10.0", "1.9.9"), 1);
  EXPECT_EQ(compare_versions("1.0.0", "1.0.0"), 0);
  EXPECT_EQ(compare_versions("1.0.0-beta", "1.0.0"), -1);
  EXPECT_EQ(compare_versions("1.0", "1.0.0"), std::nullopt);
  EXPECT_EQ(compare_versions("1.0.0x", "1.0.0"), std::nullopt);
}

// A feed with one package at its top level, signed in-process by `signer`. The settings trust that
// key, so a test gets a refusal by changing the signature, the served bytes or the settings.
struct UpdaterFeed : ::testing::Test {
  Signer signer;
  velkor::testing::HttpServer server;
  net::HttpClient http;
  std::string program = "#!/bin/sh\necho new\n";
  UpdaterSettings settings;

  // The settings are filled here because the feed address comes from the running server. Tests
  // that change `program` later must serve and sign it again, as the reply and the signature made
  // here belong to the old bytes.
  void SetUp() override {
    settings = {{server.url("/feed.json")}, signer.public_key()};
    server.reply("GET", "/velkor-1.1.0", 200, program);
    serve_feed("1.1.0", signer.sign(program));
  }
  // Calling it again changes what the next check reads. The signature is passed in rather than
  // computed, so a test can publish one that does not fit the program.
  void serve_feed(const std::string& version, const std::string& signature) {
    server.reply("GET", "/feed.json", 200,
                 Json{{"version", version}, {"notes", "fixes"}, {"url", server.url("/velkor-1.1.0")}, {"signature", signature}}
                     .dump());
  }
};

TEST_F(UpdaterFeed, ANewerSignedVersionIsOfferedAndDownloadedVerified) {
  auto offer = check_for_update(http, settings, "1.0.0");
  ASSERT_TRUE(offer.has_value()) << offer.error().to_string();
  // Two layers: the outer result says whether a feed could be read, the inner optional whether it
  // offers something newer.
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->version, "1.1.0");
  EXPECT_EQ((*offer)->notes, "fixes");
  auto bytes = download_update(http, settings, **offer);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
  EXPECT_EQ(*bytes, program);
  // Being up to date is a success with an empty inner optional, not an error.
  EXPECT_FALSE(check_for_update(http, settings, "1.1.0").value().has_value());
}

// The two commands' answers as the update page reads them, byte for byte.
TEST_F(UpdaterFeed, TheCommandsAnswerTheOfferAndTheStoredProgram) {
  velkor::testing::TempDir dir;
  const auto config_dir = dir / "config";
  const auto download_dir = dir / "downloads";
  // Folds success and failure into one string, so an expected answer can be compared whole, key
  // order included.
  const auto answer = [](const CommandResult& r) { return r ? r->dump() : "error: " + r.error(); };
  // The running version is fixed when the commands are registered. Two registries over the same
  // folders therefore act as an old and a current installation.
  const auto registry_for = [&](std::string current) {
    auto registry = std::make_unique<CommandRegistry>();
    register_updater_commands(*registry, std::make_shared<net::HttpClient>(), config_dir, download_dir, std::move(current));
    return registry;
  };
  const auto older = registry_for("1.0.0");
  const auto newest = registry_for("1.1.0");
  EXPECT_EQ(answer(older->invoke("check_update", Json::object())), R"(error: Config error: updater: updates are off: no feed or public key is configured (updater.json))");
  // Written after both registries exist and after `older` has already answered that updates are
  // off. The next answer from the same registry shows that the settings are read on each call and
  // need no restart.
  dir.write("config/updater.json", Json{{"endpoints", settings.endpoints}, {"pubkey", settings.public_key}}.dump());
  EXPECT_EQ(answer(older->invoke("check_update", Json::object())), R"({"available":true,"current":"1.0.0","version":"1.1.0","notes":"fixes"})");
  EXPECT_EQ(answer(newest->invoke("check_update", Json::object())), R"({"available":false,"current":"1.1.0"})");
  EXPECT_EQ(answer(newest->invoke("install_update", Json::object())), "error: updater: no newer version is offered");
  const std::string stored = Json{{"path", (download_dir / "velkor-1.1.0").string()}}.dump();
  EXPECT_EQ(answer(older->invoke("install_update", Json::object())), stored);
  // A fresh Signer shares the key id but not the key. The version is still newer, so the
  // installation gets past the offer and fails only on the signature of the downloaded bytes.
  serve_feed("1.1.0", Signer().sign(program));
  EXPECT_EQ(answer(older->invoke("install_update", Json::object())), "error: Config error: updater: the download's signature does not verify");
}

TEST_F(UpdaterFeed, TheDownloadReportsItsLengthEachPieceAndItsEnd) {
  // The new body has to be both served and signed again, otherwise the download would fail
  // verification before its reports could be judged.
  program = std::string(300'000, 'x');
  server.reply("GET", "/velkor-1.1.0", 200, program);
  serve_feed("1.1.0", signer.sign(program));
  auto offer = check_for_update(http, settings, "1.0.0").value();
  ASSERT_TRUE(offer.has_value());
  std::vector<Json> reports;
  auto bytes = download_update(http, settings, *offer, [&](const Json& r) { reports.push_back(r); });
  ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
  // Started, at least one Progress and Finished make three. Stopping here on fewer keeps front()
  // and back() below from touching an empty vector.
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front(), (Json{{"event", "Started"}, {"contentLength", program.size()}}));
  EXPECT_EQ(reports.back(), (Json{{"event", "Finished"}}));
  std::size_t received = 0;
  // Skips the first and last report. Writing the bound as i + 1 < size() avoids subtracting from
  // an unsigned size. The pieces may be cut anywhere, so only their sum is fixed: 300000 bytes.
  for (std::size_t i = 1; i + 1 < reports.size(); ++i) {
    EXPECT_EQ(reports[i]["event"], "Progress");
    received += reports[i]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(received, program.size());

  // A missing download fails with its status and never reports an end.
  server.reply("GET", "/velkor-1.1.0", 404, "gone");
  // The earlier offer is reused, so the feed plays no part and the 404 reaches the download
  // itself. Reports must be cleared first, or the Finished of the successful run would fail the
  // last check.
  reports.clear();
  auto missing = download_update(http, settings, *offer, [&](const Json& r) { reports.push_back(r); });
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().to_string().find("status"), std::string::npos) << missing.error().to_string();
  for (const Json& r : reports) EXPECT_NE(r["event"], "Finished");
}

TEST_F(UpdaterFeed, AForgedDownloadOrAMissingKeyIsRefused) {
  // The check still makes the offer, because it has only the signature and not the program. The
  // mismatch can show only once the bytes are fetched.
  serve_feed("1.1.0", Signer().sign(program));
  auto offer = check_for_update(http, settings, "1.0.0").value();
  ASSERT_TRUE(offer.has_value());
  EXPECT_FALSE(download_update(http, settings, *offer).has_value());
  // The reverse case: the signature is genuine, but the served bytes have grown since it was made.
  server.reply("GET", "/velkor-1.1.0", 200, program + "tampered");
  serve_feed("1.1.0", signer.sign(program));
  EXPECT_FALSE(download_update(http, settings, *check_for_update(http, settings, "1.0.0").value()).has_value());
  UpdaterSettings no_key{settings.endpoints, ""};
  auto off = check_for_update(http, no_key, "1.0.0");
  ASSERT_FALSE(off.has_value());
  EXPECT_NE(off.error().to_string().find("updates are off"), std::string::npos);
  // With a single endpoint there is no other feed to turn to, so an error status fails the whole
  // check.
  server.reply("GET", "/feed.json", 500, "down");
  EXPECT_FALSE(check_for_update(http, settings, "1.0.0").has_value());
}

// The feeds are asked in their order: one that answers an error status, serves what is no feed or is not
// there is passed over for the next; the first readable one decides, the later ones are not asked.
TEST_F(UpdaterFeed, ADownFeedIsPassedOverForTheNextInOrder) {
  server.reply("GET", "/primary.json", 503, "down");
  server.reply("GET", "/mirror.json", 200, "<html>not a feed</html>");
  // Valid JSON with a newer version, but no url or signature to install from. For 1.0.0 it is
  // passed over like the broken feeds, as the list of requests below shows.
  server.reply("GET", "/proxy.json", 200, Json{{"version", "1.1.0"}}.dump());
  velkor::testing::TempDir dir;
  // The single "endpoint" and the "endpoints" list are joined with the single one first: 1 + 4 = 5
  // addresses.
  dir.write("config/updater.json",
            Json{{"endpoint", server.url("/primary.json")},
                 {"endpoints", {server.url("/mirror.json"), server.url("/proxy.json"), server.url("/feed.json"), server.url("/late.json")}},
                 {"pubkey", settings.public_key}}
                .dump());
  const auto loaded = UpdaterSettings::load(dir / "config");
  ASSERT_EQ(loaded.endpoints.size(), 5u);
  auto offer = check_for_update(http, loaded, "1.0.0");
  ASSERT_TRUE(offer.has_value()) << offer.error().to_string();
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->version, "1.1.0");
  // Read before any further check runs, so the server's record holds the requests of exactly one
  // check. /late.json is missing from it because /feed.json had already decided.
  std::vector<std::string> asked;
  for (const auto& r : server.requests()) asked.push_back(r.target);
  EXPECT_EQ(asked, (std::vector<std::string>{"/primary.json", "/mirror.json", "/proxy.json", "/feed.json"}));

  // A readable feed that offers nothing newer decides too: no update.
  EXPECT_FALSE(check_for_update(http, loaded, "1.1.0").value().has_value());

  // None readable: the error names each feed and what it answered.
  const UpdaterSettings none{{server.url("/primary.json"), server.url("/mirror.json")}, settings.public_key};
  auto failed = check_for_update(http, none, "1.0.0");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "Config error: updater: no feed can be read: " + server.url("/primary.json") +
                                            ": HTTP status 503; " + server.url("/mirror.json") +
                                            ": the feed is not a JSON object");
}


// The manifest as a maker publishes it: minisign's own key and signature (Debian's minisign), the key in the
// settings as its .pub file in Base64 (152 characters, or 148), the signature in the manifest the same way, a
// package per platform.
struct UpdaterManifest : ::testing::Test {
  velkor::testing::TempDir dir;
  velkor::testing::HttpServer server;
  net::HttpClient http;
  std::string program = "#!/bin/sh\necho new\n";
  UpdaterSettings settings;

  // Runs the installed minisign program, so these tests need it on the machine. It returns void
  // because the ASSERT macros can only be used in such functions.
  void minisign(const std::vector<std::string>& args) {
    auto run = run_capture("minisign", args, std::chrono::seconds(60));
    ASSERT_TRUE(run.has_value()) << run.error().to_string();
    ASSERT_TRUE(run->status.success()) << run->err;
  }
  // value() throws when the file cannot be read, which ends the test instead of going on with
  // missing text.
  std::string file_text(const std::filesystem::path& path) { return read_file_bytes(path).value(); }
  // The package signed with the key `name` (made on first use), the signature file in Base64.
  std::string signature_of(const std::string& data, const std::string& name) {
    const auto secret = dir / (name + ".key");
    // The secret key file serves as the cache: the same name signs with the same key throughout a
    // test, and a new name makes a second key pair. -W creates the key without a password, so no
    // prompt can hold up the run.
    if (!std::filesystem::exists(secret)) {
      minisign({"-G", "-W", "-f", "-p", (dir / (name + ".pub")).string(), "-s", secret.string()});
    }
    dir.write("package", data);
    minisign({"-S", "-s", secret.string(), "-m", (dir / "package").string(), "-x", (dir / "package.minisig").string()});
    // The whole signature file is encoded, comment lines included, unlike Signer::sign, which
    // returns the plain text. The next call overwrites both package files, so the returned string
    // is what a test keeps.
    return b64(file_text(dir / "package.minisig"));
  }
  Json manifest(const std::string& version, Json platforms) {
    return Json{{"version", version}, {"notes", "fixes"}, {"pub_date", "2027-01-04T08:00:00Z"}, {"platforms", std::move(platforms)}};
  }
  void SetUp() override {
    server.reply("GET", "/velkor-1.1.0", 200, program);
    // Must come before the settings, since this first use of "main" is what creates main.pub.
    const std::string signature = signature_of(program, "main");
    settings = {{server.url("/latest.json")}, b64(file_text(dir / "main.pub"))};
    // On any other platform the windows-x86_64 entry is a decoy: its url and signature are
    // unusable, so picking the wrong package would fail the test.
    server.reply("GET", "/latest.json", 200,
                 manifest("v1.1.0", {{"windows-x86_64", {{"url", "elsewhere"}, {"signature", "x"}}},
                                     {std::string(update_platform()), {{"url", server.url("/velkor-1.1.0")}, {"signature", signature}}}})
                     .dump());
  }
};

TEST_F(UpdaterManifest, ThisPlatformsPackageIsOfferedAndVerifiedAgainstTheEncodedKey) {
  // minisign writes the key id in its comment line in hex without leading zeros: one key in sixteen has a
  // file a byte shorter.
  ASSERT_TRUE(settings.public_key.size() == 152u || settings.public_key.size() == 148u) << settings.public_key;
  auto offer = check_for_update(http, settings, "1.0.0");
  ASSERT_TRUE(offer.has_value()) << offer.error().to_string();
  ASSERT_TRUE(offer->has_value());
  // The offer keeps the version as the manifest writes it, "v" included, although the comparison
  // accepts it with or without.
  EXPECT_EQ((*offer)->version, "v1.1.0");
  EXPECT_EQ((*offer)->notes, "fixes");
  EXPECT_EQ((*offer)->date, "2027-01-04T08:00:00Z");
  EXPECT_EQ((*offer)->url, server.url("/velkor-1.1.0"));
  auto bytes = download_update(http, settings, **offer);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
  EXPECT_EQ(*bytes, program);

  // Signed by another key, or the package altered: fetched, refused.
  const std::string forged = signature_of(program, "other");
  server.reply("GET", "/latest.json", 200,
               manifest("1.1.0", {{std::string(update_platform()), {{"url", server.url("/velkor-1.1.0")}, {"signature", forged}}}}).dump());
  auto other = check_for_update(http, settings, "1.0.0").value();
  ASSERT_TRUE(other.has_value());
  auto refused = download_update(http, settings, *other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("signature"), std::string::npos) << refused.error().to_string();
}

// A manifest with no package for this platform answers the check: the page names the platform, and the
// fallbacks are not asked; a version that is not newer needs no package at all.
TEST_F(UpdaterManifest, AManifestWithoutThisPlatformDecidesTheCheck) {
  server.reply("GET", "/latest.json", 200, manifest("1.1.0", {{"darwin-aarch64", {{"url", "u"}, {"signature", "s"}}}}).dump());
  server.reply("GET", "/fallback.json", 200, "{}");
  const UpdaterSettings two{{server.url("/latest.json"), server.url("/fallback.json")}, settings.public_key};
  auto failed = check_for_update(http, two, "1.0.0");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "Config error: updater: the update manifest has no package for this platform (" +
                                            std::string(update_platform()) + ")");
  // The fallback has a reply ready, so only the server's record can prove that it was left alone.
  for (const auto& r : server.requests()) EXPECT_NE(r.target, "/fallback.json");
  EXPECT_FALSE(check_for_update(http, two, "1.1.0").value().has_value());
  // A signature that is neither a signature file nor its Base64.
  EXPECT_FALSE(read_update_feed(manifest("1.1.0", {{"linux-x86_64", {{"url", "u"}, {"signature", "not base64!"}}}}).dump(), "1.0.0",
                                "linux-x86_64")
                   .has_value());
}

}  // namespace
}  // namespace velkor::shell
