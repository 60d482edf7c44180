// The vault's key file and the sealed values of the configuration, as a damaged disk or another program
// may leave them: whatever both hold, reading a value answers its text or nothing, and a value sealed
// under a key file the vault accepts opens again to the same text.
//
// Input: the key file's bytes and a stored value, split at the first line feed.

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.hpp"
#include "temp_folder.hpp"
#include "vault/vault.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t cut = input.find('\n');
  const std::string_view key = input.substr(0, cut);
  const std::string_view stored = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  const auto key_file = fuzz::temp_folder() / "vault.key";
  {
    std::ofstream out(key_file, std::ios::binary | std::ios::trunc);
    out.write(key.data(), static_cast<std::streamsize>(key.size()));
  }
  // The vault reads only a key file no one else may read, as its own are made; one left open to others is
  // refused whatever it holds, and so would be every key the fuzzer tries.
  std::filesystem::permissions(key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace);
  const vault::SecretVault vault(key_file);
  (void)vault.decrypt(stored);
  if (const auto sealed = vault.encrypt(stored)) {
    const auto opened = vault.decrypt(*sealed);
    FUZZ_CHECK(opened.has_value() && *opened == stored, "a sealed value does not open to its text");
  }
  return 0;
}
