/*
 * Encodes and decodes Z85, turning each 4 bytes into 5 characters of an 85-character alphabet with
 * the most significant digit first, and makes a random 16-byte key in that form. Inputs whose
 * length isn't a multiple of 4 (to encode) or 5 (to decode) are refused rather than padded.
 */
#include "norvela/shell/z85.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace norvela::shell {
namespace {

constexpr std::string_view kAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

}  // namespace

std::optional<std::string> z85_encode(std::span<const std::uint8_t> data) {
  if (data.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(data.size() / 4 * 5);
  for (std::size_t i = 0; i < data.size(); i += 4) {
    // Bytes are read big-endian, so the first byte ends up in the leading character.
    std::uint32_t value = (std::uint32_t{data[i]} << 24) | (std::uint32_t{data[i + 1]} << 16) |
                          (std::uint32_t{data[i + 2]} << 8) | std::uint32_t{data[i + 3]};
    char group[5];
    for (int d = 4; d >= 0; --d) {
      group[d] = kAlphabet[value % 85];
      value /= 85;
    }
    out.append(group, 5);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> z85_decode(std::string_view text) {
  if (text.size() % 5 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 5 * 4);
  for (std::size_t i = 0; i < text.size(); i += 5) {
    std::uint64_t value = 0;
    for (std::size_t d = 0; d < 5; ++d) {
      auto pos = kAlphabet.find(text[i + d]);
      if (pos == std::string_view::npos) return std::nullopt;
      value = value * 85 + pos;
    }
    // Five digits can reach 85^5 − 1, which is above 2^32 − 1, so such a group fails instead of
    // wrapping.
    if (value > 0xFFFFFFFFull) return std::nullopt;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  return out;
}

std::string make_invoke_key() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may fill fewer bytes than asked or be interrupted; the loop retries those cases
    // and aborts on any other error.
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("invoke key: getrandom");
      std::abort();
    }
    filled += static_cast<std::size_t>(n);
  }
  // 16 is a multiple of 4, so encoding can't fail here, and it gives 20 characters.
  return *z85_encode(bytes);
}

}  // namespace norvela::shell
