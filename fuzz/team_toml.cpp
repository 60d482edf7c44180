// The external-agent registry (team.toml), as the window reads and edits it: any bytes split into a
// preamble and agent blocks that join back to the same text (line ends made LF) and split again the same;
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
  FUZZ_CHECK(handoff::join_doc(again) == joined, "a joined registry that does not split back to itself");
  FUZZ_CHECK(again.blocks.size() == doc.blocks.size(), "blocks lost in a round trip");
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
