#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace norvela {

// Semantic version compare; nullopt when either text is not a version.
std::optional<int> compareVersions(const std::string& a, const std::string& b);

// Releases folder layout: <dir>/<version>/<target>-<arch>/<package> with <package>.sig beside
// it (a minisign signature), and an optional <dir>/<version>/notes.txt.
// Returns the newest release above `current` for the target and architecture, as
// {"version", "notes", "pub_date", "url", "signature"}, or nullopt.
std::optional<nlohmann::json> findUpdate(const std::string& dir, const std::string& target, const std::string& arch,
                                         const std::string& current, const std::string& publicBase);

}  // namespace norvela
