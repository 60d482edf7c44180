// The records of the file go round through their descriptions: written as TOML and read back they are the
// same record, whatever each field holds, and an edit of one key by its member stores what the reader takes.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "config/toml_records.hpp"
#include "full_records.hpp"
#include "core/model_types.hpp"

namespace velkor::config::record_descriptions_test {
namespace {

using namespace model_fields;
using testing::full_oauth;

ResponseOptions full_responses() {
  return {.store = false, .developer_role = true, .tool_namespace = "ns", .require_completed = true,
          .forbidden_fields = {"temperature", "top_p"}};
}

ModelEntry full_entry() {
  ModelEntry m;
  m.id = "gpt-x";
  m.transport = TransportKind::Responses;
  m.responses = full_responses();
  m.alias = {"x", "ex"};
  m.max_tokens = 8192;
  m.context_window = 400'000;
  m.supports_streaming = false;
  m.supports_vision = true;
  m.supports_audio = true;
  m.supports_image_generation = true;
  m.reasoning_efforts = {"low", "high"};
  m.default_effort = "high";
  m.cost_per_million_in = 1.25;
  m.cost_per_million_out = 10.0;
  m.source = ModelSource::Manual;
  m.context_window_source = "user";
  return m;
}

ProviderConfig full_segment() {
  ProviderConfig p;
  p.name = "custom-x";
  p.provider_type = ProviderKind::Anthropic;
  p.api_key = "enc:k";
  p.base_url = "https://x.example";
  p.auth_header = "X-Key";
  p.auth_prefix = "Token ";
  p.timeout_secs = 7;
  p.models = {full_entry(), ModelEntry{.id = "plain"}};
  p.reasoning_effort = "low";
  p.extra_headers = {{"X-Team", "blue"}};
  p.oauth = full_oauth();
  return p;
}

template <const auto& D>
void goes_round(const typename std::decay_t<decltype(D)>::Type& value, const char* name) {
  SCOPED_TRACE(name);
  const toml::table written = toml_records::to_toml<D>(value);
  auto read = toml_records::read<D>(written, "r");
  ASSERT_TRUE(read) << read.error() << "\n" << written;
  EXPECT_TRUE(*read == value) << written;
}

TEST(RecordDescriptions, EveryRecordWrittenReadsBackTheSame) {
  goes_round<kModelEntryRec>(full_entry(), "a model entry with every field set");
  goes_round<kModelEntryRec>(ModelEntry{.id = "m"}, "a model entry of defaults");
  goes_round<kResponseOptionsRec>(full_responses(), "response options");
  goes_round<kResponseOptionsRec>(ResponseOptions{}, "response options of defaults");
  goes_round<kProviderOAuthRec>(full_oauth(), "a sign-in");
  goes_round<kProviderConfigRec>(full_segment(), "a segment with its entries and sign-in");
  ProviderConfig bare;
  bare.name = "openai";
  bare.provider_type = ProviderKind::OpenAI;
  goes_round<kProviderConfigRec>(bare, "a segment of defaults");
  Capabilities caps{.vision = "v", .vision_provider = "vp", .stt = "s", .stt_provider = "sp", .tts = "t",
                    .tts_provider = "tp", .voice = "vo", .voice_provider = "vop", .image_generation = "i",
                    .image_generation_provider = "ip", .video_generation = "vg", .video_generation_provider = "vgp",
                    .web_search_source = "w", .chat_agent_max_iterations = 12};
  goes_round<kCapabilityTableRec>(caps, "the capability table");
}

// What a writer leaves out is what the reader restores: a new entry holds its id, streaming and source only.
TEST(RecordDescriptions, ANewEntryIsWrittenWithItsIdStreamingAndSource) {
  const toml::table written = toml_records::to_toml<kModelEntryRec>(ModelEntry{.id = "m"});
  std::vector<std::string> keys;
  for (const auto& [key, value] : written) keys.emplace_back(key.str());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "source", "supports_streaming"}));
}

TEST(RecordDescriptions, AKeyEditedByItsMemberIsStoredAsTheReaderTakesIt) {
  toml::table entry;
  EXPECT_TRUE(toml_records::set<&ModelEntry::id>(entry, "m"));
  EXPECT_TRUE(toml_records::set<&ModelEntry::default_effort>(entry, "high"));
  EXPECT_FALSE(toml_records::set<&ModelEntry::default_effort>(entry, "high")) << "the same value is no change";
  EXPECT_TRUE(toml_records::set<&ModelEntry::reasoning_efforts>(entry, std::vector<std::string>{"low", "high"}));
  EXPECT_FALSE(toml_records::set<&ModelEntry::reasoning_efforts>(entry, std::vector<std::string>{"low", "high"}));
  EXPECT_TRUE(toml_records::set<&ModelEntry::transport>(entry, TransportKind::Anthropic));
  EXPECT_TRUE(toml_records::set<&ModelEntry::source>(entry, ModelSource::Manual));
  // A window beyond what a TOML integer holds is stored as the largest one, never as a negative number.
  EXPECT_TRUE(toml_records::set<&ModelEntry::context_window>(entry, std::numeric_limits<std::uint64_t>::max()));
  // Another kind of value under the key is a change even where the text would look alike.
  entry.insert_or_assign("supports_vision", "true");
  EXPECT_TRUE(toml_records::set<&ModelEntry::supports_vision>(entry, true));

  auto read = toml_records::read<kModelEntryRec>(entry, "e");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->default_effort, "high");
  EXPECT_EQ(read->reasoning_efforts, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(read->transport, TransportKind::Anthropic);
  EXPECT_EQ(read->source, ModelSource::Manual);
  EXPECT_EQ(read->context_window, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  EXPECT_TRUE(read->supports_vision);
  EXPECT_EQ(toml_records::key<&ModelEntry::default_effort>(), "default_effort");
}

// The page's model row takes what the entry holds under the keys both have: a key shared with another type
// would be passed over in silence, so each shared key must carry the same JSON on both sides.
TEST(RecordDescriptions, TheModelRowTakesEveryKeyItSharesWithTheEntry) {
  const ModelEntry entry = full_entry();
  ModelInfo info;
  ::velkor::records::copy_shared_fields<kModelEntryRec, kModelInfoRec>(entry, info);
  const Json from_entry = ::velkor::records::write_record<kModelEntryRec>(entry);
  const Json from_info = ::velkor::records::write_record<kModelInfoRec>(info);
  std::size_t shared = 0;
  for (const auto& [key, value] : from_info.items()) {
    if (!from_entry.contains(key) || key == "source") continue;
    ++shared;
    EXPECT_EQ(value, from_entry[key]) << key;
  }
  EXPECT_EQ(shared, 12u);
}

}  // namespace
}  // namespace velkor::config::record_descriptions_test
