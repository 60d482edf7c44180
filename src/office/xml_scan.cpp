#include "office/xml_scan.hpp"

namespace velkor::office {

std::optional<std::size_t> find_tag_open(std::string_view xml, std::string_view prefix, std::size_t from) {
  while (from <= xml.size()) {
    const std::size_t at = xml.find(prefix, from);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t next = at + prefix.size();
    if (next < xml.size()) {
      const char c = xml[next];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>') return at;
    }
    from = at + 1;
  }
  return std::nullopt;
}

std::optional<std::string_view> attr_value(std::string_view tag, std::string_view name) {
  std::string key(name);
  key += '=';
  const std::size_t at = tag.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t quote_at = at + key.size();
  if (quote_at >= tag.size()) return std::nullopt;
  const char quote = tag[quote_at];
  if (quote != '"' && quote != '\'') return std::nullopt;
  const std::size_t end = tag.find(quote, quote_at + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return tag.substr(quote_at + 1, end - quote_at - 1);
}

std::string collect_w_t(std::string_view xml) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto open = find_tag_open(xml, "<w:t", pos);
    if (!open) break;
    const std::size_t gt = xml.find('>', *open);
    if (gt == std::string_view::npos) break;
    const std::size_t close = xml.find("</w:t>", gt + 1);
    if (close == std::string_view::npos) break;
    out.append(xml.substr(gt + 1, close - gt - 1));
    pos = close + 6;
  }
  return out;
}

std::string md_table_row(const std::vector<std::string>& cells, std::size_t columns) {
  std::string out = "|";
  for (std::size_t i = 0; i < columns; ++i) {
    out += ' ';
    if (i < cells.size()) out += cells[i];
    out += " |";
  }
  return out;
}

}  // namespace velkor::office
