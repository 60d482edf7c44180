// Writing workbooks, in the spreadsheet writing module (xlsx_writer_engine.hpp), opened by the first save. A
// module that is missing or does not load makes each save answer why.

#include "office/spreadsheet.hpp"
#include "core/texts.hpp"
#include "office/xlsx_writer_engine.hpp"

namespace velkor::office {

const std::expected<const XlsxWriterEngine*, std::string>& xlsx_writer_engine() {
  // VELKOR_XLSX_WRITER_ENGINE_PATH: where this build wrote it.
  static const auto opened = find_module<XlsxWriterEngine>(kXlsxWriterModule, VELKOR_XLSX_WRITER_ENGINE_PATH);
  return opened;
}

Status write_text_to_xlsx(const std::filesystem::path& path, std::string_view text, std::string_view sheet_name) {
  const auto& engine = xlsx_writer_engine();
  if (!engine) return fail(VelkorError::tool(render(TextCode::OfficeXlsxNotSaved, {engine.error()})));
  return (*engine)->write(path, text, sheet_name);
}

}  // namespace velkor::office
