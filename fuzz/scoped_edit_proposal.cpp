// A model's answer to a scoped-edit request, read against a fixed request: any text is refused or turned
// into a proposal that stays inside the selection, so applying it to the same revision succeeds.

#include "fuzz_check.hpp"
#include "wfengine/scoped_edit.hpp"

namespace {

velkor::wfengine::scoped_edit::ScopedEditRequest fixed_request() {
  using velkor::Json;
  velkor::wfengine::scoped_edit::ScopedEditRequest r;
  r.base_revision = "rev";
  r.steps = {Json::parse(R"({"id":"a","name":"a","do":{"tool":"read_file","with":{"path":"x"}}})"),
             Json::parse(R"({"id":"l","name":"l","do":{"loop":{"repeat":2,"max":10,"do":[{"id":"c","name":"c","do":{"sleep":1}}]}}})"),
             Json::parse(R"({"id":"w","name":"w","do":{"wait":"ok?"}})")};
  r.selected_ids = {"a", "l", "w"};
  r.instruction = "edit";
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::wfengine::scoped_edit;
  static const ScopedEditRequest request = fixed_request();
  auto proposal = normalize_proposal(request, velkor::fuzz::as_text(data, size));
  if (!proposal) return 0;
  auto merged = apply_proposal(request, *proposal, request.base_revision);
  FUZZ_CHECK(merged.has_value(), "an accepted proposal does not apply");
  FUZZ_CHECK(merged->size() == request.steps.size(), "applying a proposal changed the number of steps");
  return 0;
}
