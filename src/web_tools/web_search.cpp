/*
 * Answers a query from one named source, or from the bound service with a merge of the free
 * sources behind it. The merge runs its sources in parallel, each writing to a slot of its own,
 * and does the rest on the calling thread: pool the hits, weigh the query terms, score, sort and
 * drop repeated addresses. Scoring needs the whole pool first, because a term's weight depends on
 * how many hits contain it. A source that fails or throws is recorded and does not stop the
 * others; the records are put into words only when no hit was found.
 */
#include "web_tools/web_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "net/http_client.hpp"
#include "tools/builtin/registrations.hpp"
#include "tools/registry.hpp"
#include "utils/ascii.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"
#include "web_tools/search_text.hpp"
#include "web_tools/tool_args.hpp"

namespace velkor::web {
namespace {

using SourceFn = std::function<SearchHits(std::string_view, std::uint64_t, const SearchServices&)>;

// One source's place in the merge. The search pointer refers to the caller's FreeSources, which
// must outlive the slot. The result has three outcomes besides hits: no value (it threw), an error
// (it failed), or an empty list (it found nothing).
struct SourceSlot {
  std::string_view name;
  double weight;
  const SourceFn* search;
  std::optional<SearchHits> result;  // none: the source threw
};

// A hit on its way through the ranking. Score and flagged hold their defaults until the scoring
// loop has run, so nothing may sort or filter by them before that.
struct Candidate {
  SearchResult hit;
  std::size_t source;  // index into the slots
  double score = 0;
  bool flagged = false;
};

// Judges by the error text alone: "HTTP 429" or "Timed out" is worth a retry, "HTTP 404" is not.
// The text is lowered first because the marks are in lower case.
SourceFailure classify(std::string_view message) {
  const std::string lower = ascii::lower(message);
  for (std::string_view mark : {"429", "503", "timed out", "timeout"}) {
    if (lower.find(mark) != std::string::npos) return SourceFailure::Retryable;
  }
  return SourceFailure::Permanent;
}

std::string_view kind_name(SourceFailure kind) { return kind == SourceFailure::Retryable ? "Retryable" : "Permanent"; }

// Gives each query term a weight by its rarity among the hits, in the order of the tokens. With 10
// hits, a term found in all of them gets ln(2) = 0.69, one found in 5 gets ln(3) = 1.10, and one
// found in a single hit gets ln(11) = 2.40, cut to 2.0.
TermWeights weigh_terms(const std::vector<std::string>& tokens, const std::vector<Candidate>& candidates) {
  TermWeights weights;
  // Without hits there is no rarity to measure, so the terms count equally.
  if (candidates.empty() || tokens.empty()) {
    for (const auto& t : tokens) weights.emplace_back(t, 1.0);
    return weights;
  }
  // One set of words per hit, title and snippet together, so a term repeated within a hit still
  // counts that hit once.
  std::vector<std::unordered_set<std::string>> sets;
  sets.reserve(candidates.size());
  for (const auto& c : candidates) {
    std::unordered_set<std::string> set;
    for (auto& t : tokenize(c.hit.title)) set.insert(std::move(t));
    for (auto& t : tokenize(c.hit.snippet)) set.insert(std::move(t));
    sets.push_back(std::move(set));
  }
  const auto n = static_cast<double>(candidates.size());
  for (const auto& t : tokens) {
    const auto df = static_cast<double>(std::count_if(sets.begin(), sets.end(), [&](const auto& s) { return s.contains(t); }));
    // A term in no hit needs its own case: n / 0 is infinite in floating point, which the clamp
    // would turn into 2.0, and the absent term would then rank as the most telling one.
    weights.emplace_back(t, df == 0 ? 0.0 : std::clamp(std::log(n / df + 1), 0.05, 2.0));
  }
  return weights;
}

ToolResult search_result(std::string_view query, const std::vector<SearchResult>& hits) {
  return tools::success_result(build_tool_result_body(query, hits));
}

}  // namespace

AggregateOutcome aggregate_web_search(std::string_view query, std::uint64_t count, const SearchServices& services,
                                      const FreeSources& sources) {
  // A count of 0 becomes 1 and 50 becomes 20. Asking each source for more than that leaves spare
  // hits for when duplicates are dropped: 5 wanted asks for 10, 20 wanted asks for 40.
  const std::uint64_t n = std::clamp<std::uint64_t>(count, 1, 20);
  const std::uint64_t per_source = std::max<std::uint64_t>(10, 2 * n);
  // The order matters: github must stay at index 0, which the retry below tests for and assigns.
  // The second value scales a source's scores, so equal relevance ranks lower when it comes from a
  // general search engine.
  std::vector<SourceSlot> slots = {{"github", 1.0, &sources.github, std::nullopt},
                                   {"docs", 1.0, &sources.docs, std::nullopt},
                                   {"wikipedia", 0.95, &sources.wikipedia, std::nullopt},
                                   {"bing", 0.6, &sources.bing, std::nullopt},
                                   {"ddg-lite", 0.6, &sources.ddg_lite, std::nullopt}};
  {
    // The inner block ends the life of the threads, and a jthread joins when destroyed, so each
    // slot is finished before it is read. The slot list must not grow meanwhile, since the threads
    // hold references into it.
    std::vector<std::jthread> threads;
    threads.reserve(slots.size());
    for (auto& slot : slots) {
      threads.emplace_back([&slot, q = std::string(query), per_source, &services] {
        // An exception that left the thread function would end the whole process, so it is turned
        // into a slot without a result.
        try {
          slot.result = (*slot.search)(q, per_source, services);
        } catch (...) {
          slot.result.reset();
        }
      });
    }
  }  // all joined here, in order

  AggregateOutcome out;
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const auto& slot = slots[i];
    if (!slot.result) {
      VLOG_WARN("[web_search] source {} panicked, skipped", slot.name);
      out.failures.push_back({std::string(slot.name), "panicked", SourceFailure::Permanent});
    } else if (!*slot.result) {
      const SourceFailure kind = classify(slot.result->error());
      VLOG_WARN("[web_search] source {} failed ({}): {}", slot.name, kind_name(kind), slot.result->error());
      out.failures.push_back({std::string(slot.name), slot.result->error(), kind});
    } else if ((*slot.result)->empty()) {
      // Finding nothing is not a failure and is not recorded as one. An empty failure list
      // therefore tells describe_aggregate_failure that the query matched nothing.
      VLOG_DEBUG("[web_search] source {} returned nothing", slot.name);
    } else {
      VLOG_DEBUG("[web_search] source {} contributed {} candidates", slot.name, (*slot.result)->size());
      for (auto& hit : **slot.result) candidates.push_back({std::move(hit), i});
    }
  }

