#pragma once
#include <optional>
#include <string>

namespace norvela {

// Decodes %XX; returns false on a malformed escape or an embedded NUL.
bool urlDecode(const std::string& in, std::string& out, bool plusIsSpace = false);

// The file under root for a request path: the file, a folder's index.html, and for a
// path without an extension the entry page (client routes). Never leaves root.
std::optional<std::string> resolveWebFile(const std::string& root, const std::string& urlPath, bool entryFallback);

std::string contentTypeFor(const std::string& path);

}  // namespace norvela
