/*
 * Maps request paths onto files under a web root and names their content types. resolveWebFile
 * percent-decodes the path with urlDecode and refuses dot segments and backslashes. It then joins
 * the path to the canonical root, serves a folder's index.html, and checks that the resolved file
 * still lies under the root. For paths without an extension it falls back to the root's
 * index.html. contentTypeFor picks a type from the lower-cased extension.
 */
#include "static_files.hpp"

#include <filesystem>
#include <map>

namespace norvela {
namespace fs = std::filesystem;

// Example: %41b+c gives Ab+c, or Ab c when plusIsSpace is set. A trailing %4, %zz and %00 all
// return false, leaving out holding only the bytes decoded before the failure.
bool urlDecode(const std::string& in, std::string& out, bool plusIsSpace) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      int a = hex(in[i + 1]), b = hex(in[i + 2]);
      if (a < 0 || b < 0) return false;
      c = static_cast<char>(a * 16 + b);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      c = ' ';
    }
    if (c == '\0') return false;
    out.push_back(c);
  }
  return true;
}

std::optional<std::string> resolveWebFile(const std::string& root, const std::string& urlPath, bool entryFallback) {
  if (root.empty()) return std::nullopt;
  std::string decoded;
  if (!urlDecode(urlPath, decoded) || decoded.empty() || decoded[0] != '/') return std::nullopt;
  // Refuse any dot segment or backslash rather than trying to normalise them.
  size_t start = 1;
  // start <= size also covers the empty segment after a trailing slash, where substr at the end
  // returns an empty string.
  while (start <= decoded.size()) {
    size_t slash = decoded.find('/', start);
    std::string seg = decoded.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg == ".." || seg == "." || seg.find('\\') != std::string::npos) return std::nullopt;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::error_code ec;
  // weakly_canonical resolves the existing part of root through any links, so the later
  // containment check compares real paths.
  fs::path base = fs::weakly_canonical(fs::path(root), ec);
  if (ec) return std::nullopt;
  // substr(1) drops the leading slash, because appending an absolute path would replace base
  // entirely.
  fs::path p = base / fs::path(decoded.substr(1));
  if (fs::is_directory(p, ec)) p /= "index.html";
  if (fs::is_regular_file(p, ec)) {
    // Symbolic links must not lead out of the root either.
    fs::path real = fs::weakly_canonical(p, ec);
    // A file that resolves outside base gives a relative path beginning with .., and a path that
    // lexically_relative cannot relate gives an empty one; both are refused.
    auto rel = real.lexically_relative(base);
    if (ec || rel.empty() || *rel.begin() == "..") return std::nullopt;
    return real.string();
  }
  // Only paths without an extension fall back, so /settings gets the entry page while a missing
  // /app.js stays not found.
  if (entryFallback && fs::path(decoded).extension().empty()) {
    fs::path entry = base / "index.html";
    if (fs::is_regular_file(entry, ec)) return entry.string();
  }
  return std::nullopt;
}

std::string contentTypeFor(const std::string& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},           {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},               {".png", "image/png"},
      {".jpg", "image/jpeg"},                  {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                   {".webp", "image/webp"},
      {".ico", "image/x-icon"},                {".woff2", "font/woff2"},
      {".woff", "font/woff"},                  {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},           {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"}, {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},                  {".mp4", "video/mp4"},
      {".webm", "video/webm"},                 {".onnx", "application/octet-stream"},
      {".map", "application/json"},            {".xml", "application/xml"},
  };
  // Lower-casing makes /LOGO.PNG map like /logo.png; an unknown or missing extension gets
  // application/octet-stream.
  auto ext = fs::path(path).extension().string();
  for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace norvela
