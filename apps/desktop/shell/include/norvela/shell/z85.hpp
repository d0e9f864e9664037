#pragma once
// Z85 (ZeroMQ base-85): four bytes, read big-endian, become five characters.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvela::shell {

// Encodes data whose length is a multiple of 4; nothing for any other length.
std::optional<std::string> z85_encode(std::span<const std::uint8_t> data);

// Decodes text whose length is a multiple of 5; nothing for bad lengths or characters.
std::optional<std::vector<std::uint8_t>> z85_decode(std::string_view text);

// 16 bytes from the system's cryptographic random source, in Z85 (20 characters).
// Aborts the process if the random source is unavailable: there is no safe fallback.
std::string make_invoke_key();

}  // namespace norvela::shell