  const auto tokens = tokenize(query);
  // Computed once, before the github retry. Hits added by the retry are scored with these weights
  // but do not change them.
  const TermWeights weights = weigh_terms(tokens, candidates);
  const bool github_answered =
      std::any_of(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.source == 0; });
  // A retry is worth it only when other sources found something: without candidates the terms all
  // weigh 1.0, and none stands out as the one to search for.
  if (!candidates.empty() && !github_answered && !weights.empty()) {
    TermWeights ranked = weights;
    // The stable sort keeps query order among equal weights, so the earliest of the rarest terms
    // is chosen.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    const std::string& term = ranked.front().first;
    // For a query that is itself a single term, the retry would only repeat the request that has
    // just come back without hits.
    if (!term.empty() && term != query) {
      try {
        if (auto hits = sources.github(term, per_source, services); hits && !hits->empty()) {
          VLOG_INFO("[web_search] github empty on full query, retried with top-weight term '{}' → {} candidates", term,
                    hits->size());
          for (auto& hit : *hits) candidates.push_back({std::move(hit), 0});
        }
      } catch (...) {
        // The retry only adds candidates; its failure reports nothing.
      }
    }
  }

  for (auto& c : candidates) {
    const Relevance r = relevance_weighted(weights, c.hit);
    // A relevance of 0.9 from bing becomes 0.54 and falls behind a 0.6 from github.
    c.score = r.score * slots[c.source].weight;
    c.flagged = r.flagged;
  }
  // Flagged hits come first, then higher scores, then the source name in alphabetical order. Hits
  // still equal are from the same source and keep the order in which it gave them.
  std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
    if (a.flagged != b.flagged) return a.flagged;
    if (a.score > b.score) return true;
    if (b.score > a.score) return false;
    return slots[a.source].name < slots[b.source].name;
  });

  // Walks the ranking and copies hits until n are kept. Of several hits with the same canonical
  // address the best ranked one stays.
  const auto keep = [&](bool flagged_only) {
    std::set<std::string> seen;
    for (const auto& c : candidates) {
      if (out.hits.size() >= n) break;
      // Stopping instead of skipping is right only because the sort put the flagged hits first.
      if (flagged_only && !c.flagged) break;
      const std::string key = canonical_url(c.hit.url);
      // A hit whose address has no canonical form is not compared with others and is kept.
      if (!key.empty() && !seen.insert(key).second) continue;
      if (flagged_only) {
        VLOG_DEBUG("[web_search] keep score={:.3f} src={} title={}", c.score, slots[c.source].name, Json(c.hit.title).dump());
      } else {
        VLOG_DEBUG("[web_search] fallback keep (below threshold) src={} title={}", slots[c.source].name,
                   Json(c.hit.title).dump());
      }
      out.hits.push_back(c.hit);
    }
  };
  keep(true);
  // Hits below the threshold are used only when no hit reached it, so the two kinds do not mix in
  // one answer.
  if (out.hits.empty()) keep(false);
  return out;
}

