// The search sources' answer parsers: the first byte picks the service (code host, documentation site,
// encyclopedia, the two engines' result pages, the bound search service), the rest is its answer. An
// answer never yields more hits than asked for, nor a hit without title and address.

#include <array>

#include "fuzz_check.hpp"
#include "web_tools/search_sources.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  std::string_view answer = fuzz::as_text(data, size);
  const unsigned char choice = fuzz::take_choice(answer);
  const std::uint64_t count = 1 + (choice >> 3) % 20;
  web::SearchHits hits;
  switch (choice % 6) {
    case 0: hits = web::parse_github_answer(answer, count); break;
    case 1: hits = web::parse_docs_answer(answer, "array flat", count, "https://docs.test"); break;
    case 2: hits = web::parse_wikipedia_answer(answer, count, "https://wiki.test"); break;
    case 3: hits = web::parse_bing_page(answer, count, "www.bing.com"); break;
    case 4: hits = web::parse_ddg_lite_page(answer, count); break;
    default: hits = web::parse_deepseek_answer(answer, count); break;
  }
  if (!hits) {
    FUZZ_CHECK(!hits.error().empty(), "an error without text");
    return 0;
  }
  FUZZ_CHECK(hits->size() <= count, "more hits than asked for");
  for (const auto& hit : *hits) {
    FUZZ_CHECK(!hit.title.empty() && !hit.url.empty(), "a hit without title or address");
  }
  (void)web::strip_html_tags(answer);
  return 0;
}
