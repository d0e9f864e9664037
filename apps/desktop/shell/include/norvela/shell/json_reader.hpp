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

// Nothing when the text isn't one valid JSON value.
std::optional<nlohmann::json> read_json(std::string_view text, std::optional<RepeatedKey>* repeated = nullptr);

}  // namespace norvela::shell
