// The configuration reader and writer: any text the reader accepts must be written back as text that
// reads as the same tree (the writer replaces the user's file with it), and the record readers must answer
// every tree with a value or an error.

#include "config/config_tree.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::config;
  auto tree = parse_config_text(velkor::fuzz::as_text(data, size));
  if (!tree) return 0;
  (void)records::read_registry(*tree);
  toml::table migrated = *tree;
  normalize_custom_provider_types(migrated);
  migrate_legacy(migrated);
  for (const toml::table* root : {&*tree, &migrated}) {
    auto encoded = encode_config_tree_checked(*root);
    FUZZ_CHECK(encoded.has_value(), "a tree the reader accepted could not be written back");
    auto again = parse_config_text(*encoded);
    FUZZ_CHECK(again.has_value(), "the written text does not read back");
    FUZZ_CHECK(encode_config_tree(*again) == *encoded, "writing the read-back tree gives other text");
  }
  return 0;
}
