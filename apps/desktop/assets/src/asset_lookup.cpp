// Lookup in the embedded asset table: one hash, one comparison, one decompression.
#include <brotli/decode.h>

#include <cstdio>
#include <memory>

#include "norvela/asset_table.hpp"
#include "norvela/siphash.hpp"

namespace norvela {

namespace {

// For entries whose expanded size is not recorded: decode, growing the buffer as needed.
std::optional<std::vector<std::uint8_t>> decode_growing(const AssetEntry& entry) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out(entry.size * 4 + 64);
  std::size_t in_left = entry.size;
  const std::uint8_t* in = entry.data;
  std::size_t produced = 0;
  for (;;) {
    std::size_t out_left = out.size() - produced;
    std::uint8_t* next_out = out.data() + produced;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next_out, nullptr);
    produced = static_cast<std::size_t>(next_out - out.data());
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      out.resize(produced);
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    return std::nullopt;  // corrupt or truncated stream
  }
}

}  // namespace

const AssetEntry* asset_slot(const AssetTable& table, std::string_view path) {
  if (table.entries.empty() || table.disps.empty()) return nullptr;
  const AssetHashes h = asset_hashes(table.key, path);
  const Displacement& d = table.disps[h.g % table.disps.size()];
  return &table.entries[asset_displace(h, d.d1, d.d2, static_cast<std::uint32_t>(table.entries.size()))];
}

std::optional<std::vector<std::uint8_t>> asset_lookup(const AssetTable& table, std::string_view path) {
  const AssetEntry* entry = asset_slot(table, path);
  if (entry == nullptr || entry->path != path) return std::nullopt;
  if (entry->expanded_size == 0) return decode_growing(*entry);  // also empty files
  std::vector<std::uint8_t> out(entry->expanded_size);
  std::size_t decoded = out.size();
  if (BrotliDecoderDecompress(entry->size, entry->data, &decoded, out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != out.size()) {
    // Only a damaged build can get here; say so rather than serve a wrong file.
    std::fprintf(stderr, "asset table: cannot decompress %.*s\n", static_cast<int>(path.size()), path.data());
    return std::nullopt;
  }
  return out;
}

}  // namespace norvela
