#pragma once
// The web application's files, Brotli-compressed into the executable at build time,
// with a perfect-hash index by request path.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvela {

struct AssetEntry {
  std::string_view path;        // "/index.html", always with a leading "/"
  const std::uint8_t* data;     // Brotli stream
  std::size_t size;             // compressed size
  std::size_t expanded_size = 0;  // bytes after decompression; 0 when unknown (decoded by growing)
};

struct Displacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

struct AssetTable {
  std::uint64_t key;
  std::span<const Displacement> disps;
  std::span<const AssetEntry> entries;
};

// The table generated from apps/client/dist (library norvela_asset_table).
const AssetTable& asset_table();

// The entry that may hold `path` (one hash, no comparison); nullptr only for an empty table.
const AssetEntry* asset_slot(const AssetTable& table, std::string_view path);

// The file's expanded bytes, decompressed into a new buffer on every call; nothing if absent.
std::optional<std::vector<std::uint8_t>> asset_lookup(const AssetTable& table, std::string_view path);

struct ServedAsset {
  int status = 200;
  std::string path;           // the table path that answered, e.g. "/index.html"
  std::string content_type;
  std::vector<std::uint8_t> body;
};

// The app protocol's serving rule for a request address's path (query and fragment allowed).
ServedAsset serve_asset(const AssetTable& table, std::string_view request_path);

// The type rule: file signatures first (unless ".svg"), then the ending.
std::string asset_content_type(std::string_view path, std::span<const std::uint8_t> bytes);

// The type found by file signature alone, or "" when no signature matches.
std::string asset_signature_type(std::span<const std::uint8_t> bytes);

// The type found by the path's ending alone.
std::string asset_ending_type(std::string_view path);

// Percent-decodes `text` (invalid escapes stay as they are), then replaces each invalid
// UTF-8 sequence with U+FFFD.
std::string percent_decode_lossy(std::string_view text);

}  // namespace norvela
