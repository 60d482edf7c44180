// The tool-result cache file read back at start: whatever it holds, loading answers or says why not, the
// loaded cache answers lookups, and what it saves loads again.

#include <fstream>
#include <string>

#include "core/tool_cache.hpp"
#include "fuzz_check.hpp"
#include "temp_folder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const auto path = fuzz::temp_folder() / "tool_cache.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  ToolCache cache(path, 16);
  const auto loaded = cache.load();
  if (!loaded) {
    FUZZ_CHECK(!loaded.error().empty(), "a failure without a message");
    return 0;
  }
  (void)cache.get("web_fetch", Json{{"url", "https://example.com/"}});
  (void)cache.get("Read", Json{{"path", "a.txt"}});
  cache.invalidate("a.txt");
  FUZZ_CHECK(cache.persist().has_value(), "a loaded cache cannot be saved");
  ToolCache again(path, 16);
  FUZZ_CHECK(again.load().has_value(), "a saved cache does not load");
  return 0;
}
