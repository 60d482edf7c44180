// The external-agent registry (team.toml), as the window reads and edits it: any bytes split into a
// preamble and agent blocks whose keys survive being written back and read again; a text without carriage
// returns is written back as it was (with a final line feed);
// the TOML reader answers a document or its text, and every agent table gives its full view.

#include "fuzz_check.hpp"
#include "handoff/registry.hpp"
#include "handoff/team_toml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const std::string_view text = fuzz::as_text(data, size);
  const auto doc = handoff::split_doc(text);
  const std::string joined = handoff::join_doc(doc);
  const auto again = handoff::split_doc(joined);
  FUZZ_CHECK(again.blocks.size() == doc.blocks.size(), "blocks lost in a round trip");
  for (std::size_t i = 0; i < doc.blocks.size(); ++i) FUZZ_CHECK(again.blocks[i].key == doc.blocks[i].key, "a block key changed");
  if (text.find('\r') == std::string_view::npos) {
    const std::string expected = text.empty() || text.ends_with('\n') ? std::string(text) : std::string(text) + "\n";
    FUZZ_CHECK(joined == expected, "a registry without carriage returns written back differently");
  }
  for (const auto& block : doc.blocks) FUZZ_CHECK(!handoff::validate_agent(block.key), "a block key that is no agent name");

  const auto parsed = handoff::parse_team_toml_text(text);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty(), "an empty parser text");
    return 0;
  }
  for (const auto& [key, table] : parsed->items()) {
    if (!table.is_object()) continue;
    FUZZ_CHECK(handoff::agent_json(key, table).size() == 21, "an agent view without its 21 members");
  }
  return 0;
}
