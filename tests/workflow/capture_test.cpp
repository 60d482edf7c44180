/*
 * Pins how a step's output becomes a workflow variable and how secrets are kept out of texts and
 * snapshots of the variables. Captures write into an object the caller owns, so successive calls
 * on it show what is kept and what is replaced. Masking is tried first on plain texts, then
 * through a whole snapshot, where dropping by name and masking by value work together.
 */
#include <gtest/gtest.h>

#include "workflow/capture.hpp"

namespace velkor::workflow {
namespace {

TEST(CaptureOutput, StoresTheParsedValueOrTheText) {
  const std::pair<const char*, Json> cases[] = {
      {"42\n", 42},
      {"hello", "hello"},
      {"", ""},
      {"\"quoted\"", "quoted"},
      {" {\"b\":1,\"a\":2} ", Json::parse(R"({"b":1,"a":2})")},
      {"{\"a\":1} trailing", "{\"a\":1} trailing"},
  };
  for (const auto& [output, want] : cases) {
    Json vars = Json::object();
    capture_output("out", output, vars);
    EXPECT_EQ(vars["out"], want) << output;
  }
  // The length is given because a view made from the bare literal would end at the NUL and hold
  // just `1`.
  Json vars = Json::object();
  capture_output("out", std::string_view("1\0x", 3), vars);
  EXPECT_EQ(vars["out"], Json(std::string("1\0x", 3)));
  // Without a name nothing is stored: the size stays at the one entry captured before.
  capture_output(std::nullopt, "x", vars);
  EXPECT_EQ(vars.size(), 1u);
}

TEST(CaptureOutput, NameIsExpandedAndASecondCaptureReplaces) {
  // `{{missing}}` expands to nothing, so both names come to `row_2_`.
  Json vars = Json::parse(R"({"i": 2})");
  capture_output("row_{{i}}_{{missing}}", "a", vars);
  capture_output("row_{{i}}_", "b", vars);
  EXPECT_EQ(vars.dump(), R"({"i":2,"row_2_":"b"})");
}

TEST(MaskSecrets, LongestFirstAndOneCharacterOnlyExact) {
  // Were `ab` replaced first, `abcd` would leave `cd` readable. The empty secret must match
  // nothing.
  const std::vector<std::string> secrets = {"ab", "abcd", "x", ""};
  EXPECT_EQ(mask_secrets("1abcd2ab3", secrets), "1[敏感值]2[敏感值]3");
  EXPECT_EQ(mask_secrets("box", secrets), "box");
  EXPECT_EQ(mask_secrets("x", secrets), "[敏感值]");
  EXPECT_EQ(mask_secrets("plain", {}), "plain");
}

TEST(SnapshotScrubbing, DropsSensitiveInputsAndMasksSecretsEverywhere) {
  const Json vars = Json::parse(R"({
    "token": "s3cr3t", "user": "bob",
    "inputs": {"token": "s3cr3t", "user": "bob"},
    "echo": "got s3cr3t here", "nested": {"list": ["s3cr3t", 1], "s3cr3t": true},
    "home": "/srv/env-value"
  })");
  // `token` goes by name, at the top and under `inputs`; the values are masked wherever they
  // occur, even in a key.
  const auto snap = strip_sensitive_from_snapshot(vars, {"token"}, {"s3cr3t", "/srv/env-value"});
  EXPECT_FALSE(snap.contains("token"));
  EXPECT_EQ(snap.at("inputs").dump(), R"({"user":"bob"})");
  EXPECT_EQ(snap.at("echo"), "got [敏感值] here");
  EXPECT_EQ(snap.at("nested").dump(), R"({"list":["[敏感值]",1],"[敏感值]":true})");
  EXPECT_EQ(snap.at("home"), "[敏感值]");
}

TEST(SnapshotScrubbing, WithoutSensitiveNamesOrSecretsItIsACopy) {
  const Json vars = Json::parse(R"({"inputs": "not an object", "n": 1.5, "o": {"z": 1, "a": 2}})");
  const auto snap = strip_sensitive_from_snapshot(vars, {}, {});
  Json back = Json::object();
  for (const auto& [k, v] : snap) back[k] = v;
  EXPECT_EQ(back, Json::parse(R"({"inputs": "not an object", "n": 1.5, "o": {"z": 1, "a": 2}})"));
  EXPECT_EQ(strip_sensitive_from_snapshot(vars, {"inputs"}, {}).count("inputs"), 0u);
}

}  // namespace
}  // namespace velkor::workflow
