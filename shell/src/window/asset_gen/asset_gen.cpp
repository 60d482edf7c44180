// Build-time generator of the embedded frontend: reads the frontend build folder and writes
//   <out>.bin  every file as one Brotli stream, back to back;
//   <out>.S    the blob linked into the program (.incbin, so no byte is ever parsed as C++);
//   <out>.cpp  the sorted table of paths, offsets, sizes and MIME types, and the content-security hash
//              lists: one digest per script file, and per HTML page none (a page with an inline script
//              fails the build).
// It also marks every <style> element of a page with the nonce placeholder the shell fills per request.
//
// usage: velkor_asset_gen <dist folder> <output stem>

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "src/window/csp_hash.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoncePlaceholder = "__VELKOR_STYLE_NONCE__";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The texts of the page's non-empty inline <script> elements (those without a src attribute), exactly
// as stored.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const auto tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    const auto close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    const std::string tag = low.substr(pos, tag_end - pos);
    if (tag.find(" src=") == std::string::npos && close > tag_end + 1) {
      out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    }
    pos = close;
  }
  return out;
}

std::string mark_styles(const std::string& html) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto at = html.find("<style", pos);
    if (at == std::string::npos) break;
    const auto after = at + 6;
    out.append(html, pos, after - pos);
    if (after < html.size() && (html[after] == '>' || html[after] == ' ')) {
      out += " nonce=\"";
      out += kNoncePlaceholder;
      out += "\"";
    }
    pos = after;
  }
  out.append(html, pos, std::string::npos);
  return out;
}

std::string mime_for(const fs::path& p) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".png", "image/png"}, {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"}, {".woff2", "font/woff2"}, {".webmanifest", "application/manifest+json"}};
  auto it = kTypes.find(lower(p.extension().string()));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

std::string brotli(const std::string& in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Always written: the build runs this only when the frontend changed, and every output must then be newer
// than its inputs.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || sodium_init() < 0) {
    std::fprintf(stderr, "usage: velkor_asset_gen <dist folder> <output stem>\n");
    return 2;
  }
  const fs::path dist = argv[1];
  const std::string stem = argv[2];
  std::map<std::string, fs::path> files;  // request path -> file, in byte order of the paths
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) files["/" + fs::relative(it->path(), dist).generic_string()] = it->path();
  }
  if (ec || files.empty()) {
    std::fprintf(stderr, "velkor_asset_gen: no frontend files in %s\n", dist.c_str());
    return 1;
  }

  std::string blob;
  std::ostringstream rows, scripts, pages;
  std::size_t script_count = 0;
  for (const auto& [path, file] : files) {
    std::string bytes = read_file(file);
    const std::string ext = lower(file.extension().string());
    if (ext == ".js" || ext == ".mjs") {
      scripts << "    " << cpp_string(velkor::shell::window::csp_sha256_source(bytes)) << ",\n";
      ++script_count;
    }
    if (ext == ".html") {
      bytes = mark_styles(bytes);
      // Pages can call commands, so none may run script that is not a file of the bundle: an inline script
      // would be admitted by its digest, and one edit away from text that came from outside.
      if (!inline_scripts(bytes).empty()) {
        std::fprintf(stderr, "velkor_asset_gen: %s has an inline <script>; move it into a script file\n", path.c_str());
        return 1;
      }
      pages << "    {" << cpp_string(path) << ", {}},\n";
    }
    const std::string packed = brotli(bytes);
    if (packed.empty() && !bytes.empty()) {
      std::fprintf(stderr, "velkor_asset_gen: cannot compress %s\n", file.c_str());
      return 1;
    }
    rows << "    {" << cpp_string(path) << ", " << blob.size() << ", " << packed.size() << ", " << bytes.size()
         << ", " << cpp_string(mime_for(file)) << "},\n";
    blob += packed;
  }

  write_file(stem + ".bin", blob);
  // The blob is named without its folder (the assembler is given the folder to search), so the three
  // outputs are the same in every build folder and a build may take them from its step cache. The directive
  // is spelt in two literals: ccache declines any unit whose text holds it in one piece.
  const std::string bin_name = fs::path(stem + ".bin").filename().string();
  write_file(stem + ".S",
                   "/* Generated by velkor_asset_gen; do not edit. */\n"
                   "    .section .rodata.velkor_frontend,\"a\",@progbits\n"
                   "    .globl velkor_frontend_blob\n    .hidden velkor_frontend_blob\n"
                   "velkor_frontend_blob:\n    .inc" "bin \"" + bin_name + "\"\n    .byte 0\n"
                   "    .section .note.GNU-stack,\"\",@progbits\n");
  std::ostringstream cpp;
  cpp << "// Generated by velkor_asset_gen; do not edit.\n"
      << "#include \"src/window/asset_table.hpp\"\n\n"
      << "extern \"C\" const char velkor_frontend_blob[];\n\n"
      << "namespace velkor::shell::window {\nnamespace {\n\n"
      << "constexpr GeneratedAsset kAssets[] = {\n" << rows.str() << "};\n\n"
      << "constexpr std::string_view kScriptHashes[] = {\n" << scripts.str()
      << (script_count == 0 ? "    \"\",\n" : "") << "};\n\n"
      << "const PageHashes kPageHashes[] = {\n" << pages.str() << "};\n\n"
      << "}  // namespace\n\n"
      << "const AssetTable& frontend_assets() {\n"
      << "  static const AssetTable table(velkor_frontend_blob, kAssets, std::span(kScriptHashes, "
      << script_count << "), kPageHashes);\n  return table;\n}\n\n"
      << "}  // namespace velkor::shell::window\n";
  write_file(stem + ".cpp", cpp.str());
  return 0;
}
