// What the window and the phone are shown of a conversation, and the references a message carries: any
// conversation document gives records without the system's own sections and with each of its display
// records once, and any reference list, however its ids are written, never reads a file outside the plugin
// folder, and a message sent after references of one line each is shown whole.

#include <algorithm>
#include <filesystem>

#include "fuzz_check.hpp"
#include "session/session.hpp"
#include "app/shelf/history.hpp"
#include "app/run/references.hpp"
#include "runtime/reference_lead.hpp"
#include "utils/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = velkor::fuzz::as_text(data, size);
  const unsigned choice = velkor::fuzz::take_choice(input) % 2;
  if (choice == 0) {
    auto session = velkor::session::Session::from_json_text(input);
    if (!session) return 0;
    std::size_t shown = 0;
    for (const auto& r : velkor::app::shelf::extract_history(*session)) {
      FUZZ_CHECK(!(r.role == "user" && r.content.starts_with("[APPEND]")), "an appended-instruction section became a record");
      FUZZ_CHECK(r.role != "refine" || r.trace_items.empty(), "a refine record carries trace items");
      if (r.kind) ++shown;
    }
    FUZZ_CHECK(shown == session->display_records.size(), "a display record was not shown once");
    return 0;
  }
  const velkor::Json j = velkor::Json::parse(input, nullptr, false);
  if (!j.is_array()) return 0;
  std::vector<velkor::app::run::ChatReference> refs;
  for (const auto& item : j) {
    velkor::app::run::ChatReference r;
    try {
      from_json(item, r);
    } catch (const std::exception&) {
      return 0;
    }
    refs.push_back(std::move(r));
  }
  const std::string text = velkor::app::run::resolve_references(refs, "/nonexistent-velkor-fuzz/plugin");
  for (const auto& r : refs) {
    if (velkor::app::run::is_safe_reference_id(r.id)) continue;
    FUZZ_CHECK(r.id.find('/') != std::string::npos || r.id.find('\\') != std::string::npos ||
                   r.id.find('\0') != std::string::npos || r.id.find("..") != std::string::npos || r.id.empty() || r.id == ".",
               "a plain name was refused");
  }
  // References of one line each (every file missing here): the message comes back whole after them, also
  // when it holds a rule of its own.
  const auto one_line = [](const std::string& t) { return t.find('\n') == std::string::npos; };
  const bool plain = std::ranges::all_of(refs, [&](const auto& r) {
    return one_line(r.id) && one_line(r.label) && !r.type.empty() && r.type.find_first_of("[]\n") == std::string::npos;
  });
  if (plain && !text.empty()) {
    const std::string message = "前\n\n---\n\n后";
    FUZZ_CHECK(velkor::runtime::without_reference_lead(velkor::runtime::with_reference_lead(text, message)) == message,
               "a message after its references was not shown whole");
  }
  return 0;
}
