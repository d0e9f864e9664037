#pragma once
// Reads the page's command messages. Pack files arrive as long arrays of byte values, so
// an array made only of whole numbers 0 to 255 becomes a binary value in one pass instead
// of one JSON value per byte. Keys given twice in one object are noted, not merged.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvela::shell {

struct RepeatedKey {
  std::vector<std::string> where;  // keys of the objects around it, outermost first
  std::string key;
};

// Long byte arrays travel as base64 text: the bridge writes {"\u0000norvela-bytes": "<base64>"}
// in their place, which is read back as a binary value.
inline constexpr std::string_view kBytesKey{"\0norvela-bytes", 14};

// Nothing when the text isn't one valid JSON value (or carries bad base64).
std::optional<nlohmann::json> read_json(std::string_view text, std::optional<RepeatedKey>* repeated = nullptr);

}  // namespace norvela::shell