std::string describe_aggregate_failure(const std::vector<SourceFailureEntry>& failures) {
  if (failures.empty()) {
    return "No search source returned results for this query. The query likely matched nothing; try different or "
           "broader terms (drop brand/version qualifiers), or narrow with source=wiki/github/docs.";
  }
  std::string details;
  std::size_t retryable = 0;
  for (const auto& f : failures) {
    if (!details.empty()) details += "; ";
    details += f.source + ": " + f.message;
    if (f.kind == SourceFailure::Retryable) ++retryable;
  }
  // One failure that looks temporary is enough to advise waiting over rewording the query.
  if (retryable > 0) {
    return fmt::format("All {} search sources failed ({} of {} look rate-limited or timed out): {}. This looks like rate "
                       "limiting rather than a bad query — retry after a short wait instead of rewriting the query.",
                       failures.size(), retryable, failures.size(), details);
  }
  return fmt::format("All {} search sources failed for reasons that retrying will not fix ({}). Try different search "
                     "terms, or target one source directly with source=wiki/github/docs.",
                     failures.size(), details);
}

std::string build_tool_result_body(std::string_view query, const std::vector<SearchResult>& hits) {
  Json body = Json::object();
  body["query"] = std::string(query);
  body["count"] = hits.size();
  body["results"] = Json::array();
  for (const auto& h : hits) {
    Json item = Json::object();
    item["title"] = h.title;
    item["url"] = h.url;
    item["snippet"] = h.snippet;
    body["results"].push_back(std::move(item));
  }
  // Titles and snippets come from outside and may hold invalid UTF-8, on which a plain dump
  // throws; the replace handler writes a substitute character instead.
  return body.dump(2, ' ', false, Json::error_handler_t::replace);
}

ToolResult run_web_search(std::string_view source, std::string_view query, std::uint64_t count,
                          const WebSearchServices& services) {
  const struct {
    std::string_view source;
    const SourceFn* search;
    std::string_view failure;
  } named[] = {
      {"github", &services.sources.github, "GitHub search failed (unreachable or blocked)"},
      {"wiki", &services.sources.wikipedia, "Wikipedia search failed (unreachable or blocked)"},
      {"docs", &services.sources.docs, "MDN Docs search failed (unreachable or blocked)"},
  };
  // A named source is final: its failure or its empty list is the answer, without falling back.
  // Any other name, "web" included, matches no row and goes on to the general search.
  for (const auto& n : named) {
    if (n.source != source) continue;
    auto hits = (*n.search)(query, count, services.search);
    if (!hits) return ToolResult::failure(std::string(n.failure));
    return search_result(query, *hits);
  }

  // Why the bound service gave no answer; stays empty when none is configured. It decides below
  // whether the fallback is mentioned.
  std::optional<std::string> note;
  if (services.search_binding) {
    auto binding = services.search_binding();
    if (!binding) {
      VLOG_WARN("[web_search] web_search_source binding invalid: {}", binding.error());
      note = binding.error();
    } else if (*binding) {
      auto hits = search_deepseek(**binding, query, count, services.search);
      // Only a non-empty list ends the search here. An empty one is treated like a failure and
      // sends the query to the free sources.
      if (hits && !hits->empty()) return search_result(query, *hits);
      if (hits) {
        VLOG_WARN("[web_search] deepseek returned empty, falling back");
        note = "deepseek search returned no results";
      } else {
        VLOG_WARN("[web_search] deepseek search failed, falling back to free sources: {}", hits.error());
        note = hits.error();
      }
    }
  }
  AggregateOutcome merged = aggregate_web_search(query, count, services.search, services.sources);
  if (!merged.hits.empty()) {
    if (!note) return search_result(query, merged.hits);
    // The note stands in front of the JSON body, so this result as a whole is not a JSON document.
    return tools::success_result(fmt::format("[deepseek search failed, fell back to free sources: {}]\n\n{}", *note,
                                             build_tool_result_body(query, merged.hits)));
  }
  std::string text = describe_aggregate_failure(merged.failures);
  if (note) text += fmt::format("\n\nDeepSeek search was tried first and failed ({}), then all free sources failed too.", *note);
  return ToolResult::failure(std::move(text));
}

// The free sources keep the defaults of their struct, and the binding source stays null until the
// caller sets it.
WebSearchServices default_web_search_services(FetchServices fetch) {
  WebSearchServices services;
  services.search.fetch = std::move(fetch);
  // A variable that is not set gives no value, while one set to nothing gives an empty string. The
  // null test is needed because a string cannot be built from a null pointer.
  services.search.env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
  };
  return services;
}

void register_web_search_tool(tools::ToolRegistry& registry, std::shared_ptr<const WebSearchServices> services) {
  registry.register_tool(tools::defined_tool(
      "web_search", ToolCategory::WebSearch,
      [services](const Json& arguments, const tools::ToolCtx& ctx) -> tools::ToolOutcome {
        const std::string query = string_argument(arguments, "query").value_or("");
        const std::uint64_t count = count_argument(arguments, "count").value_or(kDefaultSearchCount);
        const std::string source = string_argument(arguments, "source").value_or("web");
        if (trim_white_space(query).empty()) return ToolResult::failure("query cannot be empty");
        // The call's stop token ends every request of this search when the run is cancelled or times out.
        WebSearchServices call = *services;
        // The token goes into this call's own copy: the shared services are const, and calls
        // running side by side must not replace each other's token.
        call.search.stop = ctx.stop;
        return run_web_search(source, query, count, call);
      }));
}

}  // namespace velkor::web
