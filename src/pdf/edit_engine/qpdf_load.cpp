#include "pdf/edit_engine/qpdf_load.hpp"

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>

#include <cerrno>
#include <exception>
#include <fstream>
#include <system_error>

namespace velkor::pdf::detail {

namespace {

std::string system_text() { return std::error_code(errno, std::generic_category()).message(); }

// The file's bytes in a buffer of qpdf's own. An edit may be written over its input: qpdf reads objects and
// streams from its source as the writer asks for them, so a source still on disk would be read after the
// writer had truncated it.
std::expected<std::unique_ptr<Buffer>, std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path.string() + ": " + system_text());
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(path.string() + ": " + ec.message());
  auto buffer = std::make_unique<Buffer>(static_cast<std::size_t>(size));
  if (size > 0) in.read(reinterpret_cast<char*>(buffer->getBuffer()), static_cast<std::streamsize>(size));
  if (size > 0 && (!in || static_cast<std::uintmax_t>(in.gcount()) != size)) {
    return std::unexpected(path.string() + ": " + (in.bad() ? system_text() : std::string("the file changed while it was read")));
  }
  return buffer;
}

}  // namespace

std::expected<std::unique_ptr<QPDF>, std::string> load_document(const std::filesystem::path& path) {
  auto bytes = read_whole(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The source owns the buffer from here on.
  auto source = std::make_shared<BufferInputSource>(path.string(), bytes->get(), true);
  (void)bytes->release();
  auto pdf = std::make_unique<QPDF>();
  // A damaged file that qpdf can repair loads with warnings; they are no failure of ours.
  pdf->setSuppressWarnings(true);
  try {
    pdf->processInputSource(source);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return pdf;
}

std::unique_ptr<QPDF> empty_document() {
  auto pdf = std::make_unique<QPDF>();
  pdf->setSuppressWarnings(true);
  pdf->emptyPDF();
  return pdf;
}

}  // namespace velkor::pdf::detail
