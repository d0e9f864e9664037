#pragma once
// Reads the page's command messages. Pack files arrive as long arrays of byte values, so
// an array made only of whole numbers 0 to 255 becomes a binary value in one pass instead
// of one JSON value per byte. Keys given twice in one object are noted, not merged.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvela::shell {

struct RepeatedKey {
  std::vector<std::string> where;  // keys of the objects around it, outermost first
  std::string key;
};

// Long byte arrays travel beside the text: the bridge writes {"\u0000norvela-bytes": n} in place
// of the n-th byte part it hands over with the message, and {"\u0000norvela-bytes": "<base64>"}
// where it has only text; either is read back as a binary value.
inline constexpr std::string_view kBytesKey{"\0norvela-bytes", 14};

// Byte arrays handed over with one message, read (not kept) while it is read.
using ByteParts = std::vector<std::span<const std::uint8_t>>;

// Nothing when the text isn't one valid JSON value, carries bad base64, or names a byte part
// that isn't there or was already used (each part stands in one place only).
std::optional<nlohmann::json> read_json(std::string_view text, std::optional<RepeatedKey>* repeated = nullptr,
                                        const ByteParts* parts = nullptr);

}  // namespace norvela::shell
